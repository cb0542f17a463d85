/*
 * Holds the settings as plain text fields and moves them between memory and an INI-like file. One
 * table ties each key name to its field, built-in value, group and kind; the constructor, load(),
 * save(), value(), setValue() and the checks all work from it, so a key missing there is neither
 * read nor written. Loading does not judge the values: a bad one is kept as typed, and the typed
 * getters throw common::Error when they are asked for it. problem() runs the same check without
 * throwing, for a value that is not stored yet. The work folder has checks of its own, made on the
 * folder as it is on disk.
 */
#include "settings.h"

#include <campaign/company.h>
#include <delivery/returnkey.h>
#include <campaign/message.h>
#include <returns/webunsubscribes.h>
#include <common/error.h>
#include <mailer/address.h>
#include <store/codepage.h>
#include <store/statementblock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A settings file is a few hundred bytes typed by hand; anything far larger is not one.
constexpr qint64 kMaxFileSize = 1 << 20;

// One row of the table. The pointer to member lets a loop over the rows read or write the matching
// field of whichever Settings object is at hand, as in this->*k.field.
struct Key {
    const char *name;
    QString Settings::*field;
    // The built-in value of a missing key.
    QString (*builtIn)();
    const char *group;
    // Chooses the branch of checked() that judges the value, and so the range or form accepted.
    SettingKind kind;
    // UTF-8 text with accents, so it must go through fromUtf8(); the key names are plain ASCII and
    // go through fromLatin1().
    const char *label;
};

// The built-in value of keys that start empty. The constructor calls builtIn without testing it,
// so a row needs a function here even when there is nothing to return.
QString none()
{
    return {};
}

// A DNS name of labels of letters, digits and "-" (not at either end of a label), "." between them.
bool isDnsName(const QString &text)
{
    // DNS limits: 253 characters for the whole name and 63 for a label. An empty text splits into
    // one empty label and is refused, so a caller that allows a blank value must test for it
    // first. "s1.mail" passes; "s1-", "a..b" and "a." do not.
    if (text.size() > 253)
        return false;
    for (const QString &label : text.split(u'.')) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        for (const QChar ch : label) {
            // isLetterOrNumber() also accepts accented and non-Latin letters, so the ASCII test is
            // what keeps them out.
            if (!(ch.unicode() < 128 && (ch.isLetterOrNumber() || ch == u'-')))
                return false;
        }
    }
    return true;
}

// Group titles shared by the rows below. Rows of one group need not be neighbours in the table:
// SenderName belongs to the SMTP group but comes after the POP3 rows.
const char kDatabase[] = "Base de dados";
const char kSmtp[] = "Envio (SMTP)";
const char kPop3[] = "POP3";
const char kFtp[] = "FTP";
const char kUnsubscribe[] = "Descadastro";
const char kWork[] = "Pasta de trabalho";
const char kPause[] = "Pausa entre blocos";
const char kPace[] = "Ritmo de envio";

// Every key of the file, in the order a new file lists them, with its built-in value and how the
// settings dialog shows it.
const Key kKeys[] = {
    {"DatabaseName", &Settings::DatabaseName, none, kDatabase, SettingKind::Database, "Base (servidor:caminho ou arquivo local)"},
    {"DatabaseUserName", &Settings::DatabaseUserName, none, kDatabase, SettingKind::Text, "Usuário"},
    {"DatabasePassword", &Settings::DatabasePassword, none, kDatabase, SettingKind::Password, "Senha"},
    {"DatabaseCodePage", &Settings::DatabaseCodePage, [] { return u"windows-1252"_s; }, kDatabase,
     SettingKind::CodePage, "Página de código"},
    {"H_Host", &Settings::H_Host, none, kFtp, SettingKind::Text, "Servidor (host ou host:porta)"},
    {"H_UserName", &Settings::H_UserName, none, kFtp, SettingKind::Text, "Usuário"},
    {"H_Password", &Settings::H_Password, none, kFtp, SettingKind::Password, "Senha"},
    {"SmtpHost", &Settings::SmtpHost, none, kSmtp, SettingKind::Text, "Servidor"},
    {"SmtpPort", &Settings::SmtpPort, [] { return u"587"_s; }, kSmtp, SettingKind::Port, "Porta"},
    {"SmtpUserName", &Settings::SmtpUserName, none, kSmtp, SettingKind::Text, "Conta (endereço do remetente)"},
    {"SmtpPassword", &Settings::SmtpPassword, none, kSmtp, SettingKind::Password, "Senha"},
    {"Pop3Host", &Settings::Pop3Host, none, kPop3, SettingKind::Text, "Servidor"},
    {"Pop3Port", &Settings::Pop3Port, [] { return u"0"_s; }, kPop3, SettingKind::PortOrNone, "Porta (0: nenhuma)"},
    {"Pop3UserName", &Settings::Pop3UserName, none, kPop3, SettingKind::Text, "Conta (vazia: a do SMTP)"},
    {"Pop3Password", &Settings::Pop3Password, none, kPop3, SettingKind::Password, "Senha (vazia: a do SMTP)"},
    {"SenderName", &Settings::SenderName, campaign::company::defaultSenderName, kSmtp, SettingKind::Text, "Nome do remetente"},
    {"MailRequireTls", &Settings::MailRequireTls, [] { return u"0"_s; }, kSmtp, SettingKind::Flag, "Exigir TLS"},
    {"MailCaFile", &Settings::MailCaFile, none, kSmtp, SettingKind::File, "Certificado de AC adicional (PEM)"},
    {"ConexoesSmtp", &Settings::ConexoesSmtp, [] { return u"1"_s; }, kSmtp, SettingKind::Connections,
     "Conexões simultâneas"},
    {"DkimSeletor", &Settings::DkimSeletor, none, kSmtp, SettingKind::Text, "Seletor DKIM (vazio: não verificar)"},
    {"DnsServidor", &Settings::DnsServidor, none, kSmtp, SettingKind::Text, "Servidor de DNS (IP; vazio: o do sistema)"},
    {"UnsubscribeAddress", &Settings::UnsubscribeAddress, none, kUnsubscribe, SettingKind::Text, "Endereço de descadastro"},
    {"UnsubscribeUrl", &Settings::UnsubscribeUrl, none, kUnsubscribe, SettingKind::Text, "Endereço web de descadastro (https://)"},
    {"UnsubscribeServiceUrl", &Settings::UnsubscribeServiceUrl, none, kUnsubscribe, SettingKind::Text,
     "Serviço de descadastro (https://, vazio: nenhum)"},
    {"UnsubscribeServiceSecret", &Settings::UnsubscribeServiceSecret, none, kUnsubscribe, SettingKind::Password,
     "Segredo do serviço de descadastro"},
    {"BlockPauseMs", &Settings::BlockPauseMs, [] { return QString::number(store::StatementBlock::kPause.count()); }, kPause,
     SettingKind::Milliseconds, "Pausa após cada bloco"},
    {"WorkFolder", &Settings::WorkFolder, Settings::defaultWorkFolder, kWork, SettingKind::Folder, "Pasta de trabalho"},
    {"FtpRequireTls", &Settings::FtpRequireTls, [] { return u"0"_s; }, kFtp, SettingKind::Flag, "Exigir TLS"},
    {"FtpCaFile", &Settings::FtpCaFile, none, kFtp, SettingKind::File, "Certificado de AC adicional (PEM)"},
    {"EnviosPorMinuto", &Settings::EnviosPorMinuto, [] { return u"0"_s; }, kPace, SettingKind::Count, "Envios por minuto"},
    {"EnviosPorHora", &Settings::EnviosPorHora, [] { return u"0"_s; }, kPace, SettingKind::Count, "Envios por hora"},
    {"EnviosPorDia", &Settings::EnviosPorDia, [] { return u"0"_s; }, kPace, SettingKind::Count, "Envios por dia"},
    {"LimitesPorDominio", &Settings::LimitesPorDominio, none, kPace, SettingKind::Text,
     "Por domínio (gmail.com=500/h)"},
    {"PausaEmAdiamentos", &Settings::PausaEmAdiamentos, [] { return u"0"_s; }, kPace, SettingKind::Minutes,
     "Pausa após uma série de adiamentos"},
};

// Finds a row whatever the case of the name, so "smtphost" in a file typed by hand is SmtpHost.
// Returns null for an unknown name. The pointer leads into the static table, so it stays valid and
// can serve as the key's identity, as in the set that save() keeps.
const Key *keyNamed(QStringView name)
{
    for (const Key &k : kKeys) {
        if (name.compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0)
            return &k;
    }
    return nullptr;
}

// Mode 0600: the file holds the passwords as plain text. save() gives it to the new file and
// load() to an existing one that is open to others.
const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The value as typed: everything after "=", without surrounding blanks and one pair of double quotes.
QString valueOf(const QString &raw)
{
    QString v = raw.trimmed();
    // The size test keeps a lone quote from counting as both ends of a pair. Only one pair goes,
    // so quotes that belong to the value survive when written() has added its own around them.
    if (v.size() >= 2 && v.startsWith(u'"') && v.endsWith(u'"'))
        v = v.mid(1, v.size() - 2);
    return v;
}

// What save() writes so that valueOf() gives the value back.
QString written(const QString &value)
{
    // Quotes are added just where valueOf() would otherwise lose something: blanks at the ends, or
    // a pair of quotes that is part of the value. For example, a value typed as "abc" with its
    // quotes is written as ""abc"", and reading it strips the outer pair only.
    if (value != value.trimmed() || (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')))
        return u'"' + value + u'"';
    return value;
}

// A whole number from low to high, both included, or nothing. Blank text fails toInt() and so
// gives nothing; kinds that allow a blank value test for that before calling.
std::optional<int> number(const QString &text, int low, int high)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok || v < low || v > high)
        return std::nullopt;
    return v;
}

// Three outcomes: blank counts as no, the listed words give yes or no, and other text gives
// nothing, so a typing error is reported instead of being read as no.
std::optional<bool> flag(const QString &text)
{
    const QString v = text.trimmed().toLower();
    if (v.isEmpty() || v == u"0" || v == u"false" || v == u"no" || v == u"não" || v == u"nao")
        return false;
    if (v == u"1" || v == u"true" || v == u"yes" || v == u"sim")
        return true;
    return std::nullopt;
}

// Packages are unpacked and script files are read in the work folder: a folder another user owns
// or may write into (the shared /tmp, say) would let that user place what the program applies.
// A folder that does not exist yet is made owner-only when it is first needed.
QString unsafeFolderProblem(const QString &name, const QString &folder)
{
    // stat() follows symbolic links, so the folder a link points to is the one judged. A path that
    // is missing or is not a folder gives no problem here; ensureWorkFolder() deals with both.
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    if (st.st_uid != ::geteuid())
        return u"Configuração %1: a pasta \"%2\" pertence a outro usuário; use uma pasta sua"_s.arg(name, folder);
    // Either write bit is enough to refuse: mode 0775 fails for the group bit, while 0755 passes
    // because others can only read and enter.
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return u"Configuração %1: a pasta \"%2\" permite gravação por outros usuários; use uma pasta só sua"_s.arg(
            name, folder);
    return {};
}

// Returns the problem as text for the operator, or an empty string when the value is accepted. The
// key must be spelled as in the table, since the Text branch compares names with exact case. An
// unknown key is treated as Text, matches none of those names and is accepted.
QString checked(const char *key, const QString &value)
{
    const QString name = QString::fromLatin1(key);
    const Key *k = keyNamed(name);
    switch (k ? k->kind : SettingKind::Text) {
    case SettingKind::Port:
        if (!number(value, 1, 65535))
            return u"Configuração %1: \"%2\" não é uma porta de 1 a 65535"_s.arg(name, value);
        break;
    case SettingKind::PortOrNone:
        if (!number(value, 0, 65535))
            return u"Configuração %1: \"%2\" não é 0 (nenhuma) nem uma porta de 1 a 65535"_s.arg(name, value);
        break;
    case SettingKind::Milliseconds:
        if (!number(value, 0, 60000))
            return u"Configuração %1: \"%2\" não é um número de 0 a 60000 (milissegundos)"_s.arg(name, value);
        break;
    case SettingKind::Count:
        // Blank is accepted besides 0 to 1000000. paceProfile() then turns it into 0, which means
        // no limit.
        if (!value.trimmed().isEmpty() && !number(value, 0, 1000000))
            return u"Configuração %1: \"%2\" não é um número de 0 (sem limite) a 1000000"_s.arg(name, value);
        break;
    case SettingKind::Minutes:
        if (!value.trimmed().isEmpty() && !number(value, 0, 10080))
            return u"Configuração %1: \"%2\" não é um número de minutos de 0 (desligada) a 10080"_s.arg(name, value);
        break;
    case SettingKind::Connections:
        if (!number(value, 1, 16))
            return u"Configuração %1: \"%2\" não é um número de conexões de 1 a 16"_s.arg(name, value);
        break;
    case SettingKind::Flag:
        if (!flag(value))
            return u"Configuração %1: \"%2\" não é 1 (sim) nem 0 (não)"_s.arg(name, value);
        break;
    case SettingKind::CodePage:
        try {
            // Built only to see whether the constructor throws; the object itself is not used.
            store::CodePage page(value);
        } catch (const common::Error &) {
            return u"Configuração %1: \"%2\" não é uma página de código conhecida"_s.arg(name, value);
        }
        break;
    case SettingKind::File:
        if (!value.trimmed().isEmpty() && !QFileInfo(value.trimmed()).isFile())
            return u"Configuração %1: o arquivo \"%2\" não existe"_s.arg(name, value);
        break;
    case SettingKind::Folder:
        // A relative path would depend on the folder the program was started in, so it is refused
        // before the folder itself is looked at.
        if (!value.trimmed().isEmpty() && QDir::isRelativePath(QDir::fromNativeSeparators(value.trimmed())))
            return u"Configuração %1: \"%2\" não é um caminho completo (começando por /)"_s.arg(name, value);
        if (!value.trimmed().isEmpty())
            return unsafeFolderProblem(name, QDir::cleanPath(value.trimmed()));
        break;
    case SettingKind::Text:
        // Text keys are free unless named here. Apart from the domain limits, which go to their
        // parser as they are, a blank value is accepted by each of these tests.
        if (name == u"UnsubscribeAddress" && !value.trimmed().isEmpty() && !mailer::isPlainAddress(value.trimmed()))
            return u"Configuração %1: \"%2\" não é um endereço simples como nome@dominio"_s.arg(name, value);
        if (name == u"UnsubscribeUrl" && !value.trimmed().isEmpty() && !campaign::isUsableUnsubscribeUrl(value.trimmed()))
            return u"Configuração %1: \"%2\" não é um endereço https:// sem espaços, vírgulas, aspas ou sinais < >"_s.arg(name, value);
        if (name == u"UnsubscribeServiceUrl" && !value.trimmed().isEmpty() && !campaign::isUsableServiceUrl(value.trimmed()))
            return u"Configuração %1: \"%2\" não é um endereço https:// (ou http:// nesta máquina)"_s.arg(name, value);
        if (name == u"LimitesPorDominio") {
            try {
                campaign::parseDomainLimits(value);
            } catch (const common::Error &e) {
                // The parser's own message is passed on as it is, without the key name in front
                // that the other problems carry.
                return e.message();
            }
        }
        // QHostAddress parses literal addresses and looks nothing up, so a host name gives a null
        // address and is refused.
        if (name == u"DnsServidor" && !value.trimmed().isEmpty() && QHostAddress(value.trimmed()).isNull())
            return u"Configuração %1: \"%2\" não é um endereço IP (o servidor de DNS, na porta 53)"_s.arg(name, value);
        if (name == u"DkimSeletor" && !value.trimmed().isEmpty() && !isDnsName(value.trimmed()))
            return u"Configuração %1: \"%2\" não é um seletor DNS (letras, dígitos e \"-\", com \".\" entre as partes)"_s.arg(name, value);
        break;
    case SettingKind::Password:
    case SettingKind::Database:
        break;
    }
    return {};
}

// The throwing form of checked(). The typed getters call it first, which is what lets them convert
// the text afterwards without testing the result again.
void throwIfBad(const char *key, const QString &value)
{
    const QString problem = checked(key, value);
    if (!problem.isEmpty())
        throw common::Error(problem);
}

} // namespace

// The public view of the table, built on the first call and kept until the program ends, so the
// reference may be held. It follows the table's order and leaves out the field pointers and
// built-in values.
const QList<SettingKey> &settingKeys()
{
    static const QList<SettingKey> keys = [] {
        QList<SettingKey> out;
        for (const Key &k : kKeys)
            out.append({QString::fromLatin1(k.name), QString::fromUtf8(k.group), k.kind, QString::fromUtf8(k.label)});
        return out;
    }();
    return keys;
}

// Starts each field at its built-in value, so a key that the file does not mention keeps it after
// load().
Settings::Settings()
{
    for (const Key &k : kKeys)
        this->*k.field = k.builtIn();
}

// An unknown key gives an empty string, which the caller cannot tell from a known key with an
// empty value.
QString Settings::value(const QString &key) const
{
    const Key *k = keyNamed(key);
    return k ? this->*k->field : QString();
}

// Stores the text unchecked and ignores an unknown key. A caller that wants to refuse bad input
// must ask problem() first; otherwise the error appears when a typed getter is used.
void Settings::setValue(const QString &key, const QString &value)
{
    if (const Key *k = keyNamed(key))
        this->*k->field = value;
}

QString Settings::problem(const QString &key, const QString &value)
{
    const Key *k = keyNamed(key);
    // Passes the table's spelling instead of the caller's, because checked() compares some names
    // with exact case.
    return k ? checked(k->name, value) : QString();
}

QString Settings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + u"/Torvel/Avisora.ini"_s;
}

// The key file sits beside the settings file in use, so settings loaded from another path get a
// key of their own. An object that was not loaded has no path and uses the default one.
QString Settings::returnKeyPath() const
{
    const QString settingsFile = filePath.isEmpty() ? defaultFilePath() : filePath;
    return QFileInfo(settingsFile).dir().filePath(campaign::ReturnKey::fileName());
}

Settings Settings::load()
{
    return load(defaultFilePath());
}

void Settings::save(const QString &filePath) const
{
    // The lines of the file as it is, so that comments and keys of others stay.
    QStringList lines;
    {
        QFile old(filePath);
        if (old.size() <= kMaxFileSize && old.open(QIODevice::ReadOnly))
            lines = QString::fromUtf8(old.readAll()).split(u'\n');
        // A file ending in a line break splits into a last empty piece. Without dropping it, each
        // save would add one more blank line, since the text is written with a line break at its
        // end.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
    }
    QSet<const Key *> present;
    // Where missing keys go: after the last known key, or right after the first [General] when no
    // known key has been met. -1 means neither was found.
    qsizetype insertAt = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString t = lines.at(i).trimmed();
        // Must come before the next test, which skips all section headers.
        if (t.compare(u"[General]"_s, Qt::CaseInsensitive) == 0 && insertAt < 0)
            insertAt = i + 1;
        if (t.startsWith(u';') || t.startsWith(u'#') || t.startsWith(u'['))
            continue;
        const qsizetype eq = t.indexOf(u'=');
        const Key *k = eq < 0 ? nullptr : keyNamed(QStringView(t).left(eq).trimmed());
        if (!k)
            continue;
        // Rewrites the line in place with the table's spelling. A key that appears twice gets the
        // same value on both lines, so it does not matter that load() keeps the last one.
        lines[i] = QString::fromLatin1(k->name) + u'=' + written(this->*k->field);
        present.insert(k);
        insertAt = i + 1;
    }
    if (insertAt < 0) {
        lines.prepend(u"[General]"_s);
        insertAt = 1;
    }
    for (const Key &k : kKeys) {
        if (!present.contains(&k))
            lines.insert(insertAt++, QString::fromLatin1(k.name) + u'=' + written(this->*k.field));
    }

    // QSaveFile does not create folders. If this fails, the open below fails too and reports it.
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QSaveFile f(filePath);
    // The temporary file is owner-only from the start, so the passwords are never readable by others.
    if (!f.open(QIODevice::WriteOnly))
        throw common::Error(u"Não foi possível gravar o arquivo de configuração \"%1\": %2"_s.arg(filePath, f.errorString()));
    f.setPermissions(kOwnerOnly);
    f.write((lines.join(u'\n') + u'\n').toUtf8());
    // commit() puts the new file in place of the old one and also reports an earlier failed write,
    // so write() needs no test of its own. On failure the previous file stays as it was.
    if (!f.commit())
        throw common::Error(u"Não foi possível gravar o arquivo de configuração \"%1\": %2"_s.arg(filePath, f.errorString()));
}

Settings Settings::load(const QString &filePath)
{
    Settings out;
    out.filePath = filePath;
    if (!QFileInfo::exists(filePath)) {
        // A first run leaves a complete file with the built-in values for the operator to edit.
        // fileWasMissing tells the caller that nothing was read.
        out.save(filePath);
        out.fileWasMissing = true;
        return out;
    }
    QFile f(filePath);
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Access by group or others is removed before the contents are read, and the caller can learn
    // of it from permissionsTightened.
    if (f.permissions() & others) {
        f.setPermissions(kOwnerOnly);
        out.permissionsTightened = true;
    }
    if (!f.open(QIODevice::ReadOnly))
        throw common::Error(u"Arquivo de configuração %1: não foi possível lê-lo\n%2"_s.arg(filePath, f.errorString()));
    if (f.size() > kMaxFileSize)
        throw common::Error(u"The settings file \"%1\" is larger than %2 bytes"_s.arg(filePath).arg(kMaxFileSize));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    for (const QString &line : lines) {
        const QString t = line.trimmed();
        if (t.isEmpty() || t.startsWith(u';') || t.startsWith(u'#') || t.startsWith(u'['))
            continue;
        const qsizetype eq = t.indexOf(u'=');
        if (eq < 0)
            continue;
        // Section names play no part, and a repeated key takes its last value. The split is at the
        // first "=", so a password may contain more of them. "SmtpPort = 465" gives 465, while
        // "SmtpPort=" replaces the built-in 587 with an empty text that smtpPort() will refuse.
        if (const Key *k = keyNamed(QStringView(t).left(eq).trimmed()))
            out.*k->field = valueOf(t.mid(eq + 1));
    }
    return out;
}

quint16 Settings::smtpPort() const
{
    throwIfBad("SmtpPort", SmtpPort);
    // The check has limited the value to 1 to 65535, so the cast cannot cut it.
    return static_cast<quint16>(SmtpPort.trimmed().toInt());
}

quint16 Settings::pop3Port() const
{
    throwIfBad("Pop3Port", Pop3Port);
    // May be 0, which means that no POP3 port is set.
    return static_cast<quint16>(Pop3Port.trimmed().toInt());
}

bool Settings::mailRequireTls() const
{
    throwIfBad("MailRequireTls", MailRequireTls);
    // flag() cannot be empty here: the check above has thrown for a text it does not recognise.
    return *flag(MailRequireTls);
}

bool Settings::ftpRequireTls() const
{
    throwIfBad("FtpRequireTls", FtpRequireTls);
    return *flag(FtpRequireTls);
}

campaign::PaceProfile Settings::paceProfile() const
{
    const auto count = [](const char *key, const QString &value) {
        throwIfBad(key, value);
        // A blank value passes the check and toInt() gives 0 for it, the same as a typed 0.
        return value.trimmed().toInt();
    };
    campaign::PaceProfile p;
    p.perMinute = count("EnviosPorMinuto", EnviosPorMinuto);
    p.perHour = count("EnviosPorHora", EnviosPorHora);
    p.perDay = count("EnviosPorDia", EnviosPorDia);
    // Needs no check before it: the parser itself throws common::Error for a bad list.
    p.domains = campaign::parseDomainLimits(LimitesPorDominio);
    p.pauseMinutes = count("PausaEmAdiamentos", PausaEmAdiamentos);
    return p;
}

int Settings::smtpConnections() const
{
    throwIfBad("ConexoesSmtp", ConexoesSmtp);
    return ConexoesSmtp.trimmed().toInt();
}

std::chrono::milliseconds Settings::blockPause() const
{
    throwIfBad("BlockPauseMs", BlockPauseMs);
    return std::chrono::milliseconds(BlockPauseMs.trimmed().toInt());
}

QString Settings::pop3UserName() const
{
    // Name and password fall back separately: a POP3 account with an empty password is used with
    // the SMTP password.
    return Pop3UserName.isEmpty() ? SmtpUserName : Pop3UserName;
}

QString Settings::pop3Password() const
{
    return Pop3Password.isEmpty() ? SmtpPassword : Pop3Password;
}

QString Settings::unsubscribeAddress() const
{
    return UnsubscribeAddress.trimmed().isEmpty() ? SmtpUserName.trimmed() : UnsubscribeAddress.trimmed();
}

QString Settings::dkimSelector() const
{
    throwIfBad("DkimSeletor", DkimSeletor);
    // Empty means that DKIM is not to be verified, so callers must test for it.
    return DkimSeletor.trimmed();
}

QString Settings::dnsServer() const
{
    throwIfBad("DnsServidor", DnsServidor);
    // Empty stands for the system's own DNS server.
    return DnsServidor.trimmed();
}

store::ConnectionParams Settings::databaseParams() const
{
    store::ConnectionParams p;
    p.databaseName = DatabaseName;
    p.userName = DatabaseUserName;
    p.password = DatabasePassword;
    p.codePage = DatabaseCodePage;
    return p;
}

QString Settings::defaultWorkFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + u"/Torvel/Avisora"_s;
}

QString Settings::workFolder() const
{
    const QString folder = WorkFolder.trimmed();
    // Only works out the path, without touching the disk. The built-in value already is the
    // default folder, so the fallback serves a key left blank in the file. cleanPath() turns
    // "/a/b/../c/" into "/a/c".
    return QDir::cleanPath(folder.isEmpty() ? defaultWorkFolder() : folder);
}

QString Settings::ensureWorkFolder() const
{
    // Comes first so that nothing is created for a relative path.
    throwIfBad("WorkFolder", WorkFolder);
    const QString folder = workFolder();
    const QFileInfo info(folder);
    if (!info.exists()) {
        // Made one level at a time so that every folder made here is the operator's alone.
        QStringList missing;
        // Climbs until a folder exists, putting each missing one in front so that parents are made
        // before children. For /a/b/c with only /a present, the list is /a/b, then /a/b/c.
        for (QFileInfo at = info; !at.exists() && !at.isRoot(); at = QFileInfo(at.absolutePath()))
            missing.prepend(at.absoluteFilePath());
        for (const QString &path : std::as_const(missing)) {
            if (!QDir().mkdir(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
                throw common::Error(u"Configuração WorkFolder: não foi possível criar a pasta de trabalho \"%1\""_s.arg(path));
        }
    } else if (!info.isDir()) {
        throw common::Error(u"Configuração WorkFolder: \"%1\" não é uma pasta"_s.arg(folder));
    }
    // Creating files in a folder takes both write and search permission, hence W_OK and X_OK
    // together.
    if (!QFileInfo(folder).isWritable() || ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        throw common::Error(u"Configuração WorkFolder: a pasta de trabalho \"%1\" não permite gravação"_s.arg(folder));
    // Repeated at the end because the first check finds nothing to judge in a folder that did not
    // exist yet.
    checkWorkFolder();
    return folder;
}

void Settings::checkWorkFolder() const
{
    throwIfBad("WorkFolder", WorkFolder);
    // The default folder goes through the same check as a typed one.
    const QString unsafe = unsafeFolderProblem(u"WorkFolder"_s, workFolder());
    if (!unsafe.isEmpty())
        throw common::Error(unsafe);
}
