#include "commandline.h"
#include "errorbox.h"
#include "settings.h"
#include "singleinstance.h"
#include "startup.h"
#include "termination.h"
#include "uEnviarEmails.h"

#include <common/error.h>

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <string_view>

#include <sys/prctl.h>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

int main(int argc, char *argv[])
{
    // A core dump of this process would hold every password of the settings in the clear.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    // --version and --help answer on the terminal without a window, and so do the campaign options;
    // any other argument is refused there.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--version" || arg == "-v") {
            std::printf("avisora %s\n", AVISORA_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("Uso: avisora [--version | --help]\n"
                        "     avisora --importar-campanha ARQUIVO.html --numero N --nome TEXTO --assunto TEXTO\n"
                        "     avisora --exportar-campanha N PASTA\n"
                        "     avisora --relatorio CAMPANHA [--execucao ID] --csv ARQUIVO\n"
                        "     avisora --verificar-enderecos\n"
                        "Abre a janela do Avisora: campanhas de e-mail para uma base de contatos Firebird.\n"
                        "Configurações: $XDG_CONFIG_HOME/Torvel/Avisora.ini (Configurações, Ctrl+,).\n"
                        "Pasta de trabalho: a configuração WorkFolder, por padrão $XDG_DATA_HOME/Torvel/Avisora.\n");
            return 0;
        }
    }

    if (const std::optional<int> status = runCommandLine(argc, argv))
        return *status;

    // The settings file is the only configuration: Qt's own command-line options are not taken either.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(AVISORA_VERSION));
    const std::unique_ptr<SingleInstance> instance = SingleInstance::acquire();
    if (!instance) {
        std::fprintf(stderr, "O Avisora já está aberto\n");
        return 0;
    }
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
    QObject::connect(instance.get(), &SingleInstance::activationRequested, form.get(), &TForm1::bringForward);
    form->showRemembered();
    form->PageControl1->setCurrentIndex(0);
    // A first start asks for what it needs over the window, instead of failing before it.
    if (form->needsSetup())
        QTimer::singleShot(0, form.get(), &TForm1::BtnConfiguracoesClick);
    return app.exec();
}
