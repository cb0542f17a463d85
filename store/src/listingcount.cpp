#include <store/listingcount.h>

#include <store/filter.h>
#include <store/listing.h>

#include <ibase.h>

#include <chrono>

using namespace Qt::StringLiterals;

namespace store {

ListingCount::ListingCount(Database &db, Listing &listing, QObject *parent)
    : QObject(parent), CursorHolder(db), m_db(db), m_listing(listing)
{
}

ListingCount::~ListingCount()
{
    endNow();
}

QString ListingCount::cancelledText()
{
    return u"...Listando os emails; a contagem foi interrompida"_s;
}

void ListingCount::start(const QString &condition, common::StatusText &status, common::ProgressBar &bar,
                         common::EventPump &window)
{
    if (isRunning())
        abandon(window);
    m_condition = condition;
    m_status = &status;
    m_bar = &bar;
    m_window = &window;
    m_sayCancelled = false;
    m_failure = nullptr;
    m_result.reset();
    m_error = nullptr;
    m_cancelled = false;
    m_inCall = false;
    m_cancelAsked = false;
    m_cancelSent = false;
    m_done = false;
    m_state = State::Running;
    m_thread = std::thread([this, sql = countQuery(condition)] { run(sql); });
    m_db.lendTo(m_thread.get_id());
    emit started();
}

void ListingCount::run(QString sql)
{
    keepCallsOfThisThreadUntold();
    {
        std::lock_guard lock(m_mutex);
        if (m_cancelAsked)
            m_cancelled = true;
        else
            m_inCall = true;
    }
    if (m_inCall) {
        try {
            const std::unique_ptr<Statement> statement = m_db.prepareOwned(sql);
            const std::unique_ptr<Cursor> cursor = statement->open();
            Row row;
            if (cursor->fetch(row) && !row.isEmpty())
                m_result = static_cast<int>(row.first().toLongLong());
            else
                m_result = 0;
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
    QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection);
}

void ListingCount::finish()
{
    if (!m_thread.joinable() || !m_done)
        return;
    m_thread.join();
    m_db.takeBack();
    if (m_result && !m_error) {
        m_state = State::Counted;
        m_bar->setMaximum(*m_result);
        m_bar->setPosition(0);
        m_status->setText(u"...Listando "_s + QString::number(m_bar->maximum()) + u" email(s)"_s);
        m_window->repaint();
    } else if (m_error) {
        m_state = State::Refused;
        m_listing.close();
        m_failure = m_error;
        m_error = nullptr;
        if (m_waiting == 0 && m_onFailure)
            m_onFailure(takeFailure());
    } else {
        m_state = State::Cancelled;
        if (m_sayCancelled)
            m_status->setText(cancelledText());
    }
    emit ended();
}

void ListingCount::cancel()
{
    if (!isRunning())
        return;
    m_sayCancelled = true;
    cancelQuietly();
}

void ListingCount::cancelQuietly()
{
    std::lock_guard lock(m_mutex);
    if (m_cancelAsked)
        return;
    m_cancelAsked = true;
    if (m_inCall) {
        m_cancelSent = true;
        m_db.cancelRunningCall();
    }
}

void ListingCount::abandon(common::EventPump &events)
{
    if (!isRunning())
        return;
    cancelQuietly();
    wait(events);
    m_failure = nullptr;
}

void ListingCount::wait(common::EventPump &events)
{
    ++m_waiting;
    while (isRunning()) {
        if (m_done) {
            finish();
            break;
        }
        if (events.stopRequested())
            cancel();
        // A pause ends at once while a stop is asked. The cancelled count ends within moments: its
        // thread's end is awaited in short slices, woken as soon as it comes, and the pacer lets the
        // window paint between them.
        if (!events.pause(std::chrono::milliseconds(10))) {
            {
                std::unique_lock lock(m_mutex);
                m_doneChanged.wait_for(lock, std::chrono::milliseconds(10), [this] { return m_done.load(); });
            }
            events.keepGoing();
        }
    }
    --m_waiting;
}

std::optional<int> ListingCount::count() const
{
    return m_state == State::Counted ? m_result : std::nullopt;
}

std::optional<int> ListingCount::ensure(common::EventPump &events)
{
    wait(events);
    if (std::exception_ptr failure = takeFailure())
        std::rethrow_exception(failure);
    if (m_state == State::Cancelled && !events.stopRequested() && m_listing.isOpen()) {
        start(m_condition, *m_status, *m_bar, *m_window);
        wait(events);
        if (std::exception_ptr failure = takeFailure())
            std::rethrow_exception(failure);
    }
    return count();
}

void ListingCount::releaseCursors() noexcept
{
    endNow();
}

void ListingCount::endNow() noexcept
{
    if (!isRunning())
        return;
    cancelQuietly();
    // The connection is closing: no event loop to wait through, and the cancel ends the call soon.
    m_thread.join();
    m_db.takeBack();
    m_state = State::Cancelled;
    m_failure = nullptr;
    emit ended();
}

} // namespace store
