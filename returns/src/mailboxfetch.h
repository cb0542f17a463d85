#pragma once

#include <returns/bounces.h>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>

#include <memory>
#include <optional>

// Fetching from the returns mailbox: one POP3 session, its listing, and its messages read one ahead.
namespace campaign {

// One message of a session: read (or passed over by its listed size), until its group is committed.
struct ReturnEntry {
    int number = 0;
    QByteArray uidl; // empty without UIDL
    ReturnedMessage message;
    bool tooLarge = false;
};

// What a session's listing says, with the UIDLs when the server gives them.
struct MailboxListing {
    QList<mailer::Pop3MessageInfo> messages;
    bool withUidl = false;
    QHash<int, QByteArray> uidlOf;
    QList<QByteArray> uidls; // in the server's order
};

// One POP3 session on the context's mailbox, open from its making; a stop request ends its waits.
class MailboxSession {
public:
    explicit MailboxSession(const ReturnRunContext &c);
    mailer::Pop3Client &pop3() { return *m_pop3; }
    MailboxListing list();

private:
    std::unique_ptr<mailer::LineTransport> m_transport;
    std::unique_ptr<mailer::Pop3Client> m_pop3;
};

// Reads a session's plan in mailbox order, one message ahead: the next is asked for before this one
// is parsed, so the server prepares it meanwhile. Its reply is always read before any other command
// goes out, so a stop waits for it.
class MessageFetch {
public:
    MessageFetch(mailer::Pop3Client &pop3, const QList<ReturnEntry> &plan, const common::EventPump &events)
        : m_pop3(pop3), m_plan(plan), m_events(events)
    {
    }
    // Asks for the first message at or after `from` that is not too large by its listing; none when a
    // stop was requested.
    void askFrom(qsizetype from);
    bool isAsked(qsizetype i) const { return i == m_asked; }
    bool awaitsReply() const { return m_asked >= 0; }
    // The message asked for; none when it grew past its cap, which ends the session.
    std::optional<QByteArray> read();

private:
    mailer::Pop3Client &m_pop3;
    const QList<ReturnEntry> &m_plan;
    const common::EventPump &m_events;
    qsizetype m_asked = -1;
};

// Deletes the messages of these UIDLs in a session of their own; the UIDLs of those it deleted.
QList<QByteArray> deleteFromMailbox(const ReturnRunContext &c, const QSet<QByteArray> &uidls);

} // namespace campaign
