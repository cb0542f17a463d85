/*
 * Keeps the operator informed and able to stop a long job: the pump lets events through and tells
 * whether to go on, and a wait runs an event loop that a stop can end. Counts given to update
 * reach show, unless they come too soon, where rate and time left are worked out; text words them
 * in Portuguese and the pump displays the line. The default clock is monotonic, so changing the
 * system time does not distort them.
 */
#include <common/operator.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocale>
#include <QTimer>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace common {

namespace {

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const QLocale &brazil()
{
    static const QLocale locale(QLocale::Portuguese, QLocale::Brazil);
    return locale;
}

QString megabytes(qint64 bytes)
{
    return brazil().toString(double(bytes) / 1e6, 'f', 1);
}

QString timeLeft(qint64 seconds)
{
    // Minutes are rounded to the nearest: 7170 s gives (7170 + 30) / 60 = 120, which reads "faltam
    // 2 h 00 min".
    if (seconds < 120)
        return u"faltam %1 s"_s.arg(seconds);
    const qint64 minutes = (seconds + 30) / 60;
    if (minutes < 120)
        return u"faltam %1 min"_s.arg(minutes);
    return u"faltam %1 h %2 min"_s.arg(minutes / 60).arg(minutes % 60, 2, 10, QChar(u'0'));
}

} // namespace

QString plural(qint64 count, const QString &one, const QString &many)
{
    return QString::number(count) + u' ' + (count == 1 ? one : many);
}

bool waitThroughEvents(std::chrono::milliseconds duration, const std::stop_token &stop)
{
    if (stop.stop_requested())
        return false;
    if (duration.count() <= 0) {
        QCoreApplication::processEvents();
        return !stop.stop_requested();
    }
    // The stop callback is declared after the loop, so it is destroyed first and never reaches a
    // loop that is gone. Its quit is queued because one made before exec would be lost.
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A stop may come from an event handled inside this loop; the callback ends the wait at once.
    std::stop_callback onStop(stop, [&loop] { QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection); });
    end.start(duration);
    loop.exec();
    return !stop.stop_requested();
}

void WindowlessEventPump::processEvents()
{
    QCoreApplication::processEvents();
}

bool EventPump::keepGoing()
{
    if (passDue()) {
        processEvents();
        m_lastPass = std::chrono::steady_clock::now();
    }
    return !stopRequested();
}

QString stoppedByOperatorText()
{
    return u"Interrompido pelo operador"_s;
}

ProgressLine::ProgressLine(EventPump &events, QString job, qint64 total, Unit unit, Clock clock)
    : m_events(events), m_clock(clock ? std::move(clock) : Clock(nowMs)), m_job(std::move(job)), m_total(total),
      m_unit(unit), m_started(m_clock())
{
    show();
}

ProgressLine::~ProgressLine()
{
    m_events.showProgress({});
}

void ProgressLine::setTotal(qint64 total)
{
    m_total = total;
    m_shown = -1;
    show();
}

void ProgressLine::update(qint64 done)
{
    // Kept even when the line is not redrawn, so the next show has the latest count. The final
    // count ignores the 100 ms limit.
    m_done = done;
    const qint64 now = m_clock();
    if (m_shown >= 0 && now - m_shown < 100 && done != m_total)
        return;
    show();
}

void ProgressLine::show()
{
    m_shown = m_clock();
    const qint64 elapsed = m_shown - m_started;
    // A rate over less than half a second says little.
    const qint64 worked = m_done - m_skipped;
    const double rate = elapsed >= 500 && worked > 0 ? double(worked) * 1000.0 / double(elapsed) : -1.0;
    if (m_recent.empty() || m_done < m_recent.back().second)
        m_recent.assign(1, {m_started, 0});
    // Leaves in front the newest sample at least kPaceWindowMs old, or the oldest there is, so the
    // time left follows the recent pace.
    while (m_recent.size() > 1 && m_shown - m_recent[1].first >= kPaceWindowMs)
        m_recent.pop_front();
    const auto [since, doneThen] = m_recent.front();
    double left = -1.0;
    // With 400 of 1000 done, 200 of them in the last 10000 ms, this gives 600 * 10000 / 1000 / 200
    // = 30 s. Without progress since that sample it stays -1, which hides the estimate.
    if (rate > 0 && m_total > 0 && m_done <= m_total && m_done > doneThen)
        left = double(m_total - m_done) * double(m_shown - since) / 1000.0 / double(m_done - doneThen);
    m_recent.emplace_back(m_shown, m_done);
    m_events.showProgress(text(m_job, m_done, m_total, rate, left, m_unit));
}

QString ProgressLine::text(const QString &job, qint64 done, qint64 total, double rate, double secondsLeft, Unit unit)
{
    const bool bytes = unit == Unit::Bytes;
    QString line = job + u": "_s + (bytes ? megabytes(done) : QString::number(done));
    if (total > 0)
        line += u" de "_s + (bytes ? megabytes(total) + u" MB"_s : QString::number(total));
    else if (bytes)
        line += u" MB"_s;
    if (rate > 0) {
        if (bytes)
            line += u" · "_s + brazil().toString(rate / 1e6, 'f', 1) + u" MB/s"_s;
        else
            line += u" · "_s + (rate >= 10 ? QString::number(qint64(std::lround(rate)))
                                          : brazil().toString(rate, 'f', 1)) + u"/s"_s;
        if (secondsLeft >= 0)
            line += u" · "_s + timeLeft(qint64(std::ceil(secondsLeft)));
    }
    return line;
}

} // namespace common
