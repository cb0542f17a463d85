#include "addresscheckcli.h"

#include "settings.h"

#include <addresscheck/check.h>
#include <common/operator.h>
#include <store/database.h>

#include <cstdio>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// The displays of a job run from a terminal: nothing to paint, no question to ask.
class SilentStatus : public common::StatusText {
public:
    void setText(const QString &text) override { m_text = text; }
    QString text() const override { return m_text; }

private:
    QString m_text;
};

class SilentBar : public common::ProgressBar {
public:
    void setMaximum(int maximum) override { m_max = maximum; }
    int maximum() const override { return m_max; }
    void setPosition(int position) override { m_pos = position; }
    int position() const override { return m_pos; }

private:
    int m_max = 0;
    int m_pos = 0;
};

class NoDialogs : public common::Dialogs {
public:
    void error(const QString &) override {}
    void information(const QString &) override {}
    std::optional<QString> input(const QString &, const QString &, const QString &) override { return std::nullopt; }
    bool confirm(const QString &) override { return false; }
    QString openFile() override { return {}; }
};

class NoWindow : public common::EventPump {
public:
    void repaint() override {}
    bool pause(std::chrono::milliseconds duration) override
    {
        std::this_thread::sleep_for(duration);
        return !stopRequested();
    }

protected:
    void processEvents() override {}
};

} // namespace

void checkEveryAddress(store::Database &db, const Settings &settings)
{
    SilentStatus status;
    SilentBar bar;
    NoDialogs dialogs;
    NoWindow events;
    addresscheck::AddressCheckContext c{db, status, bar, dialogs, events, {settings.dnsServer()}};
    const addresscheck::CheckOutcome outcome = addresscheck::checkAddresses(c);
    std::fputs((outcome.ending.summary + u'\n').toLocal8Bit().constData(), stdout);
}
