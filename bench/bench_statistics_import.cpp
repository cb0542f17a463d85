// Statistics import: a Paradox table of 100,000 records, both addresses filled (200,000 upsert
// statements), with the pause after each block shortened to 0. The program's import against a bare
// pipeline: pxlib reads each record with PX_get_record, the same statement text is built in bytes, and
// the same blocks of 75 go through fbclient, each committed. Each side has its own copy of the table
// and of an empty database. Peak memory is the growth of the resident set during each run, and the
// program's peak resident set as a whole is printed too (the target: under 300 MB at 1,000,000 records).
// Arguments: [records] [--async-writes] [--program-only] [--reader-only] (forced writes, Firebird's
// default, make each commit wait for the disk; "--async-writes" leaves the writes to the operating
// system's cache on both sides; "--program-only" leaves the bare pipeline out, for the memory of a large
// table; "--reader-only" times the table reader alone: every declared field of every record as text,
// the best of five passes, beside pxlib's PX_retrieve_record over the same table).
#include "common.h"
#include "fake_operator.h"
#include "paradox_writer.h"
#include "tempdb.h"

#include <statistics/import.h>
#include <store/statementblock.h>

#include <QCoreApplication>
#include <QDate>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <map>

extern "C" {
#include <paradox.h>
}

using namespace Qt::StringLiterals;

namespace {

long statusKiB(const char *key)
{
    QFile f(u"/proc/self/status"_s);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(std::strlen(key))).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Starts a new high-water mark of the resident set (Linux: "5" to clear_refs).
void resetPeak()
{
    QFile f(u"/proc/self/clear_refs"_s);
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

std::string field(pxdoc_t *doc, char *record, int offset, int width)
{
    char *value = nullptr;
    std::string out;
    if (PX_get_data_alpha(doc, record + offset, width, &value) > 0 && value) {
        out.assign(value, strnlen(value, static_cast<size_t>(width)));
        doc->free(doc, value);
    }
    return out;
}

// LimpaString and the quotes, on bytes.
void literal(std::string &out, const std::string &v)
{
    out += '\'';
    for (char c : v) {
        if (c != '\'' && c != '"' && c != ',')
            out += c;
    }
    out += '\'';
}

// The window's label keeps only its last text; the test double keeps them all, which at two million
// statements would be counted as the program's memory.
class LastStatus : public common::StatusText {
public:
    void setText(const QString &text) override { m_text = text; }
    QString text() const override { return m_text; }

private:
    QString m_text;
};

// The best of five passes of f, in seconds.
template <typename F>
double bestOfFive(F f)
{
    double best = 1e9;
    for (int pass = 0; pass < 5; ++pass) {
        QElapsedTimer t;
        t.start();
        f();
        best = std::min(best, t.nsecsElapsed() / 1e9);
    }
    return best;
}

int timeReaders(const QString &path, int records)
{
    qsizetype chars = 0;
    const double program = bestOfFive([&] {
        statistics::ParadoxTable table(u"Table1"_s, statistics::statisticsFields());
        table.setTableName(path);
        table.open();
        for (table.first(); !table.eof(); table.next()) {
            for (int f = 0; f < table.fields().size(); ++f)
                chars += table.text(f).size();
        }
    });
    const double bare = bestOfFive([&] {
        pxdoc_t *doc = PX_new();
        if (PX_open_file(doc, QFile::encodeName(path).constData()) < 0)
            std::exit(1);
        for (int r = 0; r < PX_get_num_records(doc); ++r) {
            pxval_t **values = PX_retrieve_record(doc, r);
            for (int f = 0; f < PX_get_num_fields(doc); ++f) {
                if (values[f]->type == pxfAlpha)
                    doc->free(doc, values[f]->value.str.val);
                doc->free(doc, values[f]);
            }
            doc->free(doc, values);
        }
        PX_delete(doc);
    });
    std::printf("reader: %d records, 17 fields as text, %.3f s, %.0f records/s (%lld characters)\n", records, program,
                records / program, static_cast<long long>(chars / 5));
    std::printf("bare pxlib PX_retrieve_record: %.3f s, %.0f records/s\n", bare, records / bare);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int kRecords = 100000;
    bool asyncWrites = false;
    bool programOnly = false;
    bool readerOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--async-writes")
            asyncWrites = true;
        else if (std::string(argv[i]) == "--program-only")
            programOnly = true;
        else if (std::string(argv[i]) == "--reader-only")
            readerOnly = true;
        else
            kRecords = std::atoi(argv[i]);
    }
    const QDate today(2016, 10, 14);
    QTemporaryDir dir;
    const QString original = dir.filePath(u"original.db"_s);
    {
        ParadoxWriter w(original, statisticsTableFields());
        for (int i = 0; i < kRecords; ++i)
            w.add(statisticsRecord(QString::number(10000000 + i), u"contato%1@cliente.test"_s.arg(i),
                                   u"financeiro%1@cliente.test"_s.arg(i),
                                   u"Com\u00e9rcio S\u00e3o Jo\u00e3o %1 Ltda"_s.arg(i),
                                   u"S\u00e3o Paulo"_s, u"SP"_s, u"11 3333-%1"_s.arg(i),
                                   u"11 4444-%1"_s.arg(i)));
    }
    QFile::copy(original, dir.filePath(u"est.db"_s));
    if (readerOnly)
        return timeReaders(original, kRecords);
    TempDatabase dbA, dbB;
    if (asyncWrites) {
        for (const TempDatabase *t : {&dbA, &dbB})
            QProcess::execute(u"gfix"_s, {u"-write"_s, u"async"_s,
                                                       u"-user"_s, u"SYSDBA"_s, t->path()});
    }
    std::printf("database writes: %s\n", asyncWrites ? "async" : "forced (default)");

    double programSeconds = 0;
    long programPeak = 0;
    {
        store::Database db;
        db.setParams(dbA.params());
        db.ensureConnection();
        CountingEventPump events;
        store::StatementBlock block(db, events, std::chrono::milliseconds(0));
        statistics::ParadoxTable table(u"Table1"_s, statistics::statisticsFields());
        LastStatus status, counter;
        FakeBar bar1, bar2;
        FakeLog scripts, errors;
        ScriptedDialogs dialogs;
        const statistics::ImportIo io{status, counter, bar1, bar2, scripts, errors, dialogs};
        const statistics::TableList list{dir.path(), {u"est.db"_s}, {true}};
        const long before = residentKiB();
        resetPeak();
        QElapsedTimer t;
        t.start();
        statistics::importTables(db, block, table, io, list, today, {dir.path()});
        programSeconds = t.nsecsElapsed() / 1e9;
        programPeak = statusKiB("VmHWM:") - before;
        const int rows = db.queryValue(u"select count(*) from CMP_EMAILS"_s).toInt();
        std::printf("program: %d records, %d rows, %.2f s, %.0f records/s, peak memory +%ld KiB\n", kRecords, rows,
                    programSeconds, kRecords / programSeconds, programPeak);
        std::printf("program: peak resident set %ld KiB, memo %lld lines\n", statusKiB("VmHWM:"),
                    static_cast<long long>(scripts.lines().size()));
    }
    if (programOnly)
        return 0;

    double bareSeconds = 0;
    long barePeak = 0;
    {
        BareFb fb(dbB.path().toStdString());
        const long before = residentKiB();
        resetPeak();
        QElapsedTimer t;
        t.start();
        pxdoc_t *doc = PX_new();
        if (PX_open_file(doc, QFile::encodeName(original).constData()) < 0)
            return 1;
        // Offsets of the fields the statements use, by name.
        std::map<std::string, std::pair<int, int>> at;
        int offset = 0;
        for (int i = 0; i < PX_get_num_fields(doc); ++i) {
            pxfield_t *f = PX_get_field(doc, i);
            at[f->px_fname] = {offset, f->px_flen};
            offset += f->px_flen;
        }
        std::vector<char> record(static_cast<size_t>(PX_get_recordsize(doc)));
        const auto get = [&](const char *name) {
            const auto &[o, w] = at[name];
            return field(doc, record.data(), o, w);
        };
        const std::string date = "'" + today.toString(u"dd.MM.yyyy"_s).toStdString() + "'";
        std::string pending;
        int lines = 0;
        const auto flush = [&] {
            if (pending.empty())
                return;
            const std::string sql = "EXECUTE BLOCK AS BEGIN\n" + pending + "\nEnd";
            fb.att->execute(&fb.status, fb.tra, 0, sql.c_str(), 3, nullptr, nullptr, nullptr, nullptr);
            fb.tra->commitRetaining(&fb.status);
            pending.clear();
            lines = 0;
        };
        const int n = PX_get_num_records(doc);
        for (int r = 0; r < n; ++r) {
            PX_get_record(doc, r, record.data());
            std::string tax = get("CGC");
            if (tax.empty())
                tax = "Estatistica";
            const std::string &cnpj = tax;
            const std::string nome = get("NOME"), cidade = get("CIDADE"), estado = get("ESTADO"),
                              fone1 = get("TELEFONE1"), fone2 = get("TELEFONE2");
            for (const char *address : {"Email", "E_Mail"}) {
                const std::string email = get(address);
                if (email.empty())
                    continue;
                pending += "UPDATE OR INSERT into CMP_EMAILS (CNPJ,EMAIL,NOME,FANTASIA,CIDADE,ESTADO,FONE1,FONE2,"
                           "DATA_CAD,DATA_MT) VALUES (";
                for (const std::string *v : {&cnpj, &email, &nome}) {
                    literal(pending, *v);
                    pending += ',';
                }
                pending += "'',";
                for (const std::string *v : {&cidade, &estado, &fone1, &fone2}) {
                    literal(pending, *v);
                    pending += ',';
                }
                pending += date + "," + date + ") MATCHING (CNPJ,EMAIL) ;";
                if (++lines >= 75)
                    flush();
            }
        }
        flush();
        PX_delete(doc);
        bareSeconds = t.nsecsElapsed() / 1e9;
        barePeak = statusKiB("VmHWM:") - before;
        std::printf("bare pxlib + fbclient: %d records, %.2f s, %.0f records/s, peak memory +%ld KiB\n", n,
                    bareSeconds, n / bareSeconds, barePeak);
    }
    std::printf("ratio program/bare (records per second): %.2f\n", bareSeconds / programSeconds);
    return 0;
}
