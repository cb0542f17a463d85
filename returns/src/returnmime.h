#pragma once

// GLib names struct members "signals", which Qt defines as a macro: GMime comes first.
#include <gmime/gmime.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

// What the returns reading takes from GMime: owners of its objects and the few readings of a message
// that the classification and the proofs need.
namespace campaign {

// The width of the block list's column: a longer address was never one of our contacts.
constexpr qsizetype kMaxAddressLength = 100;
// The headers of a returned message, as a report quotes them.
constexpr qsizetype kMaxReplyHeaders = 256 * 1024;

void initGMime();

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

// A plain address that fits the block list's column.
bool isUsableAddress(const QString &address);
QString headerOf(GMimeObject *object, const char *name);
// The first word, without a trailing comment such as "5.1.1 (bad mailbox)".
QString firstWord(const QString &text);
QByteArray decodedContent(GMimePart *part);
// Header fields of one block of a delivery-status body, read by GMime's own header parser.
GOwned<GMimeObject> parseFieldGroup(const QByteArray &group);
// The part of a multipart/report that carries the machine-readable report ("delivery-status",
// "feedback-report").
GMimePart *reportPart(GMimeObject *report, const char *subtype);
// The address of an "rfc822; address" field; empty when it is of another type or not plain.
QString rfc822Address(const QString &field);
// The Message-IDs a report quotes from the message it is about: the header of its
// text/rfc822-headers or message/rfc822 part (or their internationalized forms), and its own
// In-Reply-To and References.
QList<QByteArray> quotedMessageIds(GMimeMessage *report, GMimeObject *body);
// A message's nesting, counted on its text before GMime parses it: GMime has no bound of its own,
// and a message nested a hundred thousand levels deep takes it seconds.
bool nestedDeeperThan(const QByteArray &message, int levels);
// The plain addresses of a list's mailboxes, groups included.
QStringList mailboxes(InternetAddressList *list);
// The recipients in the To of the message a report quotes (its message/rfc822 or text/rfc822-headers
// part), at most `room` of them.
QStringList quotedRecipients(GMimeObject *body, qsizetype room);
// What the operator reads of a held request beside its subject: the start of its text.
QString requestExcerpt(GMimeObject *body);

} // namespace campaign
