#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace store {

// The one thread a connection's long calls run on (LentCall), kept from one call to the next: the
// engine does its set-up for a thread once, not for every statement block.
class CallThread {
public:
    CallThread() : m_thread([this] { loop(); }) {}
    ~CallThread()
    {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    CallThread(const CallThread &) = delete;
    CallThread &operator=(const CallThread &) = delete;

    std::thread::id id() const { return m_thread.get_id(); }
    // Runs the task on the thread, after the one before it.
    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_task = std::move(task);
        }
        m_wake.notify_all();
    }

private:
    void loop()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_quit || m_task; });
                if (!m_task)
                    return;
                task = std::exchange(m_task, nullptr);
            }
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::function<void()> m_task;
    bool m_quit = false;
    std::thread m_thread;
};

} // namespace store
