// GLib names struct members "signals", which Qt defines as a macro: GMime comes first.
#include <gmime/gmime.h>

#include <campaign/bounces.h>
#include <campaign/ledger.h>

#include "owntables.h"

#include <mailer/address.h>
#include <store/blockaddress.h>
#include <store/lentcall.h>

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// The width of the block list's column: a longer address was never one of our contacts.
constexpr qsizetype kMaxAddressLength = 100;
// A report names a few recipients; thousands of groups are not a real one.
constexpr int kMaxReportRecipients = 1000;
// The headers of a returned message, as a report quotes them.
constexpr qsizetype kMaxReplyHeaders = 256 * 1024;

// GMime has to be initialised before its first parse. classifyReturnedMessage calls this at the
// top of each message, and call_once turns the second and later calls into no-ops, also when two
// threads arrive together.
void initGMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// GMime's streams, parsers, messages and address lists are GObjects, so dropping a reference is
// how one is released; a plain delete would bypass the reference count.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// For objects this code holds a reference to: what a g_mime_..._new, _parse or _construct_ call
// returns. Pointers from getters such as g_mime_multipart_get_part are borrowed from their parent
// and stay raw; wrapping one would drop a reference that belongs to the parent.
template <typename T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

// The test an address from a report or a sender must pass before it can lead to a block. 100
// characters pass the length test and 101 do not, and the length is compared first because it
// costs nothing.
bool isUsableAddress(const QString &address)
{
    return address.size() <= kMaxAddressLength && mailer::isPlainAddress(address);
}

// A header that is missing and one that is blank both come back as an empty string, so callers
// test isEmpty() for either. simplified() also turns the line breaks and tabs of a folded header
// into single spaces, which firstWord relies on, as it splits at spaces.
QString headerOf(GMimeObject *object, const char *name)
{
    const char *value = g_mime_object_get_header(object, name);
    return value ? QString::fromUtf8(value).simplified() : QString();
}

// The first word, without a trailing comment such as "5.1.1 (bad mailbox)".
QString firstWord(const QString &text)
{
    return text.section(u' ', 0, 0, QString::SectionSkipEmpty);
}

// Returns the part's bytes with the transfer encoding (base64, quoted-printable) undone by the
// data wrapper. A part without content and a failed write both give an empty array; the callers
// then find no usable fields in it.
QByteArray decodedContent(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GOwned<GMimeStream> out(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0)
        return {};
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    // The bytes belong to the memory stream, which goes away with `out` at the end of this
    // function, so they are copied into the result.
    return QByteArray(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
}

// Header fields of one block of a delivery-status body, read by GMime's own header parser.
GOwned<GMimeObject> parseFieldGroup(const QByteArray &group)
{
    // The blank line tells GMime that the header block is complete. A group cut out of a
    // delivery-status body has lost the blank line that ended it, so it is put back here.
    const QByteArray text = group + "\n\n";
    GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.constData(), size_t(text.size())));
    GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // Null when GMime can make nothing of the text; the callers check for it before reading a
    // field.
    return GOwned<GMimeObject>(g_mime_parser_construct_part(parser.get(), nullptr));
}

// The part of a multipart/report that carries the machine-readable report ("delivery-status",
// "feedback-report").
GMimePart *reportPart(GMimeObject *report, const char *subtype)
{
    // Looks at the direct children of the report and does not descend, so a report enclosed in the
    // returned message cannot stand in for the outer one. The pointer is borrowed from `report`
    // and lives as long as it does.
    if (!GMIME_IS_MULTIPART(report))
        return nullptr;
    GMimeMultipart *multipart = GMIME_MULTIPART(report);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        GMimeObject *part = g_mime_multipart_get_part(multipart, i);
        if (GMIME_IS_PART(part) && g_mime_content_type_is_type(g_mime_object_get_content_type(part), "message", subtype))
            return GMIME_PART(part);
    }
    return nullptr;
}

// The common form of a rejection: kind Ignored, no addresses, and the text that the log and the
// MOTIVO column show the operator.
ReturnedMessage ignoredFor(const QString &reason)
{
    return {ReturnedMessage::Ignored, {}, reason};
}

// The address of an "rfc822; address" field; empty when it is of another type or not plain.
QString rfc822Address(const QString &field)
{
    // Splits "type; value" at the first semicolon. For "RFC822; X" the left side is "RFC822",
    // which matches in any letter case, and X is returned once it passes isUsableAddress. "x400;
    // X", or a field without a semicolon, gives an empty string.
    const qsizetype semicolon = field.indexOf(u';');
    if (semicolon < 0 || field.left(semicolon).trimmed().compare(u"rfc822"_s, Qt::CaseInsensitive) != 0)
        return {};
    const QString address = field.mid(semicolon + 1).trimmed();
    return isUsableAddress(address) ? address : QString();
}

// Differs from other ignored messages in carrying unknownKeyId. A non-zero id makes the flush step
// of readReturns store 'K' instead of 'I', and a 'K' message is read again once the ring has a
// newer key.
ReturnedMessage unknownKey(int keyId)
{
    ReturnedMessage out = ignoredFor(u"assinada com uma chave que não está nesta base (chave %1)"_s.arg(keyId));
    out.unknownKeyId = keyId;
    return out;
}

struct Vouched {
    QByteArray messageId;
    int campaign = 0;
};

// The quoted Message-ID whose tag vouches for the address; records the id of a key the ring lacks.
std::optional<Vouched> vouchedBy(const QList<QByteArray> &quotedIds, const QString &address, const ReturnKeyRing &keys,
                                 int &unknownKeyId)
{
    // The ids are tried in the order they were quoted and the first valid one wins. An id made
    // with a missing key does not end the search, since a later one may still prove the address.
    // unknownKeyId is written only in that case, so the caller must start it at 0.
    for (const QByteArray &id : quotedIds) {
        const TagProof proof = keys.checkMessageId(id, address);
        if (proof.kind == TagProof::UnknownKey)
            unknownKeyId = proof.keyId;
        if (proof.kind == TagProof::Valid)
            return Vouched{id, proof.campaign};
    }
    return std::nullopt;
}

// Turns a delivery-status report into addresses. It is all or nothing for failures: one recipient
// with broken fields, or one failed address that no quoted Message-ID vouches for, makes the whole
// report ignored and drops what was collected before it. A report with nothing but delays or
// successes stays Other.
ReturnedMessage readReport(GMimeObject *report, const QList<QByteArray> &quotedIds, const ReturnKeyRing &keys)
{
    GMimePart *status = reportPart(report, "delivery-status");
    if (!status)
        return ignoredFor(u"relatório de entrega sem a parte message/delivery-status"_s);
    QByteArray body = decodedContent(status);
    // The group separator below is written for bare line feeds, so CRLF line ends are reduced
    // first; otherwise the carriage return would keep a blank line from matching.
    body.replace("\r\n", "\n");
    static const QRegularExpression blankLine(u"\n[ \t]*\n"_s);
    // Latin-1 maps each byte to one character, and toLatin1() further down gives back the same
    // bytes, so UTF-8 text in a field survives the split unchanged.
    const QStringList groups = QString::fromLatin1(body).split(blankLine, Qt::SkipEmptyParts);
    // An enhanced status code: class 2, 4 or 5, then two numbers of one to three digits. "5.1.1"
    // matches; the plain reply code "550" does not, and a recipient that has only that makes the
    // report ignored.
    static const QRegularExpression statusCode(u"^[245]\\.\\d{1,3}\\.\\d{1,3}$"_s);

    ReturnedMessage out{ReturnedMessage::Other, {}, {}};
    int recipients = 0;
    // The first group describes the report as a whole; each further one, a recipient.
    for (qsizetype g = 1; g < groups.size(); ++g) {
        if (groups[g].trimmed().isEmpty())
            continue;
        // The count goes up before the test, so recipient 1000 is still read and recipient 1001
        // rejects the report. Blank groups were skipped above and do not count.
        if (++recipients > kMaxReportRecipients)
            return ignoredFor(u"relatório de entrega com mais de %1 destinatários"_s.arg(kMaxReportRecipients));
        GOwned<GMimeObject> fields = parseFieldGroup(groups[g].toLatin1());
        if (!fields)
            return ignoredFor(u"relatório de entrega ilegível"_s);
        const QString action = firstWord(headerOf(fields.get(), "Action")).toLower();
        const QString code = firstWord(headerOf(fields.get(), "Status"));
        const QString finalRecipient = headerOf(fields.get(), "Final-Recipient");
        const QString diagnostic = headerOf(fields.get(), "Diagnostic-Code");
        if (action.isEmpty() || !statusCode.match(code).hasMatch() || finalRecipient.isEmpty())
            return ignoredFor(u"relatório de entrega sem Action, Status ou Final-Recipient válidos"_s);
        // A permanent failure needs both signs: the action "failed" and a class 5 code. "failed"
        // with 4.4.7 is therefore a delay, "delayed" with 5.0.0 is one too, and "delivered" with
        // 2.0.0 is neither and is passed over.
        const bool failed = action == u"failed"_s && code.startsWith(u'5');
        const bool delayed = !failed && (action == u"delayed"_s || code.startsWith(u'4'));
        if (!failed && !delayed)
            continue;
        const QString address = rfc822Address(finalRecipient);
        // For a delay an unreadable address costs nothing and the loop moves on; for a failure the
        // next test gives up the report, because there would be nobody to block.
        if (address.isEmpty() && delayed)
            continue;
        if (address.isEmpty())
            return ignoredFor(u"destinatário que não é um endereço simples: %1"_s.arg(finalRecipient.left(200)));
        // The report must answer a message we made for this recipient: the Message-ID it quotes
        // carries the tag only our key makes for that address.
        QStringList candidates{address};
        // When mail was forwarded, Final-Recipient can be the forwarding target while our tag was
        // made for the address we wrote to. Both are tried, final first. The comparison in any
        // letter case avoids checking the same address twice.
        const QString original = rfc822Address(headerOf(fields.get(), "Original-Recipient"));
        if (!original.isEmpty() && original.compare(address, Qt::CaseInsensitive) != 0)
            candidates << original;
        QString vouched;
        Vouched proof;
        // Declared inside the loop so that a missing key met for one recipient is not blamed for
        // another.
        int unknownKeyId = 0;
        for (const QString &candidate : std::as_const(candidates)) {
            if (const std::optional<Vouched> v = vouchedBy(quotedIds, candidate, keys, unknownKeyId)) {
                // From here on the address that counts is the one the tag proves, which may be the
                // original recipient and not the one the failing server named.
                vouched = candidate;
                proof = *v;
                break;
            }
        }
        // A delay blocks nothing: one that proves nothing is not worth keeping, nor worth ignoring
        // the report for.
        if (delayed) {
            // Reason 0 marks a delay: readReturns stores it as a return but blocks and counts
            // nothing for it. The kind is left as it is, so a report of delays alone remains
            // Other.
            if (!vouched.isEmpty())
                out.addresses << ReturnedAddress{vouched, 0, code, proof.messageId, proof.campaign, diagnostic};
            continue;
        }
        // Tested before the general refusal below. The quoted id may well be ours, made with a key
        // this database lacks, so the message must stay eligible for another read.
        if (vouched.isEmpty() && unknownKeyId)
            return unknownKey(unknownKeyId);
        if (vouched.isEmpty()) {
            return ignoredFor(quotedIds.isEmpty()
                                  ? u"relatório de entrega que não cita a Message-ID da mensagem original"_s
                                  : u"relatório de entrega que não cita uma mensagem da campanha para %1"_s.arg(address));
        }
        // One vouched failure is enough to make the report Handled. Delays collected before or
        // after it travel in the same list, told apart by their reason 0.
        out.kind = ReturnedMessage::Handled;
        out.addresses << ReturnedAddress{vouched, kBounceReason, code, proof.messageId, proof.campaign, diagnostic};
    }
    if (recipients == 0)
        return ignoredFor(u"relatório de entrega sem destinatários"_s);
    return out;
}

// The message ids of a header value (Message-ID, In-Reply-To, References), at most `room` of them.
void appendIds(QList<QByteArray> &ids, const char *value, qsizetype room)
{
    // GMime returns null for a header the message does not have, and an absent header simply adds
    // no ids.
    if (!value)
        return;
    GMimeReferences *refs = g_mime_references_parse(nullptr, value);
    if (!refs)
        return;
    // The limit is compared with the size of the whole list, not with what this header adds.
    // Several calls with the same `room` therefore share one allowance: after 48 ids, a header
    // with ten more adds two.
    for (int i = 0; i < g_mime_references_length(refs) && ids.size() < room; ++i)
        ids << QByteArray(g_mime_references_get_message_id(refs, i));
    // The parsed list is a plain GMime structure and not a GObject, so it has its own free
    // function. The ids were copied into byte arrays before this.
    g_mime_references_free(refs);
}

// The Message-IDs a report quotes from the message it is about: the header of its
// text/rfc822-headers or message/rfc822 part (or their internationalized forms), and its own
// In-Reply-To and References.
QList<QByteArray> quotedMessageIds(GMimeMessage *report, GMimeObject *body)
{
    // One allowance for the enclosed message, In-Reply-To and References together. Each id costs a
    // tag check per candidate address, so a long References header must not multiply that work.
    constexpr qsizetype kMaxIds = 50;
    QList<QByteArray> ids;
    if (GMIME_IS_MULTIPART(body)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(body);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            GMimeObject *part = g_mime_multipart_get_part(multipart, i);
            GMimeContentType *type = g_mime_object_get_content_type(part);
            // A message/rfc822 part is parsed by GMime into a message of its own, while the
            // header-only forms are ordinary parts whose content is header text. Hence the two
            // branches for the same Message-ID.
            if (GMIME_IS_MESSAGE_PART(part)) {
                GMimeMessage *original = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
                if (original)
                    appendIds(ids, g_mime_object_get_header(GMIME_OBJECT(original), "Message-ID"), kMaxIds);
            } else if (GMIME_IS_PART(part)
                       && (g_mime_content_type_is_type(type, "text", "rfc822-headers")
                           || g_mime_content_type_is_type(type, "message", "global-headers"))) {
                // The cut is made before parsing, so an oversized header part costs at most 256 KB
                // of parsing. A Message-ID beyond that point is not found.
                GOwned<GMimeObject> headers = parseFieldGroup(decodedContent(GMIME_PART(part)).left(kMaxReplyHeaders));
                if (headers)
                    appendIds(ids, g_mime_object_get_header(headers.get(), "Message-ID"), kMaxIds);
            }
        }
    }
    // Read after the enclosed parts, so ids from the returned message itself come first in the
    // list and are tried first by vouchedBy.
    appendIds(ids, g_mime_object_get_header(GMIME_OBJECT(report), "In-Reply-To"), kMaxIds);
    appendIds(ids, g_mime_object_get_header(GMIME_OBJECT(report), "References"), kMaxIds);
    return ids;
}

// A message's nesting, counted on its text before GMime parses it: GMime has no bound of its own,
// and a message nested a hundred thousand levels deep takes it seconds. Each multipart and each
// enclosed message is a level; a boundary line of an outer multipart ends every level inside it.
bool nestedDeeperThan(const QByteArray &message, int levels)
{
    // A stack of the levels open at the current line. With multipart/mixed holding message/rfc822
    // holding multipart/report it grows to three entries: a bound of 3 accepts that message and a
    // bound of 2 returns true at the third push.
    std::vector<QByteArray> open; // boundaries, innermost last; empty for an enclosed message
    bool inHeaders = true;
    bool inContentType = false;
    QByteArray contentType;
    qsizetype from = 0;
    while (from < message.size()) {
        // The last line may lack a line feed; it then ends at the end of the text, and `from`
        // moves past the end, which stops the loop.
        qsizetype end = message.indexOf('\n', from);
        if (end < 0)
            end = message.size();
        QByteArrayView line(message.constData() + from, end - from);
        from = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (inHeaders) {
            // A line that begins with a blank continues the header above it. Content-Type is often
            // folded with its boundary on the second line, so the continuation is appended;
            // without it the boundary would be missed and the level not counted.
            if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
                if (inContentType)
                    contentType += line;
                continue;
            }
            if (!line.isEmpty()) {
                const qsizetype colon = line.indexOf(':');
                // Holds until the next header line, so that continuation lines are attached to
                // Content-Type alone. A line with no colon, or with nothing before it, is not
                // taken for a header name.
                inContentType = colon > 0 && line.first(colon).trimmed().compare("content-type", Qt::CaseInsensitive) == 0;
                if (inContentType)
                    contentType = line.sliced(colon + 1).toByteArray();
                continue;
            }
            // The part's body begins.
            inHeaders = false;
            inContentType = false;
            // A part without Content-Type opens no level; its body lines are still scanned for
            // boundary lines.
            if (contentType.isEmpty())
                continue;
            GOwned<GMimeContentType> type(g_mime_content_type_parse(nullptr, contentType.constData()));
            // Cleared as soon as it is parsed, so that the next part starts without the type of
            // this one.
            contentType.clear();
            if (!type)
                continue;
            if (g_mime_content_type_is_type(type.get(), "multipart", "*")) {
                const char *boundary = g_mime_content_type_get_parameter(type.get(), "boundary");
                if (!boundary || !*boundary)
                    continue;
                // The dashes are stored along with the boundary, so an entry for a multipart is
                // never empty and cannot be mistaken for the empty marker of an enclosed message.
                open.push_back(QByteArray("--") + boundary);
            } else if (g_mime_content_type_is_type(type.get(), "message", "rfc822")
                       || g_mime_content_type_is_type(type.get(), "message", "global")) {
                // The enclosed message begins with its own headers straight after the blank line,
                // with no boundary line in between, so the scan goes back to header mode here.
                open.push_back({});
                inHeaders = true;
            } else {
                continue;
            }
            if (int(open.size()) > levels)
                return true;
            continue;
        }
        // A quick exit for ordinary text: each stored boundary begins with two dashes, so other
        // lines cannot match and the stack need not be searched.
        if (!line.startsWith("--"))
            continue;
        // Searched from the innermost level outwards. A match further out means that the inner
        // multiparts ended without a closing line, as happens in truncated messages.
        for (std::size_t i = open.size(); i-- > 0;) {
            if (open[i].isEmpty() || !line.startsWith(open[i]))
                continue;
            const QByteArrayView rest = line.sliced(open[i].size()).trimmed();
            // "--" after the boundary closes that multipart: it and the levels inside it go.
            // Nothing after it starts the next part: the levels inside go, the multipart stays and
            // headers follow. Other text means a longer line with the same beginning, such as
            // "--abc" against "--ab", so the search continues outwards.
            if (rest == "--") {
                open.resize(i);
            } else if (rest.isEmpty()) {
                open.resize(i + 1);
                inHeaders = true;
            } else {
                continue;
            }
            break;
        }
    }
    return false;
}

// The plain addresses of a list's mailboxes, groups included.
QStringList mailboxes(InternetAddressList *list)
{
    // Calls itself for the members of a group, so nested groups come out flat and in order. The
    // addresses are taken as the header has them; callers that act on one pass it through
    // isUsableAddress first. A null list, as from a missing header, gives an empty result.
    QStringList out;
    if (!list)
        return out;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            out << QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        else if (INTERNET_ADDRESS_IS_GROUP(a))
            out << mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
    }
    return out;
}

// The recipients in the To of the message a report quotes (its message/rfc822 or text/rfc822-headers
// part), at most `room` of them.
QStringList quotedRecipients(GMimeObject *body, qsizetype room)
{
    QStringList out;
    if (!GMIME_IS_MULTIPART(body))
        return out;
    GMimeMultipart *multipart = GMIME_MULTIPART(body);
    // The limit is tested between parts, and one To header can overshoot it, which is why the
    // result is cut to `room` at the end.
    for (int i = 0; i < g_mime_multipart_get_count(multipart) && out.size() < room; ++i) {
        GMimeObject *part = g_mime_multipart_get_part(multipart, i);
        GMimeContentType *type = g_mime_object_get_content_type(part);
        if (GMIME_IS_MESSAGE_PART(part)) {
            GMimeMessage *original = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
            if (original)
                out << mailboxes(g_mime_message_get_to(original));
        } else if (GMIME_IS_PART(part) && g_mime_content_type_is_type(type, "text", "rfc822-headers")) {
            // The same bound as in quotedMessageIds: only the first 256 KB of a quoted header part
            // are parsed.
            GOwned<GMimeObject> headers = parseFieldGroup(decodedContent(GMIME_PART(part)).left(kMaxReplyHeaders));
            const char *to = headers ? g_mime_object_get_header(headers.get(), "To") : nullptr;
            if (to) {
                GOwned<InternetAddressList> list(internet_address_list_parse(nullptr, to));
                out << mailboxes(list.get());
            }
        }
    }
    return out.mid(0, room);
}

// A feedback report (RFC 5965). Only "abuse", a recipient calling the message spam, asks us to stop
// writing; "not-spam", authentication failure reports and the rest block nobody.
ReturnedMessage readComplaint(GMimeObject *report, const QList<QByteArray> &quotedIds, const ReturnKeyRing &keys)
{
    // Finds whom a spam complaint is about in two steps: the recipients the report names, then the
    // To of the message it quotes. Either way an address counts only if a quoted Message-ID
    // vouches for it.
    GMimePart *feedback = reportPart(report, "feedback-report");
    if (!feedback)
        return ignoredFor(u"relatório de queixa sem a parte message/feedback-report"_s);
    GOwned<GMimeObject> fields = parseFieldGroup(decodedContent(feedback).left(kMaxReplyHeaders));
    if (!fields)
        return ignoredFor(u"relatório de queixa ilegível"_s);
    const QString type = firstWord(headerOf(fields.get(), "Feedback-Type")).toLower();
    if (type.isEmpty())
        return ignoredFor(u"relatório de queixa sem Feedback-Type"_s);
    if (type != u"abuse"_s)
        return {};
    // Kept as the diagnostic of each address in the result, so the stored return shows what kind
    // of complaint it was and which program reported it.
    QString diagnostic = u"Feedback-Type: "_s + type;
    if (const QString agent = headerOf(fields.get(), "User-Agent"); !agent.isEmpty())
        diagnostic += u"; User-Agent: "_s + agent;

    QStringList reported; // Original-Rcpt-To, which may be given once per recipient
    // The list is walked by hand because g_mime_object_get_header gives a single value per name,
    // which would lose the recipients after the first.
    GMimeHeaderList *headers = g_mime_object_get_header_list(fields.get());
    for (int i = 0; i < g_mime_header_list_get_count(headers) && reported.size() < kMaxReportRecipients; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Original-Rcpt-To") != 0)
            continue;
        QString address = QString::fromUtf8(g_mime_header_get_value(header)).trimmed();
        // The field may hold the address in angle brackets; "<X>" becomes "X". Without this the
        // brackets would fail the plain address test.
        if (address.startsWith(u'<') && address.endsWith(u'>'))
            address = address.mid(1, address.size() - 2).trimmed();
        if (isUsableAddress(address))
            reported << address;
    }

    // Starts as Handled because it is returned only when at least one address has been vouched
    // for; the other ways out build a result of their own.
    ReturnedMessage out{ReturnedMessage::Handled, {}, {}};
    int unknownKeyId = 0;
    const auto vouchAll = [&](const QStringList &candidates) {
        for (const QString &candidate : candidates) {
            if (!isUsableAddress(candidate))
                continue;
            // The same recipient may be named twice or in another letter case; one entry per
            // address is enough, and a second tag check would be wasted.
            const bool again = std::any_of(out.addresses.cbegin(), out.addresses.cend(), [&](const ReturnedAddress &a) {
                return a.address.compare(candidate, Qt::CaseInsensitive) == 0;
            });
            if (again)
                continue;
            if (const std::optional<Vouched> v = vouchedBy(quotedIds, candidate, keys, unknownKeyId))
                out.addresses << ReturnedAddress{candidate, kComplaintReason, QString(), v->messageId, v->campaign, diagnostic};
        }
    };
    vouchAll(reported);
    // The quoted To is a fallback for reports that leave the recipient out or hide it. It is not
    // consulted once a named recipient has been proved.
    if (out.addresses.isEmpty())
        vouchAll(quotedRecipients(report, kMaxReportRecipients));
    // More lenient than readReport: recipients that cannot be proved are dropped without a word as
    // long as one is proved. The missing key and the general refusal matter only when none was.
    if (!out.addresses.isEmpty())
        return out;
    if (unknownKeyId)
        return unknownKey(unknownKeyId);
    return ignoredFor(quotedIds.isEmpty() ? u"queixa que não cita a Message-ID da mensagem original"_s
                                          : u"queixa que não cita uma mensagem da campanha para o destinatário"_s);
}

// A text part's words, in UTF-8 whatever its charset.
QString textOf(GMimeObject *part)
{
    // The argument must be a text part, as firstTextPart returns. GMime converts the text to UTF-8
    // into a new string that the caller owns, hence the copy and the g_free.
    char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (!text)
        return {};
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

// A rough reduction for an excerpt, not a renderer. "<p>Oi&nbsp;mundo</p>" becomes "Oi mundo" and
// a line feed: the closing tag turns into the break, the opening tag is removed, and then the
// entity is replaced.
QString htmlAsText(QString html)
{
    static const QRegularExpression hidden(u"<(style|script|head)\\b.*?</\\1\\s*>"_s,
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression breaks(u"<(br|/p|/div|/tr|/li)\\b[^>]*>"_s, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(u"<[^>]*>"_s);
    // The order matters. Style, script and head go first together with their content, since
    // removing bare tags would leave that content as text. Line breaks are made next, while the
    // tags that stand for them still exist.
    html.remove(hidden).replace(breaks, u"\n"_s).remove(tags);
    // "&amp;" is replaced last so that nothing is decoded twice: "&amp;lt;" ends as the text
    // "&lt;", as its writer meant, and not as "<".
    return html.replace(u"&nbsp;"_s, u" "_s)
        .replace(u"&lt;"_s, u"<"_s)
        .replace(u"&gt;"_s, u">"_s)
        .replace(u"&quot;"_s, u"\""_s)
        .replace(u"&amp;"_s, u"&"_s);
}

// The first text part of a message's body, plain text before HTML; enclosed messages are not its own.
GMimeObject *firstTextPart(GMimeObject *object, const char *subtype)
{
    // A depth-first search in message order. An enclosed message is neither a multipart nor a text
    // part, so the search stops there and returns null for it. The result is borrowed from the
    // message.
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            if (GMimeObject *found = firstTextPart(g_mime_multipart_get_part(multipart, i), subtype))
                return found;
        }
        return nullptr;
    }
    const bool wanted = GMIME_IS_TEXT_PART(object)
                        && g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", subtype);
    return wanted ? object : nullptr;
}

// What the operator reads of a held request beside its subject: the start of its text.
QString requestExcerpt(GMimeObject *body)
{
    QString text;
    // HTML is used only when there is no plain part at all; a plain part that is empty still wins
    // and gives an empty excerpt.
    if (GMimeObject *plain = firstTextPart(body, "plain"))
        text = textOf(plain);
    else if (GMimeObject *html = firstTextPart(body, "html"))
        text = htmlAsText(textOf(html));
    text.replace(u"\r\n"_s, u"\n"_s);
    // Matches a run of two or more line ends with blanks between them and leaves a single one, so
    // the few characters of the excerpt are not spent on empty lines.
    static const QRegularExpression blankLines(u"\\n[ \\t]*(\\n[ \\t]*)+"_s);
    text = text.replace(blankLines, u"\n"_s).trimmed();
    qsizetype cut = std::min(text.size(), kHeldExcerptCharacters);
    // A character outside the basic plane takes two UTF-16 units. If the cut falls between them,
    // it moves back by one, so that no half character reaches the UTF-8 column.
    if (cut < text.size() && cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut);
}

} // namespace

// Decides what a message is, from strongest evidence to weakest: a report by its structure, an
// unsubscribe request by its token, then by a reply whose tag matches the sender, and last a
// request without proof, held for the operator. It touches no database; readReturns acts on the
// result.
ReturnedMessage classifyReturnedMessage(const QByteArray &message, const QString &unsubscribeAddress,
                                        const ReturnKeyRing &keys)
{
    initGMime();
    // Size and nesting are checked on the raw bytes before GMime sees them, because both limits
    // exist to bound the cost of the parse below.
    if (message.size() > kMaxReturnedMessageBytes)
        return ignoredFor(u"maior que %1 MB"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024)));
    if (nestedDeeperThan(message, kMaxReturnedMessageNesting))
        return ignoredFor(u"aninhada em mais de %1 níveis"_s.arg(kMaxReturnedMessageNesting));
    GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.constData(), size_t(message.size())));
    GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GOwned<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    // The body and the values read from it below belong to `parsed`, which must outlive them. It
    // is null when parsing failed or the message has no body.
    GMimeObject *body = parsed ? g_mime_message_get_mime_part(parsed.get()) : nullptr;
    if (!body)
        return ignoredFor(u"não é uma mensagem legível"_s);

    GMimeContentType *type = g_mime_object_get_content_type(body);
    // A report of another type, or without a report-type, is not refused here; it falls through
    // and is judged by its subject like an ordinary message.
    if (g_mime_content_type_is_type(type, "multipart", "report")) {
        const char *reportType = g_mime_content_type_get_parameter(type, "report-type");
        if (reportType && g_ascii_strcasecmp(reportType, "delivery-status") == 0)
            return readReport(body, quotedMessageIds(parsed.get(), body), keys);
        if (reportType && g_ascii_strcasecmp(reportType, "feedback-report") == 0)
            return readComplaint(body, quotedMessageIds(parsed.get(), body), keys);
    }

    const char *rawSubject = g_mime_message_get_subject(parsed.get());
    const QString subject = rawSubject ? QString::fromUtf8(rawSubject).simplified() : QString();
    // Takes the run of characters after the word as the token: "Descadastrar abc123 por favor"
    // gives "abc123". The pattern below it is wider and also accepts "descadastro" or
    // "unsubscribe" alone, so it decides whether the message is a request at all.
    static const QRegularExpression withToken(u"\\bdescadastrar\\s+(\\S+)"_s, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression asking(u"\\b(descadastr\\w*|unsubscribe)\\b"_s,
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::UseUnicodePropertiesOption);
    if (!asking.match(subject).hasMatch())
        return {};
    // The token names the address: whoever sends it, only the recipient of our message had it.
    int unknownKeyId = 0;
    const QRegularExpressionMatch tokenMatch = withToken.match(subject);
    if (tokenMatch.hasMatch()) {
        // The captured word may be no token, as in "descadastrar meu e-mail". The check then does
        // not come back Valid, and the request goes on to be judged as a reply or held.
        const TagProof proof = keys.checkToken(tokenMatch.captured(1));
        // The address comes from the token and not from the From header. The entry has a campaign
        // but no Message-ID, which makes recordReturn tell duplicates apart by the campaign.
        if (proof.kind == TagProof::Valid && isUsableAddress(proof.address))
            return {ReturnedMessage::Handled,
                    {{proof.address, kUnsubscribeReason, QString(), QByteArray(), proof.campaign, subject}}, {}};
        // Only noted for now: the same message may still prove itself below as a reply.
        if (proof.kind == TagProof::UnknownKey)
            unknownKeyId = proof.keyId;
    }
    const QStringList from = mailboxes(g_mime_message_get_from(parsed.get()));
    // Proof by reply depends on who sent it, so a message with several senders or an unusual
    // address cannot use that path, nor can it be held.
    const bool oneSender = from.size() == 1 && isUsableAddress(from.first());
    // A reply to our message (In-Reply-To, References, or the message enclosed): it counts for its
    // sender when the message was ours to the sender.
    const QList<QByteArray> ids = quotedMessageIds(parsed.get(), body);
    bool repliesToOurs = false;
    for (const QByteArray &id : ids) {
        // Notes that some quoted id carries a tag of ours, for whomever it was made. That alone
        // unsubscribes nobody; it lets the request be held even when it was not sent to the
        // unsubscribe address.
        repliesToOurs |= keys.carriesTag(id);
        if (!oneSender)
            continue;
        const TagProof proof = keys.checkMessageId(id, from.first());
        if (proof.kind == TagProof::Valid)
            return {ReturnedMessage::Handled, {{from.first(), kUnsubscribeReason, QString(), id, proof.campaign, subject}}, {}};
        if (proof.kind == TagProof::UnknownKey)
            unknownKeyId = proof.keyId;
    }
    // Comes after both kinds of proof have failed and before the request is held, so that it is
    // tried again when the key arrives and does not burden the operator meanwhile.
    if (unknownKeyId)
        return unknownKey(unknownKeyId);
    const QStringList to = mailboxes(g_mime_message_get_to(parsed.get()));
    // The subject has the word, but the message neither answers one of ours nor was sent to the
    // unsubscribe address, so it is taken for ordinary mail.
    if (!repliesToOurs && !to.contains(unsubscribeAddress.trimmed(), Qt::CaseInsensitive))
        return {};
    if (!oneSender)
        return ignoredFor(u"pedido de descadastro sem um único remetente com endereço simples"_s);
    // A held message carries exactly one address, and readReturns takes the first without
    // checking. The subject travels in the diagnostic field and is stored from there for the
    // operator to read.
    ReturnedMessage held{ReturnedMessage::Held,
                         {{from.first(), kUnsubscribeReason, QString(), QByteArray(), 0, subject}},
                         repliesToOurs ? u"resposta com pedido de descadastro que não prova ser de quem recebeu a mensagem"_s
                                       : u"pedido de descadastro sem token válido"_s};
    held.excerpt = requestExcerpt(body);
    return held;
}

// Blocked, unsubscribed and ignored appear even at zero, so the sentence keeps its shape; the
// other counts appear only above zero.
QString returnCountsText(const ReturnCounts &counts)
{
    using common::plural;
    QString text = u"Retornos lidos: %1, %2"_s.arg(plural(counts.bounced, u"bloqueado"_s, u"bloqueados"_s),
                                                   plural(counts.unsubscribed, u"descadastro"_s, u"descadastros"_s));
    if (counts.complaints > 0)
        text += u", "_s + plural(counts.complaints, u"queixa"_s, u"queixas"_s);
    text += u", "_s + plural(counts.ignored, u"ignorado"_s, u"ignorados"_s);
    if (counts.held > 0)
        text += u", %1 a confirmar"_s.arg(plural(counts.held, u"descadastro"_s, u"descadastros"_s));
    if (counts.skipped > 0)
        text += u", %1 em leituras anteriores"_s.arg(plural(counts.skipped, u"já visto"_s, u"já vistos"_s));
    if (counts.webUnsubscribed > 0)
        text += u", "_s + plural(counts.webUnsubscribed, u"descadastro pela web"_s, u"descadastros pela web"_s);
    return text;
}

// Used where the table is created or extended. The queries in this file spell the name out, so a
// change here needs the same change there.
QString seenReturnsTableName()
{
    return u"CMP_RETORNOS_VISTOS"_s;
}

void ensureReturnsTable(store::Database &db)
{
    // The link reads the ledger of messages.
    ensureLedgerTables(db);
    // CHAVE is what keeps a return from being stored twice: the 40 characters are a SHA-1 in
    // hexadecimal (20 bytes, two digits each) that recordReturn computes. The columns of the
    // ledger link are nullable because a return may match no ledger row.
    ensureOwnTable(db, u"CMP_ENVIOS_RETORNOS"_s,
                   u"CREATE TABLE CMP_ENVIOS_RETORNOS (ID BIGINT NOT NULL, ID_EXECUCAO BIGINT, ID_ENVIO BIGINT, "
                   "MESSAGE_ID VARCHAR(300), CAMPANHA INTEGER, EMAIL VARCHAR(100) NOT NULL, TIPO CHAR(1) NOT NULL, "
                   "STATUS_ESTENDIDO VARCHAR(20), DIAGNOSTICO VARCHAR(4000), LIDO_EM TIMESTAMP NOT NULL, "
                   "CONTA VARCHAR(200), UIDL VARCHAR(70), CHAVE CHAR(40) NOT NULL, "
                   "CONSTRAINT PK_CMP_ENVIOS_RETORNOS PRIMARY KEY (ID), "
                   "CONSTRAINT UQ_CMP_ENVIOS_RETORNOS_CHAVE UNIQUE (CHAVE))"_s,
                   u"guarda cada retorno aplicado"_s);
    ensureIndex(db, u"IX_CMP_ENVIOS_RETORNOS_DIA"_s,
                u"CREATE INDEX IX_CMP_ENVIOS_RETORNOS_DIA ON CMP_ENVIOS_RETORNOS (CAMPANHA, LIDO_EM)"_s);
    ensureIndex(db, u"IX_CMP_ENVIOS_RETORNOS_ENVIO"_s,
                u"CREATE INDEX IX_CMP_ENVIOS_RETORNOS_ENVIO ON CMP_ENVIOS_RETORNOS (ID_EXECUCAO, ID_ENVIO)"_s);
    // recordReturn draws each ID from this generator, so it has to exist before the first insert.
    ensureGenerator(db, u"GEN_CMP_ENVIOS_RETORNOS"_s);
}

namespace {

// What became of a message, in CMP_RETORNOS_VISTOS.RESULTADO.
constexpr char kSeenHandled = 'T';    // its blocks are committed; it only waits to be deleted
// These letters are stored, so changing one would misread the rows already written. This one also
// stands for reports about addresses no contact has and for requests the operator dismissed.
constexpr char kSeenIgnored = 'I';
// Kept apart from 'I' so that the log can say how many were passed over for their size; both may
// be offered for deletion at the end of a read.
constexpr char kSeenTooLarge = 'G';
constexpr char kSeenUnknownKey = 'K'; // read again once a key is added
// The letter 'P' is also written out in the SQL of setPendingResult and pendingUnsubscribes.
constexpr char kSeenHeld = 'P';       // an unsubscribe request waiting for the operator
constexpr char kSeenOther = 'O';      // not ours to handle: left for the mailbox's reader


// The byte widths of the CONTA and MOTIVO columns, which the create statements write out as
// numbers; the two must agree.
constexpr qsizetype kAccountBytes = 200;
constexpr qsizetype kReasonBytes = 500;

// A held request's subject and the start of its text, kept while it is held.
constexpr qsizetype kSubjectBytes = 1000;
// A character takes at most four bytes in UTF-8, so the excerpt that requestExcerpt cuts fits
// whatever its letters are.
constexpr qsizetype kExcerptBytes = kHeldExcerptCharacters * 4;

// ASSUNTO and TRECHO are in the create statement and are asked for again one by one, for a table
// that already exists without them.
void ensureSeenTable(store::Database &db)
{
    ensureOwnTable(db, seenReturnsTableName(),
                   u"CREATE TABLE CMP_RETORNOS_VISTOS (CONTA VARCHAR(200) NOT NULL, UIDL VARCHAR(70) NOT NULL, "
                   "RESULTADO CHAR(1) NOT NULL, MOTIVO VARCHAR(500), VISTO_EM TIMESTAMP, ENDERECO VARCHAR(100), "
                   "ASSUNTO VARCHAR(1000), TRECHO VARCHAR(1200), "
                   "CONSTRAINT PK_CMP_RETORNOS_VISTOS PRIMARY KEY (CONTA, UIDL))"_s,
                   u"lembra os retornos já lidos da caixa postal"_s);
    ensureColumn(db, seenReturnsTableName(), u"ASSUNTO"_s, u"VARCHAR(%1)"_s.arg(kSubjectBytes));
    ensureColumn(db, seenReturnsTableName(), u"TRECHO"_s, u"VARCHAR(%1)"_s.arg(kExcerptBytes));
}

// The name under which a mailbox's messages are remembered: user "u" on host "h" gives "u@h". Its
// form is part of the primary key in CMP_RETORNOS_VISTOS, so changing it would make every message
// look new.
QString accountOf(const mailer::Pop3Account &account)
{
    return account.userName.trimmed() + u'@' + account.host.trimmed();
}

// A default row has result 0, which equals none of the stored letters. A lookup for an unknown
// UIDL therefore matches no case.
struct SeenRow {
    char result = 0;
    QDateTime at;
};

// Reads what is remembered of one mailbox in a single query, so that planning a session needs no
// query per message.
QHash<QByteArray, SeenRow> readSeen(store::Database &db, const QString &account)
{
    QHash<QByteArray, SeenRow> out;
    for (const store::Row &r : db.queryAll(u"select UIDL, RESULTADO, VISTO_EM from CMP_RETORNOS_VISTOS where CONTA = ?"_s,
                                           {utf8Column(account, kAccountBytes)})) {
        const QString result = r.at(1).toString();
        // Latin-1 turns the text back into the bytes the server gave, so the keys compare equal to
        // the UIDLs of a live session.
        out.insert(r.at(0).toString().toLatin1(), {result.isEmpty() ? char(0) : result.at(0).toLatin1(), r.at(2).toDateTime()});
    }
    return out;
}

// What the operator is shown of a held request; empty for every other message.
struct HeldText {
    QString subject;
    QString excerpt;
};

// One row per message and mailbox: a second verdict on the same UIDL replaces the first, including
// its reason, address and held text. Empty texts are stored as null. It does not commit; the
// caller does so together with the blocks.
void recordSeen(store::Database &db, const QString &account, const QByteArray &uidl, char result,
                const QString &reason, const QString &address, const HeldText &held = {})
{
    const auto optional = [](const QString &text, qsizetype bytes) {
        return text.isEmpty() ? QVariant() : QVariant(utf8Column(text, bytes));
    };
    db.prepare(u"UPDATE OR INSERT INTO CMP_RETORNOS_VISTOS (CONTA, UIDL, RESULTADO, MOTIVO, VISTO_EM, ENDERECO, "
               "ASSUNTO, TRECHO) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP, ?, ?, ?) MATCHING (CONTA, UIDL)"_s)
        .execute({utf8Column(account, kAccountBytes), uidl, QString(QChar::fromLatin1(result)),
                  optional(reason, kReasonBytes), optional(address, 100), optional(held.subject, kSubjectBytes),
                  optional(held.excerpt, kExcerptBytes)});
}

// What CMP_ENVIOS_RETORNOS.TIPO calls a return.
char returnType(int reason)
{
    // The letter goes into TIPO and also into the duplicate key of recordReturn, so changing one
    // would let a return already stored be stored again.
    switch (reason) {
    case kBounceReason: return 'B';
    case kUnsubscribeReason: return 'D';
    case kComplaintReason: return 'Q';
    default: return 'A'; // a delay
    }
}

// Keeps one return of an address, linked to the ledger row of the message whose Message-ID it quotes,
// unless the same return is kept already: the same type for the same address about the same message
// (for a token, the same campaign; for a request the operator confirmed, the same mailbox message).
void recordReturn(store::Database &db, const ReturnedAddress &a, const QString &account, const QByteArray &uidl)
{
    const char type = returnType(a.reason);
    // Cut to the column's width before it is used, so that the key, the stored value and the
    // search in the ledger all work with the same text.
    const QByteArray messageId = a.messageId.left(300);
    // The text behind the key: type, address key, then what the return is about, such as "B", the
    // address key and "m" with the Message-ID on three lines. The letters m, c and u keep the
    // three kinds apart, so a campaign number cannot equal a Message-ID.
    QByteArray same(1, type);
    same += '\n' + store::addressKey(a.address).toUtf8() + '\n';
    if (!messageId.isEmpty())
        same += "m" + messageId;
    else if (a.campaign > 0)
        same += "c" + QByteArray::number(a.campaign);
    else
        same += "u" + account.toUtf8() + '\n' + uidl;
    // The hash serves to give a fixed width for the unique column, whatever the length of the ids.
    // The recipe must stay as it is, or stored returns would no longer be recognised.
    const QByteArray key = QCryptographicHash::hash(same, QCryptographicHash::Sha1).toHex();
    const QString status = firstWord(a.status);
    // RDB$DATABASE has exactly one row, so the left join gives a row even when no ledger row has
    // this Message-ID: the ledger ids are then null and the campaign is the one the tag named. The
    // "not exists" makes a repeat insert nothing instead of failing on the unique key. The casts
    // give the bare parameters a type.
    db.prepare(u"insert into CMP_ENVIOS_RETORNOS (ID, ID_EXECUCAO, ID_ENVIO, MESSAGE_ID, CAMPANHA, EMAIL, TIPO, "
               "STATUS_ESTENDIDO, DIAGNOSTICO, LIDO_EM, CONTA, UIDL, CHAVE) "
               "select gen_id(GEN_CMP_ENVIOS_RETORNOS, 1), e.ID_EXECUCAO, e.ID, cast(? as varchar(300)), "
               "coalesce(e.CAMPANHA, cast(? as integer)), cast(? as varchar(100)), cast(? as char(1)), "
               "cast(? as varchar(20)), cast(? as varchar(4000)), current_timestamp, cast(? as varchar(200)), "
               "cast(? as varchar(70)), cast(? as char(40)) "
               "from RDB$DATABASE left join CMP_ENVIOS e on e.MESSAGE_ID = cast(? as varchar(300)) "
               "where not exists (select 1 from CMP_ENVIOS_RETORNOS r where r.CHAVE = cast(? as char(40)))"_s)
        .execute({messageId.isEmpty() ? QVariant() : QVariant(messageId),
                  a.campaign > 0 ? QVariant(a.campaign) : QVariant(), utf8Column(a.address, 100),
                  QString(QChar::fromLatin1(type)), status.isEmpty() ? QVariant() : QVariant(utf8Column(status, 20)),
                  a.diagnostic.isEmpty() ? QVariant() : QVariant(utf8Column(a.diagnostic.left(1000), 4000)),
                  account.isEmpty() ? QVariant() : QVariant(utf8Column(account, kAccountBytes)),
                  uidl.isEmpty() ? QVariant() : QVariant(uidl.left(70)), key,
                  messageId.isEmpty() ? QVariant() : QVariant(messageId), key});
}

QString tooLargeText()
{
    return u"maior que %1 MB"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024));
}

} // namespace

// Reads the mailbox in groups. For each group the verdicts, returns and blocks are committed first
// and the messages marked for deletion afterwards, so a broken connection or a crash can leave a
// message to be seen again but not lose a block. The sessions come after the web requests and
// before the clean-up of remembered rows.
ReturnCounts readReturns(ReturnRunContext &c)
{
    ReturnCounts counts;
    c.log.clear();
    c.status.setText(u"...Lendo retornos"_s);
    c.bar.setPosition(0);
    c.events.repaint();
    c.db.ensureConnection();
    // Opened once for the whole run: every message is judged with the same set of keys.
    const ReturnKeyRing keys = ReturnKeyRing::open(c.db, c.returnKeyPath);
    ensureSeenTable(c.db);
    ensureReturnsTable(c.db);
    if (c.webJournal) {
        // The service being away must not keep the mailbox from being read.
        c.status.setText(u"...Lendo descadastros pela web"_s);
        // An application error from the web service is logged and the run goes on to the mailbox;
        // any other exception ends the run.
        try {
            counts.webUnsubscribed = applyWebUnsubscribes(c.db, keys, c.webJournal, c.commit).applied;
        } catch (const common::Error &e) {
            c.log.append(e.message());
        }
    }
    const QString account = accountOf(c.pop3);

    // The client works on the transport, so the transport is declared first: members are destroyed
    // in reverse order and the client goes before what it refers to.
    struct Session {
        std::unique_ptr<mailer::LineTransport> transport;
        std::unique_ptr<mailer::Pop3Client> pop3;
    };
    // Used for the first session, for a new one after an oversized message, and for deleting
    // ignored messages. The stop token is set before open() first uses the transport, so it is in
    // place during the log-in too.
    const auto openSession = [&c] {
        Session session;
        session.transport = c.makeTransport(c.pop3.tls);
        session.transport->setStopToken(c.events.stopToken());
        session.pop3 = std::make_unique<mailer::Pop3Client>(*session.transport, c.pop3Timeout);
        session.pop3->open(c.pop3);
        return session;
    };

    const auto ignore = [&](int number, const QString &reason) {
        ++counts.ignored;
        c.log.append(u"Retorno %1 ignorado: %2"_s.arg(number).arg(reason));
    };
    // The window is brought up to date when the pacer is due: a mailbox of tiny messages would
    // otherwise spend its time painting.
    qsizetype shownDone = 0;
    // `done` counts finished messages, and the text names the one being read, hence the +1. It is
    // capped so that after the last of 10 it still says 10 of 10. `always` skips the pacing for
    // the first display.
    const auto show = [&](qsizetype done, bool always) {
        shownDone = done;
        if (!always && !c.events.passDue())
            return;
        c.status.setText(u"...Lendo retorno %1 de %2"_s.arg(std::min(done + 1, qsizetype(counts.messages)))
                             .arg(counts.messages));
        c.bar.setPosition(int(done));
        c.events.keepGoing();
    };

    // One message of the current group: read (or passed over by its listed size), not yet committed.
    struct Entry {
        int number = 0;
        QByteArray uidl; // empty without UIDL
        ReturnedMessage message;
        bool tooLarge = false;
    };
    QList<Entry> group;
    QList<int> toDelete;             // committed, to be deleted in the current session
    QHash<QByteArray, SeenRow> seen; // what earlier reads and this one made of each UIDL
    // With UIDLs, what this run has settled. It lets a new session pass over those messages, and
    // it ensures that each new session has less to read than the one before.
    QSet<QByteArray> doneThisRun;
    int lastDoneNumber = 0;          // without UIDL: the messages up to this one were looked at
    // Holds "reason address-key" pairs, so an address that bounced in five reports is counted and
    // logged once, while a bounce and a complaint about it are counted separately.
    std::unordered_set<QString> blockedThisRun;
    bool withUidl = false;
    bool stopped = false;
    bool firstSession = true;
    int skippedTooLarge = 0, skippedIgnored = 0, skippedHeld = 0, skippedOther = 0, alreadyHandled = 0;
    std::unique_ptr<common::ProgressLine> progress;
    std::optional<QSet<QString>> contactKeys; // every contact's address key, read at the first need

    // Commits the group's outcome and blocks, then marks its handled messages for deletion.
    const auto flush = [&](mailer::Pop3Client *pop3) {
        // The addresses that must belong to a contact before they have any effect: bounces,
        // complaints and held requests. Proven unsubscribe requests and delays are not looked up.
        QSet<QString> asked;
        for (const Entry &e : std::as_const(group)) {
            for (const ReturnedAddress &a : e.message.addresses) {
                if (a.reason == kBounceReason || a.reason == kComplaintReason || e.message.kind == ReturnedMessage::Held)
                    asked.insert(store::addressKey(a.address));
            }
        }
        // Every contact's address is read once, at the first group that asks: a pass over the
        // contacts for each group would read the base again every few messages.
        if (!asked.isEmpty() && !contactKeys) {
            contactKeys.emplace();
            auto cursor = c.db.prepare(u"select EMAIL from CMP_EMAILS"_s).open();
            store::Row row;
            while (cursor->fetch(row)) {
                contactKeys->insert(store::addressKey(row.at(0).toString()));
                c.events.keepGoing();
            }
        }
        // contactKeys is still empty only if no group so far has asked, and then `asked` is empty
        // too. It stands in so that the code below has a set to refer to.
        const QSet<QString> &known = contactKeys ? *contactKeys : asked;
        QHash<QString, std::pair<QString, int>> blocks; // address key -> address as reported, reason
        QList<int> handled;
        for (Entry &e : group) {
            char result = kSeenOther;
            QString reason = e.message.reason;
            QString address;
            HeldText held;
            switch (e.message.kind) {
            case ReturnedMessage::Other:
                // A report of delays: kept, nothing blocked.
                for (const ReturnedAddress &a : std::as_const(e.message.addresses))
                    recordReturn(c.db, a, account, e.uidl);
                break;
            case ReturnedMessage::Ignored:
                // Size is tested first, then the missing key. The order decides what happens
                // later: 'G' and 'I' may be deleted at the end, 'K' is kept for another read.
                result = e.tooLarge ? kSeenTooLarge : e.message.unknownKeyId ? kSeenUnknownKey : kSeenIgnored;
                ignore(e.number, reason);
                break;
            case ReturnedMessage::Held:
                address = e.message.addresses.constFirst().address;
                // A request in the name of an address that no contact has would give the operator
                // nothing to decide, so it is filed as ignored.
                if (!known.contains(store::addressKey(address))) {
                    result = kSeenIgnored;
                    reason = u"pedido de descadastro sem token válido de %1, endereço que nenhum contato tem"_s.arg(address);
                    ignore(e.number, reason);
                } else if (!withUidl) {
                    // Without a UIDL it cannot be listed for the operator; it stays in the mailbox.
                    result = kSeenIgnored;
                    reason = u"pedido de descadastro sem token válido de %1; o servidor não dá UIDL para guardá-lo "
                             "para confirmação"_s.arg(address);
                    ignore(e.number, reason);
                } else {
                    result = kSeenHeld;
                    // For a held message the diagnostic field holds the subject, as
                    // classifyReturnedMessage filled it.
                    held = {e.message.addresses.constFirst().diagnostic, e.message.excerpt};
                    ++counts.held;
                    c.log.append(u"Retorno %1: descadastro a confirmar de %2"_s.arg(e.number).arg(address));
                }
                break;
            case ReturnedMessage::Handled: {
                // One failed or complained-about address outside the contacts sets the whole
                // report aside: none of its addresses is recorded or blocked, and the message
                // stays in the mailbox.
                const auto unknown = std::find_if(e.message.addresses.cbegin(), e.message.addresses.cend(),
                                                  [&](const ReturnedAddress &a) {
                                                      return (a.reason == kBounceReason || a.reason == kComplaintReason)
                                                             && !known.contains(store::addressKey(a.address));
                                                  });
                if (unknown != e.message.addresses.cend()) {
                    // A report about an address no contact has blocks no one; it stays for the operator.
                    result = kSeenIgnored;
                    reason = u"nenhum contato tem o endereço %1"_s.arg(unknown->address);
                    ignore(e.number, reason);
                    break;
                }
                result = kSeenHandled;
                for (const ReturnedAddress &a : std::as_const(e.message.addresses)) {
                    // Recorded before the test for repeats below, since each distinct return is
                    // worth keeping even when the address has been counted already. recordReturn
                    // does its own duplicate check.
                    recordReturn(c.db, a, account, e.uidl);
                    if (a.reason == 0) // a delay beside the failures
                        continue;
                    const QString addressKey = store::addressKey(a.address);
                    // insert() reports false when the pair was there already. The block for that
                    // address and reason was then queued earlier, so nothing is left to do.
                    if (!blockedThisRun.insert(QString::number(a.reason) + u' ' + addressKey).second)
                        continue;
                    if (a.reason == kUnsubscribeReason) {
                        ++counts.unsubscribed;
                        c.log.append(u"Descadastro: "_s + a.address);
                    } else if (a.reason == kComplaintReason) {
                        ++counts.complaints;
                        c.log.append(u"Queixa: "_s + a.address);
                    } else {
                        ++counts.bounced;
                        c.log.append(u"Retorno: %1 - %2"_s.arg(a.address, a.status));
                    }
                    // The person's own word outranks a report about the address, and calling our
                    // message spam outranks asking to leave.
                    const auto rank = [](int reason) {
                        return reason == kComplaintReason ? 2 : reason == kUnsubscribeReason ? 1 : 0;
                    };
                    // Decides between reasons for one address within this group. A bounce followed
                    // by an unsubscribe ends as unsubscribe (1 >= 0); a further bounce does not
                    // replace it (0 >= 1 fails). An equal rank takes the later spelling of the
                    // address.
                    const auto existing = blocks.constFind(addressKey);
                    if (existing == blocks.cend() || rank(a.reason) >= rank(existing->second))
                        blocks.insert(addressKey, {a.address, a.reason});
                }
                handled << e.number;
                break;
            }
            }
            // Without a UIDL there is nothing to recognise the message by next time, so no row is
            // written. `seen` is updated along with the table because a second session plans from
            // it.
            if (!e.uidl.isEmpty()) {
                recordSeen(c.db, account, e.uidl, result, reason, address, held);
                seen.insert(e.uidl, {result, QDateTime::currentDateTime()});
            }
        }
        if (!blocks.isEmpty()) {
            // The map so far is keyed by address key, to merge spellings; blockAddresses takes the
            // address as reported. Iterating a QHash yields its values, which are those pairs.
            QHash<QString, int> reasons;
            for (const auto &[address, reason] : std::as_const(blocks))
                reasons.insert(address, reason);
            store::blockAddresses(c.db, reasons, &c.events);
        }
        if (!group.isEmpty() || !toDelete.isEmpty())
            c.commit(c.db);
        group.clear();
        // The blocks are durable before any message that asked for them leaves the mailbox.
        toDelete << handled;
        // Without a live session the numbers stay in toDelete for the caller to keep or drop. In
        // POP3 a DELE is only a mark: the server removes the messages when the session ends with
        // QUIT.
        if (pop3 && !toDelete.isEmpty()) {
            pop3->markDeleted(toDelete);
            counts.deleted += int(toDelete.size());
            toDelete.clear();
        }
    };

    QList<QByteArray> listedUidls; // of the last session
    // One pass per session. A second one follows only when a message grew past the cap while being
    // read; that message counts as done by then, so the loop moves forward and ends.
    for (;;) {
        Session session = openSession();
        mailer::Pop3Client &pop3 = *session.pop3;
        bool sessionEnded = false; // a message past its cap: the server still sends it
        try {
            const QList<mailer::Pop3MessageInfo> listing = pop3.list();
            withUidl = pop3.hasUidl();
            QHash<int, QByteArray> uidlOf;
            if (withUidl) {
                // Each session lists the mailbox anew, and the clean-up after the loop must
                // compare with the latest listing.
                listedUidls.clear();
                for (const mailer::Pop3UniqueId &u : pop3.uniqueIds()) {
                    uidlOf.insert(u.number, u.id);
                    listedUidls << u.id;
                }
            }
            // The total and the progress line are fixed by the first listing, and later sessions
            // continue the same count.
            if (firstSession) {
                counts.messages = int(listing.size());
                c.bar.setMaximum(counts.messages);
                c.bar.setPosition(0);
                progress = std::make_unique<common::ProgressLine>(c.events, u"Retornos"_s, counts.messages);
                if (withUidl)
                    seen = readSeen(c.db, account);
                else
                    c.log.append(u"O servidor POP3 não oferece UIDL: os retornos não são lembrados entre uma leitura e "
                                 "outra, e os ignorados são lidos de novo a cada vez"_s);
                show(0, true);
            }

            // What this session reads, in mailbox order; the rest is settled from the listing.
            QList<Entry> plan;
            for (const mailer::Pop3MessageInfo &info : listing) {
                const QByteArray uidl = uidlOf.value(info.number);
                if (withUidl && uidl.isEmpty())
                    continue; // listed by LIST but not by UIDL: the mailbox changed under us
                if (withUidl ? doneThisRun.contains(uidl) : info.number <= lastDoneNumber) {
                    // The message was handled earlier in this run, but the session that marked it,
                    // if any did, broke off without QUIT. Its blocks are committed, so it can be
                    // deleted now under its current number.
                    if (withUidl && seen.value(uidl).result == kSeenHandled)
                        toDelete << info.number;
                    continue;
                }
                if (withUidl && seen.contains(uidl)) {
                    const SeenRow row = seen.value(uidl);
                    // A message refused for a missing key is read again only if a key has come
                    // since. Seen at 10:00 with the newest key from 11:00, it is read; with the
                    // newest key from 09:00, it is skipped. A row without a time counts as older
                    // than any key.
                    const bool retry = row.result == kSeenUnknownKey && keys.newestKeyAt().isValid()
                                       && (!row.at.isValid() || keys.newestKeyAt() > row.at);
                    if (!retry) {
                        doneThisRun.insert(uidl);
                        switch (row.result) {
                        // Handled by an earlier read whose deletion did not take effect. It is not
                        // downloaded again, only deleted with the next flush.
                        case kSeenHandled: ++alreadyHandled; toDelete << info.number; break;
                        case kSeenTooLarge: ++skippedTooLarge; break;
                        // Counted among the held ones of this run as well, so the final summary
                        // shows every request still waiting and not just the new ones.
                        case kSeenHeld: ++skippedHeld; ++counts.held; break;
                        case kSeenOther: ++skippedOther; break;
                        default: ++skippedIgnored; break;
                        }
                        ++counts.skipped;
                        progress->add();
                        show(shownDone + 1, false);
                        continue;
                    }
                }
                Entry e{info.number, uidl, {}, false};
                // A message of exactly the limit is still downloaded. The oversized one stays in
                // the plan, so that it is counted, logged and remembered in mailbox order with the
                // rest.
                if (info.size > kMaxReturnedMessageBytes) {
                    // Too big by the listing: not downloaded at all.
                    e.message = ignoredFor(tooLargeText());
                    e.tooLarge = true;
                }
                plan << e;
            }

            // The next message is asked for before this one is parsed, so the server prepares it
            // meanwhile; its reply is always read before any other command goes out, so a stop waits
            // for it.
            qsizetype asked = -1;
            // Sends the request for the next message to download, at or after `from`, and notes
            // its place in `asked`; -1 means that no reply is due. With a small, a huge and a
            // small message, it asks for the first, then for the third, and the loop settles the
            // second without the server.
            const auto askFrom = [&](qsizetype from) {
                asked = -1;
                if (c.events.stopRequested())
                    return;
                const qsizetype next =
                    std::find_if(plan.cbegin() + from, plan.cend(), [](const Entry &e) { return !e.tooLarge; }) - plan.cbegin();
                if (next < plan.size()) {
                    pop3.requestMessage(plan[next].number);
                    asked = next;
                }
            };
            askFrom(0);
            for (qsizetype i = 0; i < plan.size(); ++i) {
                // A stop is obeyed only with no reply outstanding. After a stop askFrom asks for
                // nothing more, so the loop reads the pending reply, keeps that message and ends
                // at the next round.
                if (asked < 0 && c.events.stopRequested()) {
                    stopped = true;
                    break;
                }
                Entry &e = plan[i];
                if (i == asked) {
                    QByteArray raw;
                    try {
                        // The cap applies here too, because the size in the listing is the
                        // server's word and the message may turn out larger.
                        raw = pop3.readMessage(kMaxReturnedMessageBytes);
                    } catch (const mailer::Pop3MessageTooLargeError &) {
                        e.message = ignoredFor(u"passou de %1 MB durante a leitura; a sessão foi encerrada e "
                                               "aberta de novo"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024)));
                        e.tooLarge = true;
                        group << e;
                        // The server is still sending the rest of the message, so no further
                        // command can be given in this session; the code after the loop opens
                        // another.
                        sessionEnded = true;
                    }
                    if (sessionEnded) {
                        // Marked as done by UIDL and by number, so that the next session does not
                        // run into the same message again.
                        doneThisRun.insert(e.uidl);
                        lastDoneNumber = e.number;
                        progress->add();
                        show(shownDone + 1, false);
                        break;
                    }
                    // A full group is committed while no request is under way, so its DELEs can go.
                    if (group.size() >= kReturnsCommitGroup)
                        flush(&pop3);
                    askFrom(i + 1);
                    e.message = classifyReturnedMessage(raw, c.unsubscribeAddress, keys);
                }
                // Messages passed over for their size join the group as well, since the flush step
                // is what logs and remembers them.
                group << e;
                doneThisRun.insert(e.uidl);
                lastDoneNumber = e.number;
                progress->add();
                show(shownDone + 1, false);
            }
            firstSession = false;
            if (sessionEnded) {
                // The closed session can delete nothing: the next one deletes what was handled.
                flush(nullptr);
                // With UIDLs the next session finds the handled ones by their UIDL; without, their
                // numbers stay the same, since the closed session deleted nothing.
                if (withUidl)
                    toDelete.clear();
                // Leaving here keeps the handled messages in the mailbox. With UIDLs their 'T'
                // rows are committed, and the next read deletes them without downloading.
                if (stopped || c.events.stopRequested()) {
                    stopped = true;
                    break;
                }
                continue;
            }
            // Commits and marks the last group, which is usually not full. It also runs after a
            // stop, so what was read before it is not lost.
            flush(&pop3);
            c.bar.setPosition(int(shownDone));
            if (stopped)
                c.log.append(u"Leitura de retornos interrompida pelo operador"_s);
            pop3.commitQuit();
            break;
        } catch (...) {
            // The groups flushed before the error are committed already and stay so; the session
            // is closed and the error goes on to the caller.
            pop3.quit();
            throw;
        }
    }
    if (progress)
        progress->update(shownDone);

    if (counts.skipped > 0) {
        c.log.append(u"%1 retornos vistos em leituras anteriores não foram lidos de novo: %2 já tratados (apagados "
                     "agora), %3 grandes demais, %4 ignorados, %5 descadastros a confirmar, %6 outras mensagens"_s
                         .arg(counts.skipped)
                         .arg(alreadyHandled)
                         .arg(skippedTooLarge)
                         .arg(skippedIgnored)
                         .arg(skippedHeld)
                         .arg(skippedOther));
    }
    // Rows of messages no longer in the mailbox say nothing any more.
    if (withUidl && !stopped) {
        // Compared with the listing, not with what is left after the deletions: a message deleted
        // just now was still listed, so its row stays until a later listing lacks it. After a stop
        // this clean-up waits for the next complete read.
        const QSet<QByteArray> listed(listedUidls.cbegin(), listedUidls.cend());
        bool pruned = false;
        for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
            if (!listed.contains(it.key())) {
                c.db.prepare(u"delete from CMP_RETORNOS_VISTOS where CONTA = ? and UIDL = ?"_s)
                    .execute({utf8Column(account, kAccountBytes), it.key()});
                pruned = true;
            }
        }
        if (pruned)
            c.commit(c.db);
    }

    c.status.setText(stopped ? u"...Retornos lidos - "_s + common::stoppedByOperatorText() : u"...Retornos lidos"_s);
    counts.ending.end = stopped ? common::JobEnd::Stopped : common::JobEnd::Completed;
    counts.ending.box = returnCountsText(counts);
    counts.ending.counts = {{u"bloqueados"_s, counts.bounced}, {u"descadastros"_s, counts.unsubscribed},
                            {u"queixas"_s, counts.complaints}, {u"ignorados"_s, counts.ignored},
                            {u"apagados"_s, counts.deleted},   {u"a confirmar"_s, counts.held},
                            {u"descadastros pela web"_s, counts.webUnsubscribed}};

    // Ignored and oversized messages stay in the mailbox; the operator may have them removed.
    if (withUidl && !stopped) {
        // Only 'I' and 'G' are offered for deletion. A 'K' message may become readable, a 'P' one
        // waits for the operator, and 'O' is mail for whoever reads the mailbox.
        QSet<QByteArray> removable;
        for (const QByteArray &uidl : std::as_const(listedUidls)) {
            const char result = seen.value(uidl).result;
            if (result == kSeenIgnored || result == kSeenTooLarge)
                removable.insert(uidl);
        }
        if (!removable.isEmpty()
            && c.dialogs.confirm(u"A caixa postal guarda %1 retornos ignorados ou grandes demais, que não serão lidos "
                                 "de novo. Apagá-los da caixa postal?"_s.arg(removable.size()))) {
            c.status.setText(u"...Apagando retornos ignorados"_s);
            // The reading session has ended with QUIT, so another is needed. Message numbers hold
            // for one session only, and the messages are therefore found again by UIDL.
            Session session = openSession();
            QList<int> numbers;
            QList<QByteArray> gone;
            try {
                for (const mailer::Pop3UniqueId &u : session.pop3->uniqueIds()) {
                    if (removable.contains(u.id)) {
                        numbers << u.number;
                        gone << u.id;
                    }
                }
                session.pop3->markDeleted(numbers);
                session.pop3->commitQuit();
            } catch (...) {
                session.pop3->quit();
                throw;
            }
            // The rows go after the server has accepted the QUIT. If the deletion fails, the
            // exception skips this and the messages are still remembered as ignored.
            for (const QByteArray &uidl : std::as_const(gone))
                c.db.prepare(u"delete from CMP_RETORNOS_VISTOS where CONTA = ? and UIDL = ?"_s)
                    .execute({utf8Column(account, kAccountBytes), uidl});
            c.commit(c.db);
            c.log.append(u"%1 retornos ignorados ou grandes demais apagados da caixa postal"_s.arg(gone.size()));
            counts.deleted += int(gone.size());
            c.status.setText(u"...Retornos lidos"_s);
        }
    }
    return counts;
}

namespace {

// Rows no longer at 'P' are left alone, so a request that has been decided elsewhere keeps its
// verdict. Nothing is committed here; the callers commit.
void setPendingResult(store::Database &db, const QList<PendingUnsubscribe> &requests, char result, const QString &reason)
{
    for (const PendingUnsubscribe &r : requests) {
        // The request's words are kept only while the operator has to read them.
        db.prepare(u"update CMP_RETORNOS_VISTOS set RESULTADO = ?, MOTIVO = ?, ASSUNTO = null, TRECHO = null "
                   "where CONTA = ? and UIDL = ? and RESULTADO = 'P'"_s)
            .execute({QString(QChar::fromLatin1(result)), utf8Column(reason, kReasonBytes),
                      utf8Column(r.account, kAccountBytes), r.uidl});
    }
}

} // namespace

// The requests waiting for the operator, from every mailbox read so far, oldest first. Account and
// UIDL together identify a request and must be passed back unchanged to apply or dismiss it.
QList<PendingUnsubscribe> pendingUnsubscribes(store::Database &db)
{
    db.ensureConnection();
    ensureSeenTable(db);
    QList<PendingUnsubscribe> out;
    // Subject and excerpt are fetched as octets, which keeps the server from converting them, and
    // are decoded by utf8Text. The shorter columns come as text and are repaired below.
    for (const store::Row &r :
         db.queryAll(u"select CONTA, UIDL, ENDERECO, VISTO_EM, cast(ASSUNTO as varchar(1000) character set octets), "
                     "cast(TRECHO as varchar(1200) character set octets) from CMP_RETORNOS_VISTOS "
                     "where RESULTADO = 'P' order by VISTO_EM, CONTA, UIDL"_s)) {
        // The columns hold UTF-8; the connection hands text over in its code page.
        const auto text = [&db](const QVariant &v) {
            // Encoding the text back into the connection's code page restores the stored bytes,
            // which are then read as UTF-8. With Windows-1252, a stored "ã" (C3 A3) arrives as
            // "Ã£", is encoded to C3 A3 again and decodes to "ã".
            const std::string bytes = db.codePage().encode(v.toString());
            return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
        };
        out << PendingUnsubscribe{text(r.at(0)), r.at(1).toString().toLatin1(), store::trimmed(text(r.at(2))),
                                  r.at(3).toDateTime(), utf8Text(r.at(4)), utf8Text(r.at(5))};
    }
    return out;
}

namespace {

// Applies the requests without committing.
void applyPending(store::Database &db, QList<PendingUnsubscribe>::const_iterator from,
                  QList<PendingUnsubscribe>::const_iterator to)
{
    // Keyed by address, so several requests from one person make one block, while each request
    // still gets its own row in the returns.
    QHash<QString, int> reasons;
    for (auto r = from; r != to; ++r) {
        reasons.insert(r->address, kUnsubscribeReason);
        // It has no Message-ID and campaign 0, so recordReturn identifies it by mailbox and UIDL;
        // applying the same request twice stores it once.
        const ReturnedAddress confirmed{r->address, kUnsubscribeReason, {}, {}, 0, u"descadastro confirmado pelo operador"_s};
        recordReturn(db, confirmed, r->account, r->uidl);
    }
    store::blockAddresses(db, reasons);
    // 'T' is also what lets the next read of that mailbox delete the message without downloading
    // it.
    setPendingResult(db, QList<PendingUnsubscribe>(from, to), kSeenHandled, u"descadastro confirmado pelo operador"_s);
}

// Requests applied in one call beside the window: a fraction of a second.
constexpr qsizetype kPendingChunk = 500;

} // namespace

// Applies the whole list in this thread and commits once at the end, so an error leaves none of it
// committed.
void applyPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests)
{
    db.ensureConnection();
    ensureReturnsTable(db);
    applyPending(db, requests.cbegin(), requests.cend());
    db.commitRetaining();
}

// The form for long lists: it works in chunks beside the window and can be stopped between or
// during them. The result is the number of requests committed, counted from the start of the list;
// it is below the list's size after a stop.
qsizetype applyPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests,
                                   common::EventPump &events, const std::function<void(qsizetype applied)> &progress)
{
    db.ensureConnection();
    ensureReturnsTable(db);
    qsizetype applied = 0;
    while (applied < requests.size() && events.keepGoing()) {
        // 1200 requests go as 500, 500 and 200.
        const qsizetype n = std::min(kPendingChunk, requests.size() - applied);
        const auto from = requests.cbegin() + applied;
        // A chunk cut by a stop or refused leaves nothing of it behind.
        db.prepare(u"SAVEPOINT AVISORA_PENDENTES"_s).execute();
        bool whole = false;
        try {
            // The commit is part of the work, so a chunk that finishes is durable before it is
            // counted. A false result means that the stop cut the chunk short.
            whole = store::runBeside(db, events, [&] {
                applyPending(db, from, from + n);
                db.commitRetaining();
            });
        } catch (...) {
            // The changes of the failed chunk are undone before the error goes on; chunks
            // committed earlier are not affected.
            db.prepare(u"ROLLBACK TO SAVEPOINT AVISORA_PENDENTES"_s).execute();
            throw;
        }
        if (!whole) {
            db.prepare(u"ROLLBACK TO SAVEPOINT AVISORA_PENDENTES"_s).execute();
            break;
        }
        // Moved forward only after a whole chunk, so both the progress callback and the returned
        // count speak of committed requests.
        applied += n;
        if (progress)
            progress(applied);
    }
    return applied;
}

void dismissPendingUnsubscribes(store::Database &db, const QList<PendingUnsubscribe> &requests)
{
    db.ensureConnection();
    // Filed as ignored, the message is not read again, and at the end of a later read the operator
    // may be offered to delete it from the mailbox.
    setPendingResult(db, requests, kSeenIgnored, u"descadastro descartado pelo operador"_s);
    db.commitRetaining();
}

} // namespace campaign
