#include <mailer/linetransport.h>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

namespace {

QString timeoutText()
{
    return u"No answer from the server in time"_s;
}

int toQtTimeout(milliseconds timeout)
{
    return int(std::clamp<milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max()));
}

int toQtTimeout(const QDeadlineTimer &deadline)
{
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

QString lineTooLongText()
{
    return u"The server sent a line longer than %1 bytes"_s.arg(kMaxReplyLineBytes);
}

QList<QSslCertificate> readCaFile(const QString &path)
{
    if (path.isEmpty())
        return {};
    QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty())
        certificates = QSslCertificate::fromPath(path, QSsl::Der);
    if (certificates.isEmpty())
        throw common::Error(u"MailCaFile: no CA certificate could be read from \"%1\""_s.arg(path));
    return certificates;
}

QString describe(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return {};
    const auto name = [](const QStringList &parts) { return parts.isEmpty() ? u"?"_s : parts.join(u", "_s); };
    return u" (certificate \"%1\", issued by \"%2\", valid from %3 to %4)"_s.arg(
        name(certificate.subjectInfo(QSslCertificate::CommonName)),
        name(certificate.issuerInfo(QSslCertificate::CommonName)),
        certificate.effectiveDate().toString(Qt::ISODate), certificate.expiryDate().toString(Qt::ISODate));
}

} // namespace

struct TcpTransport::Private {
    QSslSocket socket;
    QString host;

    // A failed transport is closed: a reply that arrives late must never be taken for the answer
    // to a later command.
    [[noreturn]] void fail(const QString &text)
    {
        socket.abort();
        throw NetworkError(text);
    }

    [[noreturn]] void failFromSocket()
    {
        if (socket.error() == QAbstractSocket::SocketTimeoutError)
            fail(timeoutText());
        fail(socket.errorString());
    }

    void flush(milliseconds timeout)
    {
        while (socket.bytesToWrite() > 0) {
            if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForBytesWritten(toQtTimeout(timeout)))
                failFromSocket();
        }
    }

    void requireOpen()
    {
        if (socket.state() != QAbstractSocket::ConnectedState)
            throw NetworkError(u"Not connected"_s);
    }
};

TcpTransport::TcpTransport(const TlsSettings &tls)
    : d(std::make_unique<Private>())
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = readCaFile(tls.caFile);
    if (!extra.isEmpty())
        conf.addCaCertificates(extra);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    d->socket.setSslConfiguration(conf);
}

TcpTransport::~TcpTransport() = default;

void TcpTransport::connectToHost(const QString &host, quint16 port, milliseconds timeout)
{
    d->socket.abort();
    d->host = host;
    d->socket.connectToHost(host, port);
    if (!d->socket.waitForConnected(toQtTimeout(timeout)))
        d->failFromSocket();
    // Each command is answered before the next; a short write held back for an acknowledgement
    // would cost the peer's delayed-ACK time on every message.
    d->socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void TcpTransport::writeLine(const QByteArray &line, milliseconds timeout)
{
    write(line + "\r\n", timeout);
}

void TcpTransport::write(const QByteArray &bytes, milliseconds timeout)
{
    d->requireOpen();
    if (d->socket.write(bytes) != bytes.size())
        d->fail(d->socket.errorString());
    d->flush(timeout);
}

QByteArray TcpTransport::readLine(const QDeadlineTimer &deadline)
{
    // Whatever the server sent before it closed the connection is still read.
    while (!d->socket.canReadLine()) {
        if (d->socket.bytesAvailable() > kMaxReplyLineBytes + 2)
            d->fail(lineTooLongText());
        if (d->socket.state() != QAbstractSocket::ConnectedState) {
            if (d->socket.error() == QAbstractSocket::UnknownSocketError)
                d->fail(u"Not connected"_s);
            d->fail(d->socket.errorString());
        }
        if (deadline.hasExpired())
            d->fail(timeoutText());
        if (!d->socket.waitForReadyRead(toQtTimeout(deadline)) && d->socket.error() == QAbstractSocket::SocketTimeoutError)
            d->fail(timeoutText());
    }
    QByteArray line = d->socket.readLine(kMaxReplyLineBytes + 3);
    if (!line.endsWith('\n'))
        d->fail(lineTooLongText());
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.size() > kMaxReplyLineBytes)
        d->fail(lineTooLongText());
    return line;
}

void TcpTransport::startTls(milliseconds timeout)
{
    d->requireOpen();
    if (d->socket.bytesAvailable() > 0)
        d->fail(u"The server sent data before the TLS handshake began; the session was ended, as that data "
                "could have been forged on the way"_s);
    if (!QSslSocket::supportsSsl())
        d->fail(u"TLS is not available on this computer"_s);
    d->socket.startClientEncryption();
    if (!d->socket.waitForEncrypted(toQtTimeout(timeout))) {
        QStringList reasons;
        QSslCertificate certificate;
        for (const QSslError &error : d->socket.sslHandshakeErrors()) {
            reasons << error.errorString();
            if (certificate.isNull())
                certificate = error.certificate();
        }
        if (reasons.isEmpty())
            d->failFromSocket();
        if (certificate.isNull())
            certificate = d->socket.peerCertificate();
        d->fail(u"The TLS certificate of %1 was not accepted: %2%3. No password was sent. A provider with its own "
                "certificate authority needs that authority's certificate file named in the MailCaFile setting; "
                "MailRequireTls never turns this check off."_s
                    .arg(d->host, reasons.join(u"; "_s), describe(certificate)));
    }
}

bool TcpTransport::isOpen() const
{
    return d->socket.state() == QAbstractSocket::ConnectedState;
}

void TcpTransport::close()
{
    if (d->socket.state() == QAbstractSocket::ConnectedState) {
        d->socket.disconnectFromHost();
        if (d->socket.state() != QAbstractSocket::UnconnectedState)
            d->socket.waitForDisconnected(1000);
    }
    d->socket.abort();
}

} // namespace mailer
