#pragma once

#include <mailer/address.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringView>

// The building blocks of a message on the wire: RFC 2045 transfer encodings, RFC 2047 encoded
// words, RFC 5322 header folding, dates and identifiers. Every line this produces ends with CR LF.
namespace mailer::mime {

inline constexpr char kCrLf[] = "\r\n";

// Quoted-printable (RFC 2045) of one text line, followed by a hard line break. Encoded lines stay
// within 76 characters through soft line breaks; a blank before the hard break is encoded.
void appendQuotedPrintableLine(QByteArray &out, QByteArrayView line);

// The bytes in base64, 76 characters (57 bytes) to a line, every line ended by CR LF.
void appendBase64Lines(QByteArray &out, QByteArrayView data);

// A run of text as RFC 2047 encoded words (UTF-8, "B"), each at most 64 characters long,
// separated by single blanks; a character's UTF-8 bytes are never split between two words.
QByteArray encodedWords(QStringView text);

// An unstructured header text (a subject): words with characters outside printable US-ASCII
// become encoded words, the other words stay as they are.
QByteArray encodeUnstructured(QStringView text);

// A display name: an all-printable-ASCII name as a quoted string, otherwise word by word, where a
// word with non-ASCII or special characters is encoded.
QByteArray encodeDisplayName(QStringView name);

// "name <address>", or the bare address when there is no name.
QByteArray formatAddress(const MailAddress &address);

// "Name: value" and CR LF, folded at blanks so that no line is longer than 78 characters (76 on
// lines that carry encoded words) unless a single word is longer than that. The first word always
// stays on the name's line.
QByteArray foldedHeader(QByteArrayView name, QByteArrayView value);

// The RFC 5322 date-time of a moment in its own time zone, e.g. "Thu, 17 Dec 2026 10:05:00 -0300".
QByteArray rfc5322Date(const QDateTime &moment);

// 34 random letters and digits with "=_" at a random place: text that neither quoted-printable
// nor base64 output can contain.
QByteArray randomBoundary();

// A unique left part for a Message-ID.
QByteArray uniqueIdLeftPart();

} // namespace mailer::mime
