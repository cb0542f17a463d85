#pragma once

#include <delivery/returnkey.h>
#include <delivery/returnrecords.h>

#include <QByteArray>
#include <QList>
#include <QString>

// What a message read from the returns mailbox is: a delivery report, a complaint, an unsubscribe
// request or a reply asking to leave, and the addresses it proves to be about.
namespace campaign {

// Messages larger than this are not downloaded; one that grows past it while it is read ends the
// session.
constexpr qint64 kMaxReturnedMessageBytes = 10 * 1024 * 1024;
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

    static ReturnedMessage ignored(const QString &why) { return {Ignored, {}, why}; }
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

} // namespace campaign
