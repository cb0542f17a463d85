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

// Reads a session's plan in mailbox order, ahead of the reading: the next messages are asked for
// before this one is parsed, so the server prepares them meanwhile. Without PIPELINING one is asked
// at a time; with it up to kWindow, in one write. Every reply asked for is read before any other
// command goes out, so a stop waits for them, and no request goes past the message whose reading
// commits the group, so that commit's DELEs find none under way.
class MessageFetch {
public:
    static constexpr qsizetype kWindow = 32;

    MessageFetch(mailer::Pop3Client &pop3, const QList<ReturnEntry> &plan, const common::EventPump &events);
    // Asks for the messages after those asked so far that are not too large by their listing, up to
    // the first at or after commitAt (the index whose reading finds the group full); none when a stop
    // was requested.
    void askAhead(qsizetype commitAt);
    bool isAsked(qsizetype i) const { return !m_asked.isEmpty() && m_asked.constFirst() == i; }
    bool awaitsReply() const { return !m_asked.isEmpty(); }
    // The first message asked for and not read yet; none when it grew past its cap, which ends the
    // session.
    std::optional<QByteArray> read();

private:
    mailer::Pop3Client &m_pop3;
    const QList<ReturnEntry> &m_plan;
    const common::EventPump &m_events;
    const qsizetype m_window;
    QList<qsizetype> m_asked; // plan indexes, in the order their replies come
    qsizetype m_next = 0;     // where the next request looks from
};

// Deletes the messages of these UIDLs in a session of their own; the UIDLs of those it deleted.
QList<QByteArray> deleteFromMailbox(const ReturnRunContext &c, const QSet<QByteArray> &uidls);

} // namespace campaign
