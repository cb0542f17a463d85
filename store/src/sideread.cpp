/*
 * Runs a read on a thread of its own with its own connection, and lets the owner wait for it, join
 * it for its error or stop it. The mutex guards the stop request and the pointer to the connection
 * in use; the error is read after the join.
 */
#include <store/sideread.h>

namespace store {

SideRead::~SideRead()
{
    stop();
}

void SideRead::start(const ConnectionParams &params, std::function<void(Database &)> read, std::function<void()> ended)
{
    stop();
    m_stopAsked = false;
    m_error = nullptr;
    m_ended = false;
    m_thread = std::thread([this, params, read = std::move(read), ended = std::move(ended)] {
        keepCallsOfThisThreadUntold();
        try {
            Database db;
            db.setParams(params);
            db.ensureConnection();
            bool stopped = false;
            {
                // Checked and published under one lock: a stop either comes before and prevents
                // the read, or finds the connection to cancel.
                std::lock_guard lock(m_mutex);
                stopped = m_stopAsked;
                if (!stopped)
                    m_reading = &db;
            }
            if (!stopped) {
                try {
                    read(db);
                } catch (...) {
                    std::lock_guard lock(m_mutex);
                    // Cleared before the exception leaves the scope, as db is destroyed on the way
                    // out and stop must not reach it.
                    m_reading = nullptr;
                    throw;
                }
                std::lock_guard lock(m_mutex);
                m_reading = nullptr;
                // A stop that came as the read ended would otherwise end the closing commit.
                if (m_stopAsked)
                    db.dropPendingCancel();
            }
        } catch (...) {
            m_error = std::current_exception();
        }
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
        }
        m_endedChanged.notify_all();
        // Runs on the reading thread, so it must pass its work on to the owner's thread.
        if (ended)
            ended();
    });
}

bool SideRead::waitFor(std::chrono::milliseconds time)
{
    std::unique_lock lock(m_mutex);
    return m_endedChanged.wait_for(lock, time, [this] { return m_ended.load(); });
}

std::exception_ptr SideRead::join()
{
    if (m_thread.joinable())
        m_thread.join();
    return std::exchange(m_error, nullptr);
}

// Blocks until the thread ends. While it is still connecting there is no call to cancel, so the
// connection attempt is waited out.
void SideRead::stop() noexcept
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopAsked = true;
        if (m_reading)
            m_reading->cancelRunningCall();
    }
    m_thread.join();
    m_error = nullptr;
}

} // namespace store
