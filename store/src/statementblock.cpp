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
    if (!linhaScript.isEmpty())
        WsqlBlock += linhaScript;
    return commitarBaseOnline(false, kLinesPerBlock);
}

QString StatementBlock::blockStatement(const QString &statements)
{
    return u"EXECUTE BLOCK AS BEGIN\n"_s + statements + u"\nEnd"_s;
}

bool StatementBlock::commitarBaseOnline(bool forcar, std::int32_t numMaxReg)
{
    m_events.processEvents();
    if (!(forcar || iCommit >= numMaxReg) || WsqlBlock.isEmpty())
        return false;
    execute(blockStatement(WsqlBlock));
    commit();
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
