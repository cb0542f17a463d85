#include <store/statementblock.h>

#include <QElapsedTimer>

#include <algorithm>
#include <thread>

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
    return QStringLiteral("EXECUTE BLOCK AS BEGIN\n") + statements + QStringLiteral("\nEnd");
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

// Input waits until the pause is over, but the window goes on painting meanwhile.
void StatementBlock::pause()
{
    using namespace std::chrono;
    if (m_pause <= milliseconds::zero())
        return;
    constexpr milliseconds kPaintEvery{50};
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        m_events.repaint();
        const milliseconds left = m_pause - milliseconds(timer.elapsed());
        if (left <= milliseconds::zero())
            break;
        std::this_thread::sleep_for(std::min(left, kPaintEvery));
    }
}

} // namespace store
