#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <mutex>
#include <stdexcept>

struct sqlite3;

namespace unsubscribe {

struct JournalError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct JournalEntry {
    qint64 id = 0;
    QByteArray token;
    QByteArray receivedAt; // UTC, "2026-01-31T12:00:00Z"
};

// The service's journal: a SQLite database in WAL mode with synchronous commits, so a request is on
// disk before it is answered. Its identity is made once, when the file is created, so a reader can
// tell a new journal from the one it read before. The same token again is the same request. Every
// value reaches SQL as a bound parameter.
class Journal {
public:
    explicit Journal(const QString &path);
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    const QByteArray &identity() const { return m_identity; }
    // Keeps the request (or finds it kept); throws JournalError when the disk refuses it.
    void add(const QByteArray &token, const QByteArray &receivedAt, const QByteArray &client);
    // The requests after id, oldest first, at most limit of them.
    QList<JournalEntry> after(qint64 id, int limit);
    // Blanks the client's address of requests received before `before` (same form as receivedAt).
    int blankClientsBefore(const QByteArray &before);

    static QByteArray nowUtc();
    static QByteArray utcDaysAgo(int days);

private:
    void exec(const char *sql);
    void createOrRead();

    sqlite3 *m_db = nullptr;
    QByteArray m_identity;
    std::mutex m_lock;
};

} // namespace unsubscribe
