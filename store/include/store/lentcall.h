#pragma once

#include <common/operator.h>
#include <store/database.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace store {

// One long call on the program's connection and transaction, made on a thread of its own so that the
// window keeps taking its events; it sees what the program wrote and has not committed yet. The
// connection is the thread's while the call runs (Database::requireOwnTurn refuses anything else). The
// connection keeps one thread for its calls (Database::callThread).
class LentCall {
public:
    enum class Outcome { Done, Cancelled, Refused };

    explicit LentCall(Database &db) : m_db(db) {}
    // Cancels a call still running and waits for its thread.
    ~LentCall() { endNow(); }
    LentCall(const LentCall &) = delete;
    LentCall &operator=(const LentCall &) = delete;

    // Runs the call; `ended` is then called on the call's thread, to hand the result over to the owner's.
    void start(std::function<void()> call, std::function<void()> ended = {});
    bool isRunning() const { return m_running; }
    // The call has ended; its thread still waits for join().
    bool hasEnded() const { return m_done; }
    // Asks the server to end the call; one not begun yet does not begin. It ends as Cancelled.
    void cancel();
    // Waits through the window's events until the call has ended; a stop request cancels it, unless
    // the call must stay whole (a commit), which a stop then leaves to end as it would.
    enum class OnStop { Cancel, LetEnd };
    void waitThrough(common::EventPump &events, OnStop onStop = OnStop::Cancel);
    // Waits for the call's end; the connection is then taken back.
    Outcome join();
    // A refused call's error, once joined.
    std::exception_ptr takeError() { return std::exchange(m_error, nullptr); }
    // Cancels a running call and waits for its end without taking events: for closing.
    void endNow() noexcept;

private:
    void run(const std::function<void()> &call, const std::function<void()> &ended);

    Database &m_db;
    // Started and not joined yet; the call runs on the connection's call thread.
    bool m_running = false;
    // Shared with the thread.
    std::mutex m_mutex;
    bool m_inCall = false;
    bool m_cancelAsked = false;
    bool m_cancelSent = false;
    bool m_cancelled = false;
    std::atomic<bool> m_done{false};
    bool m_finished = false; // the thread is done with this object, `ended` told too
    std::condition_variable m_doneChanged;
    std::exception_ptr m_error;
};

// Runs `call` beside the window over the program's connection and waits for it through the window's
// events; a stop request cancels it on the server. False when it was cancelled; a refused call's
// error is thrown on the caller's thread.
bool runBeside(Database &db, common::EventPump &events, const std::function<void()> &call);

// Commits the program's transaction beside the window: a commit waits for the server's disk, which on a
// busy machine takes a while. A stop never cuts it; a refused commit's error is thrown here. Without a
// pacer it commits on the caller's thread.
void commitBeside(Database &db, common::EventPump *events);

} // namespace store
