#include <store/statementblock.h>

#include <store/lentcall.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace store {

StatementBlock::StatementBlock(Database &db, common::EventPump &events, std::chrono::milliseconds pause)
    : m_db(db), m_events(events), m_pause(pause)
{
}

void StatementBlock::clear()
{
    m_stopped = false;
    WsqlBlock.clear();
    m_segments.clear();
    m_sqlState = SqlState::Code;
    linhaScript.clear();
    iCommit = 0;
}

bool StatementBlock::addLine(const QString &line, const LineOrigin &origin)
{
    ++iCommit;
    linhaScript = trimmed(line);
    if (!linhaScript.isEmpty()) {
        if (WsqlBlock.isEmpty()) {
            m_segments.clear();
            m_sqlState = SqlState::Code;
        }
        m_segments.push_back({WsqlBlock.size(), origin});
        WsqlBlock += linhaScript;
        // Lines join with nothing between them, as a statement over two lines must (a literal
        // included); a "--" comment would take everything after it, so its line keeps its break.
        if (endsInLineComment(linhaScript, m_sqlState))
            WsqlBlock += u'\n';
    }
    return commitOnline(false, kLinesPerBlock);
}

namespace {

enum class Met { Nothing, LineComment, Terminator };

// Reads the character at `i` of SQL text from `state` (both characters of a "/*" or "*/"), and
// tells whether it starts a "--" comment or ends a statement.
Met advance(const QString &text, qsizetype &i, StatementBlock::SqlState &state)
{
    using State = StatementBlock::SqlState;
    const QChar c = text.at(i);
    const QChar next = i + 1 < text.size() ? text.at(i + 1) : QChar();
    switch (state) {
    case State::Code:
        if (c == u';')
            return Met::Terminator;
        if (c == u'\'')
            state = State::Literal;
        else if (c == u'"')
            state = State::QuotedName;
        else if (c == u'-' && next == u'-')
            return Met::LineComment;
        else if (c == u'/' && next == u'*') {
            state = State::BlockComment;
            ++i;
        }
        break;
    case State::Literal: // a doubled quote leaves and enters again
        if (c == u'\'')
            state = State::Code;
        break;
    case State::QuotedName:
        if (c == u'"')
            state = State::Code;
        break;
    case State::BlockComment:
        if (c == u'*' && next == u'/') {
            state = State::Code;
            ++i;
        }
        break;
    }
    return Met::Nothing;
}

} // namespace

bool StatementBlock::endsInLineComment(const QString &line, SqlState &state)
{
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (advance(line, i, state) == Met::LineComment)
            return true;
    }
    return false;
}

QString StatementBlock::pendingText() const
{
    return WsqlBlock.endsWith(u'\n') ? WsqlBlock.chopped(1) : WsqlBlock;
}

bool StatementBlock::skippedLineStops()
{
    return !m_events.keepGoing() && WsqlBlock.isEmpty();
}

namespace {

const QString kBlockHead = u"EXECUTE BLOCK AS BEGIN\n"_s;

// Where the statement that starts at `from` ends: after its ";" (outside literals, quoted names and
// comments), or at the end of the text.
qsizetype statementEnd(const QString &statements, qsizetype from)
{
    StatementBlock::SqlState state = StatementBlock::SqlState::Code;
    for (qsizetype i = from; i < statements.size(); ++i) {
        switch (advance(statements, i, state)) {
        case Met::Terminator:
            return i + 1;
        case Met::LineComment:
            i = statements.indexOf(u'\n', i);
            if (i < 0)
                return statements.size();
            break;
        case Met::Nothing:
            break;
        }
    }
    return statements.size();
}

} // namespace

QString StatementBlock::blockStatement(const QString &statements)
{
    return kBlockHead + statements + (statements.endsWith(u'\n') ? u"End"_s : u"\nEnd"_s);
}

BlockError StatementBlock::located(const DbError &server, const QString &statement) const
{
    const std::optional<DbError::Position> &at = server.position();
    if (!at || m_segments.empty())
        return BlockError(server, std::nullopt, QString());
    // The server counts lines by their breaks and columns by characters (one byte each in the
    // connection's code page) from 1.
    qsizetype lineStart = 0;
    for (int line = 1; line < at->line; ++line) {
        lineStart = statement.indexOf(u'\n', lineStart);
        if (lineStart < 0)
            return BlockError(server, std::nullopt, QString());
        ++lineStart;
    }
    const qsizetype offset = lineStart + at->column - 1 - kBlockHead.size();
    if (offset < 0 || offset >= WsqlBlock.size())
        return BlockError(server, std::nullopt, QString()); // the block's frame or its tail
    const auto segment = std::prev(std::upper_bound(
        m_segments.begin(), m_segments.end(), offset, [](qsizetype o, const Segment &s) { return o < s.offset; }));
    // The statement that holds the error: from the end of the one before it.
    qsizetype begin = 0;
    for (qsizetype end = statementEnd(WsqlBlock, begin); end <= offset; end = statementEnd(WsqlBlock, begin))
        begin = end;
    const QString text = trimmed(WsqlBlock.mid(begin, statementEnd(WsqlBlock, begin) - begin));
    const bool known = !segment->origin.source.isEmpty() || segment->origin.line > 0;
    return BlockError(server, known ? std::optional<LineOrigin>(segment->origin) : std::nullopt, text);
}

bool StatementBlock::commitOnline(bool force, std::int32_t maxLines)
{
    m_stopped = false;
    m_events.keepGoing();
    if (!(force || iCommit >= maxLines) || WsqlBlock.isEmpty())
        return false;
    // A commit that fails must leave the transaction as it was before the block, or the block's
    // statements would stay pending and be sent again with the next block.
    m_db.prepare(u"SAVEPOINT AVISORA_BLOCK"_s).execute();
    // The record of how far the block reaches stands on a line of its own after the statements.
    const QString tail = blockTail ? blockTail() : QString();
    const QString statement = blockStatement(
        tail.isEmpty() ? WsqlBlock : WsqlBlock + (WsqlBlock.endsWith(u'\n') ? QString() : u"\n"_s) + tail);
    bool ran = false;
    try {
        // On a large base one block may take seconds: it runs beside the window, and a stop ends it
        // on the server.
        ran = runBeside(m_db, m_events, [&] { execute(statement); });
    } catch (const DbError &e) {
        throw located(e, statement);
    }
    if (!ran) {
        // None of the block is applied; it stays pending, as one not yet due.
        m_stopped = true;
        return false;
    }
    try {
        commit();
    } catch (...) {
        try {
            m_db.prepare(u"ROLLBACK TO SAVEPOINT AVISORA_BLOCK"_s).execute();
        } catch (const std::exception &) {
            // The connection is gone with the transaction; the commit's error says so.
        }
        throw;
    }
    iCommit = 0;
    WsqlBlock.clear();
    m_segments.clear();
    m_sqlState = SqlState::Code;
    pause();
    return true;
}

void StatementBlock::execute(const QString &statement)
{
    m_db.execute(statement);
}

void StatementBlock::commit()
{
    m_db.commitRetaining();
}

void StatementBlock::pause()
{
    if (m_pause > std::chrono::milliseconds::zero())
        m_events.pause(m_pause);
}

} // namespace store
