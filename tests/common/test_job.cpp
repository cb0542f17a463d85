/*
 * Checks with fakes how runJob shows the end of a job and how often keepGoing lets events through.
 * The three Ordered fakes call their base first and then append a prefixed entry to one shared
 * Seen, so calls that arrive through different interfaces end up in a single list whose order can
 * be compared. The pacer test uses the counting pump alone and measures against the real clock.
 */
#include "fake_operator.h"

#include <common/job.h>

#include <gtest/gtest.h>

#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Records the order in which an ending reaches the operator.
struct Seen {
    QStringList order;
};

struct OrderedStatus : FakeStatus {
    // A reference, so the Seen must outlive the fake; the test declares it first for that reason.
    Seen &seen;
    explicit OrderedStatus(Seen &s) : seen(s) {}
    void setText(const QString &text) override
    {
        FakeStatus::setText(text);
        seen.order << u"status: "_s + text;
    }
};

struct OrderedDialogs : ScriptedDialogs {
    Seen &seen;
    explicit OrderedDialogs(Seen &s) : seen(s) {}
    void information(const QString &text) override
    {
        ScriptedDialogs::information(text);
        seen.order << u"box: "_s + text;
    }
};

struct OrderedEvents : CountingEventPump {
    Seen &seen;
    explicit OrderedEvents(Seen &s) : seen(s) {}
    void showProgress(const QString &text) override
    {
        CountingEventPump::showProgress(text);
        seen.order << u"line: "_s + text;
    }
};

} // namespace

// The ending shows once, in the order the operator reads it; a failure shows its line and still reaches
// the caller, whose error box says what failed.
TEST(Job, EndingShowsOnceAndAFailureShowsItsLineAndGoesOn)
{
    Seen seen;
    OrderedStatus status(seen);
    OrderedDialogs dialogs(seen);
    OrderedEvents events(seen);
    common::JobContext context{dialogs, events};

    common::JobResult done;
    done.summary = u"Concluído: 2 enviados"_s;
    done.status = &status;
    done.statusDuringBox = u"...Envio concluído..."_s;
    done.box = u"Envio concluído!"_s;
    done.statusAfterBox = u"...Aguardando comando do usuário..."_s;
    common::runJob(context, [&] { return done; });
    EXPECT_EQ(seen.order, (QStringList{u"line: Concluído: 2 enviados"_s, u"status: ...Envio concluído..."_s,
                                       u"box: Envio concluído!"_s, u"status: ...Aguardando comando do usuário..."_s}));

    seen.order.clear();
    common::JobResult lost;
    lost.summary = u"Falhou: servidor perdido; 1 enviados"_s;
    // The box text is filled in so that the one-entry list checked below proves that runJob opens
    // no box when the job throws.
    lost.box = u"never shown"_s;
    try {
        common::runJob(context, [&]() -> common::JobResult { throw common::JobFailed(u"Servidor perdido"_s, lost); });
        ADD_FAILURE() << "the failure must reach the caller";
    } catch (const common::JobFailed &e) {
        EXPECT_EQ(e.message(), u"Servidor perdido"_s);
        // The test never sets end on lost, so Failed does not come from an assignment made here.
        EXPECT_EQ(e.result().end, common::JobEnd::Failed);
    }
    EXPECT_EQ(seen.order, QStringList{u"line: Falhou: servidor perdido; 1 enviados"_s});
}

// The pacer lets the window in once per interval however often a job asks, and says stop once a stop
// is asked.
TEST(Pacer, TakesEventsOncePerIntervalAndSaysStop)
{
    CountingEventPump events;
    std::stop_source stop;
    events.setStopToken(stop.get_token());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(events.keepGoing());
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(events.eventPasses, 1) << "the first call lets the window in";
    // One pass for the first call plus one for each interval that went by: a loop lasting two
    // intervals allows 1 + 2 = 3 passes, however many of the 10000 calls fell in between.
    EXPECT_LE(events.eventPasses, 1 + spent / common::EventPump::kEventInterval);
    const int before = events.eventPasses;
    // Sleeping past the interval makes a pass due wherever in the loop the last one ran, so the
    // count must then rise by exactly one.
    std::this_thread::sleep_for(common::EventPump::kEventInterval + std::chrono::milliseconds(5));
    EXPECT_TRUE(events.passDue());
    EXPECT_TRUE(events.keepGoing());
    EXPECT_EQ(events.eventPasses, before + 1);
    // A pass has just run, so the stop has to be reported without waiting for the next one to fall
    // due.
    stop.request_stop();
    EXPECT_FALSE(events.keepGoing());
}
