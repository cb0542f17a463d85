#include <common/operator.h>

#include <QLocale>

#include <gtest/gtest.h>

#include <thread>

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
    common::ProgressLine line(events, u"Envio"_s, 300);
    line.skip(120);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    line.add(3);
    const QString shown = events.progress();
    ASSERT_TRUE(shown.startsWith(u"Envio: 123 de 300 · "_s)) << shown.toStdString();
    const double rate = QLocale(QLocale::Portuguese, QLocale::Brazil).toDouble(shown.section(u" · "_s, 1, 1).chopped(2));
    EXPECT_GT(rate, 0.5) << shown.toStdString();
    EXPECT_LT(rate, 10.0) << "skipped contacts counted as sends: " << shown.toStdString();
}

// A resumed run over a large listing sends one contact in a hundred: the time left is that of the pace
// through the listing, not of a hundred times as many sends.
TEST(ProgressLine, TimeLeftFollowsThePaceThroughTheCount)
{
    SeenProgress events;
    common::ProgressLine line(events, u"Envio"_s, 3000);
    for (int i = 0; i < 10; ++i) {
        line.skip(99);
        line.add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // The line shows at most every 100 ms: this last count is shown.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    line.add(0);
    const QString shown = events.progress();
    ASSERT_TRUE(shown.startsWith(u"Envio: 1000 de 3000 · "_s)) << shown.toStdString();
    // 2000 left at about 1600 a second, where the sends alone (about 16 a second) would say two minutes.
    const QString left = shown.section(u" · faltam "_s, 1);
    ASSERT_TRUE(left.endsWith(u" s"_s)) << shown.toStdString();
    EXPECT_LE(left.chopped(2).toInt(), 20) << shown.toStdString();
}
