#include "errorbox.h"
#include "settings.h"
#include "startup.h"
#include "termination.h"
#include "uEnviarEmails.h"

#include <common/error.h>

#include <QApplication>

#include <sys/prctl.h>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    // A core dump of this process would hold every password of the settings in the clear.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    // The settings file is the only configuration: Qt's own command-line options are not taken either.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    installTranslations();
    applyVisualStyle();

    QStringList startupErrors;
    Settings settings;
    try {
        settings = Settings::load();
    } catch (const common::Error &e) {
        startupErrors << errorBoxText(e.message());
    }
    // The start-up errors are shown once the termination signals are ours, so that a signal while one
    // is showing ends the program too.
    bool started = false;
    std::unique_ptr<TForm1> form;
    form = createMainWindow(settings, nullptr, [&](const QString &text) {
        if (started)
            showApplicationErrorBox(form.get(), text);
        else
            startupErrors << text;
    });
    // After the first connection attempt, so these handlers replace the ones the client library sets.
    const auto termination = TerminationSignals::install([&] {
        if (!started) {
            requestTermination();
            return;
        }
        terminateWindow(*form);
    });
    for (const QString &text : std::as_const(startupErrors)) {
        showApplicationErrorBox(form.get(), text);
        if (terminationRequested())
            return 0;
    }
    started = true;
    if (settings.permissionsTightened)
        form->io().lStatusEnvEmail.setText(
            u"O arquivo de configuração estava legível por outros usuários; agora só o dono pode lê-lo."_s);
    form->showMaximized();
    form->PageControl1->setCurrentIndex(0);
    return app.exec();
}
