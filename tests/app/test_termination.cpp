#include "termination.h"

#include "app_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <csignal>

TEST(TerminationSignals, ArriveOnTheEventLoopAndHandBackTheHandlersAfterwards)
{
    ensureApp();
    struct sigaction before = {};
    ::sigaction(SIGTERM, nullptr, &before);

    int calls = 0;
    {
        const auto guard = TerminationSignals::install([&] { ++calls; });
        ASSERT_NE(guard, nullptr);
        ::raise(SIGTERM);
        ::raise(SIGHUP);
        EXPECT_EQ(calls, 0) << "nothing runs inside the signal handler";
        QElapsedTimer waited;
        waited.start();
        while (calls == 0 && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_GE(calls, 1);
    }
    struct sigaction after = {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}
