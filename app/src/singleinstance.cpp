#include "singleinstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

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

bool askFirstToComeForward(const QString &socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(kWaitMs))
        return false;
    socket.write(kRaise);
    socket.waitForBytesWritten(kWaitMs);
    socket.disconnectFromServer();
    return true;
}

} // namespace

SingleInstance::~SingleInstance() = default;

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
