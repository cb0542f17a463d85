#pragma once

#include <common/error.h>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <memory>

namespace mailer {

using std::chrono::milliseconds;

// A failure that is no server reply: refused or broken connection, time-out, failed TLS handshake.
class NetworkError : public common::Error {
public:
    using common::Error::Error;
};

// The byte stream under a line-based mail dialogue. Every call blocks until done or until its
// time-out runs out; failures raise NetworkError.
class LineTransport {
public:
    virtual ~LineTransport() = default;

    virtual void connectToHost(const QString &host, quint16 port, milliseconds timeout) = 0;
    // Sends the line followed by CR LF.
    virtual void writeLine(const QByteArray &line, milliseconds timeout) = 0;
    // Sends the bytes as they are.
    virtual void write(const QByteArray &bytes, milliseconds timeout) = 0;
    // One received line without its line break.
    virtual QByteArray readLine(milliseconds timeout) = 0;
    // Client side TLS handshake on the open connection; the server certificate must chain to a
    // trusted CA and name the host given to connectToHost.
    virtual void startTls(milliseconds timeout) = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
};

// The production transport: TCP, upgraded to TLS on request. Works without an event loop.
class TcpTransport : public LineTransport {
public:
    // extraCaCertificates are trusted besides the system's CAs.
    explicit TcpTransport(const QList<QSslCertificate> &extraCaCertificates = {});
    ~TcpTransport() override;

    void connectToHost(const QString &host, quint16 port, milliseconds timeout) override;
    void writeLine(const QByteArray &line, milliseconds timeout) override;
    void write(const QByteArray &bytes, milliseconds timeout) override;
    QByteArray readLine(milliseconds timeout) override;
    void startTls(milliseconds timeout) override;
    bool isOpen() const override;
    void close() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mailer
