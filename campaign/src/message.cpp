#include <campaign/message.h>

#include "campaigntemplate.h"

#include <common/error.h>
#include <campaign/company.h>
#include <mailer/mime.h>
#include <mailer/address.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// Only the word "read" selects the reading text; any other value reports a failure to open.
QString fileError(const char *what, const QFile &file)
{
    return u"Arquivo %1: não foi possível %2\n%3"_s.arg(QDir::toNativeSeparators(file.fileName()),
                                                         qstrcmp(what, "read") == 0 ? u"lê-lo"_s : u"abri-lo"_s,
                                                         file.errorString());
}

QByteArray domainOf(const QString &address)
{
    // The last at sign counts, because a quoted local part may contain one itself.
    const qsizetype at = address.lastIndexOf(u'@');
    QString domain = at >= 0 ? address.sliced(at + 1) : QString();
    // An address without a domain falls back to the host name and then to localhost, so the
    // Message-ID never ends at its at sign.
    if (domain.isEmpty())
        domain = QSysInfo::machineHostName();
    if (domain.isEmpty())
        domain = u"localhost"_s;
    return domain.toUtf8();
}

// RFC 2919: the campaign's name as a phrase, and an identifier unique to the campaign under the
// sender's domain, so a mailbox provider can tell one campaign's mail from another's.
QByteArray listIdHeader(const Campaign &campaign, const QByteArray &senderDomain)
{
    const QString name = campaign.name.simplified();
    const QByteArray id = '<' + QByteArray::number(campaign.number) + ".campanhas." + senderDomain.toLower() + '>';
    return mailer::mime::foldedHeader("List-Id", name.isEmpty() ? id : mailer::mime::encodeDisplayName(name) + ' ' + id);
}

// The result includes the angle brackets the header needs; unsubscribeLink cuts exactly one byte
// from each end to get the bare link.
QByteArray mailtoOf(const QString &address, const QString &token = QString())
{
    // The %20 is a blank already encoded, so only the token goes through the encoder. An & or # in
    // the token would otherwise end the subject: "a&b" becomes descadastrar%20a%26b.
    const QByteArray subject =
        token.isEmpty() ? QByteArray("unsubscribe") : "descadastrar%20" + QUrl::toPercentEncoding(token, "@_~.-");
    return "<mailto:" + QUrl::toPercentEncoding(address, "@!$'*+_~.-") + "?subject=" + subject + '>';
}

} // namespace

// A URL that goes into a header as it is: https, printable ASCII, nothing that ends the angle
// brackets or the header.
bool isUsableUnsubscribeUrl(const QString &url)
{
    if (!url.startsWith(u"https://"_s, Qt::CaseInsensitive) || url.size() <= 8 || url.size() > 2000)
        return false;
    for (const QChar c : url) {
        const char16_t u = c.unicode();
        if (u <= 0x20 || u >= 0x7f || c == u'<' || c == u'>' || c == u'"' || c == u',')
            return false;
    }
    return QUrl(QString(url).replace(u"{email}"_s, u"x"_s).replace(u"{token}"_s, u"x"_s), QUrl::StrictMode).isValid();
}

// One name serves as the file on disk, the cid in the built-in HTML and the content-ID of the
// attached part. They have to stay equal or the HTML no longer finds its picture.
QString campaignPictureFileName()
{
    return u"MarketingOutubro2016.jpg"_s;
}

CampaignMessage::CampaignMessage(const QString &smtpUserName, const QString &senderName,
                                 const QString &pictureDir)
{
    setSender(smtpUserName, senderName);
    // With no directory given, the picture is looked for beside the executable, not in the working
    // directory.
    m_picturePath = QDir(pictureDir.isEmpty() ? QCoreApplication::applicationDirPath() : pictureDir)
                        .filePath(campaignPictureFileName());
    // The text is fixed, so its encoded form is made once and reused for every send.
    for (const QString &line : htmlLines())
        mailer::mime::appendQuotedPrintableLine(m_htmlBody, line.toLatin1());
}

CampaignMessage::CampaignMessage(const QString &smtpUserName, const QString &senderName, const Campaign &campaign)
    : m_template(std::make_unique<const CampaignTemplate>(campaign))
{
    setSender(smtpUserName, campaign.senderName.trimmed().isEmpty() ? senderName : campaign.senderName);
    m_listId = listIdHeader(campaign, m_messageIdDomain);
}

void CampaignMessage::setSender(const QString &smtpUserName, const QString &senderName)
{
    m_sender.address = smtpUserName.trimmed();
    m_sender.name = senderName.trimmed().isEmpty() ? m_sender.address : senderName.trimmed();
    m_messageIdDomain = domainOf(m_sender.address);
    // From here on the cached values depend on m_sender, so its address and name must be filled in
    // first. This call writes the From header, and the empty recipient list below resets To.
    setSubjectPrefix(QString());
    // Until setUnsubscribe is called, requests to unsubscribe go to the sender's own address.
    m_unsubscribeAddress = m_sender.address;
    m_unsubscribeMailto = mailtoOf(m_sender.address);
    setRecipients({});
}

// Defined here because deleting m_template needs the full CampaignTemplate type, which
// campaigntemplate.h provides.
CampaignMessage::~CampaignMessage() = default;

int CampaignMessage::campaignNumber() const
{
    return m_template ? m_template->campaign().number : kBuiltInCampaign;
}

void CampaignMessage::setContact(const ContactFields &fields)
{
    m_contact = fields;
}

void CampaignMessage::setSubjectPrefix(const QString &prefix)
{
    m_subjectPrefix = prefix;
    // From and Subject share one buffer, so a new prefix rebuilds both; appending to the old
    // buffer would repeat the headers.
    m_fromAndSubject = mailer::mime::foldedHeader("From", mailer::mime::formatAddress(m_sender));
    // An operator's subject may carry fields: it is encoded at each render.
    if (!m_template)
        m_fromAndSubject += mailer::mime::foldedHeader("Subject", mailer::mime::encodeUnstructured(prefix + subject()));
}

namespace {

// The values are positional and the link comes last, so their order must agree with the one
// FieldValues is read in.
FieldValues fieldValues(const ContactFields &c, const QString &unsubscribeLink, bool escaped)
{
    FieldValues v{c.nome.trimmed(), c.fantasia.trimmed(), c.cnpj.trimmed(), c.cidade.trimmed(),
                  c.estado.trimmed(), c.email.trimmed(), unsubscribeLink};
    // toHtmlEscaped leaves the single quote alone, so it is replaced separately; otherwise a name
    // such as D'Avila would end an attribute written in single quotes. The link is escaped too,
    // which turns its & into &amp;.
    if (escaped) {
        for (QString &value : v)
            value = value.toHtmlEscaped().replace(u'\'', u"&#39;"_s);
    }
    return v;
}

} // namespace

QString CampaignMessage::subjectText() const
{
    if (!m_template)
        return m_subjectPrefix + subject();
    // A header is not HTML, so the values go in unescaped.
    QString text = m_template->subject().fill(fieldValues(m_contact, unsubscribeLink(), false));
    // A value must not end the header or start another.
    text.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    return m_subjectPrefix + text;
}

// Parses the campaign's HTML anew on each call, while render uses the template object's own
// appendHtml.
QString CampaignMessage::htmlText() const
{
    if (!m_template)
        return htmlLines().join(u'\n');
    return FieldText::parse(m_template->campaign().html).fill(fieldValues(m_contact, unsubscribeLink(), true));
}

QList<CampaignPicture> CampaignMessage::inlinePictures() const
{
    if (m_template)
        return m_template->campaign().pictures;
    // Unlike readPicture, a file that can't be opened gives an empty list instead of an error, and
    // no more than 32 MiB are read.
    QFile file(m_picturePath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return {{campaignPictureFileName(), campaignPictureFileName(), u"image/jpeg"_s, file.read(32 * 1024 * 1024)}};
}

// Both settings are checked before any member changes, so an error leaves the earlier values in
// force. A blank address means the sender's; a blank URL leaves mailto as the only way to
// unsubscribe.
void CampaignMessage::setUnsubscribe(const QString &address, const QString &urlTemplate)
{
    const QString mailto = address.trimmed().isEmpty() ? m_sender.address : address.trimmed();
    if (!mailer::isPlainAddress(mailto))
        throw common::Error(u"Setting UnsubscribeAddress: \"%1\" is not a plain address such as name@domain"_s.arg(mailto));
    const QString url = urlTemplate.trimmed();
    if (!url.isEmpty() && !isUsableUnsubscribeUrl(url))
        throw common::Error(
            u"Setting UnsubscribeUrl: \"%1\" is not an https:// address without blanks, commas, quotes or angle brackets"_s
                .arg(url));
    m_unsubscribeAddress = mailto;
    m_unsubscribeMailto = mailtoOf(mailto);
    m_unsubscribeUrl = url;
}

void CampaignMessage::setReturnTags(const ReturnTags &tags)
{
    m_messageIdTag = tags.messageIdTag;
    m_unsubscribeToken = tags.unsubscribeToken;
    m_webToken = tags.webToken;
}

QString CampaignMessage::subject()
{
    return u"Sistema para Emissão de NFe completo e acessível - Torvel Informática LTDA"_s;
}

// Each entry becomes one line of the encoded body. The constructor converts them with toLatin1 and
// render declares ISO-8859-1, so the text must keep to Latin-1 characters; others would be lost.
QStringList CampaignMessage::htmlLines()
{
    const QString web = company::webAddress();
    const QString mail = company::contactMailAddress();
    return {
        u"<HTML><BODY>"_s,
        u"A partir de Janeiro próximo, ou pouco mais de 3 meses, "_s,
        u"não será mais possível utilizar o aplicativo emissor gratuíto para gerar NFe, NFCe e "
         "CTe, <br>"_s,
        u"pois a SEFAZ não irá mais disponibiliza-lo. Deste modo, as empresas que emitem estes "
         "tipos de documentos terão que adquirir sistemas para atender esta demanda e continuar "
         "operando de acordo com a legislação vigente.<br><br>"_s,
        QString(),
        company::presentation() + u"<br><br>"_s,
        u"E mesmo que você já possua um sistema, entre em contato conosco e conheça nossa solução "
         "para micro,  pequenas, médias e grandes empresas dos mais variados segmentos. Nós temos "
         "a solução que você precisa.<br><br>"_s,
        QString(),
        u"Faça um orçamento e comprove!<br><br>"_s,
        u"<a href=\"http://%1\">%1</a><br>"_s.arg(web),
        u"<a href=\"mailto:%1\">%1</a>&nbsp;<br>"_s.arg(mail),
        company::mainPhone() + u" ou "_s + company::secondPhone() + u"<br><br>"_s,
        u"<img>Conheça mais:<img>"_s,
        u"<img style=\"margin:1px 1px 1px 0px;\""_s,
        u"<IMG SRC=\"cid:%1\">"_s.arg(campaignPictureFileName()),
        u"</BODY>"_s,
        u"</HTML>"_s,
        QString(),
    };
}

// Keeps the list as well as the finished To header, because unsubscribeLink needs the first
// recipient's bare address.
void CampaignMessage::setRecipients(const mailer::MailAddressList &recipients)
{
    m_recipients = recipients;
    QByteArray list;
    for (const mailer::MailAddress &r : recipients) {
        if (!list.isEmpty())
            list += ", ";
        list += mailer::mime::formatAddress(r);
    }
    m_to = mailer::mime::foldedHeader("To", list);
}

void CampaignMessage::checkPicture() const
{
    if (!m_template)
        pictureBase64(); // an operator's pictures are in the database
}

const QByteArray &CampaignMessage::pictureBase64() const
{
    if (!m_pictureBase64.isEmpty())
        return m_pictureBase64;
    QFile file(m_picturePath);
    if (!file.open(QIODevice::ReadOnly))
        throw common::Error(fileError("open", file));
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw common::Error(fileError("read", file));
    mailer::mime::appendBase64Lines(m_pictureBase64, data);
    return m_pictureBase64;
}

// With a token the mailto is built on each call, since setReturnTags can change the token between
// messages.
QByteArray CampaignMessage::unsubscribeMailto() const
{
    // The token lets a request prove whose it is: a From line proves nothing.
    return m_unsubscribeToken.isEmpty() ? m_unsubscribeMailto : mailtoOf(m_unsubscribeAddress, m_unsubscribeToken);
}

QString CampaignMessage::unsubscribeLink() const
{
    if (m_unsubscribeUrl.isEmpty()) {
        const QByteArray mailto = unsubscribeMailto();
        return QString::fromLatin1(mailto.sliced(1, mailto.size() - 2));
    }
    const QString recipient = m_recipients.isEmpty() ? QString() : m_recipients.first().address.trimmed();
    QByteArray url = m_unsubscribeUrl.toLatin1();
    url.replace("{email}", QUrl::toPercentEncoding(recipient));
    url.replace("{token}", QUrl::toPercentEncoding(m_webToken.isEmpty() ? m_unsubscribeToken : m_webToken));
    return QString::fromLatin1(url);
}

void CampaignMessage::appendTrackingHeaders(QByteArray &out, const RenderOptions &options) const
{
    const QDateTime date =
        options.date.isValid() ? options.date : QDateTime::currentDateTimeUtc().toOffsetFromUtc(m_utcOffsetSeconds);
    QByteArray idLeft =
        options.messageIdLeftPart.isEmpty() ? mailer::mime::uniqueIdLeftPart() : options.messageIdLeftPart;
    if (!m_messageIdTag.isEmpty())
        idLeft += '.' + m_messageIdTag;
    out += "Date: " + mailer::mime::rfc5322Date(date) + "\r\n";
    m_lastMessageId = idLeft + '@' + m_messageIdDomain;
    out += mailer::mime::foldedHeader("Message-ID", '<' + m_lastMessageId + '>');
    if (m_unsubscribeUrl.isEmpty()) {
        out += mailer::mime::foldedHeader("List-Unsubscribe", unsubscribeMailto());
    } else {
        out += mailer::mime::foldedHeader("List-Unsubscribe", unsubscribeMailto() + ", <" + unsubscribeLink().toLatin1() + '>');
        out += "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
    }
}

QByteArray CampaignMessage::render(const RenderOptions &options) const
{
    if (m_template)
        return renderTemplate(options);
    const QByteArray &picture = pictureBase64();
    const QByteArray boundary = options.boundary.isEmpty() ? mailer::mime::randomBoundary() : options.boundary;
    const QByteArray pictureName = campaignPictureFileName().toLatin1();

    QByteArray out;
    out.reserve(m_fromAndSubject.size() + m_to.size() + m_htmlBody.size() + picture.size() + 1024);
    out += m_fromAndSubject;
    out += m_to;
    out += "Content-Type: multipart/mixed;\r\n\tcharset=ISO-8859-1;\r\n\tboundary=\"" + boundary + "\"\r\n";
    out += "MIME-Version: 1.0\r\n";
    appendTrackingHeaders(out, options);
    out += "\r\n";
    out += "This is a multi-part message in MIME format\r\n";
    out += "\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: text/html\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "Content-Disposition: inline\r\n"
           "\r\n";
    out += m_htmlBody;
    out += "\r\n";
    out += "--" + boundary + "\r\n";
    out += "Content-Type: image/jpeg;\r\n\tname=\"" + pictureName + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment;\r\n\tfilename=\"" + pictureName + "\"\r\n";
    out += "content-ID: " + pictureName + "\r\n";
    out += "\r\n";
    out += picture;
    out += "\r\n";
    out += "--" + boundary + "--\r\n";
    out += "\r\n";
    return out;
}

// An operator's campaign: the text part, then the HTML with its pictures, in UTF-8.
QByteArray CampaignMessage::renderTemplate(const RenderOptions &options) const
{
    const QString link = unsubscribeLink();
    const QByteArray base = options.boundary.isEmpty() ? mailer::mime::randomBoundary() : options.boundary;
    // Of equal length, so neither delimiter line begins the other.
    const QByteArray outer = base + 'A';
    const QByteArray inner = base + 'B';

    QByteArray out;
    out.reserve(m_template->sizeHint() + m_to.size() + 2048);
    out += m_fromAndSubject;
    out += mailer::mime::foldedHeader("Subject", mailer::mime::encodeUnstructured(subjectText()));
    out += m_to;
    appendTrackingHeaders(out, options);
    out += m_listId;
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: multipart/alternative; boundary=\"" + outer + "\"\r\n";
    out += "\r\n";
    out += "--" + outer + "\r\n";
    out += "Content-Type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "\r\n";
    m_template->appendText(out, fieldValues(m_contact, link, false));
    out += "--" + outer + "\r\n";
    out += "Content-Type: multipart/related; type=\"text/html\"; boundary=\"" + inner + "\"\r\n";
    out += "\r\n";
    out += "--" + inner + "\r\n";
    out += "Content-Type: text/html; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n"
           "\r\n";
    m_template->appendHtml(out, fieldValues(m_contact, link, true));
    m_template->appendPictures(out, inner);
    out += "--" + inner + "--\r\n";
    out += "--" + outer + "--\r\n";
    return out;
}

} // namespace campaign
