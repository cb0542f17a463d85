/*
 * Opens a POP3 session, lists it, reads planned messages through a window of pipelined requests,
 * and deletes by UIDL in a session of its own. Message numbers hold only within one session, so
 * deletion looks its UIDLs up again. Replies are matched to requests by order alone: askAhead
 * appends plan indexes and read takes them from the front.
 */
#include "mailboxfetch.h"

#include <algorithm>

namespace campaign {

MailboxSession::MailboxSession(const ReturnRunContext &c)
{
    m_transport = c.makeTransport(c.pop3.tls);
    m_transport->setStopToken(c.events.stopToken());
    m_pop3 = std::make_unique<mailer::Pop3Client>(*m_transport, c.pop3Timeout);
    m_pop3->open(c.pop3);
}

MailboxListing MailboxSession::list()
{
    MailboxListing out;
    out.messages = m_pop3->list();
    out.withUidl = m_pop3->hasUidl();
    if (out.withUidl) {
        for (const mailer::Pop3UniqueId &u : m_pop3->uniqueIds()) {
            out.uidlOf.insert(u.number, u.id);
            out.uidls << u.id;
        }
    }
    return out;
}

MessageFetch::MessageFetch(mailer::Pop3Client &pop3, const QList<ReturnEntry> &plan, const common::EventPump &events)
    : m_pop3(pop3), m_plan(plan), m_events(events), m_window(pop3.hasPipelining() ? kWindow : 1)
{
}

void MessageFetch::askAhead(qsizetype commitAt)
{
    if (m_events.stopRequested())
        return;
    QList<int> numbers;
    // With commitAt 5, a window of 32 and nothing too large, indexes 0 to 5 are asked for. When no
    // reply is awaited, one request goes out even past commitAt.
    while (m_asked.size() < m_window && (m_asked.isEmpty() || m_asked.constLast() < commitAt)) {
        const auto next = std::find_if(m_plan.cbegin() + m_next, m_plan.cend(), [](const ReturnEntry &e) { return !e.tooLarge; });
        if (next == m_plan.cend())
            break;
        m_next = next - m_plan.cbegin() + 1;
        m_asked << m_next - 1;
        numbers << next->number;
    }
    m_pop3.requestMessages(numbers);
}

std::optional<QByteArray> MessageFetch::read()
{
    m_asked.removeFirst();
    try {
        return m_pop3.readMessage(kMaxReturnedMessageBytes);
    } catch (const mailer::Pop3MessageTooLargeError &) {
        return std::nullopt;
    }
}

QList<QByteArray> deleteFromMailbox(const ReturnRunContext &c, const QSet<QByteArray> &uidls)
{
    MailboxSession session(c);
    QList<int> numbers;
    QList<QByteArray> gone;
    try {
        for (const mailer::Pop3UniqueId &u : session.pop3().uniqueIds()) {
            if (uidls.contains(u.id)) {
                numbers << u.number;
                gone << u.id;
            }
        }
        session.pop3().markDeleted(numbers);
        // POP3 removes marked messages only at QUIT, so the list is returned only once commitQuit
        // has succeeded.
        session.pop3().commitQuit();
    } catch (...) {
        session.pop3().quit();
        throw;
    }
    return gone;
}

} // namespace campaign
