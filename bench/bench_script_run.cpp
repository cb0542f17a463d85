// Script file processing: 100,000 contact upsert lines (half new contacts, half updates of contacts
// already there) through the program's run with the pause after each block shortened to 0, against a
// bare fbclient loop that executes the same blocks with a commit retaining after each, each on its
// own copy of the same database. Then the mandated pause beside the time a block takes, and the
// peak memory of the run itself over 100,000 and 1,000,000 lines, with the blocks formed but not sent
// (the embedded engine's own memory, which follows the size of the database, stays out of it).
#include "common.h"
#include "fake_operator.h"
#include "tempdb.h"

#include <store/statementblock.h>
#include <store/upsert.h>
#include <update/scriptrun.h>

#include <QCoreApplication>
#include <QDate>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

using namespace std::chrono_literals;

namespace {

constexpr int kLines = 100000;
constexpr int kExisting = kLines / 2;

QString contactLine(int i, const QString &name)
{
    return store::upsertStatement(QString::number(i), u"contato%1@example.com"_s.arg(i), name,
                                  u"Loja %1"_s.arg(i), u"Vitória"_s, u"ES"_s,
                                  u"27 3333-%1"_s.arg(i % 10000), QString(), QDate(2016, 10, 14),
                                  QDate::currentDate());
}

// Even lines update a contact that is there, odd lines add a new one.
QString scriptLine(int n)
{
    if (n % 2 == 0)
        return contactLine(n / 2, u"Nome novo %1"_s.arg(n));
    return contactLine(kExisting + n / 2, u"Nome %1"_s.arg(n));
}

void writeScript(const QString &path, int lines)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    QByteArray chunk;
    for (int n = 0; n < lines; ++n) {
        chunk += scriptLine(n).toLatin1();
        chunk += "\r\n";
        if (chunk.size() > (1 << 20)) {
            f.write(chunk);
            chunk.clear();
        }
    }
    f.write(chunk);
}

long peakKiB()
{
    QFile f(u"/proc/self/status"_s);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Lets the next peak reading start from the present use.
void resetPeak()
{
    QFile f(u"/proc/self/clear_refs"_s);
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

struct Run {
    double seconds = 0;
    int blocks = 0;
    long peak = 0;
};

// The status label of the window keeps only its text (the test double keeps every text shown).
class LabelText : public common::StatusText {
public:
    void setText(const QString &text) override { m_text = text; }
    QString text() const override { return m_text; }

private:
    QString m_text;
};

class CountingBlock : public store::StatementBlock {
public:
    CountingBlock(store::Database &db, common::EventPump &events, bool send)
        : StatementBlock(db, events, 0ms), m_send(send)
    {
    }
    int blocks = 0;

protected:
    void execute(const QString &statement) override
    {
        ++blocks;
        if (m_send)
            StatementBlock::execute(statement);
    }
    void commit() override
    {
        if (m_send)
            StatementBlock::commit();
    }

private:
    bool m_send;
};

Run programRun(const TempDatabase &temp, const QString &folder, const QString &name, bool send = true)
{
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    CountingEventPump events;
    CountingBlock block(db, events, send);
    LabelText status;
    FakeBar pb1, pb2;
    FakeLog log;
    ScriptedDialogs dialogs;
    resetPeak();
    QElapsedTimer t;
    t.start();
    update::processScriptFiles(db, block, {status, pb1, pb2, log, dialogs}, folder, {{name, true}});
    Run r;
    r.seconds = t.nsecsElapsed() / 1e9;
    r.blocks = block.blocks;
    r.peak = peakKiB();
    if (!log.lines().isEmpty() || QFile::exists(folder + QLatin1Char('/') + name))
        std::fprintf(stderr, "the run failed: %s\n", qPrintable(log.lines().value(0)));
    return r;
}

// The program's run beside the bare loop on the same blocks; returns the program's run.
Run timedRuns(const TempDatabase &dbA, const TempDatabase &dbB, const QString &folder, const QString &name)
{
    // The same blocks for the bare loop, made before its clock starts.
    std::vector<std::string> blocks;
    {
        store::CodePage cp;
        QString pending;
        for (int n = 0; n < kLines; ++n) {
            pending += scriptLine(n);
            if ((n + 1) % store::StatementBlock::kLinesPerBlock == 0 || n + 1 == kLines) {
                blocks.push_back(cp.encode(store::StatementBlock::blockStatement(pending)));
                pending.clear();
            }
        }
    }

    const Run program = programRun(dbA, folder, name);
    std::printf("program: %d lines, %d blocks, %.2f s, %.0f statements/s\n", kLines, program.blocks, program.seconds,
                kLines / program.seconds);

    double bareSeconds = 0;
    {
        BareFb fb(dbB.path().toStdString());
        QElapsedTimer t;
        t.start();
        for (const std::string &b : blocks) {
            fb.att->execute(&fb.status, fb.tra, static_cast<unsigned>(b.size()), b.c_str(), 3, nullptr, nullptr,
                            nullptr, nullptr);
            fb.tra->commitRetaining(&fb.status);
        }
        bareSeconds = t.nsecsElapsed() / 1e9;
        std::printf("bare fbclient loop: %d lines, %zu blocks, %.2f s, %.0f statements/s\n", kLines, blocks.size(),
                    bareSeconds, kLines / bareSeconds);
    }
    std::printf("ratio program/bare (statements per second): %.2f\n", bareSeconds / program.seconds);

    const double blockMs = program.seconds * 1000 / program.blocks;
    std::printf("a block takes %.1f ms; the pause after it is %lld ms (%.0fx); with the pause, %d lines take "
                "%.0f s instead of %.1f s\n",
                blockMs, static_cast<long long>(store::StatementBlock::kPause.count()),
                store::StatementBlock::kPause.count() / blockMs, kLines,
                program.seconds + program.blocks * store::StatementBlock::kPause.count() / 1000.0, program.seconds);

    return program;
}

} // namespace

// --memory: only the memory figures.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool memoryOnly = argc > 1 && std::strcmp(argv[1], "--memory") == 0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir work;
    TempDatabase dbA, dbB;
    for (TempDatabase *t : {&dbA, &dbB}) {
        if (memoryOnly)
            break;
        store::Database db;
        db.setParams(t->params());
        db.ensureConnection();
        for (int i = 0; i < kExisting; ++i)
            db.execute(contactLine(i, u"Nome antigo %1"_s.arg(i)));
        db.close();
    }
    const QString name = u"pacote.txt"_s;
    Run program;
    if (!memoryOnly) {
        writeScript(work.filePath(name), kLines);
        program = timedRuns(dbA, dbB, work.path(), name);
    }

    // Memory: a ten times longer file must not need more.
    for (int lines : {kLines, 10 * kLines}) {
        writeScript(work.filePath(name), lines);
        const Run r = programRun(dbA, work.path(), name, false);
        std::printf("peak resident memory of a run over %d lines (blocks not sent): %ld KiB (%.2f s)\n", lines, r.peak,
                    r.seconds);
    }
    if (!memoryOnly)
        std::printf("peak resident memory of the %d-line run above, embedded engine included: %ld KiB\n", kLines,
                    program.peak);
    return 0;
}
