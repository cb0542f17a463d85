#pragma once

#include <returns/returnclassify.h>
#include <delivery/returnkey.h>
#include <delivery/returnrecords.h>
#include <returns/webunsubscribes.h>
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

// Messages whose outcome is committed together, before their DELE goes out: a killed reading keeps
// all but the last few.
constexpr qsizetype kReturnsCommitGroup = 25;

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
