/*
 * Turns MIME messages into Qt values through GMime: headers, decoded bodies, addresses, quoted
 * Message-IDs and a short excerpt. An original message is quoted either as an enclosed message or
 * as a bare header block; the latter goes through decodedContent and parseFieldGroup to become an
 * object whose headers can be asked for. nestedDeeperThan works on the raw bytes instead, so it
 * can run before any parsing. What these functions create is held in GOwned or freed by hand,
 * while objects fetched from a parent are borrowed and live only as long as it does.
 */
#include "returnmime.h"

#include <returns/returnclassify.h>
#include <mailer/address.h>

#include <QRegularExpression>

#include <algorithm>
#include <mutex>
#include <vector>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// The message ids of a header value (Message-ID, In-Reply-To, References), at most `room` of them.
void appendIds(QList<QByteArray> &ids, const char *value, qsizetype room)
{
    // A header the message lacks arrives as null and adds nothing.
    if (!value)
        return;
    GMimeReferences *refs = g_mime_references_parse(nullptr, value);
    if (!refs)
        return;
    // The bound is on the whole list, not on this call: with 48 ids already there and a room of
    // 50, two more are taken.
    for (int i = 0; i < g_mime_references_length(refs) && ids.size() < room; ++i)
        ids << QByteArray(g_mime_references_get_message_id(refs, i));
    g_mime_references_free(refs);
}

// A text part's words, in UTF-8 whatever its charset.
QString textOf(GMimeObject *part)
{
    // GMime hands over a newly allocated string, so it is copied and then freed here.
    char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    if (!text)
        return {};
    QString out = QString::fromUtf8(text);
    g_free(text);
    return out;
}

QString htmlAsText(QString html)
{
    // The back reference ties the closing tag to the opening one, and the lazy match stops at the
    // first such close. Without this removal, style rules and scripts would remain as words once
    // the tags are gone.
    static const QRegularExpression hidden(u"<(style|script|head)\\b.*?</\\1\\s*>"_s,
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression breaks(u"<(br|/p|/div|/tr|/li)\\b[^>]*>"_s, QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(u"<[^>]*>"_s);
    // The order matters: hidden elements go with their content, then line-ending tags become
    // newlines, and only then are the other tags dropped.
    html.remove(hidden).replace(breaks, u"\n"_s).remove(tags);
    // Entities are decoded after the tags are gone, so an escaped "<b>" stays as text. The
    // ampersand comes last to decode just once: "&amp;lt;" ends as "&lt;", where the reverse order
    // would give "<".
    return html.replace(u"&nbsp;"_s, u" "_s)
        .replace(u"&lt;"_s, u"<"_s)
        .replace(u"&gt;"_s, u">"_s)
        .replace(u"&quot;"_s, u"\""_s)
        .replace(u"&amp;"_s, u"&"_s);
}

// The first text part of a message's body, plain text before HTML; enclosed messages are not its own.
GMimeObject *firstTextPart(GMimeObject *object, const char *subtype)
{
    // Goes depth first, in the order of the parts. An enclosed message is neither a multipart nor
    // a text part, so the search stops at it and finds nothing there.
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

} // namespace

void initGMime()
{
    // Callers on several threads may ask for it: one runs g_mime_init and the others wait until it
    // is done.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool isUsableAddress(const QString &address)
{
    // An address of exactly 100 characters passes and one of 101 is refused.
    return address.size() <= kMaxAddressLength && mailer::isPlainAddress(address);
}

QString headerOf(GMimeObject *object, const char *name)
{
    // simplified() also joins a folded header into one line, each run of white space becoming a
    // single space. A missing header gives an empty string.
    const char *value = g_mime_object_get_header(object, name);
    return value ? QString::fromUtf8(value).simplified() : QString();
}

QString firstWord(const QString &text)
{
    // Skipping empty sections makes leading spaces harmless: "  5.1.1 (bad mailbox)" still gives
    // "5.1.1".
    return text.section(u' ', 0, 0, QString::SectionSkipEmpty);
}

QByteArray decodedContent(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GOwned<GMimeStream> out(g_mime_stream_mem_new());
    // Writing the content out undoes its transfer encoding, such as base64. A failed write gives
    // an empty result rather than part of the data.
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0)
        return {};
    // The array belongs to the memory stream, so its bytes are copied before `out` lets the stream
    // go.
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
}

GOwned<GMimeObject> parseFieldGroup(const QByteArray &group)
{
    // The added newlines end the last field and then the header block, so a group cut anywhere
    // still reads as finished headers. The result may be null, which callers check.
    const QByteArray text = group + "\n\n";
    GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.constData(), size_t(text.size())));
    GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GOwned<GMimeObject>(g_mime_parser_construct_part(parser.get(), nullptr));
}

GMimePart *reportPart(GMimeObject *report, const char *subtype)
{
    if (!GMIME_IS_MULTIPART(report))
        return nullptr;
    GMimeMultipart *multipart = GMIME_MULTIPART(report);
    // Looks at the direct children only. The part found still belongs to the report, so the caller
    // must neither unref it nor keep it longer than the report.
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        GMimeObject *part = g_mime_multipart_get_part(multipart, i);
        if (GMIME_IS_PART(part) && g_mime_content_type_is_type(g_mime_object_get_content_type(part), "message", subtype))
            return GMIME_PART(part);
    }
    return nullptr;
}

QString rfc822Address(const QString &field)
{
    // The type before the first semicolon is compared without case or outer spaces, so "RFC822 ;"
    // is accepted; a field with no semicolon gives an empty string.
    const qsizetype semicolon = field.indexOf(u';');
    if (semicolon < 0 || field.left(semicolon).trimmed().compare(u"rfc822"_s, Qt::CaseInsensitive) != 0)
        return {};
    const QString address = field.mid(semicolon + 1).trimmed();
    return isUsableAddress(address) ? address : QString();
}

QList<QByteArray> quotedMessageIds(GMimeMessage *report, GMimeObject *body)
{
    // One limit shared by every source. The quoted message's own ids come first, then In-Reply-To,
    // then References, so a very long References is what gets cut.
    constexpr qsizetype kMaxIds = 50;
    QList<QByteArray> ids;
    if (GMIME_IS_MULTIPART(body)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(body);
        for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
            GMimeObject *part = g_mime_multipart_get_part(multipart, i);
            GMimeContentType *type = g_mime_object_get_content_type(part);
            if (GMIME_IS_MESSAGE_PART(part)) {
                GMimeMessage *original = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
                if (original)
                    appendIds(ids, g_mime_object_get_header(GMIME_OBJECT(original), "Message-ID"), kMaxIds);
            } else if (GMIME_IS_PART(part)
                       && (g_mime_content_type_is_type(type, "text", "rfc822-headers")
                           || g_mime_content_type_is_type(type, "message", "global-headers"))) {
                // Only the first 256 KiB of the decoded block are parsed, however large the part
                // is.
                GOwned<GMimeObject> headers = parseFieldGroup(decodedContent(GMIME_PART(part)).left(kMaxReplyHeaders));
                if (headers)
                    appendIds(ids, g_mime_object_get_header(headers.get(), "Message-ID"), kMaxIds);
            }
        }
    }
    appendIds(ids, g_mime_object_get_header(GMIME_OBJECT(report), "In-Reply-To"), kMaxIds);
    appendIds(ids, g_mime_object_get_header(GMIME_OBJECT(report), "References"), kMaxIds);
    return ids;
}

// A message's nesting, counted on its text before GMime parses it: GMime has no bound of its own,
// and a message nested a hundred thousand levels deep takes it seconds. Each multipart and each
// enclosed message is a level; a boundary line of an outer multipart ends every level inside it.
bool nestedDeeperThan(const QByteArray &message, int levels)
{
    std::vector<QByteArray> open; // boundaries, innermost last; empty for an enclosed message
    bool inHeaders = true;
    bool inContentType = false;
    QByteArray contentType;
    qsizetype from = 0;
    while (from < message.size()) {
        qsizetype end = message.indexOf('\n', from);
        if (end < 0)
            end = message.size();
        QByteArrayView line(message.constData() + from, end - from);
        from = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (inHeaders) {
            // A line starting with a space or tab continues the field above it, and is kept only
            // when that field is Content-Type, whose boundary often stands on such a line.
            if (!line.isEmpty() && (line[0] == ' ' || line[0] == '\t')) {
                if (inContentType)
                    contentType += line;
                continue;
            }
            if (!line.isEmpty()) {
                const qsizetype colon = line.indexOf(':');
                inContentType = colon > 0 && line.first(colon).trimmed().compare("content-type", Qt::CaseInsensitive) == 0;
                if (inContentType)
                    contentType = line.sliced(colon + 1).toByteArray();
                continue;
            }
            // The part's body begins.
            inHeaders = false;
            inContentType = false;
            if (contentType.isEmpty())
                continue;
            GOwned<GMimeContentType> type(g_mime_content_type_parse(nullptr, contentType.constData()));
            // Emptied so that the next part, if it names no type, does not inherit this one.
            contentType.clear();
            if (!type)
                continue;
            if (g_mime_content_type_is_type(type.get(), "multipart", "*")) {
                const char *boundary = g_mime_content_type_get_parameter(type.get(), "boundary");
                if (!boundary || !*boundary)
                    continue;
                open.push_back(QByteArray("--") + boundary);
            } else if (g_mime_content_type_is_type(type.get(), "message", "rfc822")
                       || g_mime_content_type_is_type(type.get(), "message", "global")) {
                open.push_back({});
                // An enclosed message opens with headers of its own, so reading goes straight back
                // to headers without waiting for a boundary.
                inHeaders = true;
            } else {
                continue;
            }
            // With levels at 2, a multipart holding a multipart holding an enclosed message makes
            // three open levels, and the scan stops there without reading the rest.
            if (int(open.size()) > levels)
                return true;
            continue;
        }
        if (!line.startsWith("--"))
            continue;
        // Tried from the innermost level outwards. Enclosed messages are skipped because they have
        // no boundary line and end only with a multipart around them.
        for (std::size_t i = open.size(); i-- > 0;) {
            if (open[i].isEmpty() || !line.startsWith(open[i]))
                continue;
            const QByteArrayView rest = line.sliced(open[i].size()).trimmed();
            // With boundary A, an enclosed message and boundary B open, a closing line of A drops
            // all three, while a separator line of A keeps A alone and starts the headers of its
            // next part.
            if (rest == "--") {
                open.resize(i);
            } else if (rest.isEmpty()) {
                open.resize(i + 1);
                inHeaders = true;
            } else {
                // The line only begins like this boundary, as "--ab" does for "--a", so the outer
                // ones are still tried.
                continue;
            }
            break;
        }
    }
    return false;
}

QStringList mailboxes(InternetAddressList *list)
{
    QStringList out;
    if (!list)
        return out;
    for (int i = 0; i < internet_address_list_length(list); ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        // A group adds its members, at whatever depth, and its own name adds nothing. Other kinds
        // of address are passed over.
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            out << QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        else if (INTERNET_ADDRESS_IS_GROUP(a))
            out << mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
    }
    return out;
}

QStringList quotedRecipients(GMimeObject *body, qsizetype room)
{
    QStringList out;
    if (!GMIME_IS_MULTIPART(body))
        return out;
    GMimeMultipart *multipart = GMIME_MULTIPART(body);
    for (int i = 0; i < g_mime_multipart_get_count(multipart) && out.size() < room; ++i) {
        GMimeObject *part = g_mime_multipart_get_part(multipart, i);
        GMimeContentType *type = g_mime_object_get_content_type(part);
        if (GMIME_IS_MESSAGE_PART(part)) {
            GMimeMessage *original = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
            if (original)
                out << mailboxes(g_mime_message_get_to(original));
        } else if (GMIME_IS_PART(part) && g_mime_content_type_is_type(type, "text", "rfc822-headers")) {
            GOwned<GMimeObject> headers = parseFieldGroup(decodedContent(GMIME_PART(part)).left(kMaxReplyHeaders));
            const char *to = headers ? g_mime_object_get_header(headers.get(), "To") : nullptr;
            if (to) {
                // This list was made here and must be released, unlike the one
                // g_mime_message_get_to returns, which belongs to the message.
                GOwned<InternetAddressList> list(internet_address_list_parse(nullptr, to));
                out << mailboxes(list.get());
            }
        }
    }
    // The room is checked between parts, and one To can overshoot it: with a room of 10 and 8
    // found, a part adding 5 makes 13, cut here to 10.
    return out.mid(0, room);
}

QString requestExcerpt(GMimeObject *body)
{
    QString text;
    if (GMimeObject *plain = firstTextPart(body, "plain"))
        text = textOf(plain);
    else if (GMimeObject *html = firstTextPart(body, "html"))
        text = htmlAsText(textOf(html));
    // The pattern for blank lines knows only "\n", so CRLF must be turned into it first.
    text.replace(u"\r\n"_s, u"\n"_s);
    // A line break followed by any number of blank lines, even ones holding spaces or tabs,
    // becomes a single line break, leaving more of the excerpt for words.
    static const QRegularExpression blankLines(u"\\n[ \\t]*(\\n[ \\t]*)+"_s);
    text = text.replace(blankLines, u"\n"_s).trimmed();
    qsizetype cut = std::min(text.size(), kHeldExcerptCharacters);
    // A character outside the basic plane takes two UTF-16 units. When the limit falls between
    // them, the cut moves back by one so that no half character is left at the end.
    if (cut < text.size() && cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut);
}

} // namespace campaign
