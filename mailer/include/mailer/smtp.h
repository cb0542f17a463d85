#pragma once

#include <common/error.h>
#include <mailer/address.h>
#include <mailer/linetransport.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace mailer {

struct SmtpAccount {
    QString host;
    quint16 port = 587;
    QString userName; // empty: no authentication
    QString password;
    TlsSettings tls;
};

// How long each reply is awaited (RFC 5321 section 4.5.3.2); tests shorten them.
struct SmtpTimeouts {
    milliseconds connect = std::chrono::minutes(5);
    milliseconds greeting = std::chrono::minutes(5);
    milliseconds mailFrom = std::chrono::minutes(5);
    milliseconds rcptTo = std::chrono::minutes(5);
    milliseconds dataInitiation = std::chrono::minutes(2);
    milliseconds dataBlock = std::chrono::minutes(3);
    milliseconds dataTermination = std::chrono::minutes(10);
    milliseconds other = std::chrono::minutes(5); // EHLO, STARTTLS, AUTH, RSET, QUIT, TLS handshake
    // After a stop request, how long the reply to a message's end is still awaited; every other wait
    // ends at the stop, since nothing of a message has gone out then.
    milliseconds stopGrace = kStopGrace;
};

struct SmtpReply {
    int code = 0; // 0 when the line carried no reply code
    QStringList lines; // the text of each line, without code and separator

    // The lines joined with line breaks; the code itself when the server gave no text.
    QString text() const;
};

// The server answered with a reply the dialogue does not accept. The message is the reply text;
// command is the verb the reply answered ("MAIL", "RCPT", "DATA", "." for the message's end, "" for
// the greeting).
class SmtpReplyError : public common::Error {
public:
    SmtpReplyError(const QByteArray &command, const SmtpReply &reply);
    int code() const noexcept { return m_reply.code; }
    const QByteArray &command() const noexcept { return m_command; }
    const SmtpReply &reply() const noexcept { return m_reply; }

private:
    QByteArray m_command;
    SmtpReply m_reply;
};

// The connection failed while the reply to the message's end was awaited: the server may have the
// message or not.
class UnconfirmedDeliveryError : public NetworkError {
public:
    using NetworkError::NetworkError;
};

// An SMTP client dialogue over a line transport it does not own.
class SmtpClient {
public:
    explicit SmtpClient(LineTransport &transport, const SmtpTimeouts &timeouts = {});

    // Connects, greets (EHLO, or HELO when EHLO is refused), switches to TLS when the server offers
    // STARTTLS, and logs in with AUTH LOGIN when a user name is given and the server offers LOGIN.
    // A failed greeting, EHLO/HELO or TLS step closes the connection before it raises, and so does a
    // server without STARTTLS when the account requires TLS (common::Error); after a refused log-in
    // the connection stays open (quit() ends it).
    void open(const SmtpAccount &account, const QString &localHostName = defaultLocalHostName());

    // One mail transaction: RSET, MAIL FROM, RCPT TO for each recipient, DATA, the message (CR LF
    // lines, dot-stuffed here), ".". When the server lists PIPELINING, RSET, MAIL, the RCPTs and (for
    // one recipient) DATA go out in one write and their replies are read in order afterwards.
    //
    // commitPoint, when given, runs once the DATA command is written and before its reply (and, when
    // pipelined, the envelope's replies) is read, so that its work overlaps the wait; the message's
    // end is never sent before it returned. If it raises, the connection is dropped without the end
    // of the message (nothing is delivered) and its error goes on to the caller.
    //
    // A refusal sends RSET and raises SmtpReplyError with the first refusing reply. A failure without
    // a reply raises NetworkError and leaves the connection closed; one while the reply to the
    // message's end is awaited raises UnconfirmedDeliveryError.
    void send(const QString &fromAddress, const MailAddressList &recipients, const QByteArray &message,
              const std::function<void()> &commitPoint = {});

    // The same transaction in steps, so that a run can chain its messages: with PIPELINING and one
    // recipient, the next message's envelope is written right behind a message's end, before that
    // end's reply is read, and each message costs one round trip. In order, for each message:
    //   writeEnvelope()        RSET, MAIL, RCPT, DATA in one write (canChain() must hold)
    //   readEnvelopeReplies()  their replies; a refusal sends RSET and raises SmtpReplyError
    //   writeMessage()         the data and its end (a failed write: NetworkError, the end unsent)
    //   readEndReply()         as send() after the end; with the next envelope already written, a
    //                          refusal sends no RSET of its own (that envelope begins with one)
    // The next message's writeEnvelope() may come between writeMessage() and readEndReply(). Whatever
    // must be stored before the end goes out is stored before writeMessage(). A NetworkError closes
    // the connection; replies still owed then fail too.
    bool canChain(const MailAddressList &recipients) const { return m_pipelining && recipients.size() == 1; }
    void writeEnvelope(const QString &fromAddress, const MailAddressList &recipients);
    void readEnvelopeReplies();
    void writeMessage(const QByteArray &message);
    void readEndReply();
    // The reply to the last message's end, once read.
    const SmtpReply &endReply() const { return m_endReply; }
    // Drops the connection at once, leaving any message in its data phase undelivered.
    void abandon();

    // QUIT when open, failures ignored; then closed. In the middle of a transaction's data or with
    // replies still owed, the connection is only closed.
    void quit();

    // Called when a stop request starts the grace of the wait for a message end's reply.
    void setEndAwaitedNotice(std::function<void()> notice) { m_endAwaitedNotice = std::move(notice); }

    bool isOpen() const;
    bool isEncrypted() const { return m_encrypted; }
    bool isAuthenticated() const { return m_authenticated; }
    // The server listed PIPELINING in its (last) EHLO reply.
    bool isPipelining() const { return m_pipelining; }
    // The server's greeting of the last open().
    const SmtpReply &greeting() const { return m_greeting; }
    // The EHLO reply lines after the first; empty after HELO.
    const QStringList &capabilities() const { return m_capabilities; }

    // The local host name, falling back to the computer name.
    static QString defaultLocalHostName();

private:
    SmtpReply command(const QByteArray &line, milliseconds timeout);
    SmtpReply readReply(milliseconds timeout);
    void greet(const QString &localHostName);
    void authenticate(const SmtpAccount &account);
    bool hasCapability(const QString &keyword) const;
    bool offersAuthMechanism(const QString &mechanism) const;
    [[noreturn]] void refuse(const QByteArray &verb, const SmtpReply &reply);
    void sendEnvelopePipelined(const QByteArray &sender, const MailAddressList &recipients,
                               const std::function<void()> &commitPoint);
    void readPipelinedReplies(qsizetype recipients, bool dataInGroup);
    void closeTransport();
    void sendData(const std::function<void()> &commitPoint);
    void runCommitPoint(const std::function<void()> &commitPoint);
    void setEndAwaited(bool awaited);

    LineTransport &m_transport;
    SmtpTimeouts m_timeouts;
    QStringList m_capabilities;
    QString m_server; // host:port of the last open(), for error texts
    SmtpReply m_greeting;
    SmtpReply m_endReply;
    std::function<void()> m_endAwaitedNotice;
    bool m_encrypted = false;
    bool m_authenticated = false;
    bool m_pipelining = false;
    // Where the chained steps stand: an envelope or a message end written and its replies unread,
    // DATA accepted and the message not yet written.
    bool m_envelopeOwed = false;
    bool m_endOwed = false;
    bool m_inData = false;
};

} // namespace mailer
