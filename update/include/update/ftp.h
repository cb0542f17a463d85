#pragma once

#include <common/error.h>

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace update {

// Where and how the package run reaches its FTP server.
struct FtpSettings {
    QString host;     // "host" or "host:port" (port 21 when none is given)
    QString userName;
    QString password; // sent to the server only; never logged or shown
    std::chrono::seconds replyTimeout{60};
    // A transfer that moves fewer than lowSpeedBytes a second over lowSpeedTime ends with an error
    // naming the server and the file (0: no such rule).
    qint64 lowSpeedBytes = 1024;
    std::chrono::milliseconds lowSpeedTime{60000};
    // A listing ends with an error once it has taken this long.
    std::chrono::milliseconds listingTime{120000};
    // A file ends with an error once it has taken its size at lowSpeedBytes a second plus this long.
    std::chrono::milliseconds fileTimeBase{60000};
    QString caFile;   // the certificate authorities trusted for FTPS (PEM); empty: the system's own
    // Only over TLS: a server that refuses AUTH TLS gets nothing more, no user name or password.
    bool requireTls = false;
};

// A failed FTP step: the message is the server's reply when the server refused, otherwise the
// network or local error's text.
class FtpError : public common::Error {
public:
    FtpError(const QString &message, QString command, int replyCode)
        : common::Error(message), m_command(std::move(command)), m_replyCode(replyCode) {}
    const QString &command() const { return m_command; }
    // The server's reply code of the refusal; 0 when the server did not refuse.
    int replyCode() const { return m_replyCode; }

private:
    QString m_command;
    int m_replyCode;
};

// Upper bounds on what a server may send.
struct FtpLimits {
    qint64 listingBytes = 16 * 1024 * 1024;
    qint64 lineBytes = 8 * 1024;
    // A package's size is a 32-bit number: nothing larger is a package.
    qint64 fileBytes = 2147483647;
};

// The FTP client of the package run. One control connection stays open between runs.
class Ftp {
public:
    virtual ~Ftp() = default;
    // Connects and logs in; asks FEAT to learn whether the server lists with MLSD.
    virtual void connect(const FtpSettings &settings) = 0;
    virtual bool connected() const = 0;
    // Sends QUIT and closes the connection when there is one.
    virtual void disconnect() = 0;
    // CWD, relative to the directory the log-in led to.
    virtual void changeDir(const QString &dir) = 0;
    // The raw lines of the current directory's detailed listing (MLSD when offered, LIST otherwise).
    virtual QStringList list() = 0;
    // RETR of `name` in the current directory into `localPath`: the bytes go to a temporary file
    // beside it, which replaces `localPath` only once the transfer is complete. A transfer that fails
    // or is ended (an exception from onWork or onWait) leaves `localPath` as it was and no temporary
    // file. `expectedSize` (the listing's, -1 when unknown) sets how long the transfer may take.
    virtual void retrieve(const QString &name, const QString &localPath, qint64 expectedSize = -1) = 0;

    // Called as a transfer moves, with the bytes moved so far in it (from 0 at its start).
    std::function<void(qint64)> onWork;
    // Called every few milliseconds while a command or a transfer is under way, moving or not (a job
    // hands it to its pacer); an exception from it ends the command or transfer and reaches the caller.
    std::function<void()> onWait;
};

// The libcurl client: passive, binary, explicit FTPS when the server offers AUTH TLS.
std::unique_ptr<Ftp> makeCurlFtp(FtpLimits limits = {});

} // namespace update
