// avisora-descadastro: answers the one-click unsubscribe URL of the campaign messages and keeps what it
// received in its journal, which the window reads and applies.
#include "config.h"
#include "journal.h"
#include "server.h"

#include <common/webtoken.h>

#include <QStringList>

#include <csignal>
#include <cstdio>
#include <stdexcept>

#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

// Hands the status back so that main can report and leave in one return.
int fail(const QString &text, int status)
{
    std::fprintf(stderr, "avisora-descadastro: %s\n", qUtf8Printable(text));
    return status;
}

} // namespace

// Exits with 2 for wrong options and 1 when a file, the journal or the port fails. Both secrets
// are read and checked before the journal is opened, so a bad setup creates no database.
int main(int argc, char **argv)
{
    // No core dump: it would hold the keys.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Matches when it is the sole argument; beside others it goes to parseArguments.
    if (arguments == QStringList{u"--help"_s}) {
        std::fputs(qUtf8Printable(unsubscribe::usage()), stdout);
        return 0;
    }
    const unsubscribe::ParsedConfig parsed = unsubscribe::parseArguments(arguments);
    if (!parsed.config) {
        std::fputs(qUtf8Printable(unsubscribe::usage()), stderr);
        return fail(parsed.error, 2);
    }
    const unsubscribe::Config &config = *parsed.config;
    const unsubscribe::SecretFile keyText = unsubscribe::readOwnerOnlyFile(config.keyFile, 64 * 1024);
    if (!keyText.error.isEmpty())
        return fail(u"chave: "_s + keyText.error, 1);
    const auto keys = common::parseWebKeyFile(keyText.text);
    if (!keys)
        return fail(u"chave: %1 não contém as chaves exportadas pelo Avisora"_s.arg(config.keyFile), 1);
    const unsubscribe::SecretFile secret = unsubscribe::readOwnerOnlyFile(config.secretFile, 4096);
    if (!secret.error.isEmpty())
        return fail(u"segredo-arquivo: "_s + secret.error, 1);
    // Measured after trimming, as the trimmed text is what the server compares: 15 characters and
    // a newline are refused.
    if (secret.text.trimmed().size() < 16)
        return fail(u"segredo-arquivo: %1 deve conter um segredo de 16 caracteres ou mais"_s.arg(config.secretFile), 1);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Blocked before the server's threads start, so only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        // Declared before the server, which holds a reference to it, so it is destroyed after it
        // on a throw as well.
        unsubscribe::Journal journal(config.journalFile);
        unsubscribe::Server server(config, *keys, secret.text.trimmed(), journal);
        const int port = server.start();
        std::printf("avisora-descadastro: ouvindo em 127.0.0.1:%d\n", port);
        // Into a pipe or a file stdout is buffered, and whoever waits for this line to learn the
        // port would not see it while the process sleeps below.
        std::fflush(stdout);
        int which = 0;
        sigwait(&stopSignals, &which);
        // Ends the server's threads while the journal is still open.
        server.stop();
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()), 1);
    }
    return 0;
}
