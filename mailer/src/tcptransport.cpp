#include <mailer/linetransport.h>

#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

namespace {

QString timeoutText(milliseconds timeout)
{
    return u"No answer from the server within %1 seconds"_s.arg(double(timeout.count()) / 1000.0);
}

int toQtTimeout(milliseconds timeout)
{
    return int(std::clamp<milliseconds::rep>(timeout.count(), 0, std::numeric_limits<int>::max()));
}

} // namespace

struct TcpTransport::Private {
    QSslSocket socket;

    // A failed transport is closed: a reply that arrives late must never be taken for the answer
    // to a later command.
    [[noreturn]] void fail(const QString &text)
    {
        socket.abort();
        throw NetworkError(text);
    }

    [[noreturn]] void failFromSocket(milliseconds timeout)
    {
        if (socket.error() == QAbstractSocket::SocketTimeoutError)
            fail(timeoutText(timeout));
        fail(socket.errorString());
    }

    void flush(milliseconds timeout)
    {
        while (socket.bytesToWrite() > 0) {
            if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForBytesWritten(toQtTimeout(timeout)))
                failFromSocket(timeout);
        }
    }

    void requireOpen()
    {
        if (socket.state() != QAbstractSocket::ConnectedState)
            throw NetworkError(u"Not connected"_s);
    }
};

TcpTransport::TcpTransport(const QList<QSslCertificate> &extraCaCertificates)
    : d(std::make_unique<Private>())
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    if (!extraCaCertificates.isEmpty())
        conf.addCaCertificates(extraCaCertificates);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    d->socket.setSslConfiguration(conf);
}

TcpTransport::~TcpTransport() = default;

void TcpTransport::connectToHost(const QString &host, quint16 port, milliseconds timeout)
{
    d->socket.abort();
    d->socket.connectToHost(host, port);
    if (!d->socket.waitForConnected(toQtTimeout(timeout)))
        d->failFromSocket(timeout);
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

QByteArray TcpTransport::readLine(milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    // Whatever the server sent before it closed the connection is still read.
    while (!d->socket.canReadLine()) {
        if (d->socket.state() != QAbstractSocket::ConnectedState) {
            if (d->socket.error() == QAbstractSocket::UnknownSocketError)
                d->fail(u"Not connected"_s);
            d->fail(d->socket.errorString());
        }
        if (deadline.hasExpired())
            d->fail(timeoutText(timeout));
        if (!d->socket.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), std::numeric_limits<int>::max())))
            && d->socket.error() == QAbstractSocket::SocketTimeoutError)
            d->fail(timeoutText(timeout));
    }
    QByteArray line = d->socket.readLine();
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

void TcpTransport::startTls(milliseconds timeout)
{
    d->requireOpen();
    if (!QSslSocket::supportsSsl())
        d->fail(u"TLS is not available on this computer"_s);
    d->socket.startClientEncryption();
    if (!d->socket.waitForEncrypted(toQtTimeout(timeout))) {
        QStringList reasons;
        for (const QSslError &error : d->socket.sslHandshakeErrors())
            reasons << error.errorString();
        if (reasons.isEmpty())
            d->failFromSocket(timeout);
        d->fail(u"TLS handshake failed: "_s + reasons.join(u"; "_s));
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
