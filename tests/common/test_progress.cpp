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
