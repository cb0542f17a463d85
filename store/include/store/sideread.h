#pragma once

#include <store/database.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace store {

// A long read on a connection and a thread of its own, beside the program's connection, which goes
// on meanwhile. It sees what is committed.
class SideRead {
public:
    SideRead() = default;
    // Stops a read still running.
    ~SideRead();
    SideRead(const SideRead &) = delete;
    SideRead &operator=(const SideRead &) = delete;

    // Runs `read` over a new connection with these parameters; `ended` is then called on the read's
    // thread, after a stop too. A read still running is stopped first.
    void start(const ConnectionParams &params, std::function<void(Database &)> read, std::function<void()> ended = {});
    bool isRunning() const { return m_thread.joinable(); }
    // The read has ended; join() then waits no more.
    bool hasEnded() const { return m_ended; }
    // Waits up to `time` for the read to end; true once it has.
    bool waitFor(std::chrono::milliseconds time);
    // Waits for the read to end; gives its failure, if any.
    std::exception_ptr join();
    // Asks the server to end the read and waits for its thread; its failure is dropped.
    void stop() noexcept;

private:
    std::thread m_thread;
    std::exception_ptr m_error;
    std::atomic<bool> m_ended{false};
    // Shared with the thread.
    std::mutex m_mutex;
    std::condition_variable m_endedChanged;
    Database *m_reading = nullptr;
    bool m_stopAsked = false;
};

} // namespace store
