#pragma once

#include <common/operator.h>
#include <store/database.h>
#include <store/lentcall.h>

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <optional>

namespace store {

class Listing;

// How many contacts the listing holds: the filter's count query, run after the listing's first rows
// are shown, as a call lent the program's connection. The window waits for it through its events or
// cancels it.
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
    bool isRunning() const { return m_call.isRunning(); }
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
    // Takes the call's result, on this object's thread; once per count.
    void finish();

    Database &m_db;
    Listing &m_listing;
    LentCall m_call;
    std::optional<int> m_result; // written by the call's thread
    State m_state = State::None;
    QString m_condition;
    common::StatusText *m_status = nullptr;
    common::ProgressBar *m_bar = nullptr;
    common::EventPump *m_window = nullptr;
    bool m_sayCancelled = false;
    int m_waiting = 0;
    std::exception_ptr m_failure;
    std::function<void(std::exception_ptr)> m_onFailure;
};

} // namespace store
