// GLib names struct members "signals", which Qt defines as a macro: GMime comes first.
#include "returnmime.h"

#include <returns/returnclassify.h>

#include "returnproof.h"

#include <QRegularExpression>

#include <algorithm>
#include <optional>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// A report names a few recipients; thousands of groups are not a real one.
constexpr int kMaxReportRecipients = 1000;

// Sets the key id beside the text, which lets ReturnApply::apply record kSeenUnknownKey instead of
// a plain ignored result.
ReturnedMessage unknownKey(int keyId)
{
    ReturnedMessage out = ReturnedMessage::ignored(u"assinada com uma chave que não está nesta base (chave %1)"_s.arg(keyId));
    out.unknownKeyId = keyId;
    return out;
}

// Walks the recipient groups and gathers the vouched ones into one result. It starts as Other and
// turns Handled at the first vouched failure, so a report of delays alone stays Other. A failure
// that cannot be vouched for makes the whole report Ignored, and what earlier groups gathered is
// dropped with it.
ReturnedMessage readReport(GMimeObject *report, const QList<QByteArray> &quotedIds, const ReturnKeyRing &keys)
{
    GMimePart *status = reportPart(report, "delivery-status");
    if (!status)
        return ReturnedMessage::ignored(u"relatório de entrega sem a parte message/delivery-status"_s);
    QByteArray body = decodedContent(status);
    // The blank line pattern knows only LF, so CRLF has to go first. A line of spaces or tabs
    // separates groups too.
    body.replace("\r\n", "\n");
    static const QRegularExpression blankLine(u"\n[ \t]*\n"_s);
    // Latin-1 maps each byte to one character and back, so bytes outside ASCII reach
    // parseFieldGroup unchanged.
    const QStringList groups = QString::fromLatin1(body).split(blankLine, Qt::SkipEmptyParts);
    // 5.1.1 passes; 3.1.1, 5.1 and 5.1.1000 do not, and one bad code makes the whole report
    // ignored.
    static const QRegularExpression statusCode(u"^[245]\\.\\d{1,3}\\.\\d{1,3}$"_s);

    ReturnedMessage out{ReturnedMessage::Other, {}, {}};
    int recipients = 0;
    // The first group describes the report as a whole; each further one, a recipient.
    for (qsizetype g = 1; g < groups.size(); ++g) {
        if (groups[g].trimmed().isEmpty())
            continue;
        // Groups are counted before their outcome is known, so skipped recipients use up the limit
        // as well.
        if (++recipients > kMaxReportRecipients)
            return ReturnedMessage::ignored(u"relatório de entrega com mais de %1 destinatários"_s.arg(kMaxReportRecipients));
        GOwned<GMimeObject> fields = parseFieldGroup(groups[g].toLatin1());
        if (!fields)
            return ReturnedMessage::ignored(u"relatório de entrega ilegível"_s);
        const QString action = firstWord(headerOf(fields.get(), "Action")).toLower();
        const QString code = firstWord(headerOf(fields.get(), "Status"));
        const QString finalRecipient = headerOf(fields.get(), "Final-Recipient");
        const QString diagnostic = headerOf(fields.get(), "Diagnostic-Code");
        if (action.isEmpty() || !statusCode.match(code).hasMatch() || finalRecipient.isEmpty())
            return ReturnedMessage::ignored(u"relatório de entrega sem Action, Status ou Final-Recipient válidos"_s);
        // A failure needs both the action and a class 5 code. "failed" with 4.4.7 is therefore a
        // delay, and "delivered" with 2.0.0 is neither and is skipped.
        const bool failed = action == u"failed"_s && code.startsWith(u'5');
        const bool delayed = !failed && (action == u"delayed"_s || code.startsWith(u'4'));
        if (!failed && !delayed)
            continue;
        const QString address = rfc822Address(finalRecipient);
        if (address.isEmpty() && delayed)
            continue;
        if (address.isEmpty())
            return ReturnedMessage::ignored(u"destinatário que não é um endereço simples: %1"_s.arg(finalRecipient.left(200)));
        // Declared inside the loop so that an unknown key met by one recipient, say a delay that
        // is passed over, is not blamed on the next.
        int unknownKeyId = 0;
        const std::optional<VouchedRecipient> vouched = vouchedRecipient(
            quotedIds, address, rfc822Address(headerOf(fields.get(), "Original-Recipient")), keys, unknownKeyId);
        // A delay blocks nothing: one that proves nothing is not worth keeping, nor worth ignoring
        // the report for.
        if (delayed) {
            if (vouched)
                out.addresses << ReturnedAddress{vouched->address, 0, code, vouched->messageId, vouched->campaign, diagnostic};
            continue;
        }
        if (!vouched && unknownKeyId)
            return unknownKey(unknownKeyId);
        if (!vouched) {
            return ReturnedMessage::ignored(quotedIds.isEmpty()
                                                ? u"relatório de entrega que não cita a Message-ID da mensagem original"_s
                                                : u"relatório de entrega que não cita uma mensagem da campanha para %1"_s.arg(address));
        }
        // Delays gathered so far stay in the list with reason 0; applyHandled records them without
        // blocking.
        out.kind = ReturnedMessage::Handled;
        out.addresses << ReturnedAddress{vouched->address, kBounceReason, code, vouched->messageId, vouched->campaign,
                                         diagnostic};
    }
    // Only a report with no recipient group ends here. One whose recipients were all delivered has
    // a count above zero and returns as Other with no addresses.
    if (recipients == 0)
        return ReturnedMessage::ignored(u"relatório de entrega sem destinatários"_s);
    return out;
}

// A feedback report (RFC 5965). Only "abuse", a recipient calling the message spam, asks us to stop
// writing; "not-spam", authentication failure reports and the rest block nobody.
ReturnedMessage readComplaint(GMimeObject *report, const QList<QByteArray> &quotedIds, const ReturnKeyRing &keys)
{
    GMimePart *feedback = reportPart(report, "feedback-report");
    if (!feedback)
        return ReturnedMessage::ignored(u"relatório de queixa sem a parte message/feedback-report"_s);
    // The cut before parsing bounds the work on an oversized part; a field beyond it is not seen.
    GOwned<GMimeObject> fields = parseFieldGroup(decodedContent(feedback).left(kMaxReplyHeaders));
    if (!fields)
        return ReturnedMessage::ignored(u"relatório de queixa ilegível"_s);
    const QString type = firstWord(headerOf(fields.get(), "Feedback-Type")).toLower();
    if (type.isEmpty())
        return ReturnedMessage::ignored(u"relatório de queixa sem Feedback-Type"_s);
    if (type != u"abuse"_s)
        return {};
    QString diagnostic = u"Feedback-Type: "_s + type;
    if (const QString agent = headerOf(fields.get(), "User-Agent"); !agent.isEmpty())
        diagnostic += u"; User-Agent: "_s + agent;

    QStringList reported; // Original-Rcpt-To, which may be given once per recipient
    GMimeHeaderList *headers = g_mime_object_get_header_list(fields.get());
    // The header list is walked by index because the field may repeat, and a lookup by name would
    // give a single value. The cap counts usable addresses, not headers.
    for (int i = 0; i < g_mime_header_list_get_count(headers) && reported.size() < kMaxReportRecipients; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), "Original-Rcpt-To") != 0)
            continue;
        QString address = QString::fromUtf8(g_mime_header_get_value(header)).trimmed();
        // Takes off the angle brackets: "<x@y>" has five characters, and mid(1, 3) leaves "x@y".
        if (address.startsWith(u'<') && address.endsWith(u'>'))
            address = address.mid(1, address.size() - 2).trimmed();
        if (isUsableAddress(address))
            reported << address;
    }

    ReturnedMessage out{ReturnedMessage::Handled, {}, {}};
    int unknownKeyId = 0;
    // Adds the candidates that vouchedBy confirms and passes over the others without failing the
    // report. The comparison ignores case, so an address given twice in different case yields one
    // complaint. unknownKeyId outlives the calls and is looked at only when nobody was vouched
    // for.
    const auto vouchAll = [&](const QStringList &candidates) {
        for (const QString &candidate : candidates) {
            if (!isUsableAddress(candidate))
                continue;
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
    // Recipients quoted from the original message are tried only when the reported ones gave
    // nobody, and they need the same proof.
    if (out.addresses.isEmpty())
        vouchAll(quotedRecipients(report, kMaxReportRecipients));
    // One vouched address is enough here, unlike in readReport, where an unproven failure discards
    // the report.
    if (!out.addresses.isEmpty())
        return out;
    if (unknownKeyId)
        return unknownKey(unknownKeyId);
    return ReturnedMessage::ignored(quotedIds.isEmpty() ? u"queixa que não cita a Message-ID da mensagem original"_s
                                          : u"queixa que não cita uma mensagem da campanha para o destinatário"_s);
}

// A message whose subject asks to leave: proven by its token or as a reply to our message to its
// sender; else held when it was sent to the unsubscribe address or answers one of our messages.
ReturnedMessage readRequest(GMimeMessage *parsed, GMimeObject *body, const QString &subject,
                            const QString &unsubscribeAddress, const ReturnKeyRing &keys)
{
    // Shared by both proofs and read only after both have failed, so an unknown key in the subject
    // does not stop a valid reply from proving the request.
    int unknownKeyId = 0;
    if (const std::optional<ReturnedAddress> byToken = provenByToken(subject, keys, unknownKeyId))
        return {ReturnedMessage::Handled, {*byToken}, {}};
    const QStringList from = mailboxes(g_mime_message_get_from(parsed));
    const ReplyProof reply = provenByReply(subject, from, quotedMessageIds(parsed, body), keys, unknownKeyId);
    if (reply.proven)
        return {ReturnedMessage::Handled, {*reply.proven}, {}};
    // Comes before the held case: a request that refers to a key missing from the ring is recorded
    // under that key's id, not put to the operator.
    if (unknownKeyId)
        return unknownKey(unknownKeyId);
    const QStringList to = mailboxes(g_mime_message_get_to(parsed));
    if (!reply.repliesToOurs && !to.contains(unsubscribeAddress.trimmed(), Qt::CaseInsensitive))
        return {};
    // A held request names one person to unsubscribe, so several senders, or none, leave nobody to
    // ask about.
    if (from.size() != 1 || !isUsableAddress(from.first()))
        return ReturnedMessage::ignored(u"pedido de descadastro sem um único remetente com endereço simples"_s);
    // Message-ID stays empty and campaign 0 because nothing was proven. The subject travels as the
    // diagnostic, which applyHeld hands on together with the excerpt.
    ReturnedMessage held{ReturnedMessage::Held,
                         {{from.first(), kUnsubscribeReason, QString(), QByteArray(), 0, subject}},
                         reply.repliesToOurs
                             ? u"resposta com pedido de descadastro que não prova ser de quem recebeu a mensagem"_s
                             : u"pedido de descadastro sem token válido"_s};
    held.excerpt = requestExcerpt(body);
    return held;
}

} // namespace

// Decides what a message is from its raw bytes. Size and nesting are checked before GMime builds
// the tree, so oversized or very deep messages are not parsed. Reports are told by content type
// before the subject is read; a bounce whose subject repeats "unsubscribe" is thus still read as a
// report.
ReturnedMessage classifyReturnedMessage(const QByteArray &message, const QString &unsubscribeAddress,
                                        const ReturnKeyRing &keys)
{
    initGMime();
    if (message.size() > kMaxReturnedMessageBytes)
        return ReturnedMessage::ignored(u"maior que %1 MB"_s.arg(kMaxReturnedMessageBytes / (1024 * 1024)));
    if (nestedDeeperThan(message, kMaxReturnedMessageNesting))
        return ReturnedMessage::ignored(u"aninhada em mais de %1 níveis"_s.arg(kMaxReturnedMessageNesting));
    GOwned<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.constData(), size_t(message.size())));
    GOwned<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GOwned<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    // The part belongs to parsed and must not be used after it is gone.
    GMimeObject *body = parsed ? g_mime_message_get_mime_part(parsed.get()) : nullptr;
    if (!body)
        return ReturnedMessage::ignored(u"não é uma mensagem legível"_s);

    GMimeContentType *type = g_mime_object_get_content_type(body);
    // The parameter may be missing, hence the null checks. A report of another type goes on to the
    // subject test like ordinary mail.
    if (g_mime_content_type_is_type(type, "multipart", "report")) {
        const char *reportType = g_mime_content_type_get_parameter(type, "report-type");
        if (reportType && g_ascii_strcasecmp(reportType, "delivery-status") == 0)
            return readReport(body, quotedMessageIds(parsed.get(), body), keys);
        if (reportType && g_ascii_strcasecmp(reportType, "feedback-report") == 0)
            return readComplaint(body, quotedMessageIds(parsed.get(), body), keys);
    }

    const char *rawSubject = g_mime_message_get_subject(parsed.get());
    // A missing subject becomes an empty string, which the pattern below cannot match.
    // simplified() turns runs of white space into one space.
    const QString subject = rawSubject ? QString::fromUtf8(rawSubject).simplified() : QString();
    // "Descadastrar" and "UNSUBSCRIBE" match; "unsubscribed" does not, as a word boundary must
    // follow.
    static const QRegularExpression asking(u"\\b(descadastr\\w*|unsubscribe)\\b"_s,
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::UseUnicodePropertiesOption);
    if (!asking.match(subject).hasMatch())
        return {};
    return readRequest(parsed.get(), body, subject, unsubscribeAddress, keys);
}

} // namespace campaign
