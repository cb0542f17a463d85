/*
 * Supplies the caption, the text and the modal display of error boxes.
 */
#include "errorbox.h"

#include <common/error.h>

#include <QMessageBox>

using namespace Qt::StringLiterals;

QString applicationTitle()
{
    return u"Avisora"_s;
}

QString errorBoxText(const QString &message)
{
    // "Falhou!" stays as it is (33 is below 46), while "Falhou?" (63) gets the stop.
    if (message.isEmpty() || message.back().unicode() <= u'.')
        return message;
    return message + u'.';
}

void showApplicationErrorBox(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(), text, QMessageBox::Ok, parent);
    box.exec();
}
