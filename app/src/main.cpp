#include "settings.h"
#include "startup.h"
#include "termination.h"
#include "uEnviarEmails.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // The settings file is the only configuration: Qt's own command-line options are not taken either.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    applyVisualStyle();
    const Settings settings = Settings::load();
    auto form = createMainWindow(settings);
    // After the first connection attempt, so these handlers replace the ones the client library sets.
    const auto termination = TerminationSignals::install([] {
        QApplication::closeAllWindows();
        QCoreApplication::quit();
    });
    form->showMaximized();
    form->PageControl1->setCurrentIndex(0);
    return app.exec();
}
