/*
 * Makes and checks short tokens that tie a ledger id to a key, and writes and reads the text file
 * that carries those keys. A ring secret becomes a web key through webTokenKey, and makeWebToken
 * signs an id with it. On the way back parseWebToken checks only the shape, so its result proves
 * nothing until webTokenVerifies has recomputed the tag with the key of that id.
 */
#include <common/webtoken.h>

#include <QList>
#include <QMessageAuthenticationCode>

#include <algorithm>

namespace common {

namespace {

constexpr qsizetype kTagBytes = 16;
constexpr qsizetype kKeyBytes = 32;
constexpr qsizetype kMaxTokenBytes = 64;

bool isHex(QByteArrayView part)
{
    // Lower case only, as toHex writes it, so a tag has a single spelling. An empty part passes,
    // so callers check the size too.
    return std::all_of(part.cbegin(), part.cend(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A positive decimal without leading zeros, of at most maxDigits digits; 0 otherwise.
qint64 positiveNumber(QByteArrayView part, qsizetype maxDigits)
{
    if (part.isEmpty() || part.size() > maxDigits || part[0] == '0')
        return 0;
    qint64 n = 0;
    for (const char c : part) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

QByteArray tagOf(qint64 ledgerId, const QByteArray &webKey)
{
    return QMessageAuthenticationCode::hash(QByteArray::number(ledgerId), webKey, QCryptographicHash::Sha256)
        .left(kTagBytes)
        .toHex();
}

} // namespace

QByteArray webTokenKey(const QByteArray &ringSecret)
{
    return QMessageAuthenticationCode::hash(QByteArrayLiteral("descadastro-web"), ringSecret, QCryptographicHash::Sha256);
}

QByteArray makeWebToken(qint64 ledgerId, int keyId, const QByteArray &webKey)
{
    return QByteArray::number(ledgerId) + ".k" + QByteArray::number(keyId) + '.' + tagOf(ledgerId, webKey);
}

std::optional<WebToken> parseWebToken(QByteArrayView text)
{
    if (text.size() > kMaxTokenBytes)
        return std::nullopt;
    const qsizetype first = text.indexOf('.');
    const qsizetype second = first < 0 ? -1 : text.sliced(first + 1).indexOf('.');
    if (second < 0)
        return std::nullopt;
    const QByteArrayView idPart = text.first(first);
    const QByteArrayView keyPart = text.sliced(first + 1, second);
    // The second position counts from after the first dot: in "12.k3." followed by the tag both
    // are 2, and the tag starts at 6. A further dot would fail isHex.
    const QByteArrayView tagPart = text.sliced(first + second + 2);
    if (keyPart.size() < 2 || keyPart[0] != 'k' || tagPart.size() != 2 * kTagBytes || !isHex(tagPart))
        return std::nullopt;
    // 18 digits stay below the limit of qint64 and 9 below that of int, so neither the sum nor the
    // cast overflows.
    const qint64 id = positiveNumber(idPart, 18);
    const qint64 key = positiveNumber(keyPart.sliced(1), 9);
    if (!id || !key)
        return std::nullopt;
    return WebToken{id, static_cast<int>(key), tagPart.toByteArray()};
}

bool sameBytes(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    // Gathers the differing bits of every pair, so the loop runs to the end wherever the first
    // difference is.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool webTokenVerifies(const WebToken &token, const QByteArray &webKey)
{
    // The tag does not cover keyId, and it is not looked at here: the caller picks webKey by it.
    return sameBytes(tagOf(token.ledgerId, webKey), token.tag);
}

QByteArray webKeyFileText(const QMap<int, QByteArray> &webKeys)
{
    QByteArray out;
    for (auto it = webKeys.cbegin(); it != webKeys.cend(); ++it)
        out += 'k' + QByteArray::number(it.key()) + ' ' + it.value().toHex() + '\n';
    return out;
}

std::optional<QMap<int, QByteArray>> parseWebKeyFile(QByteArrayView text)
{
    QMap<int, QByteArray> keys;
    for (const QByteArray &raw : text.toByteArray().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 2 || parts[0].size() < 2 || parts[0][0] != 'k' || parts[1].size() != 2 * kKeyBytes
            || !isHex(parts[1]))
            return std::nullopt;
        const qint64 id = positiveNumber(QByteArrayView(parts[0]).sliced(1), 9);
        if (!id)
            return std::nullopt;
        // A repeated id replaces the earlier key, so the last line wins.
        keys.insert(static_cast<int>(id), QByteArray::fromHex(parts[1]));
    }
    if (keys.isEmpty())
        return std::nullopt;
    return keys;
}

} // namespace common
