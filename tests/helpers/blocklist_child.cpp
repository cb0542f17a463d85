// Imports a block list file into an embedded database, as the window would; a test kills it part-way
// through.
#include "child_start.h"
#include "fake_operator.h"

#include <blocklist/blocklist.h>

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<QStringList> given = childArguments(app, 3, "DATABASE FILE COMMIT-LINES");
    if (!given)
        return 2;
    const QStringList &args = *given;
    store::ContactStore s;
    const store::ConnectionParams p = embeddedDatabase(args[0]);
    s.db.setParams(p);
    ScriptedDialogs dialogs;
    dialogs.fileToOpen = args[1];
    FakeLog memo;
    ReportingBar bar(100); // the line reached, for the test that kills this process
    CountingEventPump events;
    blocklist::importFile(s, dialogs, memo, bar, events, args[2].toInt());
    std::printf("%s\n", memo.lines().last().toUtf8().constData());
    return 0;
}
