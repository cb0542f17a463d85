// Reads the returns of a POP3 mailbox into an embedded database, as "Ler Retornos" does; a test
// kills it part-way through.
#include "child_start.h"
#include "fake_operator.h"

#include <returns/bounces.h>

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Three arguments are needed; without them the process ends with code 2 before it touches the
    // database.
    const std::optional<QStringList> given = childArguments(app, 3, "DATABASE PORT KEYFILE");
    if (!given)
        return 2;
    const QStringList &args = *given;
    const store::ConnectionParams p = embeddedDatabase(args[0]);
    store::Database db;
    db.setParams(p);
    FakeStatus status;
    FakeBar bar;
    FakeLog log;
    ScriptedDialogs dialogs;
    // One confirmation is scripted, answered with no, so the run does not wait for an operator.
    dialogs.confirmations = {false};
    CountingEventPump events;
    // The port comes as text, and toUShort gives 0 when it is not a number.
    campaign::ReturnRunContext c{db, status, bar, log, dialogs, events,
                                 {QStringLiteral("127.0.0.1"), args[1].toUShort(),
                                  QStringLiteral("vendas@torvel-exemplo.com.br"), QStringLiteral("pop-secret")},
                                 QStringLiteral("sair@torvel-exemplo.com.br"), args[2]};
    const campaign::ReturnCounts counts = runShown(c, campaign::readReturns);
    // Printed after the reading has returned, so a process killed part-way leaves no such line.
    std::printf("bounced %d\n", counts.bounced);
    return 0;
}
