// GLib names struct members "signals", which Qt defines as a macro: GMime comes first.
#include <gmime/gmime.h>

#include <campaign/bounces.h>

#include <mailer/address.h>
#include <store/blockaddress.h>

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <memory>
#include <mutex>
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

ReturnedMessage ignoredFor(const QString &reason)
{
    return {ReturnedMessage::Ignored, {}, reason};
}

// The address of an "rfc822; address" field; empty when it is of another type or not plain.
QString rfc822Address(const QString &field)
{
    const qsizetype semicolon = field.indexOf(u';');
    if (semicolon < 0 || field.left(semicolon).trimmed().compare(u"rfc822"_s, Qt::CaseInsensitive) != 0)
        return {};
    const QString address = field.mid(semicolon + 1).trimmed();
    return isUsableAddress(address) ? address : QString();
}

ReturnedMessage readReport(GMimeObject *report, const QList<QByteArray> &quotedIds, const ReturnKey &key)
{
    GMimePart *status = deliveryStatusPart(report);
    if (!status)
        return ignoredFor(u"relatório de entrega sem a parte message/delivery-status"_s);
    QByteArray body = decodedContent(status);
    body.replace("\r\n", "\n");
    static const QRegularExpression blankLine(u"\n[ \t]*\n"_s);
    const QStringList groups = QString::fromLatin1(body).split(blankLine, Qt::SkipEmptyParts);
    static const QRegularExpression statusCode(u"^[245]\\.\\d{1,3}\\.\\d{1,3}$"_s);

    ReturnedMessage out{ReturnedMessage::Other, {}, {}};
    int recipients = 0;
    // The first group describes the report as a whole; each further one, a recipient.
    for (qsizetype g = 1; g < groups.size(); ++g) {
        if (groups[g].trimmed().isEmpty())
            continue;
        if (++recipients > kMaxReportRecipients)
            return ignoredFor(u"relatório de entrega com mais de %1 destinatários"_s.arg(kMaxReportRecipients));
        GOwned<GMimeObject> fields = parseFieldGroup(groups[g].toLatin1());
        if (!fields)
            return ignoredFor(u"relatório de entrega ilegível"_s);
        const QString action = firstWord(headerOf(fields.get(), "Action")).toLower();
        const QString code = firstWord(headerOf(fields.get(), "Status"));
        const QString finalRecipient = headerOf(fields.get(), "Final-Recipient");
        if (action.isEmpty() || !statusCode.match(code).hasMatch() || finalRecipient.isEmpty())
            return ignoredFor(u"relatório de entrega sem Action, Status ou Final-Recipient válidos"_s);
        if (action != u"failed"_s || !code.startsWith(u'5'))
            continue;
        const QString address = rfc822Address(finalRecipient);
        if (address.isEmpty())
            return ignoredFor(u"destinatário que não é um endereço simples: %1"_s.arg(finalRecipient.left(200)));
        // The report must answer a message we made for this recipient: the Message-ID it quotes
        // carries the tag only our key makes for that address.
        QStringList candidates{address};
        const QString original = rfc822Address(headerOf(fields.get(), "Original-Recipient"));
        if (!original.isEmpty() && original.compare(address, Qt::CaseInsensitive) != 0)
            candidates << original;
        QString vouched;
        for (const QString &candidate : std::as_const(candidates)) {
            for (const QByteArray &id : quotedIds) {
                if (key.vouchesFor(id, candidate)) {
                    vouched = candidate;
                    break;
                }
            }
            if (!vouched.isEmpty())
                break;
        }
        if (vouched.isEmpty()) {
            return ignoredFor(quotedIds.isEmpty()
                                  ? u"relatório de entrega que não cita a Message-ID da mensagem original"_s
                                  : u"relatório de entrega que não cita uma mensagem da campanha para %1"_s.arg(address));
        }
        out.kind = ReturnedMessage::Handled;
        out.addresses << ReturnedAddress{vouched, kBounceReason, code};
    }
    if (recipients == 0)
        return ignoredFor(u"relatório de entrega sem destinatários"_s);
    return out;
}

// The message ids of a header value (Message-ID, In-Reply-To, References), at most `room` of them.
void appendIds(QList<QByteArray> &ids, const char *value, qsizetype room)
{
    if (!value)
        return;
    GMimeReferences *refs = g_mime_references_parse(nullptr, value);
    if (!refs)
        return;
    for (int i = 0; i < g_mime_references_length(refs) && ids.size() < room; ++i)
        ids << QByteArray(g_mime_references_get_message_id(refs, i));
    g_mime_references_free(refs);
}

// The Message-IDs a report quotes from the message it is about: the header of its
// text/rfc822-headers or message/rfc822 part (or their internationalized forms), and its own
// In-Reply-To and References.
QList<QByteArray> quotedMessageIds(GMimeMessage *report, GMimeObject *body)
{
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
                inHeaders = true;
            } else {
                continue;
            }
            if (int(open.size()) > levels)
                return true;
            continue;
        }
        if (!line.startsWith("--"))
            continue;
        for (std::size_t i = open.size(); i-- > 0;) {
            if (open[i].isEmpty() || !line.startsWith(open[i]))
                continue;
            const QByteArrayView rest = line.sliced(open[i].size()).trimmed();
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

ReturnedMessage classifyReturnedMessage(const QByteArray &message, const QString &unsubscribeAddress,
                                        const ReturnKey &key)
{
    initGMime();
    if (message.size() > kMaxReturnedMessageBytes)
        return ignoredFor(u"maior que %1 MB"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024)));
    if (nestedDeeperThan(message, kMaxReturnedMessageNesting))
        return ignoredFor(u"aninhada em mais de %1 níveis"_s.arg(kMaxReturnedMessageNesting));
    GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.constData(), size_t(message.size())));
    GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GOwned<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    GMimeObject *body = parsed ? g_mime_message_get_mime_part(parsed.get()) : nullptr;
    if (!body)
        return ignoredFor(u"não é uma mensagem legível"_s);

    GMimeContentType *type = g_mime_object_get_content_type(body);
    if (g_mime_content_type_is_type(type, "multipart", "report")) {
        const char *reportType = g_mime_content_type_get_parameter(type, "report-type");
        if (reportType && g_ascii_strcasecmp(reportType, "delivery-status") == 0)
            return readReport(body, quotedMessageIds(parsed.get(), body), key);
    }

    const char *subject = g_mime_message_get_subject(parsed.get());
    if (!subject || QString::fromUtf8(subject).trimmed().compare(u"unsubscribe"_s, Qt::CaseInsensitive) != 0)
        return {};
    const QStringList to = mailboxes(g_mime_message_get_to(parsed.get()));
    if (!to.contains(unsubscribeAddress.trimmed(), Qt::CaseInsensitive))
        return {};
    const QStringList from = mailboxes(g_mime_message_get_from(parsed.get()));
    if (from.size() != 1 || !isUsableAddress(from.first()))
        return ignoredFor(u"pedido de descadastro sem um único remetente com endereço simples"_s);
    return {ReturnedMessage::Handled, {{from.first(), kUnsubscribeReason, QString()}}, {}};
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
    const ReturnKey key = ReturnKey::loadOrCreate(c.returnKeyPath);

    const std::unique_ptr<mailer::LineTransport> transport = c.makeTransport(c.pop3.tls);
    transport->setStopToken(c.events.stopToken());
    mailer::Pop3Client pop3(*transport, c.pop3Timeout);
    pop3.open(c.pop3);
    bool stopped = false;
    bool sessionEnded = false; // a message past its cap: the server still sends it
    try {
        const QList<mailer::Pop3MessageInfo> listing = pop3.list();
        counts.messages = int(listing.size());
        c.bar.setMaximum(counts.messages);
        c.bar.setPosition(0);
        common::ProgressLine progress(c.events, u"Retornos"_s, counts.messages);
        const auto ignore = [&](int number, const QString &reason) {
            ++counts.ignored;
            c.log.append(u"Retorno %1 ignorado: %2"_s.arg(number).arg(reason));
        };
        // The window is brought up to date at most every 50 ms: a mailbox of tiny messages would
        // otherwise spend its time painting.
        QElapsedTimer sinceShown;
        const auto show = [&](qsizetype done, bool always) {
            if (!always && sinceShown.isValid() && sinceShown.elapsed() < 50)
                return;
            c.status.setText(u"...Lendo retorno %1 de %2"_s.arg(std::min(done + 1, qsizetype(counts.messages)))
                                 .arg(counts.messages));
            c.bar.setPosition(int(done));
            c.events.processEvents();
            sinceShown.start();
        };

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
        // meanwhile; its reply is always read before any other command goes out, so a stop waits
        // for it.
        qsizetype asked = -1;
        const auto askFrom = [&](qsizetype from) {
            asked = -1;
            if (c.events.stopRequested())
                return;
            const qsizetype next = std::find_if(listing.cbegin() + from, listing.cend(), downloaded) - listing.cbegin();
            if (next < listing.size()) {
                pop3.requestMessage(listing[next].number);
                asked = next;
            }
        };
        askFrom(0);
        qsizetype done = 0;
        show(0, true);
        for (; done < listing.size(); ++done) {
            if (asked < 0 && c.events.stopRequested()) {
                stopped = true;
                break;
            }
            const mailer::Pop3MessageInfo &info = listing[done];
            ReturnedMessage message;
            if (done != asked) {
                message = ignoredFor(u"maior que %1 MB"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024)));
            } else {
                QByteArray raw;
                try {
                    raw = pop3.readMessage(kMaxReturnedMessageBytes);
                } catch (const mailer::Pop3MessageTooLargeError &) {
                    ignore(info.number, u"passou de %1 MB durante a leitura; a sessão foi encerrada"_s.arg(
                                            kMaxReturnedMessageBytes / (1024 * 1024)));
                    sessionEnded = true;
                    ++done;
                    break;
                }
                askFrom(done + 1);
                message = classifyReturnedMessage(raw, c.unsubscribeAddress, key);
            }
            if (message.kind == ReturnedMessage::Ignored)
                ignore(info.number, message.reason);
            if (message.kind == ReturnedMessage::Handled)
                taken.append({info.number, std::move(message.addresses)});
            progress.add();
            show(done + 1, false);
        }
        progress.update(done);
        c.bar.setPosition(int(done));

        // A report about an address no contact has blocks no one; it stays for the operator to see.
        QSet<QString> reported;
        for (const Taken &t : std::as_const(taken)) {
            for (const ReturnedAddress &a : t.addresses) {
                if (a.reason == kBounceReason)
                    reported.insert(store::addressKey(a.address));
            }
        }
        const QSet<QString> known = store::contactAddressesAmong(c.db, reported, [&c] { c.events.processEvents(); });
        QList<int> handled;
        QHash<QString, std::pair<QString, int>> blocks; // address key -> address as reported, reason
        std::unordered_set<QString> seen;
        QElapsedTimer sinceEvents;
        sinceEvents.start();
        for (const Taken &t : std::as_const(taken)) {
            // Thousands of log lines take a while to lay out.
            if (sinceEvents.elapsed() >= 40) {
                c.events.processEvents();
                sinceEvents.restart();
            }
            const auto unknown = std::find_if(t.addresses.cbegin(), t.addresses.cend(), [&](const ReturnedAddress &a) {
                return a.reason == kBounceReason && !known.contains(store::addressKey(a.address));
            });
            if (unknown != t.addresses.cend()) {
                ignore(t.number, u"nenhum contato tem o endereço %1"_s.arg(unknown->address));
                continue;
            }
            for (const ReturnedAddress &a : t.addresses) {
                const QString addressKey = store::addressKey(a.address);
                if (!seen.insert(QString::number(a.reason) + u' ' + addressKey).second)
                    continue;
                if (a.reason == kUnsubscribeReason) {
                    ++counts.unsubscribed;
                    c.log.append(u"Descadastro: "_s + a.address);
                } else {
                    ++counts.bounced;
                    c.log.append(u"Retorno: %1 - %2"_s.arg(a.address, a.status));
                }
                // A request of the person outranks a report about the address.
                const auto existing = blocks.constFind(addressKey);
                if (existing == blocks.cend() || a.reason == kUnsubscribeReason)
                    blocks.insert(addressKey, {a.address, a.reason});
            }
            handled << t.number;
        }
        if (stopped)
            c.log.append(u"Leitura de retornos interrompida pelo operador"_s);
        if (!handled.isEmpty()) {
            // The blocks are durable before any message that asked for them leaves the mailbox.
            c.status.setText(u"...Gravando bloqueios"_s);
            QHash<QString, int> reasons;
            for (const auto &[address, reason] : std::as_const(blocks))
                reasons.insert(address, reason);
            store::blockAddresses(c.db, reasons, [&c] { c.events.processEvents(); });
            c.commit(c.db);
            if (sessionEnded) {
                c.log.append(u"Os retornos tratados ficam na caixa postal: a sessão terminou antes de apagá-los"_s);
            } else {
                c.status.setText(u"...Apagando retornos tratados"_s);
                pop3.markDeleted(handled);
            }
        }
        if (!sessionEnded) {
            pop3.commitQuit();
            counts.deleted = int(handled.size());
        }
    } catch (...) {
        pop3.quit();
        throw;
    }
    c.status.setText(stopped ? u"...Retornos lidos - "_s + common::stoppedByOperatorText() : u"...Retornos lidos"_s);
    c.dialogs.information(returnCountsText(counts));
    return counts;
}

} // namespace campaign
