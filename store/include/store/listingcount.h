#pragma once

#include <common/operator.h>
#include <store/database.h>

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace store {

class Listing;

// How many contacts the listing holds: the filter's count query, run after the listing's first rows
// are shown, on a thread of its own but on the program's connection and transaction, so that it sees
// what the program wrote and has not committed yet. The connection is the count's while it runs: the
// window waits for it through its events (Database::requireOwnTurn refuses anything else) or cancels it.
class ListingCount : public QObject, public CursorHolder {
    Q_OBJECT
public:
    ListingCount(Database &db, Listing &listing, QObject *parent = nullptr);
    // Cancels a count still running and waits for its thread.
    ~ListingCount() override;

    // Starts counting the contacts of the condition. When the count is in (on this object's thread):
    // the bar's maximum is the count and its position 0, the status "...Listando n email(s)", and the
    // window is repainted. A refused count closes the listing and goes to whoever waits for it, or to
    // the failure handler; the status and the bar stay as they were.
    void start(const QString &condition, common::StatusText &status, common::ProgressBar &bar,
               common::EventPump &window);
    bool isRunning() const { return m_thread.joinable(); }
    // Asks the server to end the running count (Parar); it ends without a count and the status says so.
    void cancel();
    // The same without a word on the status: for a listing about to be replaced.
    void cancelQuietly();
    // Ends the running count without a word, for a listing about to be replaced; waits through events.
    void abandon(common::EventPump &events);

    // The count of the listing last started, once it is in.
    std::optional<int> count() const;
    // Waits through the window's events until no count runs; a stop request cancels it. A refused
    // count is then left for takeFailure().
    void wait(common::EventPump &events);
    // The listing's count: waits for it, counts again when the last count was cancelled, and throws a
    // refused one. Nothing when a stop ended it.
    std::optional<int> ensure(common::EventPump &events);
    // The refused count nobody has shown yet.
    std::exception_ptr takeFailure() { return std::exchange(m_failure, nullptr); }
    // Shows a refused count that nobody waited for.
    void setFailureHandler(std::function<void(std::exception_ptr)> handler) { m_onFailure = std::move(handler); }

    // Cancels a running count and waits for its thread without taking events: for closing.
    void endNow() noexcept;

    static QString cancelledText();

signals:
    void started();
    void ended();

protected:
    void releaseCursors() noexcept override;

private:
    enum class State { None, Running, Counted, Cancelled, Refused };
    void run(QString sql);
    // Takes the thread's result, on this object's thread; once per count.
    void finish();

    Database &m_db;
    Listing &m_listing;
    std::thread m_thread;
    State m_state = State::None;
    QString m_condition;
    common::StatusText *m_status = nullptr;
    common::ProgressBar *m_bar = nullptr;
    common::EventPump *m_window = nullptr;
    bool m_sayCancelled = false;
    int m_waiting = 0;
    std::exception_ptr m_failure;
    std::function<void(std::exception_ptr)> m_onFailure;

    // Shared with the thread.
    std::mutex m_mutex;
    bool m_inCall = false;
    bool m_cancelAsked = false;
    bool m_cancelSent = false;
    std::atomic<bool> m_done{false};
    std::condition_variable m_doneChanged;
    std::optional<int> m_result;
    bool m_cancelled = false;
    std::exception_ptr m_error;
};

} // namespace store
