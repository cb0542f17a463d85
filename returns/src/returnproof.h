#pragma once

#include <returns/returnclassify.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The proofs a return carries that it is about one of our messages to an address: the tag of a quoted
// Message-ID, or the token of an unsubscribe request's subject. Only our key makes either.
namespace campaign {

struct Vouched {
    QByteArray messageId;
    int campaign = 0;
};

// The quoted Message-ID whose tag vouches for the address; records the id of a key the ring lacks.
std::optional<Vouched> vouchedBy(const QList<QByteArray> &quotedIds, const QString &address, const ReturnKeyRing &keys,
                                 int &unknownKeyId);

// The recipient of a delivery report whose address a quoted Message-ID vouches for: the report must
// answer a message we made for this recipient, and only our key makes the tag for that address. Its
// Final-Recipient, or its Original-Recipient (empty: none) when only that one is vouched for.
struct VouchedRecipient {
    QString address;
    QByteArray messageId;
    int campaign = 0;
};
std::optional<VouchedRecipient> vouchedRecipient(const QList<QByteArray> &quotedIds, const QString &finalRecipient,
                                                 const QString &originalRecipient, const ReturnKeyRing &keys,
                                                 int &unknownKeyId);

// The address a request's subject token ("descadastrar <token>") names, whoever sends it: only the
// recipient of our message had it. Records the id of a key the ring lacks.
std::optional<ReturnedAddress> provenByToken(const QString &subject, const ReturnKeyRing &keys, int &unknownKeyId);

// A reply to our message (In-Reply-To, References, or the message enclosed) proves a request for its
// one sender when the message was ours to the sender. Tells whether any quoted id carries our tag at
// all, and records the id of a key the ring lacks.
struct ReplyProof {
    std::optional<ReturnedAddress> proven;
    bool repliesToOurs = false;
};
ReplyProof provenByReply(const QString &subject, const QStringList &from, const QList<QByteArray> &quotedIds,
                         const ReturnKeyRing &keys, int &unknownKeyId);

} // namespace campaign
