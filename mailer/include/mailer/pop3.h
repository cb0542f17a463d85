#pragma once

#include <common/error.h>
#include <mailer/linetransport.h>

#include <QString>
#include <QStringList>

#include <chrono>

namespace mailer {

struct Pop3Account {
    QString host;
    quint16 port = 110;
    QString userName;
    QString password;
    TlsSettings tls;
};

// The server answered something other than "+OK". The message is the server's text.
class Pop3ReplyError : public common::Error {
public:
    using common::Error::Error;
};

// A POP3 log-in (the "POP before SMTP" step) over a line transport it does not own.
class Pop3Client {
public:
    explicit Pop3Client(LineTransport &transport, milliseconds timeout = std::chrono::minutes(5));

    // Connects, reads the greeting, asks CAPA, switches to TLS when STLS is offered, then USER and
    // PASS. Any failure closes the connection and raises Pop3ReplyError or NetworkError; a server
    // without STLS when the account requires TLS raises common::Error before USER.
    // On success the connection stays open, idle, until quit().
    void open(const Pop3Account &account);

    // QUIT when open, failures ignored; then closed. Does nothing on a client never opened.
    void quit();

    bool isOpen() const;
    bool isEncrypted() const { return m_encrypted; }
    const QStringList &capabilities() const { return m_capabilities; }

private:
    QByteArray command(const QByteArray &line);
    QByteArray expectOk(const QByteArray &line);
    void readCapabilities();

    LineTransport &m_transport;
    milliseconds m_timeout;
    QStringList m_capabilities;
    bool m_encrypted = false;
};

} // namespace mailer
