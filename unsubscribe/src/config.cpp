/*
 * Turns command-line options or a configuration file into a Config, and separately reads files
 * that must be closed to group and others. Both input forms feed their key/value pairs to setKey,
 * which looks the key up in two tables of member pointers, and both end in finish, which rejects
 * input lacking a required key. Parsing stops at the first error and returns its text in place of
 * a Config. The paths given are stored without being opened or checked for existence.
 */
#include "config.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace unsubscribe {

namespace {

constexpr qsizetype kMaxConfigBytes = 64 * 1024;

// Ties a numeric key to the Config member it fills; both limits are inclusive, so for "linhas" 1
// and 64 pass while 0 and 65 are refused.
struct Bound {
    int Config::*field;
    int low;
    int high;
};

const QMap<QString, Bound> &numberKeys()
{
    static const QMap<QString, Bound> keys{
        {u"porta"_s, {&Config::port, 0, 65535}},
        {u"conexoes"_s, {&Config::maxConnections, 1, 100000}},
        {u"limite-por-cliente"_s, {&Config::perClientPerMinute, 1, 1000000}},
        {u"limite-global"_s, {&Config::globalPerSecond, 1, 1000000}},
        {u"tempo-limite"_s, {&Config::idleSeconds, 1, 3600}},
        {u"linhas"_s, {&Config::threads, 1, 64}},
    };
    return keys;
}

const QMap<QString, QString Config::*> &fileKeys()
{
    static const QMap<QString, QString Config::*> keys{
        {u"chave"_s, &Config::keyFile},
        {u"diario"_s, &Config::journalFile},
        {u"segredo-arquivo"_s, &Config::secretFile},
    };
    return keys;
}

// Sets one key; the error text, or empty.
QString setKey(Config &c, const QString &key, const QString &value, QMap<QString, bool> &seen)
{
    // Marked before the value is checked, which does no harm because both callers give up on any
    // error. A repeated key is accepted and its last value wins.
    seen[key] = true;
    if (const auto n = numberKeys().constFind(key); n != numberKeys().cend()) {
        bool ok = false;
        const int v = value.toInt(&ok);
        if (!ok || v < n->low || v > n->high)
            return u"%1: \"%2\" não é um número de %3 a %4"_s.arg(key, value).arg(n->low).arg(n->high);
        c.*(n->field) = v;
        return {};
    }
    if (const auto f = fileKeys().constFind(key); f != fileKeys().cend()) {
        if (value.isEmpty())
            return u"%1: falta o nome do arquivo"_s.arg(key);
        c.*(*f) = value;
        return {};
    }
    return u"opção desconhecida: %1"_s.arg(key);
}

ParsedConfig finish(const Config &c, const QMap<QString, bool> &seen)
{
    // Port 0 is a valid value, so presence is judged by the keys seen and not by the field's
    // content. Optional keys left out keep the values a fresh Config has.
    for (const QString &key : {u"porta"_s, u"chave"_s, u"diario"_s, u"segredo-arquivo"_s}) {
        if (!seen.value(key))
            return {std::nullopt, u"falta a opção %1"_s.arg(key)};
    }
    return {c, {}};
}

} // namespace

QString usage()
{
    return u"uso: avisora-descadastro --porta N --chave ARQUIVO --diario ARQUIVO --segredo-arquivo ARQUIVO\n"
           "       [--conexoes N] [--limite-por-cliente N] [--limite-global N] [--tempo-limite S] [--linhas N]\n"
           "   ou: avisora-descadastro --config ARQUIVO (as mesmas chaves, uma por linha: chave = valor)\n"_s;
}

ParsedConfig parseArguments(const QStringList &arguments)
{
    if (arguments.size() == 2 && arguments[0] == u"--config"_s) {
        QFile file(arguments[1]);
        if (!file.open(QIODevice::ReadOnly))
            return {std::nullopt, u"--config %1: %2"_s.arg(arguments[1], file.errorString())};
        // Asking for one byte over the limit tells a full file from an oversized one: 65536 bytes
        // pass, 65537 are refused, and no more than that is read.
        const QByteArray text = file.read(kMaxConfigBytes + 1);
        if (text.size() > kMaxConfigBytes)
            return {std::nullopt, u"--config %1: o arquivo passa de %2 bytes"_s.arg(arguments[1]).arg(kMaxConfigBytes)};
        return parseConfigText(text, arguments[1]);
    }
    Config c;
    QMap<QString, bool> seen;
    // Arguments go in pairs, and whatever follows an option is its value: "--porta --chave" fails
    // with "--chave" as a bad number.
    for (qsizetype i = 0; i < arguments.size(); i += 2) {
        const QString &option = arguments[i];
        if (!option.startsWith(u"--"_s) || option == u"--config"_s)
            return {std::nullopt, u"opção inesperada: %1"_s.arg(option)};
        if (i + 1 >= arguments.size())
            return {std::nullopt, u"%1: falta o valor"_s.arg(option)};
        const QString error = setKey(c, option.mid(2), arguments[i + 1], seen);
        if (!error.isEmpty())
            return {std::nullopt, error};
    }
    return finish(c, seen);
}

ParsedConfig parseConfigText(const QByteArray &text, const QString &fileName)
{
    Config c;
    QMap<QString, bool> seen;
    int number = 0;
    for (const QByteArray &raw : text.split('\n')) {
        ++number;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        // Only the first "=" separates, so a value may hold others. A "#" after the start of the
        // line belongs to the value.
        const qsizetype eq = line.indexOf(u'=');
        const QString error = eq < 0 ? u"falta \"=\""_s
                                     : setKey(c, line.left(eq).trimmed(), line.mid(eq + 1).trimmed(), seen);
        if (!error.isEmpty())
            return {std::nullopt, u"%1, linha %2: %3"_s.arg(fileName).arg(number).arg(error)};
    }
    return finish(c, seen);
}

SecretFile readOwnerOnlyFile(const QString &path, qsizetype maxBytes)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    // lstat does not follow a symbolic link, so a link is refused below as not being a regular
    // file.
    if (::lstat(native.constData(), &st) != 0)
        return {{}, u"%1: o arquivo não existe"_s.arg(path)};
    if (!S_ISREG(st.st_mode))
        return {{}, u"%1: não é um arquivo comum"_s.arg(path)};
    // Any permission bit for group or others refuses the file: 0640 leaves 040 and fails, 0600
    // leaves 0.
    if ((st.st_mode & 077) != 0)
        return {{}, u"%1: outros usuários podem lê-lo; deixe-o só para o dono (chmod 600)"_s.arg(path)};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, u"%1: %2"_s.arg(path, file.errorString())};
    const QByteArray text = file.read(maxBytes + 1);
    if (text.size() > maxBytes)
        return {{}, u"%1: o arquivo passa de %2 bytes"_s.arg(path).arg(maxBytes)};
    return {text, {}};
}

} // namespace unsubscribe
