#pragma once

#include <store/database.h>

#include <QString>

// The connection settings, read once at start-up from an INI file in the user's configuration folder.
// No host, user name or password has a built-in value.
struct Settings {
    QString DatabaseName;
    QString DatabaseUserName;
    QString DatabasePassword;
    QString DatabaseCodePage;
    QString H_Host;
    QString H_UserName;
    QString H_Password;
    QString SmtpHost;
    int SmtpPort = 587;
    QString SmtpUserName;
    QString SmtpPassword;
    QString Pop3Host;
    int Pop3Port = 0;
    QString Pop3UserName;
    QString Pop3Password;
    QString SenderName;

    // <configuration folder>/Torvel/Avisora.ini; the folder follows XDG_CONFIG_HOME.
    static QString defaultFilePath();
    static Settings load();
    // A missing file is created first (owner-only permissions) with every key, empty where there is no
    // default. A key that is missing or empty takes its default.
    static Settings load(const QString &filePath);

    store::ConnectionParams databaseParams() const;
};
