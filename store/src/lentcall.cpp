#include <store/lentcall.h>

#include "callthread.h"

#include <ibase.h>

#include <chrono>

namespace store {

void LentCall::start(std::function<void()> call, std::function<void()> ended)
{
    endNow();
    m_db.requireOwnTurn();
    m_inCall = false;
    m_cancelAsked = false;
    m_cancelSent = false;
    m_cancelled = false;
    m_done = false;
    m_finished = false;
    m_error = nullptr;
    CallThread &thread = m_db.callThread();
    m_db.lendTo(thread.id());
    m_running = true;
    thread.post([this, call = std::move(call), ended = std::move(ended)] { run(call, ended); });
}

void LentCall::run(const std::function<void()> &call, const std::function<void()> &ended)
{
    keepCallsOfThisThreadUntold();
    bool begin = false;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = m_cancelAsked;
        begin = m_inCall = !m_cancelAsked;
    }
    if (begin) {
        try {
            call();
        } catch (const DbError &e) {
            if (e.code() == isc_cancelled)
                m_cancelled = true;
            else
                m_error = std::current_exception();
        } catch (...) {
            m_error = std::current_exception();
        }
        bool sent = false;
        {
            std::lock_guard lock(m_mutex);
            m_inCall = false;
            sent = m_cancelSent;
        }
        // A cancel that came after the server had finished would end the window's next call.
        if (sent)
            m_db.dropPendingCancel();
    }
    {
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_doneChanged.notify_all();
    if (ended)
        ended();
    // The last the call's thread does with this object: join() may return once told.
    std::lock_guard lock(m_mutex);
    m_finished = true;
    m_doneChanged.notify_all();
}

void LentCall::cancel()
{
    std::lock_guard lock(m_mutex);
    if (!isRunning() || m_cancelAsked)
        return;
    m_cancelAsked = true;
    if (m_inCall) {
        m_cancelSent = true;
        m_db.cancelRunningCall();
    }
}

void LentCall::waitThrough(common::EventPump &events, OnStop onStop)
{
    while (isRunning() && !m_done) {
        if (onStop == OnStop::Cancel && events.stopRequested())
            cancel();
        // The call's end is awaited in short slices, woken as soon as it comes, so a short call costs
        // the caller no more than itself; the pacer lets the window in between the slices.
        {
            std::unique_lock lock(m_mutex);
            m_doneChanged.wait_for(lock, std::chrono::milliseconds(5), [this] { return m_done.load(); });
        }
        if (!m_done)
            events.keepGoing();
    }
}

LentCall::Outcome LentCall::join()
{
    {
        std::unique_lock lock(m_mutex);
        m_doneChanged.wait(lock, [this] { return m_finished; });
    }
    m_running = false;
    m_db.takeBack();
    if (m_error)
        return Outcome::Refused;
    return m_cancelled ? Outcome::Cancelled : Outcome::Done;
}

void LentCall::endNow() noexcept
{
    if (!isRunning())
        return;
    cancel();
    // No event loop to wait through, and the cancel ends the call soon.
    join();
    m_error = nullptr;
}

bool runBeside(Database &db, common::EventPump &events, const std::function<void()> &call)
{
    LentCall lent(db);
    lent.start(call);
    lent.waitThrough(events);
    switch (lent.join()) {
    case LentCall::Outcome::Refused:
        std::rethrow_exception(lent.takeError());
    case LentCall::Outcome::Cancelled:
        return false;
    case LentCall::Outcome::Done:
        break;
    }
    return true;
}

void commitBeside(Database &db, common::EventPump *events)
{
    if (!events) {
        db.commitRetaining();
        return;
    }
    LentCall lent(db);
    lent.start([&db] { db.commitRetaining(); });
    lent.waitThrough(*events, LentCall::OnStop::LetEnd);
    if (lent.join() == LentCall::Outcome::Refused)
        std::rethrow_exception(lent.takeError());
}

} // namespace store
