#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

// One window per user: the first start holds a lock file and listens on a local socket, both in the
// user's runtime folder; a later start tells the first one to come forward and goes away.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    ~SingleInstance() override;

    // The instance of this process when it is the first; nullptr when another one holds the lock, which
    // has then been asked to come forward. folder: where the lock and the socket live (empty: the
    // user's runtime folder).
    static std::unique_ptr<SingleInstance> acquire(const QString &folder = QString());

    // Another live process of this user holds the lock: a window is open. Takes nothing.
    static bool heldElsewhere(const QString &folder = QString());

signals:
    // A later start asked this window to come forward.
    void activationRequested();

private:
    SingleInstance() = default;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer *m_server = nullptr;
};
