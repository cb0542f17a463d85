#include "settings.h"

#include <campaign/company.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace {

const QString kDefaultCodePage = u"windows-1252"_s;
constexpr int kDefaultSmtpPort = 587;
constexpr int kDefaultPop3Port = 0;

// Every key of the file, in the order a new file lists them.
const char *const kKeys[] = {
    "DatabaseName", "DatabaseUserName", "DatabasePassword", "DatabaseCodePage",
    "H_Host",       "H_UserName",       "H_Password",       "SmtpHost",
    "SmtpPort",     "SmtpUserName",     "SmtpPassword",     "Pop3Host",
    "Pop3Port",     "Pop3UserName",     "Pop3Password",     "SenderName",
};

QString defaultFor(const QString &key)
{
    if (key == u"DatabaseCodePage")
        return kDefaultCodePage;
    if (key == u"SmtpPort")
        return QString::number(kDefaultSmtpPort);
    if (key == u"Pop3Port")
        return QString::number(kDefaultPop3Port);
    if (key == u"SenderName")
        return campaign::company::defaultSenderName();
    return {};
}

// The file is made before QSettings writes to it, so it never exists with wider permissions.
void createFile(const QString &filePath)
{
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QDir().mkpath(QFileInfo(filePath).absolutePath());
    {
        QFile f(filePath);
        if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly))
            return;
    }
    {
        QSettings s(filePath, QSettings::IniFormat);
        for (const char *key : kKeys) {
            const QString k = QString::fromLatin1(key);
            s.setValue(k, defaultFor(k));
        }
        s.sync();
    }
    QFile::setPermissions(filePath, ownerOnly);
}

QString text(const QSettings &s, const char *key)
{
    return s.value(QString::fromLatin1(key)).toString();
}

QString textOr(const QSettings &s, const char *key, const QString &fallback)
{
    const QString v = text(s, key);
    return v.isEmpty() ? fallback : v;
}

int portOr(const QSettings &s, const char *key, int fallback)
{
    bool ok = false;
    const int v = text(s, key).trimmed().toInt(&ok);
    return ok ? v : fallback;
}

} // namespace

QString Settings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + u"/Torvel/Avisora.ini"_s;
}

Settings Settings::load()
{
    return load(defaultFilePath());
}

Settings Settings::load(const QString &filePath)
{
    if (!QFileInfo::exists(filePath))
        createFile(filePath);

    const QSettings s(filePath, QSettings::IniFormat);
    Settings out;
    out.DatabaseName = text(s, "DatabaseName");
    out.DatabaseUserName = text(s, "DatabaseUserName");
    out.DatabasePassword = text(s, "DatabasePassword");
    out.DatabaseCodePage = textOr(s, "DatabaseCodePage", kDefaultCodePage);
    out.H_Host = text(s, "H_Host");
    out.H_UserName = text(s, "H_UserName");
    out.H_Password = text(s, "H_Password");
    out.SmtpHost = text(s, "SmtpHost");
    out.SmtpPort = portOr(s, "SmtpPort", kDefaultSmtpPort);
    out.SmtpUserName = text(s, "SmtpUserName");
    out.SmtpPassword = text(s, "SmtpPassword");
    out.Pop3Host = text(s, "Pop3Host");
    out.Pop3Port = portOr(s, "Pop3Port", kDefaultPop3Port);
    out.Pop3UserName = textOr(s, "Pop3UserName", out.SmtpUserName);
    out.Pop3Password = textOr(s, "Pop3Password", out.SmtpPassword);
    out.SenderName = textOr(s, "SenderName", campaign::company::defaultSenderName());
    return out;
}

store::ConnectionParams Settings::databaseParams() const
{
    store::ConnectionParams p;
    p.databaseName = DatabaseName;
    p.userName = DatabaseUserName;
    p.password = DatabasePassword;
    p.codePage = DatabaseCodePage.isEmpty() ? kDefaultCodePage : DatabaseCodePage;
    return p;
}
