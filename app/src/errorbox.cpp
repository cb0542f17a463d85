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
    if (message.isEmpty() || message.back().unicode() <= u'.')
        return message;
    return message + u'.';
}

QString exceptionMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const common::Error &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return u"Erro desconhecido"_s;
    }
}

void showApplicationErrorBox(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, applicationTitle(), text, QMessageBox::Ok, parent);
    box.exec();
}
