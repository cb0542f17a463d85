// GLib names struct members "signals", which Qt defines as a macro: GMime comes first.
#include <gmime/gmime.h>

#include <campaign/bounces.h>

#include <mailer/address.h>
#include <store/blockaddress.h>

#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// The width of the block list's column: a longer address was never one of our contacts.
constexpr qsizetype kMaxAddressLength = 100;
// A report names a few recipients; thousands of groups are not a real one.
constexpr int kMaxReportRecipients = 1000;

void initGMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GOwned = std::unique_ptr<T, GObjectUnref>;

bool isUsableAddress(const QString &address)
{
    return address.size() <= kMaxAddressLength && mailer::isPlainAddress(address);
}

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

QByteArray decodedContent(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GOwned<GMimeStream> out(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, out.get()) < 0)
        return {};
    GByteArray *bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return QByteArray(reinterpret_cast<const char *>(bytes->data), qsizetype(bytes->len));
}

// Header fields of one block of a delivery-status body, read by GMime's own header parser.
GOwned<GMimeObject> parseFieldGroup(const QByteArray &group)
{
    const QByteArray text = group + "\n\n";
    GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.constData(), size_t(text.size())));
    GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return GOwned<GMimeObject>(g_mime_parser_construct_part(parser.get(), nullptr));
}

GMimePart *deliveryStatusPart(GMimeObject *report)
{
    if (!GMIME_IS_MULTIPART(report))
        return nullptr;
    GMimeMultipart *multipart = GMIME_MULTIPART(report);
    for (int i = 0; i < g_mime_multipart_get_count(multipart); ++i) {
        GMimeObject *part = g_mime_multipart_get_part(multipart, i);
        if (GMIME_IS_PART(part)
            && g_mime_content_type_is_type(g_mime_object_get_content_type(part), "message", "delivery-status"))
            return GMIME_PART(part);
    }
    return nullptr;
}

ReturnedMessage readReport(GMimeObject *report)
{
    const ReturnedMessage ignored{ReturnedMessage::Ignored, {}};
    GMimePart *status = deliveryStatusPart(report);
    if (!status)
        return ignored;
    QByteArray body = decodedContent(status);
    body.replace("\r\n", "\n");
    static const QRegularExpression blankLine(u"\n[ \t]*\n"_s);
    const QStringList groups = QString::fromLatin1(body).split(blankLine, Qt::SkipEmptyParts);
    static const QRegularExpression statusCode(u"^[245]\\.\\d{1,3}\\.\\d{1,3}$"_s);

    ReturnedMessage out{ReturnedMessage::Other, {}};
    int recipients = 0;
    // The first group describes the report as a whole; each further one, a recipient.
    for (qsizetype g = 1; g < groups.size(); ++g) {
        if (groups[g].trimmed().isEmpty())
            continue;
        if (++recipients > kMaxReportRecipients)
            return ignored;
        GOwned<GMimeObject> fields = parseFieldGroup(groups[g].toLatin1());
        if (!fields)
            return ignored;
        const QString action = firstWord(headerOf(fields.get(), "Action")).toLower();
        const QString code = firstWord(headerOf(fields.get(), "Status"));
        const QString finalRecipient = headerOf(fields.get(), "Final-Recipient");
        if (action.isEmpty() || !statusCode.match(code).hasMatch() || finalRecipient.isEmpty())
            return ignored;
        if (action != u"failed"_s || !code.startsWith(u'5'))
            continue;
        const qsizetype semicolon = finalRecipient.indexOf(u';');
        const QString type = finalRecipient.left(semicolon).trimmed();
        const QString address = finalRecipient.mid(semicolon + 1).trimmed();
        if (semicolon < 0 || type.compare(u"rfc822"_s, Qt::CaseInsensitive) != 0 || !isUsableAddress(address))
            return ignored;
        out.kind = ReturnedMessage::Handled;
        out.addresses << ReturnedAddress{address, kBounceReason, code};
    }
    if (recipients == 0)
        return ignored;
    return out;
}

// The plain addresses of a list's mailboxes, groups included.
QStringList mailboxes(InternetAddressList *list)
{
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

} // namespace

ReturnedMessage classifyReturnedMessage(const QByteArray &message, const QString &unsubscribeAddress)
{
    initGMime();
    const ReturnedMessage ignored{ReturnedMessage::Ignored, {}};
    if (message.size() > kMaxReturnedMessageBytes)
        return ignored;
    GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.constData(), size_t(message.size())));
    GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GOwned<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!parsed)
        return ignored;
    GMimeObject *body = g_mime_message_get_mime_part(parsed.get());
    if (!body)
        return ignored;

    GMimeContentType *type = g_mime_object_get_content_type(body);
    if (g_mime_content_type_is_type(type, "multipart", "report")) {
        const char *reportType = g_mime_content_type_get_parameter(type, "report-type");
        if (reportType && g_ascii_strcasecmp(reportType, "delivery-status") == 0)
            return readReport(body);
    }

    const char *subject = g_mime_message_get_subject(parsed.get());
    if (!subject || QString::fromUtf8(subject).trimmed().compare(u"unsubscribe"_s, Qt::CaseInsensitive) != 0)
        return {};
    const QStringList to = mailboxes(g_mime_message_get_to(parsed.get()));
    if (!to.contains(unsubscribeAddress.trimmed(), Qt::CaseInsensitive))
        return {};
    const QStringList from = mailboxes(g_mime_message_get_from(parsed.get()));
    if (from.size() != 1 || !isUsableAddress(from.first()))
        return ignored;
    return {ReturnedMessage::Handled, {{from.first(), kUnsubscribeReason, QString()}}};
}

QString returnCountsText(const ReturnCounts &counts)
{
    return u"Retornos lidos: %1 bloqueados, %2 descadastros, %3 ignorados"_s.arg(counts.bounced)
        .arg(counts.unsubscribed)
        .arg(counts.ignored);
}

ReturnCounts readReturns(ReturnRunContext &c)
{
    ReturnCounts counts;
    c.log.clear();
    c.status.setText(u"...Lendo retornos"_s);
    c.bar.setPosition(0);
    c.events.repaint();
    c.db.ensureConnection();

    const std::unique_ptr<mailer::LineTransport> transport = c.makeTransport(c.pop3.tls);
    transport->setStopToken(c.events.stopToken());
    mailer::Pop3Client pop3(*transport, c.pop3Timeout);
    pop3.open(c.pop3);
    try {
        const QList<mailer::Pop3MessageInfo> listing = pop3.list();
        counts.messages = int(listing.size());
        c.bar.setMaximum(counts.messages);
        c.bar.setPosition(0);
        QList<int> handled;
        QStringList bounced;
        QStringList unsubscribed;
        std::unordered_set<QString> seen;
        // The messages that ask for blocks, in mailbox order.
        struct Taken {
            int number;
            QList<ReturnedAddress> addresses;
        };
        QList<Taken> taken;
        const auto downloaded = [](const mailer::Pop3MessageInfo &info) {
            // Too big by the listing: not downloaded at all.
            return info.size <= kMaxReturnedMessageBytes;
        };
        // The next message is asked for before this one is parsed, so the server prepares it
        // meanwhile; its reply is always read before any other command goes out.
        qsizetype asked = -1;
        const auto askFrom = [&](qsizetype from) {
            asked = std::find_if(listing.cbegin() + from, listing.cend(), downloaded) - listing.cbegin();
            if (asked < listing.size())
                pop3.requestMessage(listing[asked].number);
        };
        askFrom(0);
        for (qsizetype i = 0; i < listing.size(); ++i) {
            const mailer::Pop3MessageInfo &info = listing[i];
            c.status.setText(u"...Lendo retorno %1 de %2"_s.arg(c.bar.position() + 1).arg(counts.messages));
            ReturnedMessage message{ReturnedMessage::Ignored, {}};
            if (i == asked) {
                const std::optional<QByteArray> raw = pop3.readMessage(kMaxReturnedMessageBytes);
                askFrom(i + 1);
                if (raw)
                    message = classifyReturnedMessage(*raw, c.unsubscribeAddress);
            }
            if (message.kind == ReturnedMessage::Ignored)
                ++counts.ignored;
            if (message.kind == ReturnedMessage::Handled)
                taken.append({info.number, std::move(message.addresses)});
            c.bar.step();
            c.events.processEvents();
        }

        // Anyone can send a report: one about an address no campaign message went to is not ours,
        // and it must not block a customer.
        QSet<QString> reported;
        for (const Taken &t : std::as_const(taken)) {
            for (const ReturnedAddress &a : t.addresses) {
                if (a.reason == kBounceReason)
                    reported.insert(a.address.toLower());
            }
        }
        const QSet<QString> mailed = store::campaignAddressesAmong(c.db, reported);
        for (const Taken &t : std::as_const(taken)) {
            const bool ours = std::all_of(t.addresses.cbegin(), t.addresses.cend(), [&](const ReturnedAddress &a) {
                return a.reason != kBounceReason || mailed.contains(a.address.toLower());
            });
            if (!ours) {
                ++counts.ignored;
                continue;
            }
            for (const ReturnedAddress &a : t.addresses) {
                QStringList &list = a.reason == kUnsubscribeReason ? unsubscribed : bounced;
                if (!seen.insert(QString::number(a.reason) + u' ' + a.address).second)
                    continue;
                list << a.address;
                if (a.reason == kUnsubscribeReason)
                    c.log.append(u"Descadastro: "_s + a.address);
                else
                    c.log.append(u"Retorno: %1 - %2"_s.arg(a.address, a.status));
            }
            handled << t.number;
        }
        if (!handled.isEmpty()) {
            // The blocks are durable before any message that asked for them leaves the mailbox.
            c.status.setText(u"...Gravando bloqueios"_s);
            QHash<QString, int> reasons;
            for (const QString &a : std::as_const(bounced))
                reasons.insert(a, kBounceReason);
            // A request of the person outranks a report about the address.
            for (const QString &a : std::as_const(unsubscribed))
                reasons.insert(a, kUnsubscribeReason);
            store::blockAddresses(c.db, reasons);
            c.commit(c.db);
            c.status.setText(u"...Apagando retornos tratados"_s);
            pop3.markDeleted(handled);
        }
        pop3.commitQuit();
        counts.bounced = int(bounced.size());
        counts.unsubscribed = int(unsubscribed.size());
        counts.deleted = int(handled.size());
    } catch (...) {
        pop3.quit();
        throw;
    }
    c.status.setText(u"...Retornos lidos"_s);
    c.dialogs.information(returnCountsText(counts));
    return counts;
}

} // namespace campaign
