#include "startup.h"

#include "termination.h"
#include "uEnviarEmails.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QStyleFactory>

using namespace Qt::StringLiterals;

void applyVisualStyle()
{
    // The resources live in a static library; nothing else would pull them into the program.
    Q_INIT_RESOURCE(resources);
    if (QStyle *fusion = QStyleFactory::create(u"Fusion"_s))
        QApplication::setStyle(fusion);
    QFile sheet(u":/style/metroblue.qss"_s);
    if (sheet.open(QIODevice::ReadOnly))
        qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    QApplication::setWindowIcon(QIcon(u":/icons/avisora.png"_s));
}

std::unique_ptr<TForm1> createMainWindow(const Settings &settings, common::Dialogs *dialogs, ErrorBox errorBox)
{
    auto form = std::make_unique<TForm1>(settings, dialogs, std::move(errorBox));
    form->runOperation([f = form.get()] { f->FormCreate(); });
    return form;
}

void terminateWindow(TForm1 &form)
{
    markTerminationRequested();
    if (QWidget *modal = QApplication::activeModalWidget())
        modal->close();
    form.terminate();
}
