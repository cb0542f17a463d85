#pragma once

#include <campaign/campaigns.h>
#include <campaign/returntags.h>
#include <mailer/address.h>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>

namespace campaign {

// An unsubscribe URL that goes into a header as it is: https, printable ASCII, nothing that ends the
// angle brackets or the header.
bool isUsableUnsubscribeUrl(const QString &url);

// The file name of the campaign picture, which lies beside the program.
QString campaignPictureFileName();

// What render() would otherwise draw or read from the clock; tests fix them to get exact text.
struct RenderOptions {
    QByteArray boundary;            // empty: a new random boundary
    QDateTime date;                 // invalid: the current local time
    QByteArray messageIdLeftPart;   // empty: a new unique one; the right part is the sender's domain
};

class CampaignTemplate;

// A campaign e-mail. Composed once per send run; per contact only the recipients and the personal
// fields change, and render() produces the message on the wire afresh for every send. What does not
// change within a run is taken once: the pictures in base64 and the time zone of the Date header.
class CampaignMessage {
public:
    // Campaign 1, the program's own message. smtpUserName is the sender address; senderName its
    // display name (when empty, the address serves as the display name). pictureDir is the folder of
    // the campaign picture; empty means the program's own folder. The file is read and encoded at
    // the first checkPicture() or render(), and kept for the others.
    CampaignMessage(const QString &smtpUserName, const QString &senderName,
                    const QString &pictureDir = QString());
    // An operator's campaign: text and HTML with their pictures, in UTF-8; its own sender name, when
    // it has one, takes the place of senderName. The template is prepared here, once.
    CampaignMessage(const QString &smtpUserName, const QString &senderName, const Campaign &campaign);
    ~CampaignMessage();
    CampaignMessage(const CampaignMessage &) = delete;
    CampaignMessage &operator=(const CampaignMessage &) = delete;

    // The campaign's number (1 for the program's own message).
    int campaignNumber() const;
    // The contact whose values fill the personal fields of the next render (campaign 1 has none).
    void setContact(const ContactFields &fields);

    // address: the sender address; name: the display name as it goes out.
    const mailer::MailAddress &sender() const { return m_sender; }
    static QString subject();
    // The lines of the HTML part, in order; each goes out as a line of its own.
    static QStringList htmlLines();
    const QString &picturePath() const { return m_picturePath; }
    // What the recipient sees, the current contact's fields filled: the subject (with its prefix)
    // and the HTML, whose pictures inlinePictures() gives by Content-ID.
    QString subjectText() const;
    QString htmlText() const;
    QList<CampaignPicture> inlinePictures() const;

    // Where a recipient asks to leave the list: the mailto address (empty: the sender address) and,
    // when given, an https URL in which {email} stands for the recipient's address and {token} for
    // the recipient's unsubscribe token (setReturnTags). Checked here,
    // since both come from the settings file: common::Error names the setting of a bad value.
    void setUnsubscribe(const QString &address, const QString &urlTemplate);

    // Put before the subject, e.g. "[TESTE] " for a message the operator sends to look at.
    void setSubjectPrefix(const QString &prefix);
    const QString &subjectPrefix() const { return m_subjectPrefix; }

    const mailer::MailAddressList &recipients() const { return m_recipients; }
    void setRecipients(const mailer::MailAddressList &recipients);

    // What the Message-ID carries after its unique part (a dot between them), so that a delivery
    // report quoting it can be told to answer this message; empty: nothing.
    void setMessageIdTag(const QByteArray &tag) { m_messageIdTag = tag; }
    // Tags the message for these recipients with the key: the Message-ID's tag, and the first
    // recipient's token in the subject of the List-Unsubscribe mailto ("descadastrar <token>"). The
    // URL's {token} is the web token of the message's ledger row (ledgerId), which names nobody;
    // without a row (a preview) it is the mailto's token.
    void setReturnTags(const ReturnTags &tags);

    // Throws common::Error with the file-open error text when the picture cannot be read. A send
    // run calls this before its first transaction, so a missing picture never cuts one off.
    void checkPicture() const;

    // The whole message, CR LF line ends, for the current recipients. Reads the picture the first
    // time; throws common::Error with the file-open error text when it cannot.
    QByteArray render(const RenderOptions &options = {}) const;
    // The Message-ID (without its angle brackets) of the last render.
    const QByteArray &lastMessageId() const { return m_lastMessageId; }

private:
    void setSender(const QString &smtpUserName, const QString &senderName);
    const QByteArray &pictureBase64() const;
    QByteArray unsubscribeMailto() const;
    QString unsubscribeLink() const;
    void appendTrackingHeaders(QByteArray &out, const RenderOptions &options) const;
    QByteArray renderTemplate(const RenderOptions &options) const;

    mailer::MailAddress m_sender;
    QString m_picturePath;
    QByteArray m_messageIdDomain;
    mutable QByteArray m_lastMessageId;
    QByteArray m_messageIdTag;
    QByteArray m_fromAndSubject;   // header lines, encoded and folded once
    QString m_subjectPrefix;
    QByteArray m_to;
    QString m_unsubscribeAddress;
    QByteArray m_unsubscribeMailto;  // "<mailto:...>" without a token
    QString m_unsubscribeToken;      // empty: none
    QString m_webToken;              // empty: none; the URL then takes m_unsubscribeToken
    QString m_unsubscribeUrl;        // empty: no URL and no one-click header
    QByteArray m_htmlBody;         // the HTML part's body in quoted-printable
    QByteArray m_listId;           // the List-Id header line; empty for campaign 1
    mutable QByteArray m_pictureBase64; // campaign 1's picture in base64 lines; empty: not read yet
    // The local zone's offset when the message was composed: looking the zone up for every Date
    // costs more than the rest of the header block.
    int m_utcOffsetSeconds = QDateTime::currentDateTime().offsetFromUtc();
    mailer::MailAddressList m_recipients;
    std::unique_ptr<const CampaignTemplate> m_template; // null: campaign 1
    ContactFields m_contact;
};

} // namespace campaign
