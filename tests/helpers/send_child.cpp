// Runs one send run over every contact of an embedded database, as the window would; a test kills
// it part-way through.
#include "send_harness.h"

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
    store::ConnectionParams p;
    p.databaseName = args[1];
    p.userName = QStringLiteral("SYSDBA");
    SendHarness h(p);
    h.limit = QStringLiteral("100000");
    h.filter();
    auto c = h.context(args[2].toUShort(), args[3], args[4]);
    c.pictureDir = args[5];
    campaign::runSend(c);
    std::printf("sent %d\n", h.sent);
    return 0;
}
