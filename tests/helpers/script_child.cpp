// Runs the script files of a folder into an embedded database, as the window would; a test kills it
// part-way through.
#include "fake_operator.h"

#include <store/statementblock.h>
#include <update/scriptrun.h>

#include <QCoreApplication>
#include <QDir>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: %s DATABASE FOLDER\n", argv[0]);
        return 2;
    }
    store::ConnectionParams p;
    p.databaseName = args[1];
    p.userName = QStringLiteral("SYSDBA");
    store::Database db;
    db.setParams(p);
    CountingEventPump events;
    store::StatementBlock block(db, events, std::chrono::milliseconds(5));
    FakeStatus status;
    FakeBar pb1, pb2;
    FakeLog errors;
    ScriptedDialogs dialogs;
    QList<update::ScriptListItem> items;
    for (const QString &name : QDir(args[2]).entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Name))
        items.append({name, true});
    update::processScriptFiles(db, block, {status, pb1, pb2, errors, dialogs}, args[2], items);
    return 0;
}
