// Runs one send run over every contact of an embedded database, as the window would; a test kills
// it part-way through.
#include "fake_operator.h"

#include "mailer/sendrun.h"
#include "store/filter.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 6) {
        std::fprintf(stderr, "usage: %s DATABASE PORT USER PASSWORD PICTURE_DIR\n", argv[0]);
        return 2;
    }
    store::ContactStore s;
    store::ConnectionParams p;
    p.databaseName = args[1];
    p.userName = QStringLiteral("SYSDBA");
    s.IBDatabase1.setParams(p);
    s.iConsulta.setCampaignSource([] { return QStringLiteral("1 - Primeira Campanha (Out-2016)"); });
    FakeStatus status;
    FakeBar bar;
    FakeLog log;
    ScriptedDialogs dialogs;
    int sent = 0;
    store::runFilter(s, store::FilterValues{}, status, bar, dialogs);
    mailer::SendRunContext c{s, sent, status, bar, log, dialogs, [] { return QStringLiteral("100000"); }, {}};
    c.settings.smtp = {QStringLiteral("127.0.0.1"), args[2].toUShort(), args[3], args[4]};
    c.pictureDir = args[5];
    mailer::runSend(c);
    std::printf("sent %d\n", sent);
    return 0;
}
