#pragma once

#include <common/operator.h>
#include <mailer/linetransport.h>
#include <mailer/pop3.h>
#include <store/database.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace campaign {

// The block reasons of addresses found in the mailbox.
constexpr int kUnsubscribeReason = 8;
constexpr int kBounceReason = 9;

// Messages larger than this are not downloaded.
constexpr qint64 kMaxReturnedMessageBytes = 10 * 1024 * 1024;

// One address a received message asks to block.
struct ReturnedAddress {
    QString address;
    int reason = 0;
    QString status; // the delivery status code ("5.1.1"); empty for an unsubscribe request
    bool operator==(const ReturnedAddress &) const = default;
};

// What one received message is.
struct ReturnedMessage {
    enum Kind {
        Other,   // no report and no unsubscribe request, or a report of transient failures only
        Handled, // blocks the addresses below, then goes from the mailbox
        Ignored, // looks like one of ours but cannot be trusted: malformed, odd address, too big
    };
    Kind kind = Other;
    QList<ReturnedAddress> addresses;
};

// Classifies one whole message (CR LF or LF line ends) with GMime. unsubscribeAddress is the
// address unsubscribe requests are sent to; it is compared without regard to letter case.
ReturnedMessage classifyReturnedMessage(const QByteArray &message, const QString &unsubscribeAddress);

struct ReturnCounts {
    int messages = 0;     // in the mailbox
    int bounced = 0;      // addresses blocked for a permanent failure
    int unsubscribed = 0; // addresses blocked on request
    int ignored = 0;      // messages passed over
    int deleted = 0;      // messages removed from the mailbox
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

    std::function<std::unique_ptr<mailer::LineTransport>(const mailer::TlsSettings &)> makeTransport =
        [](const mailer::TlsSettings &tls) { return std::make_unique<mailer::TcpTransport>(tls); };
    mailer::milliseconds pop3Timeout = std::chrono::minutes(5);
    std::function<void(store::Database &)> commit = [](store::Database &db) { db.commitRetaining(); };
};

// Text of the information box at the end of a run.
QString returnCountsText(const ReturnCounts &counts);

// "Ler Retornos": reads every message of the POP3 mailbox, blocks the addresses of permanent delivery
// failures and of unsubscribe requests, commits, and only then deletes the messages that were handled.
// A report naming an address that no campaign message went to (none in the campaign log) is ignored
// and stays in the mailbox. When the commit fails nothing is deleted. Ends with an information box of the counts.
ReturnCounts readReturns(ReturnRunContext &context);

} // namespace campaign
