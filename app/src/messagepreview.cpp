/*
 * Shows a campaign message in a non-modal-call dialog whose browser answers picture requests from
 * memory. The pictures are decoded once into a table keyed by Content-ID, and the browser looks
 * them up there while the HTML is laid out, so the table has to be filled before the HTML is set.
 * The dialog keeps its own text and decoded images and does not use the message after the function
 * returns.
 */
#include "messagepreview.h"

#include <campaign/message.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QTextBrowser>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

MessageBrowser::MessageBrowser(QWidget *parent) : QTextBrowser(parent)
{
    // A click on a link leaves the message in place instead of navigating the browser away from
    // it.
    setOpenLinks(false);
}

void MessageBrowser::setPictures(const QList<campaign::CampaignPicture> &pictures)
{
    m_pictures.clear();
    // Data that does not decode is stored as a null image, which loadResource() treats like an
    // unknown cid.
    for (const campaign::CampaignPicture &p : pictures)
        m_pictures.insert(p.cid, QImage::fromData(p.data));
}

// The base class is not called on any path, since it would look for the name among local files.
// Requests other than images, such as style sheets, get an empty answer.
QVariant MessageBrowser::loadResource(int type, const QUrl &name)
{
    if (type != QTextDocument::ImageResource)
        return {};
    if (name.scheme() == u"cid"_s) {
        // For "cid:logo@x" the path is "logo@x", so the keys must carry neither the scheme nor
        // angle brackets.
        const QImage picture = m_pictures.value(name.path());
        if (!picture.isNull())
            return picture;
    }
    QImage nothing(1, 1, QImage::Format_ARGB32);
    nothing.fill(Qt::transparent);
    return nothing;
}

void showMessagePreview(QWidget *parent, const campaign::CampaignMessage &message, qsizetype wireSize,
                        const QString &to)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(u"DlgVisualizar"_s);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(u"Visualizar mensagem"_s);
    dialog->resize(820, 640);

    const mailer::MailAddress &sender = message.sender();
    auto *from = new QLabel(sender.name == sender.address ? sender.address
                                                          : u"%1 <%2>"_s.arg(sender.name, sender.address), dialog);
    from->setObjectName(u"lDe"_s);
    auto *toLabel = new QLabel(to, dialog);
    toLabel->setObjectName(u"lPara"_s);
    auto *subject = new QLabel(message.subjectText(), dialog);
    subject->setObjectName(u"lAssunto"_s);
    auto *size = new QLabel(u"%1 (%2 bytes)"_s.arg(QLocale().formattedDataSize(wireSize)).arg(wireSize), dialog);
    size->setObjectName(u"lTamanho"_s);
    for (QLabel *l : {from, toLabel, subject, size})
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *body = new MessageBrowser(dialog);
    body->setObjectName(u"tbMensagem"_s);
    body->setPictures(message.inlinePictures());
    body->setHtml(message.htmlText());

    auto *header = new QFormLayout;
    header->addRow(u"De:"_s, from);
    header->addRow(u"Para:"_s, toLabel);
    header->addRow(u"Assunto:"_s, subject);
    header->addRow(u"Tamanho:"_s, size);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(dialog);
    layout->addLayout(header);
    layout->addWidget(body, 1);
    layout->addWidget(buttons);
    for (QWidget *w : {static_cast<QWidget *>(from), static_cast<QWidget *>(toLabel), static_cast<QWidget *>(subject), static_cast<QWidget *>(size),
                       static_cast<QWidget *>(body), static_cast<QWidget *>(dialog)})
        w->setAccessibleDescription(w->objectName());
    dialog->open();
}
