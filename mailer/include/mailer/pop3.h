#pragma once

#include <common/error.h>
#include <mailer/linetransport.h>

#include <QString>
#include <QStringList>

#include <functional>

#include <chrono>
#include <optional>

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

// A message grew past the reader's cap. Its reading stopped there and the session was ended (the
// transport is closed): nothing the server marked for deletion is removed.
class Pop3MessageTooLargeError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// One message of the maildrop as LIST gives it.
struct Pop3MessageInfo {
    int number = 0;
    qint64 size = 0; // octets, as the server counts them
};

// One message of the maildrop as UIDL gives it: its id stays the same across sessions.
struct Pop3UniqueId {
    int number = 0;
    QByteArray id; // 1 to 70 printable characters (RFC 1939)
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

    // The maildrop's mailbox commands, on an open session. Replies other than "+OK" raise
    // Pop3ReplyError; a listing longer than maxMessages lines is an error too.
    QList<Pop3MessageInfo> list(int maxMessages = 1000000);
    // RETR: the message with its dot-stuffing removed, lines ended by CR LF. A message growing past
    // maxBytes raises Pop3MessageTooLargeError.
    QByteArray retrieve(int number, qsizetype maxBytes);
    // retrieve() in two steps, so the caller can work on one message while the server prepares the
    // next: each requestMessage() is followed by its readMessage() before any other command. Where
    // the server lists PIPELINING, requestMessages() asks for several in one write, and their
    // readMessage()s follow in the same order before any other command.
    void requestMessage(int number);
    void requestMessages(const QList<int> &numbers);
    QByteArray readMessage(qsizetype maxBytes);
    // DELE: marks the message; the server removes it only when QUIT succeeds.
    void markDeleted(int number);
    // DELE of each number, in order. When the server lists PIPELINING (RFC 2449) the commands go out
    // in groups, one write each, and their replies are read in order; the first refusal raises
    // Pop3ReplyError once its group's replies are read.
    void markDeleted(const QList<int> &numbers);
    bool hasPipelining() const;
    // The server lists UIDL among its capabilities (RFC 2449).
    bool hasUidl() const;
    // UIDL: every message's unique id. A line that is not "number id" with a printable id of at
    // most 70 characters, or a listing longer than maxMessages lines, raises Pop3ReplyError.
    QList<Pop3UniqueId> uniqueIds(int maxMessages = 1000000);
    // QUIT whose "+OK" is required: it is the moment the server removes the marked messages.
    // Raises Pop3ReplyError or NetworkError when the deletions may not have happened; always closes.
    void commitQuit();

    // STAT: the number of messages in the maildrop and their size in octets.
    std::pair<int, qint64> stat();
    bool isOpen() const;
    bool isEncrypted() const { return m_encrypted; }
    const QStringList &capabilities() const { return m_capabilities; }

private:
    QByteArray command(const QByteArray &line);
    QByteArray expectOk(const QByteArray &line);
    void readCapabilities();
    // Sends a listing command and reads its lines up to the closing ".", each handed to `take`; more
    // than maxMessages lines end it with an error.
    void readListing(const QByteArray &command, int maxMessages, const std::function<void(const QByteArray &)> &take);
    // The keyword starts one of the CAPA lines, in any letter case.
    bool hasCapability(const QString &keyword) const;

    LineTransport &m_transport;
    milliseconds m_timeout;
    QStringList m_capabilities;
    QString m_server; // host:port of the last open(), for error texts
    bool m_encrypted = false;
};

} // namespace mailer
