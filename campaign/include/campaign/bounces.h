#pragma once

#include <campaign/returnkey.h>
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

// Messages larger than this are not downloaded; one that grows past it while it is read ends the
// session.
constexpr qint64 kMaxReturnedMessageBytes = 10 * 1024 * 1024;
// A message nested deeper than this (multiparts and enclosed messages) is not parsed.
constexpr int kMaxReturnedMessageNesting = 100;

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
        Ignored, // looks like one of ours but cannot be trusted: malformed, odd address, too big or
                 // too deep, or a report that does not quote a message we sent to the address
    };
    Kind kind = Other;
    QList<ReturnedAddress> addresses;
    QString reason; // why it is ignored, for the log
};

// Classifies one whole message (CR LF or LF line ends) with GMime. unsubscribeAddress is the
// address unsubscribe requests are sent to; it is compared without regard to letter case.
// A delivery report counts only for recipients whose address the key vouches for in a Message-ID
// the report quotes (its text/rfc822-headers or message/rfc822 part, In-Reply-To or References):
// anyone can send a report, and it must not block a customer. The address blocked is the
// recipient's Final-Recipient, or its Original-Recipient when only that one is vouched for.
ReturnedMessage classifyReturnedMessage(const QByteArray &message, const QString &unsubscribeAddress,
                                        const ReturnKey &key);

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
    QString returnKeyPath; // the key file the send run tags its Message-IDs with (ReturnKey)

    std::function<std::unique_ptr<mailer::LineTransport>(const mailer::TlsSettings &)> makeTransport =
        [](const mailer::TlsSettings &tls) { return std::make_unique<mailer::TcpTransport>(tls); };
    mailer::milliseconds pop3Timeout = std::chrono::minutes(5);
    std::function<void(store::Database &)> commit = [](store::Database &db) { db.commitRetaining(); };
};

// Text of the information box at the end of a run.
QString returnCountsText(const ReturnCounts &counts);

// "Ler Retornos": reads every message of the POP3 mailbox, blocks the addresses of permanent delivery
// failures and of unsubscribe requests (every stored spelling of an address, in any letter case),
// commits, and only then deletes the messages that were handled. A report that does not prove it
// answers our message to its address, or about an address no contact has, is ignored and stays in
// the mailbox; every ignored message is logged with its reason. When the commit fails nothing is
// deleted. A stop request ends the reading after the current message; the blocks found so far are
// committed and only their messages deleted. A message that grows past its cap ends the session:
// the blocks found so far are committed and nothing is deleted. Ends with an information box of
// the counts.
ReturnCounts readReturns(ReturnRunContext &context);

} // namespace campaign
