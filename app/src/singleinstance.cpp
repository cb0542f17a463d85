#include "singleinstance.h"

#include <QDir>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>

#include <signal.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int kWaitMs = 2000;
const QByteArray kRaise = "raise\n";

QString instanceFolder(const QString &folder)
{
    if (!folder.isEmpty())
        return folder;
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    return runtime;
}

// The user's id in the names keeps two users apart even where they share a runtime folder.
QString baseName()
{
    return u"avisora-%1"_s.arg(::getuid());
}

// Through an event loop of its own, as every wait of the program; nothing else runs yet.
void askFirstToComeForward(const QString &socketPath)
{
    QLocalSocket socket;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QLocalSocket::connected, &socket, [&socket] { socket.write(kRaise); });
    QObject::connect(&socket, &QLocalSocket::bytesWritten, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QLocalSocket::errorOccurred, &loop, &QEventLoop::quit);
    socket.connectToServer(socketPath);
    limit.start(kWaitMs);
    loop.exec();
    socket.disconnectFromServer();
}

} // namespace

SingleInstance::~SingleInstance() = default;

bool SingleInstance::heldElsewhere(const QString &folder)
{
    QLockFile lock(QDir(instanceFolder(folder)).filePath(baseName() + u".lock"_s));
    qint64 pid = 0;
    QString host, application;
    if (!lock.getLockInfo(&pid, &host, &application) || pid <= 0 || pid == ::getpid())
        return false;
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const QString &folder)
{
    const QDir dir(instanceFolder(folder));
    const QString socketPath = dir.filePath(baseName() + u".sock"_s);
    auto lock = std::make_unique<QLockFile>(dir.filePath(baseName() + u".lock"_s));
    // A lock left by a process that died is taken over at once (QLockFile checks its pid).
    lock->setStaleLockTime(0);
    if (!lock->tryLock(100)) {
        if (lock->error() == QLockFile::LockFailedError) {
            askFirstToComeForward(socketPath);
            return nullptr;
        }
        // No folder to lock in: one window is not worth refusing to start.
        return std::unique_ptr<SingleInstance>(new SingleInstance);
    }
    std::unique_ptr<SingleInstance> instance(new SingleInstance);
    instance->m_lock = std::move(lock);
    QLocalServer::removeServer(socketPath);
    instance->m_server = new QLocalServer(instance.get());
    instance->m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (instance->m_server->listen(socketPath)) {
        SingleInstance *self = instance.get();
        connect(self->m_server, &QLocalServer::newConnection, self, [self] {
            while (QLocalSocket *peer = self->m_server->nextPendingConnection()) {
                connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                connect(peer, &QLocalSocket::readyRead, self, [self, peer] {
                    // Only the one word is read; a peer cannot make this process hold more.
                    if (peer->readLine(16) == kRaise)
                        emit self->activationRequested();
                    peer->disconnectFromServer();
                });
            }
        });
    }
    return instance;
}
