#pragma once

#include <campaign/returnkey.h>
#include <campaign/webunsubscribes.h>
#include <common/job.h>
#include <common/operator.h>
#include <mailer/linetransport.h>
#include <mailer/pop3.h>
#include <store/database.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace campaign {

// The block reasons of addresses found in the mailbox.
constexpr int kUnsubscribeReason = 8;
constexpr int kBounceReason = 9;
constexpr int kComplaintReason = 10;

// Messages larger than this are not downloaded; one that grows past it while it is read ends the
// session.
constexpr qint64 kMaxReturnedMessageBytes = 10 * 1024 * 1024;
// Messages whose outcome is committed together, before their DELE goes out: a killed reading keeps
// all but the last few.
constexpr qsizetype kReturnsCommitGroup = 25;
// How much of a held request's text the operator is shown, in characters.
constexpr qsizetype kHeldExcerptCharacters = 300;
// A message nested deeper than this (multiparts and enclosed messages) is not parsed.
constexpr int kMaxReturnedMessageNesting = 100;

// One address a received message is about: one to block, or a delay, which is only recorded.
struct ReturnedAddress {
    QString address;
    int reason = 0; // the block reason; 0 for a delay, which blocks nothing
    QString status; // the delivery status code ("5.1.1"); empty for an unsubscribe request or a complaint
    // What the return is kept with: the quoted Message-ID that vouches for the address (empty for an
    // unsubscribe token), the campaign its tag names (0: unknown), and its own words (a report's
    // Diagnostic-Code, a complaint's Feedback-Type, a request's subject).
    QByteArray messageId;
    int campaign = 0;
    QString diagnostic;
    bool operator==(const ReturnedAddress &) const = default;
};

// What one received message is.
struct ReturnedMessage {
    enum Kind {
        Other,   // no report and no unsubscribe request, or a report of transient failures only (its
                 // vouched delays are below, to be recorded)
        Handled, // blocks the addresses below (and records their delays), then goes from the mailbox
        Ignored, // looks like one of ours but cannot be trusted: malformed, odd address, too big or
                 // too deep, or a report that does not quote a message we sent to the address
        Held,    // an unsubscribe request that proves nothing but its From line: the operator decides
    };
    Kind kind = Other;
    QList<ReturnedAddress> addresses;
    QString reason;       // why it is ignored or held, for the log
    int unknownKeyId = 0; // ignored for a tag made with a key the ring lacks
    QString excerpt;      // held: the start of the request's own text (its subject is the address's diagnostic)
};

// Classifies one whole message (CR LF or LF line ends) with GMime. unsubscribeAddress is the
// address unsubscribe requests are sent to; it is compared without regard to letter case.
// A delivery report counts only for recipients whose address the key vouches for in a Message-ID
// the report quotes (its text/rfc822-headers or message/rfc822 part, In-Reply-To or References):
// anyone can send a report, and it must not block a customer. The address blocked is the
// recipient's Final-Recipient, or its Original-Recipient when only that one is vouched for.
// An unsubscribe request is a message whose subject asks ("descadastrar", "unsubscribe", also in a
// reply's "Re: Oferta - descadastrar"). It counts for the address its subject's token names
// ("descadastrar <token>"), or for its sender when it answers a message of ours to the sender (the
// Message-ID in its In-Reply-To, its References or an enclosed message). A request to the
// unsubscribe address, or a reply to a message of ours, without either is held, with its subject and
// the start of its text.
// A feedback report (RFC 5965) of abuse is a complaint: it counts for its Original-Rcpt-To, or else
// for the To of the message it quotes, under the same Message-ID rule as a delivery report.
ReturnedMessage classifyReturnedMessage(const QByteArray &message, const QString &unsubscribeAddress,
                                        const ReturnKeyRing &keys);

struct ReturnCounts {
    int messages = 0;     // in the mailbox
    int bounced = 0;      // addresses blocked for a permanent failure
    int unsubscribed = 0; // addresses blocked on request
    int complaints = 0;   // addresses blocked for a complaint
    int ignored = 0;      // messages passed over
    int deleted = 0;      // messages removed from the mailbox
    int held = 0;         // unsubscribe requests in the mailbox waiting for the operator
    int skipped = 0;      // messages read before and remembered, not read again
    int webUnsubscribed = 0; // addresses blocked for a request the unsubscribe service received
    common::JobResult ending;
};

// What reading the mailbox works with. Tests replace the transport and the commit.
struct ReturnRunContext {
    store::Database &db;
    common::StatusText &status;
    common::ProgressBar &bar;
    common::LogMemo &log;
    common::Dialogs &dialogs;
    common::EventPump &events;
    mailer::Pop3Account pop3; // its tls applies to the connection too
    QString unsubscribeAddress;
    QString returnKeyPath; // the key file of earlier versions, imported into the key ring
    JournalFetch webJournal; // the unsubscribe service's journal; empty: no service

    std::function<std::unique_ptr<mailer::LineTransport>(const mailer::TlsSettings &)> makeTransport =
        [](const mailer::TlsSettings &tls) { return std::make_unique<mailer::TcpTransport>(tls); };
    mailer::milliseconds pop3Timeout = std::chrono::minutes(5);
    std::function<void(store::Database &)> commit = [](store::Database &db) { db.commitRetaining(); };
};

// Text of the information box at the end of a run.
QString returnCountsText(const ReturnCounts &counts);

// The table that remembers, by the POP3 account and the message's UIDL, what became of each message
// read.
QString seenReturnsTableName();

// The table of returns applied (CMP_ENVIOS_RETORNOS), one row per address of a return, linked to the
// CMP_ENVIOS row of the message it quotes; created when missing.
void ensureReturnsTable(store::Database &db);

// "Ler Retornos": reads the POP3 mailbox, blocks the addresses of permanent delivery failures and of
// unsubscribe requests that prove whose they are (every stored spelling of an address, in any letter
// case). A report that does not prove it answers our message to its address, or about an address no
// contact has, is ignored and stays in the mailbox; every ignored message is logged with its reason.
// An unsubscribe request without proof from a contact's address is held for the operator
// (pendingUnsubscribes); from any other address it is logged and left.
// Where the server gives UIDLs, each message's outcome is committed with the blocks it produced, a
// few messages at a time, and only then is it deleted; a message remembered from an earlier read is
// not read again: handled ones are only deleted, ignored, oversized and held ones are passed over
// (those signed with a key the ring lacked are read again once a key is added). Without UIDL
// nothing is remembered. A message that grows past its cap ends the session; it is remembered and a
// new session reads the messages behind it. When the commit fails nothing of that group is deleted.
// Every return applied, and every vouched delay, is kept in CMP_ENVIOS_RETORNOS in the commit of its
// message; the same return read again adds no row.
// A stop request ends the reading after the current message. Offers to delete the remembered ignored
// and oversized messages, and ends with an information box of the counts.
ReturnCounts readReturns(ReturnRunContext &context);

// An unsubscribe request held for the operator.
struct PendingUnsubscribe {
    QString account;
    QByteArray uidl;
    QString address;
    QDateTime seenAt;
    QString subject;
    QString excerpt; // the start of its text
};

// Every held request of every account, oldest first.
QList<PendingUnsubscribe> pendingUnsubscribes(store::Database &db);
// Blocks the requests' addresses (reason kUnsubscribeReason), keeps them as returns and marks them
// handled, so the next reading deletes them from the mailbox; commits.
void applyPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests);
// The same as a job: a chunk of requests at a time beside the window (store::runBeside), each chunk
// applied and committed whole; the pacer is asked between chunks, and `progress` told how many are
// applied. Returns how many were applied: fewer when a stop ended it.
qsizetype applyPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests,
                                   common::EventPump &events, const std::function<void(qsizetype applied)> &progress);
// Marks the requests ignored without blocking anything; commits.
void dismissPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests);

} // namespace campaign
