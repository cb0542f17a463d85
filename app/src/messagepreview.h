#pragma once

#include <QHash>
#include <QImage>
#include <QString>
#include <QTextBrowser>
#include <QtGlobal>

#include <campaign/campaigns.h>

class QWidget;
namespace campaign {
class CampaignMessage;
}

// A message's HTML as a mail reader shows it: its pictures come from its own parts (cid:), never from
// files or the network. A picture without a source is drawn as nothing, as mail readers do, instead of
// a broken-picture sign.
class MessageBrowser : public QTextBrowser {
public:
    explicit MessageBrowser(QWidget *parent = nullptr);
    void setPictures(const QList<campaign::CampaignPicture> &pictures);
    QVariant loadResource(int type, const QUrl &name) override;

private:
    QHash<QString, QImage> m_pictures; // by Content-ID
};

// "Visualizar": a window with the campaign message as it is rendered (its HTML with the picture in
// place), its From, To (a sample contact) and Subject, and its size on the wire. Opens without blocking
// and deletes itself.
void showMessagePreview(QWidget *parent, const campaign::CampaignMessage &message, qsizetype wireSize,
                        const QString &to);
