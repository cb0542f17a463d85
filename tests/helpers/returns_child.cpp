// Reads the returns of a POP3 mailbox into an embedded database, as "Ler Retornos" does; a test
// kills it part-way through.
#include "fake_operator.h"

#include <campaign/bounces.h>

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: %s DATABASE PORT KEYFILE\n", argv[0]);
        return 2;
    }
    store::ConnectionParams p;
    p.databaseName = args[1];
    p.userName = QStringLiteral("SYSDBA");
    store::Database db;
    db.setParams(p);
    FakeStatus status;
    FakeBar bar;
    FakeLog log;
    ScriptedDialogs dialogs;
    dialogs.confirmations = {false};
    CountingEventPump events;
    campaign::ReturnRunContext c{db, status, bar, log, dialogs, events,
                                 {QStringLiteral("127.0.0.1"), args[2].toUShort(),
                                  QStringLiteral("vendas@torvel-exemplo.com.br"), QStringLiteral("pop-secret")},
                                 QStringLiteral("sair@torvel-exemplo.com.br"), args[3]};
    const campaign::ReturnCounts counts = campaign::readReturns(c);
    std::printf("bounced %d\n", counts.bounced);
    return 0;
}
