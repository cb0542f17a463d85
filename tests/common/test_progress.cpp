#include <common/operator.h>

#include <QLocale>

#include <gtest/gtest.h>


using namespace Qt::StringLiterals;

namespace {

struct SeenProgress : common::EventPump {
    void processEvents() override {}
    void repaint() override {}
    bool pause(std::chrono::milliseconds) override { return true; }
};

} // namespace

// A run that resumes passes over the contacts that got the campaign before: they move the count, but
// the rate and the time left come from the contacts actually sent.
TEST(ProgressLine, RateCountsTheWorkNotTheItemsPassedOver)
{
    SeenProgress events;
    qint64 now = 0;
    common::ProgressLine line(events, u"Envio"_s, 300, common::ProgressLine::Unit::Items, [&now] { return now; });
    line.skip(120);
    now += 600;
    line.add(3);
    // 3 sent in 0.6 s; the 120 passed over would make it 205 a second. The time left is the pace
    // through the count: 177 left at 123 in 0.6 s.
    EXPECT_EQ(events.progress().toStdString(), "Envio: 123 de 300 · 5,0/s · faltam 1 s");
}

// A resumed run over a large listing sends one contact in a hundred: the time left is that of the pace
// through the listing, not of a hundred times as many sends.
TEST(ProgressLine, TimeLeftFollowsThePaceThroughTheCount)
{
    SeenProgress events;
    qint64 now = 0;
    common::ProgressLine line(events, u"Envio"_s, 3000, common::ProgressLine::Unit::Items, [&now] { return now; });
    for (int i = 0; i < 10; ++i) {
        line.skip(99);
        line.add(1);
        now += 60;
    }
    // The line shows at most every 100 ms: this last count is shown.
    now += 100;
    line.add(0);
    // 1000 of the listing in 0.7 s: 2000 left take 1.4 s, where the sends alone (about 14 a second)
    // would say over two minutes.
    EXPECT_EQ(events.progress().toStdString(), "Envio: 1000 de 3000 · 14/s · faltam 2 s");
}
