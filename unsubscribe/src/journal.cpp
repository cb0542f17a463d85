/*
 * Keeps the unsubscribe requests in a SQLite file and hands them out in id order. The constructor
 * opens the file, sets how it syncs and makes or reads the tables and the identity before another
 * method can run. After that m_identity doesn't change, so it is read without a lock, while add,
 * after and blankClientsBefore share one connection and take m_lock in turn. Each SQLite failure
 * in them leaves as a JournalError from Statement or exec.
 */
#include "journal.h"

#include <QDateTime>
#include <QFile>
#include <QRandomGenerator>

#include <sqlite3.h>

namespace unsubscribe {

namespace {

// A prepared statement, finalised however the code around it ends.
class Statement {
public:
    // db must outlive the statement: SQLite refuses to close a connection that still has
    // unfinalised ones.
    Statement(sqlite3 *db, const char *sql) : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            throw JournalError(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // A null QByteArray is stored as SQL NULL, an empty one as an empty text. SQLITE_TRANSIENT
    // makes SQLite copy the bytes, so the caller's array may go before step().
    void bind(int at, const QByteArray &text)
    {
        if (text.isNull())
            sqlite3_bind_null(m_stmt, at);
        else
            sqlite3_bind_text(m_stmt, at, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int at, qint64 n) { sqlite3_bind_int64(m_stmt, at, n); }
    // True for a row, false at the end.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw JournalError(sqlite3_errmsg(m_db));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    QByteArray text(int column) const
    {
        // The text is asked for before its length, since this call may convert the value and the
        // byte count must be that of the converted form. The pointer lasts until the next step,
        // hence the copy.
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
        return p ? QByteArray(p, sqlite3_column_bytes(m_stmt, column)) : QByteArray();
    }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

} // namespace

Journal::Journal(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (sqlite3_open_v2(native.constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. A failed open
        // can still leave a handle that has to be closed.
        const std::string error = m_db ? sqlite3_errmsg(m_db) : "sem memória";
        sqlite3_close(m_db);
        throw JournalError(path.toStdString() + ": " + error);
    }
    try {
        sqlite3_busy_timeout(m_db, 5000);
        exec("PRAGMA journal_mode=WAL");
        // In WAL mode only FULL syncs the log at every commit: an answered request survives a crash.
        exec("PRAGMA synchronous=FULL");
        createOrRead();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the connection is closed here.
        sqlite3_close(m_db);
        throw;
    }
}

Journal::~Journal()
{
    sqlite3_close(m_db);
}

void Journal::exec(const char *sql)
{
    char *error = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        throw JournalError(text);
    }
}

void Journal::createOrRead()
{
    // Takes the write lock before looking. Two processes opening a new file at once would
    // otherwise both find identidade empty and each insert an identity.
    exec("BEGIN IMMEDIATE");
    try {
        exec("CREATE TABLE IF NOT EXISTS identidade (id TEXT NOT NULL)");
        exec("CREATE TABLE IF NOT EXISTS pedidos (id INTEGER PRIMARY KEY AUTOINCREMENT, token TEXT NOT NULL UNIQUE, "
             "recebido_em TEXT NOT NULL, cliente TEXT)");
        {
            Statement read(m_db, "SELECT id FROM identidade");
            if (read.step())
                m_identity = read.text(0);
        }
        if (m_identity.isEmpty()) {
            QByteArray random(16, Qt::Uninitialized);
            QRandomGenerator::system()->generate(reinterpret_cast<quint32 *>(random.data()),
                                                 reinterpret_cast<quint32 *>(random.data() + random.size()));
            m_identity = random.toHex();
            Statement write(m_db, "INSERT INTO identidade (id) VALUES (?)");
            write.bind(1, m_identity);
            write.step();
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// A token already kept inserts no row and raises no error, so its first time and client stay as
// they were.
void Journal::add(const QByteArray &token, const QByteArray &receivedAt, const QByteArray &client)
{
    std::lock_guard guard(m_lock);
    // Looked for first, so a request again takes no number of the sequence.
    Statement s(m_db, "INSERT INTO pedidos (token, recebido_em, cliente) SELECT ?, ?, ? "
                      "WHERE NOT EXISTS (SELECT 1 FROM pedidos WHERE token = ?)");
    s.bind(1, token);
    s.bind(2, receivedAt);
    s.bind(3, client);
    s.bind(4, token);
    s.step();
}

QList<JournalEntry> Journal::after(qint64 id, int limit)
{
    std::lock_guard guard(m_lock);
    // The last id a reader holds is its next cursor: with ids 1, 2 and 3, after(1, 1) gives 2,
    // then after(2, 1) gives 3. Zero starts from the oldest.
    Statement s(m_db, "SELECT id, token, recebido_em FROM pedidos WHERE id > ? ORDER BY id LIMIT ?");
    s.bind(1, id);
    s.bind(2, static_cast<qint64>(limit));
    QList<JournalEntry> out;
    while (s.step())
        out.append({s.integer(0), s.text(1), s.text(2)});
    return out;
}

int Journal::blankClientsBefore(const QByteArray &before)
{
    std::lock_guard guard(m_lock);
    // Times compare as text because they share one fixed-width UTC form, largest unit first.
    Statement s(m_db, "UPDATE pedidos SET cliente = NULL WHERE cliente IS NOT NULL AND recebido_em < ?");
    s.bind(1, before);
    s.step();
    // Read under the same lock, so the count is of this update and not of another thread's
    // statement.
    return sqlite3_changes(m_db);
}

QByteArray Journal::nowUtc()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1();
}

QByteArray Journal::utcDaysAgo(int days)
{
    return QDateTime::currentDateTimeUtc().addDays(-days).toString(Qt::ISODate).toLatin1();
}

} // namespace unsubscribe
