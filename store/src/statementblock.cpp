#include <store/statementblock.h>


using namespace Qt::StringLiterals;

namespace store {

StatementBlock::StatementBlock(Database &db, common::EventPump &events, std::chrono::milliseconds pause)
    : m_db(db), m_events(events), m_pause(pause)
{
}

void StatementBlock::clear()
{
    WsqlBlock.clear();
    linhaScript.clear();
    iCommit = 0;
}

bool StatementBlock::addLine(const QString &line)
{
    ++iCommit;
    linhaScript = trimmed(line);
    // Each line ends with its break, so a "--" comment ends with its line instead of taking the
    // statements after it along.
    if (!linhaScript.isEmpty()) {
        WsqlBlock += linhaScript;
        WsqlBlock += u'\n';
    }
    return commitarBaseOnline(false, kLinesPerBlock);
}

QString StatementBlock::pendingText() const
{
    return WsqlBlock.endsWith(u'\n') ? WsqlBlock.chopped(1) : WsqlBlock;
}

bool StatementBlock::skippedLineStops()
{
    if (!m_sinceEvents.isValid() || m_sinceEvents.elapsed() >= 40) {
        m_events.processEvents();
        m_sinceEvents.start();
    }
    return m_events.stopRequested() && WsqlBlock.isEmpty();
}

QString StatementBlock::blockStatement(const QString &statements)
{
    return u"EXECUTE BLOCK AS BEGIN\n"_s + statements + (statements.endsWith(u'\n') ? u"End"_s : u"\nEnd"_s);
}

bool StatementBlock::commitarBaseOnline(bool forcar, std::int32_t numMaxReg)
{
    m_events.processEvents();
    if (!(forcar || iCommit >= numMaxReg) || WsqlBlock.isEmpty())
        return false;
    // A commit that fails must leave the transaction as it was before the block, or the block's
    // statements would stay pending and be sent again with the next block.
    m_db.prepare(u"SAVEPOINT AVISORA_BLOCK"_s).execute();
    execute(blockStatement(blockTail ? WsqlBlock + blockTail() : WsqlBlock));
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
