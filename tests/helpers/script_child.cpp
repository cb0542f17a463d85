// Runs the script files of a folder into an embedded database, as the window would; a test kills it
// part-way through.
#include "child_start.h"
#include "fake_operator.h"

#include <store/statementblock.h>
#include <update/scriptrun.h>

#include <QCoreApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<QStringList> given = childArguments(app, 2, "DATABASE FOLDER");
    if (!given)
        return 2;
    const QStringList &args = *given;
    const store::ConnectionParams p = embeddedDatabase(args[0]);
    store::Database db;
    db.setParams(p);
    CountingEventPump events;
    store::StatementBlock block(db, events, std::chrono::milliseconds(5));
    FakeStatus status;
    FakeBar pb1;
    ReportingBar pb2; // the line of the file reached, for the test that kills this process
    FakeLog errors;
    ScriptedDialogs dialogs;
    QList<update::ScriptListItem> items;
    for (const QString &name : QDir(args[1]).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name))
        items.append({name, true});
    update::processScriptFiles(db, block, {status, pb1, pb2, errors, dialogs}, args[1], items);
    return 0;
}
