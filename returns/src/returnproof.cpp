// GLib names struct members "signals", which Qt defines as a macro: GMime comes first.
#include "returnmime.h"

#include "returnproof.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace campaign {

// Ids are tried in the order given and the first valid tag wins. unknownKeyId keeps its value
// unless a missing key is met, and it may be set even when a later id proves valid, so it does not
// tell whether the proof failed.
std::optional<Vouched> vouchedBy(const QList<QByteArray> &quotedIds, const QString &address, const ReturnKeyRing &keys,
                                 int &unknownKeyId)
{
    for (const QByteArray &id : quotedIds) {
        const TagProof proof = keys.checkMessageId(id, address);
        if (proof.kind == TagProof::UnknownKey)
            unknownKeyId = proof.keyId;
        if (proof.kind == TagProof::Valid)
            return Vouched{id, proof.campaign};
    }
    return std::nullopt;
}

std::optional<VouchedRecipient> vouchedRecipient(const QList<QByteArray> &quotedIds, const QString &finalRecipient,
                                                 const QString &originalRecipient, const ReturnKeyRing &keys,
                                                 int &unknownKeyId)
{
    QStringList candidates{finalRecipient};
    // An original recipient that differs only in case would repeat the same checks, so it is left
    // out.
    if (!originalRecipient.isEmpty() && originalRecipient.compare(finalRecipient, Qt::CaseInsensitive) != 0)
        candidates << originalRecipient;
    for (const QString &candidate : std::as_const(candidates)) {
        if (const std::optional<Vouched> v = vouchedBy(quotedIds, candidate, keys, unknownKeyId))
            return VouchedRecipient{candidate, v->messageId, v->campaign};
    }
    return std::nullopt;
}

std::optional<ReturnedAddress> provenByToken(const QString &subject, const ReturnKeyRing &keys, int &unknownKeyId)
{
    // The token is the run of non-space characters after the word: "Re: Descadastrar abc123
    // obrigado" gives "abc123".
    static const QRegularExpression withToken(u"\\bdescadastrar\\s+(\\S+)"_s, QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch tokenMatch = withToken.match(subject);
    if (!tokenMatch.hasMatch())
        return std::nullopt;
    const TagProof proof = keys.checkToken(tokenMatch.captured(1));
    // A valid token whose address is not usable ends as no proof, and leaves unknownKeyId alone.
    if (proof.kind == TagProof::Valid && isUsableAddress(proof.address))
        return ReturnedAddress{proof.address, kUnsubscribeReason, QString(), QByteArray(), proof.campaign, subject};
    if (proof.kind == TagProof::UnknownKey)
        unknownKeyId = proof.keyId;
    return std::nullopt;
}

ReplyProof provenByReply(const QString &subject, const QStringList &from, const QList<QByteArray> &quotedIds,
                         const ReturnKeyRing &keys, int &unknownKeyId)
{
    // With two senders, or one unusable address, nothing can be proven, but the loop still runs to
    // learn whether the reply is to one of ours.
    const bool oneSender = from.size() == 1 && isUsableAddress(from.first());
    ReplyProof out;
    for (const QByteArray &id : quotedIds) {
        // Noted before the sender is checked: an id may carry our tag and still not vouch for this
        // sender, which leaves `proven` empty and this true.
        out.repliesToOurs |= keys.carriesTag(id);
        if (!oneSender)
            continue;
        const TagProof proof = keys.checkMessageId(id, from.first());
        if (proof.kind == TagProof::Valid) {
            out.proven = ReturnedAddress{from.first(), kUnsubscribeReason, QString(), id, proof.campaign, subject};
            return out;
        }
        if (proof.kind == TagProof::UnknownKey)
            unknownKeyId = proof.keyId;
    }
    return out;
}

} // namespace campaign
