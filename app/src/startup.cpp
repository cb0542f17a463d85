/*
 * Start-up and closing helpers around the main window: its look, Qt's Portuguese texts, the folder
 * of the campaign picture, and the building and termination of the window. createMainWindow passes
 * FormCreate through runOperation, so a failure there is dealt with as in other operations and the
 * form is still returned. terminateWindow sets the termination mark first, then closes an open
 * modal dialog, then ends the form.
 */
#include "startup.h"

#include "termination.h"
#include "uEnviarEmails.h"

#include <campaign/message.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <QStyleFactory>

using namespace Qt::StringLiterals;

QString campaignPictureFolder(const Settings &settings)
{
    // Comes before the search, so a refused work folder throws before a picture in it can be
    // picked.
    settings.checkWorkFolder();
    const QString workFolder = settings.workFolder();
    const QString programDir = QCoreApplication::applicationDirPath();
    // Installed as <prefix>/bin/avisora with its data in <prefix>/share/avisora.
    const QString dataDir = QDir::cleanPath(programDir + u"/../share/avisora"_s);
    for (const QString &folder : {workFolder, programDir, dataDir}) {
        if (QFileInfo(QDir(folder).filePath(campaign::campaignPictureFileName())).isFile())
            return folder;
    }
    return workFolder;
}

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

bool installTranslations()
{
    // Set only after a successful load: a failed call can be tried again, and a repeated one does
    // not install a second translator.
    static QTranslator *qtbase = nullptr;
    if (qtbase)
        return true;
    auto *translator = new QTranslator(qApp);
    if (!translator->load(QLocale(QLocale::Portuguese, QLocale::Brazil), u"qtbase"_s, u"_"_s,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    qtbase = translator;
    return true;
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
    // An open modal dialog runs its own event loop and has to return before the operation beneath
    // it can go on.
    if (QWidget *modal = QApplication::activeModalWidget())
        modal->close();
    form.terminate();
}
