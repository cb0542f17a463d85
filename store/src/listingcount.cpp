/*
 * Runs the count query of a listing's condition through a call that ends later, and turns its
 * outcome into the status text, the progress bar and a state. The end is handled in finish,
 * reached by a queued call or directly from wait, whichever comes first. A caller that needs the
 * number uses ensure, which waits, rethrows a failure and may count once more.
 */
#include <store/listingcount.h>

#include <store/filter.h>
#include <store/listing.h>

using namespace Qt::StringLiterals;

namespace store {

ListingCount::ListingCount(Database &db, Listing &listing, QObject *parent)
    : QObject(parent), CursorHolder(db), m_db(db), m_listing(listing), m_call(db)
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
    // The running count must end first, since its result, status text and bar are replaced below.
    if (isRunning())
        abandon(window);
    m_condition = condition;
    m_status = &status;
    m_bar = &bar;
    m_window = &window;
    m_sayCancelled = false;
    m_failure = nullptr;
    m_result.reset();
    m_state = State::Running;
    // The first function writes m_result, which finish reads after join. The second one queues
    // finish, so that it runs on this object's own thread.
    m_call.start(
        [this, sql = countQuery(condition)] {
            const std::unique_ptr<Statement> statement = m_db.prepareOwned(sql);
            const std::unique_ptr<Cursor> cursor = statement->open();
            Row row;
            m_result = cursor->fetch(row) && !row.isEmpty() ? static_cast<int>(row.first().toLongLong()) : 0;
        },
        [this] { QMetaObject::invokeMethod(this, [this] { finish(); }, Qt::QueuedConnection); });
    emit started();
}

void ListingCount::finish()
{
    // The queued call may arrive after wait has already finished the count, or while a newer one
    // runs; it must then do nothing.
    if (!m_call.isRunning() || !m_call.hasEnded())
        return;
    switch (m_call.join()) {
    case LentCall::Outcome::Done:
        m_state = State::Counted;
        m_bar->setMaximum(*m_result);
        m_bar->setPosition(0);
        m_status->setText(u"...Listando "_s + QString::number(m_bar->maximum()) + u" email(s)"_s);
        m_window->repaint();
        break;
    case LentCall::Outcome::Refused:
        m_state = State::Refused;
        m_listing.close();
        m_failure = m_call.takeError();
        // While someone waits, the failure stays in m_failure for ensure to rethrow; the handler
        // gets it only when nobody does.
        if (m_waiting == 0 && m_onFailure)
            m_onFailure(takeFailure());
        break;
    case LentCall::Outcome::Cancelled:
        m_state = State::Cancelled;
        if (m_sayCancelled)
            m_status->setText(cancelledText());
        break;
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
    m_call.cancel();
}

void ListingCount::abandon(common::EventPump &events)
{
    if (!isRunning())
        return;
    // Without the cancelled text, as the caller did not ask to see a cancel. A failure that comes
    // meanwhile is dropped.
    cancelQuietly();
    wait(events);
    m_failure = nullptr;
}

void ListingCount::wait(common::EventPump &events)
{
    if (!isRunning())
        return;
    // A counter and not a flag, because events handled during the wait may lead to another wait
    // inside it.
    ++m_waiting;
    m_call.waitThrough(events);
    if (events.stopRequested())
        m_sayCancelled = true;
    finish();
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
    // A cancelled count is tried once more if the listing is still open and no stop was asked for.
    // If that one is cancelled too, the result is empty.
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
    m_call.endNow();
    // Set by hand, since this way out handles no events and does not pass through finish.
    m_state = State::Cancelled;
    m_failure = nullptr;
    emit ended();
}

} // namespace store
