#pragma once

#include <common/checklist.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>

// What a subsystem may show or ask while it runs. The window implements these with Qt widgets;
// tests implement them with scripted answers.
namespace common {

class StatusText {
public:
    virtual ~StatusText() = default;
    // Sets the text and repaints at once, so it is visible while the operation goes on.
    virtual void setText(const QString &text) = 0;
    virtual QString text() const = 0;
};

class ProgressBar {
public:
    virtual ~ProgressBar() = default;
    virtual void setMaximum(int maximum) = 0;
    virtual int maximum() const = 0;
    // Repaints at once. A position beyond the maximum shows as a full bar.
    virtual void setPosition(int position) = 0;
    virtual int position() const = 0;
    void step() { setPosition(position() + 1); }
};

// A bar that only holds its values, for work shown another way (on a terminal) or not at all.
class HeldProgressBar : public ProgressBar {
public:
    explicit HeldProgressBar(int maximum = 0) : m_max(maximum) {}
    void setMaximum(int maximum) override { m_max = maximum; }
    int maximum() const override { return m_max; }
    void setPosition(int position) override { m_pos = position; }
    int position() const override { return m_pos; }

private:
    int m_max;
    int m_pos = 0;
};

class LogMemo {
public:
    virtual ~LogMemo() = default;
    virtual void clear() = 0;
    virtual void append(const QString &line) = 0;
    virtual QStringList lines() const = 0;
    // Replaces the content with these lines (a whole file at once).
    virtual void setLines(const QStringList &lines)
    {
        clear();
        for (const QString &l : lines)
            append(l);
    }
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Modal error dialog (error icon, OK); returns when the operator closes it.
    virtual void error(const QString &text) = 0;
    // Modal information box without icon, captioned with the application's title.
    virtual void information(const QString &text) = 0;
    // One-line input box; OK returns the edited text, Cancel and Esc return nothing.
    virtual std::optional<QString> input(const QString &caption, const QString &prompt,
                                         const QString &defaultText) = 0;
    // An input box whose text may also be picked from a list; OK returns the text as picked or typed.
    // Without a list of its own it is the one-line input box.
    virtual std::optional<QString> choose(const QString &caption, const QString &prompt, const QStringList &choices,
                                          const QString &defaultText)
    {
        Q_UNUSED(choices);
        return input(caption, prompt, defaultText);
    }
    // A question with the answers Sim/Não before a command that cannot be undone; true for Sim.
    virtual bool confirm(const QString &text) = 0;
    // The same question with a box to tick (option); ticked holds its state before and after.
    virtual bool confirmWithOption(const QString &text, const QString &option, bool &ticked)
    {
        Q_UNUSED(option);
        Q_UNUSED(ticked);
        return confirm(text);
    }
    // The same question above a list of checks: the lines known show at once, the others fill in as
    // their answers come, and the operator may answer before they do. Without a list of its own it
    // is the plain question with the lines known so far below it.
    virtual bool confirmWithChecks(const QString &text, CheckFeed &checks)
    {
        QString withLines = text + QStringLiteral("\n");
        for (const CheckLine &line : checks.lines())
            withLines += QStringLiteral("\n") + checkLineText(line);
        return confirm(withLines);
    }
    // File-open dialog without a type filter; the empty text when cancelled.
    virtual QString openFile() = 0;
    // A folder to write into; the empty text when cancelled.
    virtual QString chooseFolder() { return {}; }
    // File-save dialog offering the name and type filter given ("Planilha (*.csv)"); the empty text
    // when cancelled.
    virtual QString saveFile(const QString &suggestedName, const QString &filter)
    {
        Q_UNUSED(suggestedName);
        Q_UNUSED(filter);
        return {};
    }
};

// What a running job holds of the window: the pacer that lets it take its events, and the operator's
// stop request.
class EventPump {
public:
    virtual ~EventPump() = default;

    // The pacer, the one way a job lets the window take its events: the job calls it at each of its
    // stop points, as often as it likes, and the window gets its events (repaints and input) whenever
    // the last pass is kEventInterval ago. False once a stop is asked.
    bool keepGoing();
    // True when the next keepGoing() takes events: the time to refresh a display that is costly to paint.
    bool passDue() const { return std::chrono::steady_clock::now() - m_lastPass >= m_interval; }
    static constexpr std::chrono::milliseconds kEventInterval{40};
    // Tests set 0 to see every point where a job lets the window in.
    void setEventInterval(std::chrono::milliseconds interval) { m_interval = interval; }

    // Paints at once what changed in the window.
    virtual void repaint() = 0;

    // Waits for about `duration` while the window takes input; ends early when a stop is requested.
    // Returns false when it ended for a stop.
    virtual bool pause(std::chrono::milliseconds duration) = 0;

    // The stop request of the running job ("Parar", closing the window, a termination signal). A job
    // polls it at its stop points only: a stop point never cuts a message's dialogue, a committed
    // block or one return message.
    std::stop_token stopToken() const { return m_stop; }
    bool stopRequested() const { return m_stop.stop_requested(); }
    void setStopToken(std::stop_token stop) { m_stop = std::move(stop); }

    // The progress line of the running job, seen from every tab; the empty text clears it.
    virtual void showProgress(const QString &text) { m_progress = text; }
    QString progress() const { return m_progress; }

protected:
    // One pass of the window's pending events; only the pacer and the pause call it.
    virtual void processEvents() = 0;

private:
    std::stop_token m_stop;
    QString m_progress;
    std::chrono::steady_clock::time_point m_lastPass{};
    std::chrono::milliseconds m_interval = kEventInterval;
};

// Waits for about `duration` in a local event loop, so the application keeps taking its events (a
// termination signal too); a stop request ends it at once. False when it ended for a stop.
bool waitThroughEvents(std::chrono::milliseconds duration, const std::stop_token &stop);

// The pacer of work run without a window (the command line): its passes take the application's events,
// which deliver the termination signals, and its pause waits through the event loop.
class WindowlessEventPump : public EventPump {
public:
    void repaint() override {}
    bool pause(std::chrono::milliseconds duration) override { return waitThroughEvents(duration, stopToken()); }

protected:
    void processEvents() override;
};

// The text a job's usual end adds when the operator stopped it.
QString stoppedByOperatorText();

// "1 contato", "2 contatos": a count with its noun in the right number.
QString plural(qint64 count, const QString &one, const QString &many);

// Counts a job's work into the progress line: "Envio: 123 de 300 · 41/s · faltam 4 s". The line is
// shown at most every 100 ms, and always for the first and the last count. Bytes show as MB.
class ProgressLine {
public:
    enum class Unit { Items, Bytes };
    // Milliseconds on a steady clock; tests give their own, so the rates they check are the ones they set.
    using Clock = std::function<qint64()>;
    ProgressLine(EventPump &events, QString job, qint64 total, Unit unit = Unit::Items, Clock clock = {});
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void setTotal(qint64 total);
    qint64 total() const { return m_total; }
    void update(qint64 done);
    void add(qint64 n = 1) { update(m_done + n); }
    // Counts items passed over without work (a contact that already got the campaign): they move the
    // count but not the rate, which says how fast the real work goes. The time left follows the pace
    // through the count over the last moments, so that it holds both where the items passed over
    // come first and where they lie among the others.
    void skip(qint64 n = 1)
    {
        m_skipped += n;
        update(m_done + n);
    }
    qint64 done() const { return m_done; }

    // The line for these figures; the rate is per second, and it and the time left are below 0 when
    // not known yet.
    static QString text(const QString &job, qint64 done, qint64 total, double rate, double secondsLeft, Unit unit);
    static constexpr qint64 kPaceWindowMs = 20000;

private:
    void show();
    EventPump &m_events;
    Clock m_clock;
    QString m_job;
    qint64 m_total;
    Unit m_unit;
    qint64 m_done = 0;
    qint64 m_skipped = 0;
    qint64 m_started = 0;
    qint64 m_shown = -1;
    std::deque<std::pair<qint64, qint64>> m_recent; // when each line was shown lately, and its count
};

} // namespace common
