// Block list file import: 100,000 lines into a list that already holds 100,000 addresses, half of
// the lines listed already. The program's import against a bare fbclient loop doing the same
// indexed look-up and insert per line, each on its own copy of the same database.
#include "common.h"
#include "fake_operator.h"
#include "tempdb.h"

#include <blocklist/blocklist.h>
#include <store/contactstore.h>

#include <QCoreApplication>

using namespace Qt::StringLiterals;

// Imports the same list of addresses twice, once through the program's import and once through a
// plain fbclient loop, and compares their speed. Two databases are filled alike first, so neither
// side finds addresses the other has added. Both timings include the commit, and both sides print
// how many addresses they added, which should agree.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kListed = 100000;
    constexpr int kLines = 100000;
    TempDatabase dbA, dbB;
    for (TempDatabase *t : {&dbA, &dbB}) {
        store::Database db;
        db.setParams(t->params());
        db.ensureConnection();
        store::Statement &ins = db.prepare(u"insert into CMP_EMAILS_BLOCKLIST values (?)"_s);
        // Lists the even numbers from 0 to 199,998. The import lines run from 0 to 99,999, so
        // listed4 is found and listed5 is new, which makes 50,000 additions.
        for (int i = 0; i < kListed; ++i)
            ins.execute({u"listed%1@example.com"_s.arg(i * 2)});
        db.close();
    }
    QStringList lines;
    for (int i = 0; i < kLines; ++i)
        lines << u"listed%1@example.com"_s.arg(i); // even ones are listed already

    double programSeconds = 0;
    {
        store::ContactStore s;
        s.db.setParams(dbA.params());
        s.db.ensureConnection();
        FakeBar bar;
        QElapsedTimer t;
        t.start();
        CountingEventPump events;
        const int added = blocklist::importLines(s.db, lines, bar, events).added;
        // Inside the timed part, because the bare loop commits before its clock is read too.
        s.db.commitRetaining();
        programSeconds = t.nsecsElapsed() / 1e9;
        std::printf("program: %d lines, %d added, %.2f s, %.0f lines/s\n", kLines, added, programSeconds,
                    kLines / programSeconds);
    }

    double bareSeconds = 0;
    {
        BareFb fb(dbB.path().toStdString());
        // One message buffer serves as the parameter of both statements, as each takes a single
        // address.
        VarcharMessage key(fb.master, &fb.status, 100);
        // Both statements are prepared once, before the clock starts, and are reused for all
        // lines.
        Firebird::IStatement *lookup =
            fb.att->prepare(&fb.status, fb.tra, 0, "select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?", 3,
                            Firebird::IStatement::PREPARE_PREFETCH_METADATA);
        Firebird::IStatement *insert = fb.att->prepare(&fb.status, fb.tra, 0,
                                                       "insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)",
                                                       3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
        Firebird::IMessageMetadata *outMeta = lookup->getOutputMetadata(&fb.status);
        std::vector<unsigned char> out(outMeta->getMessageLength(&fb.status));
        std::vector<std::string> raw;
        // Converts the text ahead of the timing, so the bare figure holds database work and not
        // string conversion.
        for (const QString &l : lines)
            raw.push_back(l.toStdString());
        QElapsedTimer t;
        t.start();
        int added = 0;
        for (const std::string &l : raw) {
            // Fills the buffer that the look-up reads and, if nothing is found, the insert reads
            // again; it must not change between the two.
            key.set(l);
            Firebird::IResultSet *rs = lookup->openCursor(&fb.status, fb.tra, key.meta, key.buf.data(), outMeta, 0);
            const bool found = rs->fetchNext(&fb.status, out.data()) == Firebird::IStatus::RESULT_OK;
            // The cursor has to be closed on every pass, since a statement cannot be opened again
            // while its cursor is open.
            rs->close(&fb.status);
            // The look-up sees rows inserted earlier in the same transaction, so an address
            // repeated in the lines would be added once.
            if (!found) {
                insert->execute(&fb.status, fb.tra, key.meta, key.buf.data(), nullptr, nullptr);
                ++added;
            }
        }
        fb.tra->commitRetaining(&fb.status);
        bareSeconds = t.nsecsElapsed() / 1e9;
        outMeta->release();
        key.meta->release();
        lookup->free(&fb.status);
        insert->free(&fb.status);
        std::printf("bare fbclient loop: %d lines, %d added, %.2f s, %.0f lines/s\n", kLines, added, bareSeconds,
                    kLines / bareSeconds);
    }
    // The number of lines cancels out, which turns the speeds' ratio into the inverse ratio of the
    // times: 4 s for the program against 2 s bare gives 0.50.
    std::printf("ratio program/bare (lines per second): %.2f\n", bareSeconds / programSeconds);
    return 0;
}
