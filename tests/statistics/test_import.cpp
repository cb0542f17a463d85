#include "fake_operator.h"
#include "paradox_writer.h"
#include "tempdb.h"

#include <statistics/import.h>
#include <store/upsert.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

using namespace std::chrono_literals;
using statistics::ParadoxTable;

namespace {

const QDate kToday(2016, 10, 14);

// A block that counts the statements of every block it sends and can refuse the next one.
class WatchedBlock : public store::StatementBlock {
public:
    using StatementBlock::StatementBlock;
    QList<int> sizes;
    int refuseOnce = 0; // refuses the block with this number (1 = the first sent), once

protected:
    void execute(const QString &statement) override
    {
        sizes << static_cast<int>(statement.count(u"UPDATE OR INSERT into CMP_EMAILS "_s));
        if (refuseOnce == sizes.size()) {
            refuseOnce = 0;
            throw store::DbError(u"deadlock\nupdate conflicts with concurrent update"_s, 335544336);
        }
        StatementBlock::execute(statement);
    }
};

struct ImportTest : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    CountingEventPump events;
    WatchedBlock block{db, events, 0ms};
    ParadoxTable reader{u"Table1"_s, statistics::statisticsFields()};
    FakeStatus status, counter;
    FakeBar recordProgress, statementProgress;
    FakeLog scriptLines, errorLog;
    ScriptedDialogs dialogs;
    QTemporaryDir dir;
    statistics::ImportIo io{status, counter, recordProgress, statementProgress, scriptLines, errorLog, dialogs};

    void SetUp() override { db.setParams(temp.params()); }

    QString path(const QString &name) const { return dir.filePath(name); }
    void table(const QString &name, const QList<QVariantMap> &records, const QList<PxField> &fields = statisticsTableFields())
    {
        writeParadoxTable(path(name), fields, records);
    }
    // Imports the named tables of the folder's list, all of them selected unless listed in `unselected`.
    void import(const QStringList &selected, const QStringList &unselected = {})
    {
        statistics::TableList list{dir.path(), {}, {}};
        QStringList all = selected + unselected;
        all.sort(Qt::CaseInsensitive);
        for (const QString &n : all) {
            list.items << n;
            list.selected << selected.contains(n);
        }
        statistics::importTables(db, block, reader, io, list, kToday);
    }
    QString importError(const QStringList &selected)
    {
        try {
            import(selected);
        } catch (const common::Error &e) {
            return e.message();
        }
        return u"no error"_s;
    }
    // What another connection sees: committed rows only.
    QStringList committed(const QString &columns = u"CNPJ, EMAIL"_s)
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        QStringList out;
        for (const store::Row &r : other.queryAll(u"select %1 from CMP_EMAILS order by CNPJ, EMAIL"_s.arg(columns))) {
            QStringList cells;
            for (const QVariant &v : r)
                cells << (v.typeId() == QMetaType::QDate ? v.toDate().toString(Qt::ISODate) : store::trimmed(v.toString()));
            out << cells.join(QLatin1Char('|'));
        }
        return out;
    }
    // n records with an address in Email only.
    static QList<QVariantMap> records(int n, const QString &prefix, int from = 0)
    {
        QList<QVariantMap> out;
        for (int i = from; i < from + n; ++i)
            out << statisticsRecord(QString::number(i), u"%1%2@x.com"_s.arg(prefix).arg(i), QString());
        return out;
    }
};

} // namespace

TEST_F(ImportTest, SelectedTablesBecomeContactsAndTheirFilesGo)
{
    table(u"a.db"_s,
          {
              statisticsRecord(u"11"_s, u"both@x.com"_s, u"both2@x.com"_s,
                               u"Jo\u00e3o d'\u00c1vila, \"Cia\""_s, u"S\u00e3o Jos\u00e9"_s,
                               u"SC"_s, u"48 1"_s, u"48 2"_s),
              statisticsRecord(u"12"_s, QString(), u"second@x.com"_s),
              statisticsRecord(u"13"_s, u"first@x.com"_s, QString()),
              statisticsRecord(u"14"_s, QString(), QString()),
              statisticsRecord(QString(), u"nocgc@x.com"_s, u"nocgc@x.com"_s),
          });
    table(u"b.db"_s, {statisticsRecord(u"21"_s, u"b@x.com"_s, QString())});
    table(u"c.db"_s, {statisticsRecord(u"31"_s, u"c@x.com"_s, QString())});

    import({u"a.db"_s, u"b.db"_s}, {u"c.db"_s});

    const QString joao = u"Jo\u00e3o d\u00c1vila Cia||S\u00e3o Jos\u00e9|SC|48 1|48 2|2016-10-14|2016-10-14"_s;
    const QString plain = u"Nome||Cidade|SP|1111-1111|2222-2222|2016-10-14|2016-10-14"_s;
    EXPECT_EQ(committed(u"CNPJ, EMAIL, NOME, FANTASIA, CIDADE, ESTADO, FONE1, FONE2, DATA_CAD, DATA_MT"_s),
              (QStringList{
                  u"11|both2@x.com|"_s + joao,
                  u"11|both@x.com|"_s + joao,
                  u"12|second@x.com|"_s + plain,
                  u"13|first@x.com|"_s + plain,
                  u"21|b@x.com|"_s + plain,
                  u"Estatistica|nocgc@x.com|"_s + plain,
              }));
    EXPECT_FALSE(QFile::exists(path(u"a.db"_s)));
    EXPECT_FALSE(QFile::exists(path(u"b.db"_s)));
    EXPECT_TRUE(QFile::exists(path(u"c.db"_s)));

    // The window shows the last table: its count, its statements, its progress.
    EXPECT_EQ(counter.text(), u"Registros: 1"_s);
    EXPECT_EQ(scriptLines.lines(),
              QStringList{store::upsertStatement(u"21"_s, u"b@x.com"_s, u"Nome"_s,
                                                 QString(), u"Cidade"_s, u"SP"_s,
                                                 u"1111-1111"_s, u"2222-2222"_s, kToday, kToday)});
    EXPECT_EQ(status.text(), u"Gerando Scripts - b.db com 1 registro(s)"_s);
    EXPECT_EQ(status.history.first(), u"Conectando a base de dados TORVEL..."_s);
    EXPECT_TRUE(status.history.contains(u"Gerando Scripts - a.db com 6 registro(s)"_s));
    EXPECT_EQ(status.history.count(u"Iniciando SCRIPTS..."_s), 2);
    EXPECT_EQ(recordProgress.maximum(), 1);
    EXPECT_EQ(recordProgress.position(), 1);
    EXPECT_EQ(statementProgress.maximum(), 1);
    EXPECT_EQ(statementProgress.position(), 1);
    EXPECT_EQ(block.sizes, (QList<int>{6, 1}));
    EXPECT_TRUE(errorLog.lines().isEmpty());
    EXPECT_TRUE(dialogs.errors.isEmpty());
    EXPECT_FALSE(reader.isOpen());
}

TEST_F(ImportTest, StatementsRunInBlocksOfSeventyFive)
{
    struct Case {
        const char *what;
        QList<QVariantMap> records;
        QList<int> blocks;
    };
    QList<QVariantMap> both;
    for (int i = 0; i < 75; ++i)
        both << statisticsRecord(QString::number(i), u"a%1@x.com"_s.arg(i), u"b%1@x.com"_s.arg(i));
    const QList<Case> cases = {
        {"75 statements", records(75, u"p"_s), {75}},
        {"76 statements", records(76, u"q"_s), {75, 1}},
        {"150 statements from 75 records", both, {75, 75}},
        {"no records", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        block.sizes.clear();
        status.history.clear();
        const int before = static_cast<int>(committed().size());
        table(u"t.db"_s, c.records);
        import({u"t.db"_s});
        int statements = 0;
        for (int n : c.blocks)
            statements += n;
        EXPECT_EQ(block.sizes, c.blocks);
        EXPECT_EQ(committed().size() - before, statements);
        EXPECT_EQ(scriptLines.lines().size(), statements);
        EXPECT_EQ(counter.text(), u"Registros: %1"_s.arg(c.records.size()));
        EXPECT_EQ(recordProgress.position(), c.records.size());
        EXPECT_EQ(statementProgress.position(), statements);
        if (statements > 0) {
            EXPECT_EQ(status.text(), u"Gerando Scripts - t.db com %1 registro(s)"_s.arg(statements));
        }
        EXPECT_FALSE(QFile::exists(path(u"t.db"_s)));
    }
}

TEST_F(ImportTest, RefusedBlockIsReportedAndItsTableKept)
{
    // Lines 76 to 80 come after the refused block: they are not run. The final call sends the refused
    // block again; here it goes through, so the import goes on with the next table.
    table(u"a.db"_s, records(80, u"a"_s));
    table(u"b.db"_s, records(2, u"b"_s, 100));
    block.refuseOnce = 1;
    import({u"a.db"_s, u"b.db"_s});

    ASSERT_EQ(errorLog.lines().size(), 2);
    EXPECT_EQ(errorLog.lines().at(0), u"deadlock\nupdate conflicts with concurrent update"_s);
    EXPECT_EQ(errorLog.lines().at(1).count(u"UPDATE OR INSERT"_s), 75);
    EXPECT_EQ(dialogs.errors,
              QStringList{u"Erro ao rodar script de ATUALIZA\u00c7\u00c3O... \rdeadlock\nupdate conflicts with concurrent update"_s});
    EXPECT_EQ(block.sizes, (QList<int>{75, 75, 2}));
    EXPECT_EQ(committed().size(), 77);
    EXPECT_FALSE(committed().contains(u"75|a75@x.com"_s));
    EXPECT_TRUE(QFile::exists(path(u"a.db"_s)));
    EXPECT_FALSE(QFile::exists(path(u"b.db"_s)));
}

TEST_F(ImportTest, BlockRefusedAgainAtTheEndStopsTheImport)
{
    // An address longer than the column: the server refuses the block both times.
    QList<QVariantMap> recs = records(80, u"a"_s);
    recs[3] = statisticsRecord(u"3"_s, QString(150, QLatin1Char('x')) + u"@x.com"_s, QString());
    table(u"a.db"_s, recs);
    table(u"b.db"_s, records(2, u"b"_s, 100));

    const QString error = importError({u"a.db"_s, u"b.db"_s});
    EXPECT_TRUE(error.contains(u"truncation"_s)) << error.toStdString();
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors.first().endsWith(u"\r"_s + error));
    EXPECT_EQ(errorLog.lines().size(), 2);
    EXPECT_EQ(block.sizes, (QList<int>{75, 75}));
    EXPECT_TRUE(committed().isEmpty());
    EXPECT_TRUE(QFile::exists(path(u"a.db"_s)));
    EXPECT_TRUE(QFile::exists(path(u"b.db"_s)));
    EXPECT_TRUE(reader.isOpen());
    EXPECT_EQ(block.WsqlBlock.count(u"UPDATE OR INSERT"_s), 75);

    // The next import starts from an empty block.
    recs[3] = statisticsRecord(u"3"_s, u"a3@x.com"_s, QString());
    table(u"a.db"_s, recs);
    import({u"a.db"_s});
    EXPECT_EQ(committed().size(), 80);
}

TEST_F(ImportTest, FailingFinalBlockStopsWithoutLog)
{
    QList<QVariantMap> recs = records(10, u"a"_s);
    recs[9] = statisticsRecord(u"9"_s, QString(150, QLatin1Char('x')) + u"@x.com"_s, QString());
    table(u"a.db"_s, recs);
    table(u"b.db"_s, records(2, u"b"_s, 100));

    EXPECT_TRUE(importError({u"a.db"_s, u"b.db"_s}).contains(u"truncation"_s));
    EXPECT_TRUE(errorLog.lines().isEmpty());
    EXPECT_TRUE(dialogs.errors.isEmpty());
    EXPECT_TRUE(committed().isEmpty());
    EXPECT_TRUE(QFile::exists(path(u"a.db"_s)));
    EXPECT_TRUE(QFile::exists(path(u"b.db"_s)));
}

TEST_F(ImportTest, TableThatCannotBeOpenedStopsTheImport)
{
    QList<PxField> noTipo = statisticsTableFields();
    noTipo.removeIf([](const PxField &f) { return f.name == u"Tipo"_s; });
    struct Case {
        const char *what;
        std::function<void(const QString &)> make;
        QString error; // its start
    };
    const QList<Case> cases = {
        {"no Tipo", [&](const QString &p) { writeParadoxTable(p, noTipo, records(3, u"t"_s)); },
         u"Table1: Field 'Tipo' not found"_s},
        {"a text file", [](const QString &p) {
             QFile f(p);
             f.open(QIODevice::WriteOnly);
             f.write("CGC;EMAIL\r\n1;t@x.com\r\n");
         },
         u"Table1: \"%1\" is not a Paradox table"_s},
        {"a truncated table", [](const QString &p) {
             writeParadoxTable(p, statisticsTableFields(), records(40, u"t"_s));
             QFile f(p);
             f.resize(f.size() - 100);
         },
         u"Table1: Table \"%1\" is damaged"_s},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Another a.db each time: the same one again would be known as imported.
        table(u"a.db"_s, records(2, u"a"_s, 10 * round++));
        c.make(path(u"b.db"_s));
        table(u"c.db"_s, records(2, u"c"_s, 100));
        const QStringList before = committed();
        scriptLines.setLines({u"earlier"_s});

        const QString error = importError({u"a.db"_s, u"b.db"_s, u"c.db"_s});
        EXPECT_TRUE(error.startsWith(u"Tabela de estatística %1: não pôde ser aberta; confira"_s.arg(path(u"b.db"_s))))
            << error.toStdString();
        EXPECT_TRUE(error.section(u'\n', 1).startsWith(QString(c.error).replace(u"%1"_s, path(u"b.db"_s))))
            << "the table's own text follows: " << error.toStdString();
        EXPECT_EQ(committed().size() - before.size(), 2); // a.db only
        EXPECT_FALSE(QFile::exists(path(u"a.db"_s)));
        EXPECT_TRUE(QFile::exists(path(u"b.db"_s)));
        EXPECT_TRUE(QFile::exists(path(u"c.db"_s)));
        EXPECT_EQ(status.text(), u"Iniciando SCRIPTS..."_s);
        EXPECT_EQ(scriptLines.lines().size(), 2); // a.db's statements
        QFile::remove(path(u"b.db"_s));
        QFile::remove(path(u"c.db"_s));
        db.execute(u"delete from CMP_EMAILS"_s);
        db.commitRetaining();
    }
}

TEST_F(ImportTest, NothingSelectedOnlyConnects)
{
    table(u"a.db"_s, records(2, u"a"_s));
    import({}, {u"a.db"_s});
    EXPECT_EQ(status.history, QStringList{u"Conectando a base de dados TORVEL..."_s});
    EXPECT_TRUE(db.isConnected());
    EXPECT_TRUE(block.sizes.isEmpty());
    EXPECT_TRUE(QFile::exists(path(u"a.db"_s)));
}

TEST_F(ImportTest, ClickShowsTheRecordCount)
{
    table(u"a.db"_s, records(3, u"a"_s));
    table(u"b.db"_s, records(76, u"b"_s));
    statistics::showRecordCount(reader, path(u"a.db"_s), counter);
    EXPECT_EQ(counter.text(), u"Registros: 3"_s);
    statistics::showRecordCount(reader, path(u"b.db"_s), counter);
    EXPECT_EQ(counter.text(), u"Registros: 76"_s);
    EXPECT_TRUE(reader.isOpen());
    try {
        statistics::showRecordCount(reader, QString(), counter);
        FAIL() << "opened without a name";
    } catch (const common::Error &e) {
        EXPECT_EQ(e.message(), u"Table1: Missing TableName property"_s);
    }
    EXPECT_EQ(counter.text(), u"Registros: 76"_s);
}

// Parar ends the import once the block under way is committed: the table stays, and importing it
// again goes on after its last committed statement, so each statement is applied once.
TEST_F(ImportTest, AStopKeepsTheTableAndTheNextImportGoesOn)
{
    table(u"a.db"_s, records(100, u"a"_s));
    table(u"b.db"_s, records(2, u"b"_s, 500));
    std::stop_source stop;
    events.setStopToken(stop.get_token());
    class StopAtFirstCommit : public WatchedBlock {
    public:
        using WatchedBlock::WatchedBlock;
        std::stop_source *stop = nullptr;

    protected:
        void commit() override
        {
            WatchedBlock::commit();
            stop->request_stop();
        }
    } stopping(db, events, 0ms);
    stopping.stop = &stop;
    statistics::TableList list{dir.path(), {u"a.db"_s, u"b.db"_s}, {true, true}};
    statistics::importTables(db, stopping, reader, io, list, kToday);

    EXPECT_EQ(committed().size(), 75);
    EXPECT_TRUE(QFile::exists(path(u"a.db"_s)));
    EXPECT_TRUE(QFile::exists(path(u"b.db"_s)));
    EXPECT_EQ(status.text(), u"Gerando Scripts - a.db com 100 registro(s) - Interrompido pelo operador"_s);

    events.setStopToken({});
    import({u"a.db"_s, u"b.db"_s});
    EXPECT_EQ(committed().size(), 102);
    EXPECT_EQ(block.sizes, (QList<int>{25, 2}));
    EXPECT_FALSE(QFile::exists(path(u"a.db"_s)));
    EXPECT_FALSE(QFile::exists(path(u"b.db"_s)));
}

// A table with more statements than the memo shows: every one of them is run once, read back from the
// work folder, whose file goes with the import; the memo shows the last ones and how many there are.
TEST_F(ImportTest, ATableLargerThanTheMemoIsAppliedWhole)
{
    QTemporaryDir work;
    const QString kept = QDir(work.path()).filePath(u"estatistica-comandos.tmp"_s);
    {
        // What a crashed import left is not run.
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("\x05\0\0\0", 4) + "stale");
    }
    QList<QVariantMap> recs;
    for (int i = 0; i < 40; ++i)
        recs << statisticsRecord(QString::number(i), u"a%1@x.com"_s.arg(i), u"b%1@x.com"_s.arg(i));
    table(u"t.db"_s, recs);
    statistics::TableList list{dir.path(), {u"t.db"_s}, {true}};
    statistics::importTables(db, block, reader, io, list, kToday, {work.path(), 10});

    EXPECT_EQ(block.sizes, (QList<int>{75, 5}));
    QStringList expected;
    for (int i = 0; i < 40; ++i)
        expected << u"%1|a%1@x.com"_s.arg(i) << u"%1|b%1@x.com"_s.arg(i);
    expected.sort();
    QStringList rows = committed();
    rows.sort();
    EXPECT_EQ(rows, expected);

    QStringList shown{u"… 80 comandos; mostrando os últimos 10"_s};
    for (int i = 35; i < 40; ++i) {
        for (const QString &address : {u"a%1@x.com"_s.arg(i), u"b%1@x.com"_s.arg(i)})
            shown << store::upsertStatement(QString::number(i), address, u"Nome"_s, QString(), u"Cidade"_s, u"SP"_s,
                                            u"1111-1111"_s, u"2222-2222"_s, kToday, kToday);
    }
    EXPECT_EQ(scriptLines.lines(), shown);
    EXPECT_EQ(status.text(), u"Gerando Scripts - t.db com 80 registro(s)"_s);
    EXPECT_EQ(statementProgress.position(), 80);
    EXPECT_FALSE(QFile::exists(kept));
    EXPECT_FALSE(QFile::exists(path(u"t.db"_s)));
}
