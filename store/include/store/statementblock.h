#pragma once

#include <common/operator.h>
#include <store/database.h>

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace store {

// Where a line of the pending block came from: a file's name and its line number there (from 1).
struct LineOrigin {
    QString source;
    qint64 line = 0;
};

// The server refused a block: the server's error, and the line of the block's source it points at
// with the statement standing there, when the server said where.
class BlockError : public DbError {
public:
    BlockError(const DbError &server, std::optional<LineOrigin> origin, QString statement)
        : DbError(server), m_origin(std::move(origin)), m_statement(std::move(statement))
    {
    }
    const std::optional<LineOrigin> &origin() const { return m_origin; }
    // The statement at the error, as the block holds it.
    const QString &statement() const { return m_statement; }

private:
    std::optional<LineOrigin> m_origin;
    QString m_statement;
};

// The pending block: statements collected line by line and sent to the server as one anonymous
// block whenever enough lines are counted, each block committed on its own.
class StatementBlock {
public:
    static constexpr std::chrono::milliseconds kPause{500};
    // The count at which a caller's block is due after each line.
    static constexpr std::int32_t kLinesPerBlock = 75;

    // The pause follows every committed block; it is a setting, and tests and benchmarks shorten it.
    StatementBlock(Database &db, common::EventPump &events, std::chrono::milliseconds pause = kPause);
    void setPause(std::chrono::milliseconds pause) { m_pause = pause; }
    std::chrono::milliseconds pauseTime() const { return m_pause; }
    virtual ~StatementBlock() = default;
    StatementBlock(const StatementBlock &) = delete;
    StatementBlock &operator=(const StatementBlock &) = delete;

    // Statements since the last flush, joined with nothing between them; only a line that holds a
    // "--" comment ends with a line break, so the comment ends with it.
    QString WsqlBlock;
    // Lines counted since the last flush, empty ones included.
    std::int32_t iCommit = 0;
    // The last line added, trimmed.
    QString linhaScript;

    // Statements that travel at the end of every block sent, in its one statement, so that they are
    // committed exactly when the block is (the record of how far the block's lines reach); none
    // when unset.
    std::function<QString()> blockTail;

    // The pending statements as a log shows them: without the last line break.
    QString pendingText() const;

    // Empties the pending block (and the current line).
    void clear();

    // Adds one line of a statement list: counts it, trims it into linhaScript, appends it when not
    // empty, then calls commitOnline(false, kLinesPerBlock). Returns what that call returns.
    // `origin` says where the line came from, so a refusal can name it.
    bool addLine(const QString &line, const LineOrigin &origin = {});

    // Lets the window handle its pending events; then, when iCommit >= maxLines or force, and the
    // block is not empty: executes it, commits retaining, empties it and pauses.
    // The pause takes input and ends early when the operator stops the run.
    // Returns whether a block was committed. A refused block or a failed commit leaves the block
    // and its count as they were, and the transaction without the block's statements; the error
    // goes to the caller, a refused block's as a BlockError.
    // The block runs beside the window (store::runBeside); a stop request ends it on the server, and
    // it then stays pending, uncommitted, and stoppedInBlock() says so.
    bool commitOnline(bool force, std::int32_t maxLines);
    // The last block due was not applied because the operator stopped the run.
    bool stoppedInBlock() const { return m_stopped; }

    // For a line an earlier run already applied: lets the window take its events now and then, and
    // tells whether a stop was asked for with nothing pending, so the run may end there.
    bool skippedLineStops();

    // The statement a block of statements travels as.
    static QString blockStatement(const QString &statements);
    // Whether a line ends inside a "--" comment, reading it from where a text read so far left off
    // (inside a literal, a quoted name or a /* */ comment, or in plain code).
    enum class SqlState { Code, Literal, QuotedName, BlockComment };
    static bool endsInLineComment(const QString &line, SqlState &state);

    Database &database() { return m_db; }
    common::EventPump &events() { return m_events; }

protected:
    // The two steps that reach the server, apart so a test can watch or break them.
    virtual void execute(const QString &statement);
    virtual void commit();

private:
    void pause();
    // The server's refusal of `statement` (the block as sent), with the line it points at.
    BlockError located(const DbError &server, const QString &statement) const;

    // Where each non-empty line added since the last flush starts in WsqlBlock.
    struct Segment {
        qsizetype offset;
        LineOrigin origin;
    };
    std::vector<Segment> m_segments;
    SqlState m_sqlState = SqlState::Code;

    Database &m_db;
    common::EventPump &m_events;
    std::chrono::milliseconds m_pause;
    bool m_stopped = false;
};

} // namespace store
