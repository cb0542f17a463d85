#pragma once

#include <common/error.h>
#include <store/codepage.h>
#include <store/fbhandle.h>

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>
#include <memory>
#include <thread>

namespace store {

// A database error; the message is the server's lines joined by line breaks, a final full stop removed.
// code is the server's first error code (isc_..., 0 for errors raised here) and sqlState its SQLSTATE.
class DbError : public common::Error {
public:
    explicit DbError(const QString &message, long code = 0, const QString &sqlState = QString())
        : common::Error(message), m_code(code), m_sqlState(sqlState)
    {
    }
    long code() const noexcept { return m_code; }
    const QString &sqlState() const noexcept { return m_sqlState; }
    // The connection to the server is gone (network error, shutdown): nothing more can be done on it.
    bool isConnectionLost() const noexcept;
    // A primary or unique key already holds the value written.
    bool isDuplicateKey() const noexcept;
    // The embedded engine of another process holds the database file.
    bool isOpenElsewhere() const noexcept { return m_openElsewhere; }
    void setOpenElsewhere(bool openElsewhere) { m_openElsewhere = openElsewhere; }

    // Where in the statement's text the server placed the error (from 1), when it said.
    struct Position {
        int line = 0;
        int column = 0;
    };
    const std::optional<Position> &position() const noexcept { return m_position; }
    void setPosition(std::optional<Position> position) { m_position = position; }

private:
    long m_code;
    QString m_sqlState;
    std::optional<Position> m_position;
    bool m_openElsewhere = false;
};

struct ConnectionParams {
    // A bare path uses the embedded engine; "host:path" or "host/port:path" reaches a server.
    QString databaseName;
    QString userName;
    QString password;
    QString codePage = QStringLiteral("windows-1252");
    // How long a write waits for a row another connection has locked before it fails with the
    // server's conflict text.
    int lockTimeoutSeconds = 10;
};

// Values travel as QVariant: null, QString (text), int (INTEGER/SMALLINT), qlonglong (BIGINT),
// QDate (DATE), QDateTime (TIMESTAMP), double (other numbers), QByteArray (BLOB, read whole, and text
// of character set OCTETS, as stored). A QByteArray parameter is text sent as these bytes, without
// the code page, or a BLOB's content.
using Row = QVariantList;

class Database;
struct OutputLayout;

// A forward-only cursor of one open query.
class Cursor {
public:
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    const QStringList &columnNames() const { return m_names; }
    // Reads the next row into row; false at the end (the cursor is then closed).
    bool fetch(Row &row);
    // The same, kept as bytes and appended to `packed`: a fraction of a Row's room and time, for rows
    // kept by the million. packedValue() reads a value of it.
    bool fetchPacked(QByteArray &packed);
    // How the rows lie, for reading packed rows once the cursor is closed.
    const std::shared_ptr<const OutputLayout> &layout() const { return m_layout; }
    bool isOpen() const { return m_rs != nullptr; }
    void close();

private:
    friend class Statement;
    Cursor(Database &db, fb::Owned<Firebird::IResultSet, fb::End> rs, fb::Owned<Firebird::IMessageMetadata> meta,
           const QStringList &names, std::shared_ptr<const OutputLayout> layout);
    // Reads the next row into the buffer and hands it to `take`; false at the end.
    template <typename Take>
    bool fetchWith(Take &&take);
    Database &m_db;
    fb::Owned<Firebird::IResultSet, fb::End> m_rs;
    fb::Owned<Firebird::IMessageMetadata> m_meta;
    std::vector<unsigned char> m_buffer;
    QStringList m_names;
    std::shared_ptr<const OutputLayout> m_layout;
};

// A value of a row read with Cursor::fetchPacked; null past the last field.
QVariant packedValue(const OutputLayout &layout, QByteArrayView packed, int field, const CodePage &codePage);
// Whether rows of the two layouts pack alike, value for value.
bool packsAlike(const OutputLayout &a, const OutputLayout &b);

// A prepared statement, owned by its Database (which caches them by text).
class Statement {
public:
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    void execute(const Row &params = {});
    std::unique_ptr<Cursor> open(const Row &params = {});
    // Whether a text parameter (from 0) takes this text: a longer one fails the whole execution
    // before it reaches the server.
    bool takesText(int index, const QString &text) const;

private:
    friend class Database;
    size_t textLimit(unsigned index) const;
    Statement(Database &db, fb::Owned<Firebird::IStatement, fb::End> st, const QString &sql);
    void noteWrite() const;
    struct Input;
    Firebird::ITransaction *transaction() const;
    void bind(const Row &params, Input &input);
    Database &m_db;
    fb::Owned<Firebird::IStatement, fb::End> m_st;
    QStringList m_paramNames;
    fb::Owned<Firebird::IMessageMetadata> m_in;
    fb::Owned<Firebird::IMessageMetadata> m_out;
    QStringList m_outNames;
    std::shared_ptr<const OutputLayout> m_outLayout;
    bool m_readsOnly = false;
    // The input layout of the last execution, reused while the values keep their types and fit.
    fb::Owned<Firebird::IMessageMetadata> m_lastMeta;
    std::vector<std::pair<unsigned, unsigned>> m_lastSignature;
};

// Told of every call to the server with its time, when set (benchmarks watch for calls that hold the
// window up).
using CallObserver = std::function<void(const char *function, std::chrono::steady_clock::duration took)>;
CallObserver &callObserver();
// Calls made on the calling thread from now on are not told: they run beside the window, not in its way.
void keepCallsOfThisThreadUntold();

// Something that keeps a cursor of a connection open from one call to the next (the listing). The
// connection lets it go of its cursors before it commits and detaches, and tells it when it is gone,
// so no cursor outlives the attachment it was opened on.
class CursorHolder {
public:
    explicit CursorHolder(Database &db);
    virtual ~CursorHolder();
    CursorHolder(const CursorHolder &) = delete;
    CursorHolder &operator=(const CursorHolder &) = delete;

protected:
    // Ends every cursor and statement of the connection that is held; never throws.
    virtual void releaseCursors() noexcept = 0;

private:
    friend class Database;
    Database *m_connection;
};

class CallThread;

// The one connection and its one transaction, which every read and write of the program uses.
class Database {
public:
    Database();
    // Ends the program's work: commit, or roll back when the commit fails; then detach.
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    void setParams(const ConnectionParams &params);
    const ConnectionParams &params() const { return m_params; }

    bool isConnected() const { return m_att != nullptr; }
    bool inTransaction() const { return m_tra != nullptr; }

    // Attaches; nothing happens if attached. A missing database name fails like an unreachable database.
    void open();
    // Starts the transaction (the server's default kind); nothing happens if one runs.
    void startTransaction();
    // Opens the connection if needed, then starts the transaction if none runs.
    void ensureConnection();
    // Makes all pending work durable and keeps the transaction (and every open cursor) running.
    void commitRetaining();
    // Commits the running transaction in full (rolls back if that fails) and detaches.
    void close();

    // A statement prepared once and kept for the life of the connection: for fixed texts only.
    Statement &prepare(const QString &sql);
    // A statement the caller owns: for texts built at run time.
    std::unique_ptr<Statement> prepareOwned(const QString &sql);
    // Prepares, runs and frees one statement.
    void execute(const QString &sql, const Row &params = {});
    // Runs a query to its end and returns all rows.
    QList<Row> queryAll(const QString &sql, const Row &params = {});
    // First column of the first row, or a null QVariant.
    QVariant queryValue(const QString &sql, const Row &params = {});
    // The rows as committed now, through a short read-only transaction of its own on this connection:
    // what other workstations committed after the program's transaction (a snapshot) began. The
    // program's pending writes are not seen.
    QList<Row> queryCommitted(const QString &sql, const Row &params = {});
    // One statement in a short transaction of its own, committed at once: a row another workstation
    // changed after the program's transaction began can be written all the same.
    void executeCommitted(const QString &sql, const Row &params = {});

    const CodePage &codePage() const { return *m_codePage; }

    // Creates a new database file with character set NONE, dialect 3, and runs the script's statements
    // (separated by ";" at the end of a line). The attachment used is closed again.
    static void create(const ConnectionParams &params, const QString &script);
    static void drop(const ConnectionParams &params);
    // Splits a schema script into statements (comments dropped).
    static QStringList splitScript(const QString &script);

    Firebird::ITransaction *transaction() const { return m_committedRead ? m_committedRead : m_tra.get(); }
    Firebird::IAttachment *attachment() const { return m_att.get(); }

    // A long call runs on a thread of its own, on this connection and its transaction (LentCall). The
    // client library serialises the calls of one attachment, so a call from another thread meanwhile
    // would wait for it inside the library, holding that thread up: it fails at once instead.
    void lendTo(std::thread::id borrower);
    void takeBack();
    bool isLent() const { return m_borrower.load() != std::thread::id(); }
    // Told on the owner's thread when the connection is lent and when it is back (the grid reads no
    // rows meanwhile).
    void setLendWatcher(std::function<void(bool lent)> watcher) { m_lendWatcher = std::move(watcher); }
    // The thread the lent calls run on, made at the first.
    CallThread &callThread();
    // Throws when the connection is lent to another thread.
    void requireOwnTurn() const;
    // Asks the server to end the call running on the connection (from any thread); it fails with
    // isc_cancelled.
    void cancelRunningCall();
    // Drops a cancel request that came when no call ran, which would otherwise end the next call.
    void dropPendingCancel();
    // Grows with every statement run that may write, and with every commit or new transaction: what
    // was read at one value may have changed once it moves.
    quint64 changeCount() const { return m_changeCount; }

private:
    friend class CursorHolder;
    friend class Statement;
    void freeStatements();
    void inOwnTransaction(bool write, const std::function<void()> &work);
    void releaseHeldCursors() noexcept;
    ConnectionParams m_params;
    std::unique_ptr<CodePage> m_codePage;
    QString m_paramsError; // a setting that makes connecting impossible, reported when connecting
    fb::Owned<Firebird::IAttachment, fb::End> m_att;
    fb::Owned<Firebird::ITransaction, fb::End> m_tra;
    // The transaction of queryCommitted or executeCommitted while it runs.
    Firebird::ITransaction *m_committedRead = nullptr;
    std::map<QString, std::unique_ptr<Statement>> m_statements;
    std::vector<CursorHolder *> m_cursorHolders;
    std::atomic<std::thread::id> m_borrower{};
    std::function<void(bool)> m_lendWatcher;
    std::unique_ptr<CallThread> m_callThread;
    quint64 m_changeCount = 0;
};

// Trims leading and trailing blanks and control characters.
QString trimmed(const QString &text);

} // namespace store
