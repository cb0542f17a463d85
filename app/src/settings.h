#pragma once

#include <sending/pacing.h>
#include <store/database.h>

#include <QList>
#include <QString>

#include <chrono>

// How the settings dialog edits a key, and which values it takes.
enum class SettingKind {
    Text,
    Password,
    Database,   // a server path or a local file: a text with a file picker
    Port,       // 1..65535
    PortOrNone, // 0 (none) or 1..65535
    CodePage,   // a single-byte code page iconv knows
    Flag,       // 1 (on) or 0 (off)
    File,
    Folder,
    Milliseconds, // 0..60000
    Count,        // 0 or empty (no limit)..1000000
    Minutes,      // 0 or empty (off)..10080 (a week)
    Connections,  // 1..16
};

struct SettingKey {
    QString name;
    QString group; // the dialog's group box
    SettingKind kind;
    QString label; // the dialog's caption of the field
};

// Every key of the settings file, in the order a new file lists them.
const QList<SettingKey> &settingKeys();

// The connection settings, read once at start-up from an INI file in the user's configuration folder.
// No host, user name or password has a built-in value. Every value is kept as the operator typed it;
// the typed accessors check it when it is used, so a bad value is an error naming its key, never an
// abort at start-up.
struct Settings {
    // Every field holds its key's built-in default (empty for most).
    Settings();

    QString DatabaseName;
    QString DatabaseUserName;
    QString DatabasePassword;
    QString DatabaseCodePage;
    QString H_Host;
    QString H_UserName;
    QString H_Password;
    QString SmtpHost;
    QString SmtpPort;
    QString SmtpUserName;
    QString SmtpPassword;
    QString Pop3Host;
    QString Pop3Port;
    QString Pop3UserName;
    QString Pop3Password;
    QString SenderName;
    QString MailRequireTls;
    QString MailCaFile;
    QString DkimSeletor;
    QString DnsServidor;
    QString UnsubscribeAddress;
    QString UnsubscribeUrl;
    QString UnsubscribeServiceUrl;
    QString UnsubscribeServiceSecret;
    QString BlockPauseMs;
    QString FtpRequireTls;
    QString FtpCaFile;
    QString WorkFolder;
    QString EnviosPorMinuto;
    QString EnviosPorHora;
    QString EnviosPorDia;
    QString LimitesPorDominio;
    QString PausaEmAdiamentos;
    QString ConexoesSmtp;

    // True when load() found the file readable by others and made it owner-only.
    bool permissionsTightened = false;
    // True when load() found no file and made one.
    bool fileWasMissing = false;
    // The file load() read; empty for settings made otherwise.
    QString filePath;
    // The key file of the returns' Message-ID tags, beside the settings file.
    QString returnKeyPath() const;

    // The value of a key of settingKeys() by its name; setValue ignores names it does not know.
    QString value(const QString &key) const;
    void setValue(const QString &key, const QString &value);
    // Empty when the value is good for the key, else the error naming the key: the rules the typed
    // accessors apply.
    static QString problem(const QString &key, const QString &value);

    // <configuration folder>/Torvel/Avisora.ini; the folder follows XDG_CONFIG_HOME.
    static QString defaultFilePath();
    static Settings load();
    // A missing file is created first (owner-only permissions) with every key and its default. A key
    // that is missing takes its default; a key present with an empty value is empty. The value is the
    // whole text after "=", blanks around it and one pair of surrounding double quotes removed.
    static Settings load(const QString &filePath);
    // Writes every key (owner-only permissions, atomically: a temporary file, then a rename); load()
    // reads each value back unchanged. The lines of keys it does not know and comment lines of the
    // file are kept where they are.
    void save(const QString &filePath) const;

    // 1..65535; otherwise common::Error naming SmtpPort.
    quint16 smtpPort() const;
    // 0 (no POP3 log-in before sending) or 1..65535; otherwise common::Error naming Pop3Port.
    quint16 pop3Port() const;
    // "1", "true", "yes", "sim" (any case) are on; empty, "0", "false", "no", "não" off; anything else
    // is common::Error naming MailRequireTls.
    bool mailRequireTls() const;
    // As mailRequireTls, for the FTP server: on, nothing is sent to a server that refuses AUTH TLS;
    // anything else is common::Error naming FtpRequireTls.
    bool ftpRequireTls() const;
    // The pause after each committed statement block: 0..60000 ms; otherwise common::Error naming
    // BlockPauseMs.
    std::chrono::milliseconds blockPause() const;
    // The provider's pace: EnviosPorMinuto, EnviosPorHora, EnviosPorDia, LimitesPorDominio and
    // PausaEmAdiamentos; a bad value is common::Error naming its key (and the entry, for a domain).
    campaign::PaceProfile paceProfile() const;
    // SMTP sessions a send run keeps open at once, 1..16; otherwise common::Error naming ConexoesSmtp.
    int smtpConnections() const;
    // The POP3 account is the SMTP account unless it is given.
    QString pop3UserName() const;
    QString pop3Password() const;
    // Where unsubscribe requests go: UnsubscribeAddress, or the sender address when it is empty.
    QString unsubscribeAddress() const;
    // The DKIM selector the checks before sending look up (empty: none); a value that is not a DNS
    // name is common::Error naming DkimSeletor.
    QString dkimSelector() const;
    // The DNS server the address check asks (empty: the system's); a value that is not an IP address
    // is common::Error naming DnsServidor.
    QString dnsServer() const;

    store::ConnectionParams databaseParams() const;

    // Where everything the program writes besides its settings goes: WorkFolder, or the default when
    // it is empty.
    QString workFolder() const;
    // $XDG_DATA_HOME/Torvel/Avisora
    static QString defaultWorkFolder();
    // The work folder, made owner-only when it is missing; common::Error naming WorkFolder when it
    // cannot be made, is not writable, or another user owns it or may write into it.
    QString ensureWorkFolder() const;
    // common::Error naming WorkFolder when another user owns the work folder or may write into it:
    // nothing is read from such a folder (a planted picture would go out to every contact).
    void checkWorkFolder() const;
};
