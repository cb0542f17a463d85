#pragma once

#include <common/webtoken.h>

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// The service started on 127.0.0.1 with a key file, a secret and a journal of a temporary folder,
// stopped by its pid; and a bare HTTP client, so a test says byte for byte what reaches the service.
namespace unsubscribe_test {

inline const QByteArray kRingSecret(32, 'r');
inline const QByteArray kBearer = "segredo-de-teste-0123456789";

QByteArray tokenFor(qint64 ledgerId, int keyId = 1, const QByteArray &ringSecret = kRingSecret);

class Service {
public:
    explicit Service(QStringList extra = {});
    ~Service();
    // Starts (again, on the same journal); false when it did not say where it listens.
    bool start();
    void kill();
    void stop();
    int port() const { return m_port; }
    QString journalPath() const { return m_dir.filePath(QStringLiteral("diario.sqlite")); }
    qint64 pid() const { return m_process.processId(); }

private:
    QTemporaryDir m_dir;
    QStringList m_extra;
    QProcess m_process;
    int m_port = 0;
};

// A connection from a local address (127.0.0.1 or another of 127/8).
class Client {
public:
    explicit Client(int port, const char *from = "127.0.0.1");
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool connected() const { return m_fd >= 0; }
    bool write(const QByteArray &bytes);
    // The whole answer (headers and body, by Content-Length), or nothing when the connection ended first.
    std::optional<QByteArray> readAnswer(int timeoutMs = 20000);
    // Waits until the service closes the connection; false when it is still open after timeoutMs.
    bool closedByPeer(int timeoutMs);

private:
    int m_fd = -1;
    QByteArray m_buffer;
};

// The status of one whole request on a connection of its own; 0 when it got no answer.
int statusOf(int port, const QByteArray &request, const char *from = "127.0.0.1", QByteArray *answer = nullptr);
QByteArray post(const QByteArray &path, const QByteArray &contentType, const QByteArray &body,
                const QByteArray &extraHeaders = {});
QByteArray get(const QByteArray &path, const QByteArray &extraHeaders = {});
QByteArray multipart(const QByteArray &boundary, const QByteArray &name, const QByteArray &value);
// The JSON lines of /api/descadastros after `since`.
QList<QByteArray> journalLines(int port, qint64 since = 0);

} // namespace unsubscribe_test
