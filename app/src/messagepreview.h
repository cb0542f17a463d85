#pragma once

#include <QString>
#include <QtGlobal>

class QWidget;
namespace campaign {
class CampaignMessage;
}

// "Visualizar": a window with the campaign message as it is rendered (its HTML with the picture in
// place), its From, To (a sample contact) and Subject, and its size on the wire. Opens without blocking
// and deletes itself.
void showMessagePreview(QWidget *parent, const campaign::CampaignMessage &message, qsizetype wireSize,
                        const QString &to);
