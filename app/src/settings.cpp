#include "settings.h"

#include <campaign/company.h>
#include <campaign/returnkey.h>
#include <common/error.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// A settings file is a few hundred bytes typed by hand; anything far larger is not one.
constexpr qint64 kMaxFileSize = 1 << 20;

struct Key {
    const char *name;
    QString Settings::*field;
    // The built-in value of a missing key.
    QString (*builtIn)();
};

QString none()
{
    return {};
}

// Every key of the file, in the order a new file lists them, with its built-in value.
const Key kKeys[] = {
    {"DatabaseName", &Settings::DatabaseName, none},
    {"DatabaseUserName", &Settings::DatabaseUserName, none},
    {"DatabasePassword", &Settings::DatabasePassword, none},
    {"DatabaseCodePage", &Settings::DatabaseCodePage, [] { return u"windows-1252"_s; }},
    {"H_Host", &Settings::H_Host, none},
    {"H_UserName", &Settings::H_UserName, none},
    {"H_Password", &Settings::H_Password, none},
    {"SmtpHost", &Settings::SmtpHost, none},
    {"SmtpPort", &Settings::SmtpPort, [] { return u"587"_s; }},
    {"SmtpUserName", &Settings::SmtpUserName, none},
    {"SmtpPassword", &Settings::SmtpPassword, none},
    {"Pop3Host", &Settings::Pop3Host, none},
    {"Pop3Port", &Settings::Pop3Port, [] { return u"0"_s; }},
    {"Pop3UserName", &Settings::Pop3UserName, none},
    {"Pop3Password", &Settings::Pop3Password, none},
    {"SenderName", &Settings::SenderName, campaign::company::defaultSenderName},
    {"MailRequireTls", &Settings::MailRequireTls, [] { return u"0"_s; }},
    {"MailCaFile", &Settings::MailCaFile, none},
    {"UnsubscribeAddress", &Settings::UnsubscribeAddress, none},
    {"UnsubscribeUrl", &Settings::UnsubscribeUrl, none},
    {"BlockPauseMs", &Settings::BlockPauseMs, [] { return u"500"_s; }},
    {"FtpRequireTls", &Settings::FtpRequireTls, [] { return u"0"_s; }},
    {"FtpCaFile", &Settings::FtpCaFile, none},
};

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The value as typed: everything after "=", without surrounding blanks and one pair of double quotes.
QString valueOf(const QString &raw)
{
    QString v = raw.trimmed();
    if (v.size() >= 2 && v.startsWith(u'"') && v.endsWith(u'"'))
        v = v.mid(1, v.size() - 2);
    return v;
}

// What save() writes so that valueOf() gives the value back.
QString written(const QString &value)
{
    if (value != value.trimmed() || (value.size() >= 2 && value.startsWith(u'"') && value.endsWith(u'"')))
        return u'"' + value + u'"';
    return value;
}

std::optional<quint16> port(const QString &text, bool zeroAllowed)
{
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok || v < (zeroAllowed ? 0 : 1) || v > 65535)
        return std::nullopt;
    return static_cast<quint16>(v);
}

} // namespace

Settings::Settings()
{
    for (const Key &k : kKeys)
        this->*k.field = k.builtIn();
}

QString Settings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + u"/Torvel/Avisora.ini"_s;
}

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
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    QString text = u"[General]\n"_s;
    for (const Key &k : kKeys)
        text += QString::fromLatin1(k.name) + u'=' + written(this->*k.field) + u'\n';
    QSaveFile f(filePath);
    // The temporary file is owner-only from the start, so the passwords are never readable by others.
    if (!f.open(QIODevice::WriteOnly))
        throw common::Error(u"Cannot write the settings file \"%1\": %2"_s.arg(filePath, f.errorString()));
    f.setPermissions(kOwnerOnly);
    f.write(text.toUtf8());
    if (!f.commit())
        throw common::Error(u"Cannot write the settings file \"%1\": %2"_s.arg(filePath, f.errorString()));
}

Settings Settings::load(const QString &filePath)
{
    Settings out;
    out.filePath = filePath;
    if (!QFileInfo::exists(filePath)) {
        out.save(filePath);
        return out;
    }
    QFile f(filePath);
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (f.permissions() & others) {
        f.setPermissions(kOwnerOnly);
        out.permissionsTightened = true;
    }
    if (!f.open(QIODevice::ReadOnly))
        throw common::Error(u"Cannot read the settings file \"%1\": %2"_s.arg(filePath, f.errorString()));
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
        const QString name = t.left(eq).trimmed();
        for (const Key &k : kKeys) {
            if (name.compare(QLatin1String(k.name), Qt::CaseInsensitive) == 0)
                out.*k.field = valueOf(t.mid(eq + 1));
        }
    }
    return out;
}

quint16 Settings::smtpPort() const
{
    if (const auto p = port(SmtpPort, false))
        return *p;
    throw common::Error(u"Setting SmtpPort: \"%1\" is not a port number from 1 to 65535"_s.arg(SmtpPort));
}

quint16 Settings::pop3Port() const
{
    if (const auto p = port(Pop3Port, true))
        return *p;
    throw common::Error(
        u"Setting Pop3Port: \"%1\" is not 0 (no POP3 log-in) or a port number from 1 to 65535"_s.arg(Pop3Port));
}

bool Settings::mailRequireTls() const
{
    const QString v = MailRequireTls.trimmed().toLower();
    if (v.isEmpty() || v == u"0" || v == u"false" || v == u"no" || v == u"não" || v == u"nao")
        return false;
    if (v == u"1" || v == u"true" || v == u"yes" || v == u"sim")
        return true;
    throw common::Error(u"Setting MailRequireTls: \"%1\" is neither 1 (on) nor 0 (off)"_s.arg(MailRequireTls));
}

bool Settings::ftpRequireTls() const
{
    const QString v = FtpRequireTls.trimmed().toLower();
    if (v.isEmpty() || v == u"0" || v == u"false" || v == u"no" || v == u"não" || v == u"nao")
        return false;
    if (v == u"1" || v == u"true" || v == u"yes" || v == u"sim")
        return true;
    throw common::Error(u"Configuração FtpRequireTls: \"%1\" não é 1 (ligado) nem 0 (desligado)"_s.arg(FtpRequireTls));
}

std::chrono::milliseconds Settings::blockPause() const
{
    bool ok = false;
    const int v = BlockPauseMs.trimmed().toInt(&ok);
    if (!ok || v < 0 || v > 60000)
        throw common::Error(
            u"Configuração BlockPauseMs: \"%1\" não é um número de 0 a 60000 (milissegundos)"_s.arg(BlockPauseMs));
    return std::chrono::milliseconds(v);
}

QString Settings::pop3UserName() const
{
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

store::ConnectionParams Settings::databaseParams() const
{
    store::ConnectionParams p;
    p.databaseName = DatabaseName;
    p.userName = DatabaseUserName;
    p.password = DatabasePassword;
    p.codePage = DatabaseCodePage;
    return p;
}
