// Imports a block list file into an embedded database, as the window would; a test kills it part-way
// through.
#include "fake_operator.h"

#include <blocklist/blocklist.h>

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: %s DATABASE FILE COMMIT-LINES\n", argv[0]);
        return 2;
    }
    store::ContactStore s;
    store::ConnectionParams p;
    p.databaseName = args[1];
    p.userName = QStringLiteral("SYSDBA");
    s.IBDatabase1.setParams(p);
    ScriptedDialogs dialogs;
    dialogs.fileToOpen = args[2];
    FakeLog memo;
    FakeBar bar;
    CountingEventPump events;
    blocklist::importFile(s, dialogs, memo, bar, events, args[3].toInt());
    std::printf("%s\n", memo.lines().last().toUtf8().constData());
    return 0;
}
