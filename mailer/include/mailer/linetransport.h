#pragma once

#include <common/error.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace mailer {

using std::chrono::milliseconds;

// What a server may send for one reply: RFC 5321 allows 512 octets a line; anything far beyond is
// no mail server and must not cost memory. Going over is a NetworkError for that step.
inline constexpr qsizetype kMaxReplyLineBytes = 4 * 1024;
inline constexpr qsizetype kMaxReplyBytes = 64 * 1024;

// The TLS choices of a mail account.
struct TlsSettings {
    // Refuse a server that does not offer STARTTLS (STLS for POP3), before any password is sent.
    bool require = false;
    // A file of CA certificates (PEM or DER) trusted besides the system's; empty: none.
    QString caFile;
};

// A failure that is no server reply: refused or broken connection, time-out, failed TLS handshake,
// a reply over its bounds.
class NetworkError : public common::Error {
public:
    using common::Error::Error;
};

// A received line longer than its reader allowed; the transport is closed.
class LineTooLongError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// How long a wait goes on after the operator asked to stop: a peer that answers within it lets the
// current step end whole; one that stays silent is dropped, as a broken connection would be.
inline constexpr milliseconds kStopGrace{5000};

// The byte stream under a line-based mail dialogue. Every call returns when done or when its
// time-out runs out; failures raise NetworkError.
class LineTransport {
public:
    virtual ~LineTransport() = default;

    // The operator's stop request: a wait that goes on for the stop grace after it ends with a
    // NetworkError.
    virtual void setStopToken(std::stop_token stop) { (void)stop; }
    // The stop grace of the waits from now on (kStopGrace until set). 0 ends a wait at the stop: for a
    // dialogue with nothing at stake. graceBegins, when given, is called once a wait starts its grace.
    virtual void setStopGrace(milliseconds grace, std::function<void()> graceBegins = {})
    {
        (void)grace;
        (void)graceBegins;
    }

    virtual void connectToHost(const QString &host, quint16 port, milliseconds timeout) = 0;
    // Sends the line followed by CR LF.
    virtual void writeLine(const QByteArray &line, milliseconds timeout) = 0;
    // Sends the bytes as they are.
    virtual void write(const QByteArray &bytes, milliseconds timeout) = 0;
    // One received line without its line break, at most maxBytes long (a reply line's cap unless a
    // caller reading message content allows more): a longer line is a LineTooLongError. The lines of one
    // reply share one deadline.
    virtual QByteArray readLine(const QDeadlineTimer &deadline, qsizetype maxBytes = kMaxReplyLineBytes) = 0;
    // Client side TLS handshake on the open connection; the server certificate must chain to a
    // trusted CA and name the host given to connectToHost. Any byte received and not yet read
    // when the handshake starts came in plain text and could be forged: the session ends.
    virtual void startTls(milliseconds timeout) = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    // The TLS version of the session ("TLS 1.3"); empty while it is plain text.
    virtual QString tlsVersion() const { return {}; }
};

// The production transport: TCP, upgraded to TLS on request. Every wait runs a local event loop, so
// the window paints and takes input meanwhile; the program needs an application object.
class TcpTransport : public LineTransport {
public:
    // The CA file of tls is read here; a file that holds no certificate raises common::Error.
    explicit TcpTransport(const TlsSettings &tls = {});
    ~TcpTransport() override;

    void connectToHost(const QString &host, quint16 port, milliseconds timeout) override;
    void writeLine(const QByteArray &line, milliseconds timeout) override;
    void write(const QByteArray &bytes, milliseconds timeout) override;
    QByteArray readLine(const QDeadlineTimer &deadline, qsizetype maxBytes = kMaxReplyLineBytes) override;
    void startTls(milliseconds timeout) override;
    bool isOpen() const override;
    void close() override;
    void setStopToken(std::stop_token stop) override;
    void setStopGrace(milliseconds grace, std::function<void()> graceBegins = {}) override;
    QString tlsVersion() const override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mailer
