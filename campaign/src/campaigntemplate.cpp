#include "campaigntemplate.h"

#include <mailer/mime.h>

using namespace Qt::StringLiterals;

namespace campaign {

FieldText FieldText::parse(const QString &text)
{
    FieldText out;
    qsizetype last = 0;
    for (const FieldRef &f : fieldRefs(text)) {
        const std::optional<Field> field = fieldByName(f.name);
        // As last does not move, the braces of an unknown field end up in the next literal piece.
        if (!field)
            continue; // refused when the campaign is stored; here it is text
        if (f.start > last)
            out.pieces.append({text.sliced(last, f.start - last)});
        out.pieces.append({QString(), int(*field)});
        out.hasFields = true;
        last = f.end;
    }
    if (last < text.size())
        out.pieces.append({text.sliced(last)});
    return out;
}

QString FieldText::fill(const FieldValues &values) const
{
    QString out;
    for (const Piece &p : pieces)
        out += p.field < 0 ? p.literal : values[size_t(p.field)];
    return out;
}

QList<CampaignTemplate::Line> CampaignTemplate::compile(const QString &text)
{
    QList<Line> out;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        FieldText fields = FieldText::parse(line);
        if (fields.hasFields) {
            out.append({QByteArray(), std::move(fields)});
            continue;
        }
        // A run of plain lines shares one entry, and a line with fields ends it. The lines A, B,
        // {{NOME}}, C give three entries: A and B joined, the field line, then C.
        if (out.isEmpty() || out.constLast().fields.hasFields)
            out.append(Line{});
        mailer::mime::appendQuotedPrintableLine(out.last().encoded, line.toUtf8());
    }
    return out;
}

void CampaignTemplate::appendBody(QByteArray &out, const QList<Line> &lines, const FieldValues &values)
{
    for (const Line &line : lines) {
        if (line.fields.hasFields)
            mailer::mime::appendQuotedPrintableLine(out, line.fields.fill(values).toUtf8());
        else
            out += line.encoded;
    }
}

CampaignTemplate::CampaignTemplate(const Campaign &campaign)
    : m_campaign(campaign), m_subject(FieldText::parse(campaign.subject)), m_html(compile(campaign.html)),
      m_text(compile(campaign.text.trimmed().isEmpty() ? plainTextOf(campaign.html) : campaign.text))
{
    for (const CampaignPicture &p : campaign.pictures) {
        const QByteArray name = p.cid.toLatin1();
        QByteArray part = "Content-Type: " + p.type.toLatin1() + "; name=\"" + name + "\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "Content-ID: <" + name + ">\r\n"
                          "Content-Disposition: inline; filename=\"" + name + "\"\r\n"
                          "\r\n";
        QByteArray body = p.base64;
        if (body.isEmpty())
            mailer::mime::appendBase64Lines(body, p.data);
        m_sizeHint += part.size() + body.size();
        m_pictureParts.append({std::move(part), std::move(body)});
    }
    for (const QList<Line> *body : {&m_html, &m_text}) {
        for (const Line &l : *body)
            m_sizeHint += l.encoded.size() + 200;
    }
}

void CampaignTemplate::appendPictures(QByteArray &out, const QByteArray &boundary) const
{
    for (const auto &[headers, body] : m_pictureParts) {
        out += "--" + boundary + "\r\n";
        out += headers;
        out += body;
    }
}

} // namespace campaign
