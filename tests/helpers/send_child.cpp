// Runs one send run over every contact of an embedded database, as the window would; a test kills
// it part-way through.
#include "child_start.h"
#include "send_harness.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::optional<QStringList> given =
        childArguments(app, 6, "DATABASE PORT USER PASSWORD PICTURE_DIR CONNECTIONS");
    if (!given)
        return 2;
    const QStringList &args = *given;
    const store::ConnectionParams p = embeddedDatabase(args[0]);
    SendHarness h(p);
    h.limit = QStringLiteral("100000");
    h.filter();
    auto c = h.context(args[1].toUShort(), args[2], args[3], args[5].toInt());
    c.plan.pictureDir = args[4];
    runShown(c, campaign::runSend);
    std::printf("sent %d\n", h.sent);
    return 0;
}
