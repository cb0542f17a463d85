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

void showMessagePreview(QWidget *parent, const campaign::CampaignMessage &message, qsizetype wireSize)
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
    auto *subject = new QLabel(message.subjectPrefix() + campaign::CampaignMessage::subject(), dialog);
    subject->setObjectName(u"lAssunto"_s);
    auto *size = new QLabel(u"%1 (%2 bytes)"_s.arg(QLocale().formattedDataSize(wireSize)).arg(wireSize), dialog);
    size->setObjectName(u"lTamanho"_s);
    for (QLabel *l : {from, subject, size})
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *body = new QTextBrowser(dialog);
    body->setObjectName(u"tbMensagem"_s);
    body->setOpenLinks(false);
    QFile picture(message.picturePath());
    if (picture.open(QIODevice::ReadOnly)) {
        const QImage image = QImage::fromData(picture.read(32 * 1024 * 1024));
        body->document()->addResource(QTextDocument::ImageResource,
                                      QUrl(u"cid:"_s + campaign::campaignPictureFileName()), image);
    }
    body->setHtml(campaign::CampaignMessage::htmlLines().join(u'\n'));

    auto *header = new QFormLayout;
    header->addRow(u"De:"_s, from);
    header->addRow(u"Assunto:"_s, subject);
    header->addRow(u"Tamanho:"_s, size);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    auto *layout = new QVBoxLayout(dialog);
    layout->addLayout(header);
    layout->addWidget(body, 1);
    layout->addWidget(buttons);
    for (QWidget *w : {static_cast<QWidget *>(from), static_cast<QWidget *>(subject), static_cast<QWidget *>(size),
                       static_cast<QWidget *>(body), static_cast<QWidget *>(dialog)})
        w->setAccessibleDescription(w->objectName());
    dialog->open();
}
