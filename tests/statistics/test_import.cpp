#include "fake_operator.h"
#include "paradox_writer.h"
#include "tempdb.h"

#include <statistics/import.h>
#include <store/upsert.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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
        sizes << static_cast<int>(statement.count(QStringLiteral("UPDATE OR INSERT")));
        if (refuseOnce == sizes.size()) {
            refuseOnce = 0;
            throw store::DbError(QStringLiteral("deadlock\nupdate conflicts with concurrent update"), 335544336);
        }
        StatementBlock::execute(statement);
    }
};

struct ImportTest : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    CountingEventPump events;
    WatchedBlock block{db, events, 0ms};
    ParadoxTable Table1{QStringLiteral("Table1"), statistics::statisticsFields()};
    FakeStatus lStatus, counter;
    FakeBar PbEstat1, PbEstat2;
    FakeLog mScripts, mLogErrosScript;
    ScriptedDialogs dialogs;
    QTemporaryDir dir;
    statistics::ImportIo io{lStatus, counter, PbEstat1, PbEstat2, mScripts, mLogErrosScript, dialogs};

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
        statistics::importTables(db, block, Table1, io, list, kToday);
    }
    QString importError(const QStringList &selected)
    {
        try {
            import(selected);
        } catch (const common::Error &e) {
            return e.message();
        }
        return QStringLiteral("no error");
    }
    // What another connection sees: committed rows only.
    QStringList committed(const QString &columns = QStringLiteral("CNPJ, EMAIL"))
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        QStringList out;
        for (const store::Row &r : other.queryAll(QStringLiteral("select %1 from CMP_EMAILS order by CNPJ, EMAIL").arg(columns))) {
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
            out << statisticsRecord(QString::number(i), QStringLiteral("%1%2@x.com").arg(prefix).arg(i), QString());
        return out;
    }
};

} // namespace

TEST_F(ImportTest, SelectedTablesBecomeContactsAndTheirFilesGo)
{
    table(QStringLiteral("a.db"),
          {
              statisticsRecord(QStringLiteral("11"), QStringLiteral("both@x.com"), QStringLiteral("both2@x.com"),
                               QStringLiteral("Jo\u00e3o d'\u00c1vila, \"Cia\""), QStringLiteral("S\u00e3o Jos\u00e9"),
                               QStringLiteral("SC"), QStringLiteral("48 1"), QStringLiteral("48 2")),
              statisticsRecord(QStringLiteral("12"), QString(), QStringLiteral("second@x.com")),
              statisticsRecord(QStringLiteral("13"), QStringLiteral("first@x.com"), QString()),
              statisticsRecord(QStringLiteral("14"), QString(), QString()),
              statisticsRecord(QString(), QStringLiteral("nocgc@x.com"), QStringLiteral("nocgc@x.com")),
          });
    table(QStringLiteral("b.db"), {statisticsRecord(QStringLiteral("21"), QStringLiteral("b@x.com"), QString())});
    table(QStringLiteral("c.db"), {statisticsRecord(QStringLiteral("31"), QStringLiteral("c@x.com"), QString())});

    import({QStringLiteral("a.db"), QStringLiteral("b.db")}, {QStringLiteral("c.db")});

    const QString joao = QStringLiteral("Jo\u00e3o d\u00c1vila Cia||S\u00e3o Jos\u00e9|SC|48 1|48 2|2016-10-14|2016-10-14");
    const QString plain = QStringLiteral("Nome||Cidade|SP|1111-1111|2222-2222|2016-10-14|2016-10-14");
    EXPECT_EQ(committed(QStringLiteral("CNPJ, EMAIL, NOME, FANTASIA, CIDADE, ESTADO, FONE1, FONE2, DATA_CAD, DATA_MT")),
              (QStringList{
                  QStringLiteral("11|both2@x.com|") + joao,
                  QStringLiteral("11|both@x.com|") + joao,
                  QStringLiteral("12|second@x.com|") + plain,
                  QStringLiteral("13|first@x.com|") + plain,
                  QStringLiteral("21|b@x.com|") + plain,
                  QStringLiteral("Estatistica|nocgc@x.com|") + plain,
              }));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("a.db"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("b.db"))));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("c.db"))));

    // The window shows the last table: its count, its statements, its progress.
    EXPECT_EQ(counter.text(), QStringLiteral("Registros: 1"));
    EXPECT_EQ(mScripts.lines(),
              QStringList{store::upsertStatement(QStringLiteral("21"), QStringLiteral("b@x.com"), QStringLiteral("Nome"),
                                                 QString(), QStringLiteral("Cidade"), QStringLiteral("SP"),
                                                 QStringLiteral("1111-1111"), QStringLiteral("2222-2222"), kToday, kToday)});
    EXPECT_EQ(lStatus.text(), QStringLiteral("Gerando Scripts - b.db com 1 registro(s)"));
    EXPECT_EQ(lStatus.history.first(), QStringLiteral("Conectando a base de dados TORVEL..."));
    EXPECT_TRUE(lStatus.history.contains(QStringLiteral("Gerando Scripts - a.db com 6 registro(s)")));
    EXPECT_EQ(lStatus.history.count(QStringLiteral("Iniciando SCRIPTS...")), 2);
    EXPECT_EQ(PbEstat1.maximum(), 1);
    EXPECT_EQ(PbEstat1.position(), 1);
    EXPECT_EQ(PbEstat2.maximum(), 1);
    EXPECT_EQ(PbEstat2.position(), 1);
    EXPECT_EQ(block.sizes, (QList<int>{6, 1}));
    EXPECT_TRUE(mLogErrosScript.lines().isEmpty());
    EXPECT_TRUE(dialogs.errors.isEmpty());
    EXPECT_FALSE(Table1.isOpen());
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
        both << statisticsRecord(QString::number(i), QStringLiteral("a%1@x.com").arg(i), QStringLiteral("b%1@x.com").arg(i));
    const QList<Case> cases = {
        {"75 statements", records(75, QStringLiteral("p")), {75}},
        {"76 statements", records(76, QStringLiteral("q")), {75, 1}},
        {"150 statements from 75 records", both, {75, 75}},
        {"no records", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        block.sizes.clear();
        lStatus.history.clear();
        const int before = static_cast<int>(committed().size());
        table(QStringLiteral("t.db"), c.records);
        import({QStringLiteral("t.db")});
        int statements = 0;
        for (int n : c.blocks)
            statements += n;
        EXPECT_EQ(block.sizes, c.blocks);
        EXPECT_EQ(committed().size() - before, statements);
        EXPECT_EQ(mScripts.lines().size(), statements);
        EXPECT_EQ(counter.text(), QStringLiteral("Registros: %1").arg(c.records.size()));
        EXPECT_EQ(PbEstat1.position(), c.records.size());
        EXPECT_EQ(PbEstat2.position(), statements);
        if (statements > 0) {
            EXPECT_EQ(lStatus.text(), QStringLiteral("Gerando Scripts - t.db com %1 registro(s)").arg(statements));
        }
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("t.db"))));
    }
}

TEST_F(ImportTest, RefusedBlockIsReportedAndItsTableKept)
{
    // Lines 76 to 80 come after the refused block: they are not run. The final call sends the refused
    // block again; here it goes through, so the import goes on with the next table.
    table(QStringLiteral("a.db"), records(80, QStringLiteral("a")));
    table(QStringLiteral("b.db"), records(2, QStringLiteral("b"), 100));
    block.refuseOnce = 1;
    import({QStringLiteral("a.db"), QStringLiteral("b.db")});

    ASSERT_EQ(mLogErrosScript.lines().size(), 2);
    EXPECT_EQ(mLogErrosScript.lines().at(0), QStringLiteral("deadlock\nupdate conflicts with concurrent update"));
    EXPECT_EQ(mLogErrosScript.lines().at(1).count(QStringLiteral("UPDATE OR INSERT")), 75);
    EXPECT_EQ(dialogs.errors,
              QStringList{QStringLiteral("Erro ao rodar script de ATUALIZA\u00c7\u00c3O... \rdeadlock\nupdate conflicts with concurrent update")});
    EXPECT_EQ(block.sizes, (QList<int>{75, 75, 2}));
    EXPECT_EQ(committed().size(), 77);
    EXPECT_FALSE(committed().contains(QStringLiteral("75|a75@x.com")));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("a.db"))));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("b.db"))));
}

TEST_F(ImportTest, BlockRefusedAgainAtTheEndStopsTheImport)
{
    // An address longer than the column: the server refuses the block both times.
    QList<QVariantMap> recs = records(80, QStringLiteral("a"));
    recs[3] = statisticsRecord(QStringLiteral("3"), QString(150, QLatin1Char('x')) + QStringLiteral("@x.com"), QString());
    table(QStringLiteral("a.db"), recs);
    table(QStringLiteral("b.db"), records(2, QStringLiteral("b"), 100));

    const QString error = importError({QStringLiteral("a.db"), QStringLiteral("b.db")});
    EXPECT_TRUE(error.contains(QStringLiteral("truncation"))) << error.toStdString();
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors.first().endsWith(QStringLiteral("\r") + error));
    EXPECT_EQ(mLogErrosScript.lines().size(), 2);
    EXPECT_EQ(block.sizes, (QList<int>{75, 75}));
    EXPECT_TRUE(committed().isEmpty());
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("a.db"))));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("b.db"))));
    EXPECT_TRUE(Table1.isOpen());
    EXPECT_EQ(block.WsqlBlock.count(QStringLiteral("UPDATE OR INSERT")), 75);

    // The next import starts from an empty block.
    recs[3] = statisticsRecord(QStringLiteral("3"), QStringLiteral("a3@x.com"), QString());
    table(QStringLiteral("a.db"), recs);
    import({QStringLiteral("a.db")});
    EXPECT_EQ(committed().size(), 80);
}

TEST_F(ImportTest, FailingFinalBlockStopsWithoutLog)
{
    QList<QVariantMap> recs = records(10, QStringLiteral("a"));
    recs[9] = statisticsRecord(QStringLiteral("9"), QString(150, QLatin1Char('x')) + QStringLiteral("@x.com"), QString());
    table(QStringLiteral("a.db"), recs);
    table(QStringLiteral("b.db"), records(2, QStringLiteral("b"), 100));

    EXPECT_TRUE(importError({QStringLiteral("a.db"), QStringLiteral("b.db")}).contains(QStringLiteral("truncation")));
    EXPECT_TRUE(mLogErrosScript.lines().isEmpty());
    EXPECT_TRUE(dialogs.errors.isEmpty());
    EXPECT_TRUE(committed().isEmpty());
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("a.db"))));
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("b.db"))));
}

TEST_F(ImportTest, TableThatCannotBeOpenedStopsTheImport)
{
    QList<PxField> noTipo = statisticsTableFields();
    noTipo.removeIf([](const PxField &f) { return f.name == QStringLiteral("Tipo"); });
    struct Case {
        const char *what;
        std::function<void(const QString &)> make;
        QString error; // its start
    };
    const QList<Case> cases = {
        {"no Tipo", [&](const QString &p) { writeParadoxTable(p, noTipo, records(3, QStringLiteral("t"))); },
         QStringLiteral("Table1: Field 'Tipo' not found")},
        {"a text file", [](const QString &p) {
             QFile f(p);
             f.open(QIODevice::WriteOnly);
             f.write("CGC;EMAIL\r\n1;t@x.com\r\n");
         },
         QStringLiteral("Table1: \"%1\" is not a Paradox table")},
        {"a truncated table", [](const QString &p) {
             writeParadoxTable(p, statisticsTableFields(), records(40, QStringLiteral("t")));
             QFile f(p);
             f.resize(f.size() - 100);
         },
         QStringLiteral("Table1: Table \"%1\" is damaged")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        table(QStringLiteral("a.db"), records(2, QStringLiteral("a")));
        c.make(path(QStringLiteral("b.db")));
        table(QStringLiteral("c.db"), records(2, QStringLiteral("c"), 100));
        const QStringList before = committed();
        mScripts.setLines({QStringLiteral("earlier")});

        const QString error = importError({QStringLiteral("a.db"), QStringLiteral("b.db"), QStringLiteral("c.db")});
        EXPECT_TRUE(error.startsWith(QString(c.error).replace(QStringLiteral("%1"), path(QStringLiteral("b.db")))))
            << error.toStdString();
        EXPECT_EQ(committed().size() - before.size(), 2); // a.db only
        EXPECT_FALSE(QFile::exists(path(QStringLiteral("a.db"))));
        EXPECT_TRUE(QFile::exists(path(QStringLiteral("b.db"))));
        EXPECT_TRUE(QFile::exists(path(QStringLiteral("c.db"))));
        EXPECT_EQ(lStatus.text(), QStringLiteral("Iniciando SCRIPTS..."));
        EXPECT_EQ(mScripts.lines().size(), 2); // a.db's statements
        QFile::remove(path(QStringLiteral("b.db")));
        QFile::remove(path(QStringLiteral("c.db")));
        db.execute(QStringLiteral("delete from CMP_EMAILS"));
        db.commitRetaining();
    }
}

TEST_F(ImportTest, NothingSelectedOnlyConnects)
{
    table(QStringLiteral("a.db"), records(2, QStringLiteral("a")));
    import({}, {QStringLiteral("a.db")});
    EXPECT_EQ(lStatus.history, QStringList{QStringLiteral("Conectando a base de dados TORVEL...")});
    EXPECT_TRUE(db.isConnected());
    EXPECT_TRUE(block.sizes.isEmpty());
    EXPECT_TRUE(QFile::exists(path(QStringLiteral("a.db"))));
}

TEST_F(ImportTest, ClickShowsTheRecordCount)
{
    table(QStringLiteral("a.db"), records(3, QStringLiteral("a")));
    table(QStringLiteral("b.db"), records(76, QStringLiteral("b")));
    statistics::showRecordCount(Table1, path(QStringLiteral("a.db")), counter);
    EXPECT_EQ(counter.text(), QStringLiteral("Registros: 3"));
    statistics::showRecordCount(Table1, path(QStringLiteral("b.db")), counter);
    EXPECT_EQ(counter.text(), QStringLiteral("Registros: 76"));
    EXPECT_TRUE(Table1.isOpen());
    try {
        statistics::showRecordCount(Table1, QString(), counter);
        FAIL() << "opened without a name";
    } catch (const common::Error &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Table1: Missing TableName property"));
    }
    EXPECT_EQ(counter.text(), QStringLiteral("Registros: 76"));
}
