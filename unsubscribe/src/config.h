#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace unsubscribe {

// What the service is started with: on the command line (--porta N --chave FILE --diario FILE
// --segredo-arquivo FILE ...) or in a file of "key = value" lines (--config FILE) with the same keys.
struct Config {
    int port = 0;             // on 127.0.0.1; 0: any free port (tests)
    QString keyFile;          // the derived keys the window exported
    QString journalFile;      // the SQLite journal
    QString secretFile;       // the bearer secret of /api/descadastros
    int maxConnections = 1000;
    int perClientPerMinute = 30;
    int globalPerSecond = 200;
    int idleSeconds = 15;     // a connection silent this long is closed
    int threads = 4;
};

// The options, or the text of what is wrong with them (naming the option).
struct ParsedConfig {
    std::optional<Config> config;
    QString error;
};
ParsedConfig parseArguments(const QStringList &arguments);
ParsedConfig parseConfigText(const QByteArray &text, const QString &fileName);

QString usage();

// A file the service reads a secret from: owner-only, not a link, bounded. The text, or the error.
struct SecretFile {
    QByteArray text;
    QString error;
};
SecretFile readOwnerOnlyFile(const QString &path, qsizetype maxBytes);

} // namespace unsubscribe
