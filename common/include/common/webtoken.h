#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMap>
#include <QString>

#include <optional>

// The token of the one-click unsubscribe URL: "<ledger id>.k<key id>.<tag>", the tag an HMAC-SHA256
// of the ledger id (the CMP_ENVIOS row of the message) under a key derived from a key of the ring for
// this use alone. It names no address, so a web server's log names nobody, and whoever holds the
// derived keys (the unsubscribe service) cannot make the tags that prove bounces and complaints.
namespace common {

struct WebToken {
    qint64 ledgerId = 0;
    int keyId = 0;
    QByteArray tag; // hexadecimal
};

// The key web tokens are made with, derived from a ring key's secret.
QByteArray webTokenKey(const QByteArray &ringSecret);
// The token of a ledger row, under a derived key.
QByteArray makeWebToken(qint64 ledgerId, int keyId, const QByteArray &webKey);
// Splits a token; nothing when it is not of that shape (a URL's bounded path, so at most 64 bytes).
std::optional<WebToken> parseWebToken(QByteArrayView text);
// The token's tag is the one its key makes for its ledger id; compared in constant time.
bool webTokenVerifies(const WebToken &token, const QByteArray &webKey);

// Whether two byte strings are equal, compared without an early exit, so the time taken tells nothing
// about a secret or a tag.
bool sameBytes(QByteArrayView a, QByteArrayView b);

// The key file the unsubscribe service reads: one line "k<id> <derived key in hexadecimal>" per key.
QByteArray webKeyFileText(const QMap<int, QByteArray> &webKeys);
// Its keys by id; nothing when a line is not of that shape.
std::optional<QMap<int, QByteArray>> parseWebKeyFile(QByteArrayView text);

} // namespace common
