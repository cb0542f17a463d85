/*
 * Speaks a line-based protocol to a mail server over TCP, with an optional switch to TLS, and
 * gives the caller blocking calls on top of Qt's event-driven socket. Each blocking step states a
 * condition and hands it to one shared wait, which turns an event loop until the condition holds,
 * the time is up or a stop is honoured. Received bytes collect in a private buffer from which
 * lines are cut. The usual order is connect, exchange lines, upgrade to TLS once the plain replies
 * are read, exchange further lines, close. Timeouts and network failures abort the socket, so the
 * caller has to connect again before going on.
 */
#include <mailer/linetransport.h>

#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

namespace {

QString timeoutText(const QString &where)
{
    return u"Servidor %1 não respondeu a tempo"_s.arg(where);
}

QString lineTooLongText(const QString &where, qsizetype maxBytes)
{
    return u"Servidor %1 enviou uma linha com mais de %2 bytes"_s.arg(where).arg(maxBytes);
}

// An empty path means no extra authorities and is no error. A path that yields no certificate
// throws, so a mistyped setting shows up when the transport is constructed and not later as a
// puzzling handshake failure.
QList<QSslCertificate> readCaFile(const QString &path)
{
    if (path.isEmpty())
        return {};
    // PEM is tried first and DER only if that found nothing, so the operator need not say which
    // encoding the file has.
    QList<QSslCertificate> certificates = QSslCertificate::fromPath(path, QSsl::Pem);
    if (certificates.isEmpty())
        certificates = QSslCertificate::fromPath(path, QSsl::Der);
    if (certificates.isEmpty())
        throw common::Error(
            u"Configuração MailCaFile: nenhum certificado de AC pôde ser lido do arquivo \"%1\""_s.arg(path));
    return certificates;
}

// Returns a fragment that starts with its own space, or nothing for a null certificate, so the
// caller can append it to a sentence without a test.
QString describe(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return {};
    const auto name = [](const QStringList &parts) { return parts.isEmpty() ? u"?"_s : parts.join(u", "_s); };
    // All four values go into one arg call, which substitutes in a single pass: a certificate name
    // that itself contains "%3" is left as it is.
    return u" (certificado \"%1\", emitido por \"%2\", válido de %3 a %4)"_s.arg(
        name(certificate.subjectInfo(QSslCertificate::CommonName)),
        name(certificate.issuerInfo(QSslCertificate::CommonName)),
        certificate.effectiveDate().toString(Qt::ISODate), certificate.expiryDate().toString(Qt::ISODate));
}

} // namespace

struct TcpTransport::Private {
    QSslSocket socket;
    QString host;
    quint16 port = 0;
    std::stop_token stop;
    milliseconds stopGrace = kStopGrace;
    // Called from inside a wait, on the waiting thread, when a stop is first seen and the grace is
    // above zero.
    std::function<void()> graceBegins;
    // Made on the first wait.
    std::unique_ptr<QEventLoop> loop;
    // Like the socket, this timer belongs to the thread that constructed the transport, so the
    // waits must run on that thread.
    QTimer tick;
    // Received bytes not yet handed out as lines: in[pos..] is unread, and in[pos..scanned] is known
    // to hold no line break. Reading in chunks rather than a line at a time keeps a long message from
    // costing one socket call per line.
    QByteArray in;
    qsizetype pos = 0;
    qsizetype scanned = 0;

    // The server as the operator names it in the settings: host:port.
    QString where() const { return u"%1:%2"_s.arg(host).arg(port); }

    qsizetype unread() const { return in.size() - pos; }

    void clearInput()
    {
        in.clear();
        pos = 0;
        scanned = 0;
    }

    // Appends at most chunk bytes of what the socket holds; a peer that floods is read no faster than
    // its lines are taken, so memory stays bounded by the line cap.
    void takeAvailable(qsizetype chunk)
    {
        // Lines already handed out are dropped here, once per refill, and not after each line.
        // With pos 5, scanned 12 and 12 bytes held, 7 bytes stay, scanned becomes 7 and pos 0.
        if (pos > 0) {
            in.remove(0, pos);
            scanned -= pos;
            pos = 0;
        }
        const qsizetype n = qsizetype(std::min<qint64>(socket.bytesAvailable(), chunk));
        const qsizetype old = in.size();
        in.resize(old + n);
        const qint64 got = socket.read(in.data() + old, n);
        // Trims the buffer to what was really read. With 10 old bytes, room for 5 and 3 received,
        // it ends at 13; a read error of -1 counts as 0 and leaves the old 10.
        in.resize(old + qsizetype(std::max<qint64>(got, 0)));
    }

    // A failed transport is closed: a reply that arrives late must never be taken for the answer
    // to a later command.
    [[noreturn]] void fail(const QString &text)
    {
        socket.abort();
        clearInput();
        throw NetworkError(text);
    }

    // Cleans up just as fail does, but throws a type of its own so that callers can tell an
    // oversized line from a network failure.
    [[noreturn]] void failTooLong(qsizetype maxBytes)
    {
        socket.abort();
        clearInput();
        throw LineTooLongError(lineTooLongText(where(), maxBytes));
    }

    [[noreturn]] void failTimeout() { fail(timeoutText(where())); }

    [[noreturn]] void failFromSocket()
    {
        // No case needs a break because fail never returns. The texts, including the socket's
        // error string, are built before fail aborts the socket.
        switch (socket.error()) {
        case QAbstractSocket::ConnectionRefusedError:
            fail(u"Servidor %1 recusou a conexão"_s.arg(where()));
        case QAbstractSocket::HostNotFoundError:
            fail(u"Servidor %1 não encontrado: o nome %2 não foi resolvido"_s.arg(where(), host));
        case QAbstractSocket::RemoteHostClosedError:
            fail(u"Servidor %1 encerrou a conexão"_s.arg(where()));
        case QAbstractSocket::SocketTimeoutError:
            failTimeout();
        // This is also the value a socket has when no error was ever recorded, so a socket that is
        // simply not connected gets the plain "no connection" text.
        case QAbstractSocket::UnknownSocketError:
            if (socket.state() != QAbstractSocket::ConnectedState)
                fail(notConnectedText());
            [[fallthrough]];
        default:
            fail(u"Servidor %1: falha de rede\n%2"_s.arg(where(), socket.errorString()));
        }
    }

    QString notConnectedText() const
    {
        // The host is empty until the first connectToHost, and then there is no server to name.
        return host.isEmpty() ? u"Sem conexão com o servidor"_s : u"Sem conexão com o servidor %1"_s.arg(where());
    }

    QEventLoop &eventLoop()
    {
        // Returning early also keeps the connections below from being made twice.
        if (loop)
            return *loop;
        loop = std::make_unique<QEventLoop>();
        QEventLoop *l = loop.get();
        tick.setSingleShot(true);
        QObject::connect(&tick, &QTimer::timeout, l, &QEventLoop::quit);
        for (auto signal : {&QIODevice::readyRead, &QIODevice::readChannelFinished})
            QObject::connect(&socket, signal, l, &QEventLoop::quit);
        // Connected apart from the loop above because this signal carries a byte count and so has
        // a different signature.
        QObject::connect(&socket, &QIODevice::bytesWritten, l, &QEventLoop::quit);
        QObject::connect(&socket, &QAbstractSocket::stateChanged, l, &QEventLoop::quit);
        QObject::connect(&socket, &QAbstractSocket::errorOccurred, l, &QEventLoop::quit);
        QObject::connect(&socket, &QSslSocket::encrypted, l, &QEventLoop::quit);
        QObject::connect(&socket, &QSslSocket::sslErrors, l, &QEventLoop::quit);
        return *loop;
    }

    // Ends the wait with a NetworkError once a stop was requested and its grace ran out; stopDeadline
    // starts as Forever and holds the grace's end from the first look that saw the stop.
    void checkStop(QDeadlineTimer &stopDeadline)
    {
        if (!stop.stop_requested())
            return;
        if (stopDeadline.isForever()) {
            // A grace of zero gives a deadline that has already expired, so the test below ends
            // the wait on this same look, with the second message.
            stopDeadline = QDeadlineTimer(stopGrace.count());
            if (stopGrace.count() > 0 && graceBegins)
                graceBegins();
        }
        if (stopDeadline.hasExpired()) {
            if (stopGrace.count() > 0)
                fail(u"Interrompido pelo operador: o servidor %1 não respondeu a tempo"_s.arg(where()));
            fail(u"Interrompido pelo operador enquanto aguardava o servidor %1"_s.arg(where()));
        }
    }

    // Runs the event loop until done() holds or the deadline passes; false on the deadline. The
    // socket's own signals end each turn, a short tick keeps an eye on the stop request.
    bool waitUntil(const std::function<bool()> &done, const QDeadlineTimer &deadline, bool honourStop = true)
    {
        // Local to this call: every wait that sees the stop gets a full grace of its own and may
        // call graceBegins again.
        QDeadlineTimer stopDeadline = QDeadlineTimer::Forever;
        while (!done()) {
            if (deadline.hasExpired())
                return false;
            if (honourStop)
                checkStop(stopDeadline);
            QEventLoop &l = eventLoop();
            // A quit that arrives before exec is lost, so the tick also limits how long a missed
            // signal can delay the next test. With 30 ms left it fires after 30 ms, with 5 s left
            // after 100 ms.
            tick.start(int(std::clamp<qint64>(deadline.remainingTime(), 0, 100)));
            l.exec();
        }
        tick.stop();
        return true;
    }

    void flush(milliseconds timeout)
    {
        // Whatever the kernel takes at once needs no wait for the socket to become writable.
        socket.flush();
        if (socket.bytesToWrite() == 0)
            return;
        const bool done = waitUntil(
            [this] { return socket.bytesToWrite() == 0 || socket.state() != QAbstractSocket::ConnectedState; },
            QDeadlineTimer(timeout.count()));
        if (!done)
            failTimeout();
        // The wait also ends when the connection drops; bytes still unsent are what marks that as
        // a failure.
        if (socket.bytesToWrite() > 0)
            failFromSocket();
    }

    // Throws without aborting or clearing, unlike fail, so lines received before the server hung
    // up can still be read.
    void requireOpen()
    {
        if (socket.state() != QAbstractSocket::ConnectedState)
            throw NetworkError(notConnectedText());
    }
};

TcpTransport::TcpTransport(const TlsSettings &tls)
    : d(std::make_unique<Private>())
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> extra = readCaFile(tls.caFile);
    // Added to the default configuration's authorities, not put in their place, so servers with
    // publicly issued certificates keep working.
    if (!extra.isEmpty())
        conf.addCaCertificates(extra);
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    d->socket.setSslConfiguration(conf);
}

TcpTransport::~TcpTransport() = default;

void TcpTransport::connectToHost(const QString &host, quint16 port, milliseconds timeout)
{
    // Drops any earlier connection and its unread bytes, so one transport can be used for several
    // connections in turn.
    d->socket.abort();
    d->clearInput();
    // Set before connecting because the failure texts name the server through these two fields.
    d->host = host;
    d->port = port;
    d->socket.connectToHost(host, port);
    const bool done = d->waitUntil(
        [this] {
            const auto state = d->socket.state();
            // Falling back to unconnected means the attempt failed; accepting it here reports a
            // refusal at once and not after the full timeout.
            return state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState;
        },
        QDeadlineTimer(timeout.count()));
    if (!done)
        d->failTimeout();
    if (d->socket.state() != QAbstractSocket::ConnectedState)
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
        d->failFromSocket();
    d->flush(timeout);
}

// Returns the next line without its LF or CRLF. The deadline is a fixed point in time, so a server
// that sends a byte now and then cannot extend it. It is looked at only when the socket holds
// nothing, and a line already in the buffer is returned without looking at the stop request
// either.
QByteArray TcpTransport::readLine(const QDeadlineTimer &deadline, qsizetype maxBytes)
{
    constexpr qsizetype kChunk = 64 * 1024;
    for (;;) {
        const char *begin = d->in.constData();
        if (const void *nl = std::memchr(begin + d->scanned, '\n', size_t(d->in.size() - d->scanned))) {
            const qsizetype end = static_cast<const char *>(nl) - begin;
            qsizetype length = end - d->pos;
            // The length test keeps an empty line from looking at the byte before its own start.
            // For "abc\r\n" at pos 0, end is 4, length goes from 4 to 3 and pos moves to 5.
            if (length > 0 && begin[end - 1] == '\r')
                --length;
            if (length > maxBytes)
                d->failTooLong(maxBytes);
            QByteArray line(begin + d->pos, length);
            d->pos = end + 1;
            d->scanned = d->pos;
            return line;
        }
        d->scanned = d->in.size();
        // One byte over the limit is allowed because it may be the CR of a line whose LF has not
        // arrived. With maxBytes 10, 11 unread bytes may still become a valid line, 12 cannot.
        if (d->unread() > maxBytes + 1)
            d->failTooLong(maxBytes);
        // Whatever the server sent before it closed the connection is still read.
        if (d->socket.bytesAvailable() == 0) {
            if (d->socket.state() != QAbstractSocket::ConnectedState)
                d->failFromSocket();
            if (deadline.hasExpired())
                d->failTimeout();
            if (!d->waitUntil([this] { return d->socket.bytesAvailable() > 0
                                              || d->socket.state() != QAbstractSocket::ConnectedState; },
                              deadline))
                d->failTimeout();
        }
        // Asks for at least enough to complete the longest allowed line with its CRLF: with
        // maxBytes 100000 and nothing unread that is 100002 bytes, with maxBytes 1000 it is the 64
        // KiB chunk.
        d->takeAvailable(std::max(kChunk, maxBytes + 2 - d->unread()));
    }
}

void TcpTransport::startTls(milliseconds timeout)
{
    d->requireOpen();
    // Both places must be empty, the socket and our own buffer: plain bytes left in either would
    // later be read as if they had come through the encrypted session. The caller must therefore
    // have read every plain reply first.
    if (d->socket.bytesAvailable() > 0 || d->unread() > 0)
        d->fail(u"Servidor %1 enviou dados antes do início da negociação TLS; a sessão foi encerrada, pois "
                "esses dados podem ter sido forjados no caminho"_s.arg(d->where()));
    if (!QSslSocket::supportsSsl())
        d->fail(u"TLS não está disponível neste computador"_s);
    d->socket.startClientEncryption();
    if (!d->waitUntil([this] { return d->socket.isEncrypted() || d->socket.state() != QAbstractSocket::ConnectedState
                                      || !d->socket.sslHandshakeErrors().isEmpty(); },
                      QDeadlineTimer(timeout.count())))
        d->failTimeout();
    if (!d->socket.isEncrypted()) {
        QStringList reasons;
        QSslCertificate certificate;
        for (const QSslError &error : d->socket.sslHandshakeErrors()) {
            reasons << error.errorString();
            if (certificate.isNull())
                certificate = error.certificate();
        }
        // Without certificate errors the handshake ended for a network reason, which the socket's
        // own error describes better.
        if (reasons.isEmpty())
            d->failFromSocket();
        // An SSL error need not carry a certificate, so the one the server presented is used to
        // identify it.
        if (certificate.isNull())
            certificate = d->socket.peerCertificate();
        d->fail(u"O certificado TLS do servidor %1 não foi aceito: %2%3. Nenhuma senha foi enviada. Um provedor "
                "com autoridade certificadora própria precisa do arquivo de certificado dessa autoridade na "
                "configuração MailCaFile; MailRequireTls nunca desliga esta verificação."_s
                    .arg(d->where(), reasons.join(u"; "_s), describe(certificate)));
    }
}

QString TcpTransport::tlsVersion() const
{
    if (!d->socket.isEncrypted())
        return {};
    switch (d->socket.sessionProtocol()) {
    case QSsl::TlsV1_3:
        return u"TLS 1.3"_s;
    case QSsl::TlsV1_2:
        return u"TLS 1.2"_s;
    default:
        return u"TLS"_s;
    }
}

// Tells about the connection only: lines already received may still be waiting when this is false.
bool TcpTransport::isOpen() const
{
    return d->socket.state() == QAbstractSocket::ConnectedState;
}

void TcpTransport::setStopToken(std::stop_token stop)
{
    d->stop = std::move(stop);
}

void TcpTransport::setStopGrace(milliseconds grace, std::function<void()> graceBegins)
{
    d->stopGrace = grace;
    d->graceBegins = std::move(graceBegins);
}

void TcpTransport::close()
{
    if (d->socket.state() == QAbstractSocket::ConnectedState) {
        d->socket.disconnectFromHost();
        // The wait ignores the stop request, since honouring it could throw out of close. After at
        // most about a second the abort below ends the connection anyway.
        if (d->socket.state() != QAbstractSocket::UnconnectedState)
            d->waitUntil([this] { return d->socket.state() == QAbstractSocket::UnconnectedState; },
                         QDeadlineTimer(1000), false);
    }
    d->socket.abort();
    d->clearInput();
}

} // namespace mailer
