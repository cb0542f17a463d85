/*
 * Runs the avisora-descadastro program as a child process and talks HTTP/1.1 to it over plain
 * sockets. Service writes the key and secret files once, and start() learns the port from the
 * program's first output line, so port() is of use only after start() returned true. The request
 * builders only assemble bytes; a Client sends them and cuts whole answers out of its buffer, and
 * statusOf and journalLines wrap that for a single request.
 */
#include "service_fixture.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

using namespace Qt::StringLiterals;

namespace unsubscribe_test {

// Derives the key as the Service constructor does, so the default arguments match the one key in
// its key file.
QByteArray tokenFor(qint64 ledgerId, int keyId, const QByteArray &ringSecret)
{
    return common::makeWebToken(ledgerId, keyId, common::webTokenKey(ringSecret));
}

namespace {

void writeOwnerOnly(const QString &path, const QByteArray &text)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(text);
        // Sets exactly these two bits, which drops access for group and others.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

} // namespace

Service::Service(QStringList extra) : m_extra(std::move(extra))
{
    writeOwnerOnly(m_dir.filePath(u"chave"_s), common::webKeyFileText({{1, common::webTokenKey(kRingSecret)}}));
    writeOwnerOnly(m_dir.filePath(u"segredo"_s), kBearer + '\n');
}

Service::~Service()
{
    stop();
}

bool Service::start()
{
    // Keeps standard error apart, so the line read below comes from standard output.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral(AVISORA_BIN_DIR "/avisora-descadastro"),
                    QStringList{u"--porta"_s, u"0"_s, u"--chave"_s, m_dir.filePath(u"chave"_s), u"--diario"_s,
                                journalPath(), u"--segredo-arquivo"_s, m_dir.filePath(u"segredo"_s)}
                        + m_extra);
    if (!m_process.waitForStarted(20000))
        return false;
    // Output may arrive in pieces, so it waits for a full line; the 20 seconds apply to each wait,
    // not to the sum.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(20000))
            return false;
    }
    const QByteArray line = m_process.readLine().trimmed();
    // A line ending in ":40123" gives 40123; text that is no number gives 0, and start() reports
    // failure.
    m_port = line.mid(line.lastIndexOf(':') + 1).toInt();
    return m_port > 0;
}

void Service::kill()
{
    // processId() is 0 when nothing runs, and signalling pid 0 would hit the test's own process
    // group. stop() has the same guard.
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
    m_process.waitForFinished(20000);
}

void Service::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(m_process.processId()), SIGTERM);
    // SIGTERM lets the program end by itself; SIGKILL follows only after 20 seconds.
    if (!m_process.waitForFinished(20000))
        kill();
}

Client::Client(int port, const char *from)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding first makes the service see `from` as the peer address; the local port stays 0, so
    // the system picks one.
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(m_fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(m_fd);
        // Makes connected() false and keeps the destructor from closing the descriptor twice.
        m_fd = -1;
    }
}

Client::~Client()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Client::write(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(m_fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

std::optional<QByteArray> Client::readAnswer(int timeoutMs)
{
    for (;;) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QByteArray head = m_buffer.left(end).toLower();
            const qsizetype at = head.indexOf("content-length:");
            // The header name with its colon is 15 characters; without that header the body counts
            // as empty. With the head ending at 80 and a length of 12, the answer is complete at
            // 80 + 4 + 12 = 96 bytes.
            const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            if (m_buffer.size() >= end + 4 + length) {
                const QByteArray answer = m_buffer.left(end + 4 + length);
                // Bytes past this answer stay buffered for the next call on the same connection.
                m_buffer.remove(0, answer.size());
                return answer;
            }
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return std::nullopt;
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return std::nullopt;
        m_buffer.append(chunk, n);
    }
}

bool Client::closedByPeer(int timeoutMs)
{
    pollfd p{m_fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0) {
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        // An orderly close (0) and a reset (below 0) both count as closed; data still arriving is
        // discarded and restarts the timeout.
        if (n <= 0)
            return true;
    }
    return false;
}

int statusOf(int port, const QByteArray &request, const char *from, QByteArray *answer)
{
    Client c(port, from);
    if (!c.connected() || !c.write(request))
        return 0;
    const std::optional<QByteArray> a = c.readAnswer();
    if (!a)
        return 0;
    if (answer)
        *answer = *a;
    // "HTTP/1.1 " takes 9 characters, so the three digits of the status start at index 9.
    return a->mid(9, 3).toInt();
}

QByteArray post(const QByteArray &path, const QByteArray &contentType, const QByteArray &body,
                const QByteArray &extraHeaders)
{
    // extraHeaders must end each header with \r\n, because the blank line that closes the head
    // follows directly.
    return "POST " + path + " HTTP/1.1\r\nHost: sair.test\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

QByteArray get(const QByteArray &path, const QByteArray &extraHeaders)
{
    return "GET " + path + " HTTP/1.1\r\nHost: sair.test\r\n" + extraHeaders + "\r\n";
}

QByteArray multipart(const QByteArray &boundary, const QByteArray &name, const QByteArray &value)
{
    // The \r\n before the closing boundary belongs to the delimiter, not to the value.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--" +
           boundary + "--\r\n";
}

QList<QByteArray> journalLines(int port, qint64 since)
{
    QByteArray answer;
    const int status = statusOf(port, get("/api/descadastros?desde=" + QByteArray::number(since),
                                          "Authorization: Bearer " + kBearer + "\r\n"), "127.0.0.1", &answer);
    if (status != 200)
        return {};
    QList<QByteArray> lines = answer.mid(answer.indexOf("\r\n\r\n") + 4).split('\n');
    // The break after the last line leaves an empty piece: "a\nb\n" splits into a, b and nothing.
    lines.removeAll(QByteArray());
    return lines;
}

} // namespace unsubscribe_test
