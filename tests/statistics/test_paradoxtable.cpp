#include "paradox_writer.h"
#include "tempdb.h"

#include <common/error.h>
#include <statistics/paradoxtable.h>

#include <QDate>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using statistics::ParadoxTable;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QList<PxField> withField(QList<PxField> fields, const QString &name, PxType type, int size = 0)
{
    for (PxField &f : fields) {
        if (f.name == name)
            f = {name, type, size};
    }
    return fields;
}

QList<PxField> without(QList<PxField> fields, const QString &name)
{
    fields.removeIf([&](const PxField &f) { return f.name == name; });
    return fields;
}

// The message of the error that opening gives, or "opened".
QString openResult(ParadoxTable &t)
{
    try {
        t.open();
        return QStringLiteral("opened");
    } catch (const common::Error &e) {
        return e.message();
    }
}

struct ParadoxTableTest : ::testing::Test {
    QTemporaryDir dir;
    ParadoxTable table{QStringLiteral("Table1"), statistics::statisticsFields()};
    QString path(const QString &name = QStringLiteral("est.db")) const { return dir.filePath(name); }
    void use(const QString &name = QStringLiteral("est.db"))
    {
        table.close();
        table.setDatabaseName(dir.path());
        table.setTableName(name);
    }
};

} // namespace

TEST_F(ParadoxTableTest, ReadsEveryRecordInStoredOrderAsText)
{
    // 100 records of 596 bytes fill four data blocks.
    QList<QVariantMap> records;
    for (int i = 0; i < 100; ++i)
        records << statisticsRecord(QString::number(i), QStringLiteral("a%1@x.com").arg(i), QString());
    records[1] = statisticsRecord(QStringLiteral("12345678000199"), QStringLiteral("jo@x.com"), QStringLiteral("b@y.com"),
                                  QStringLiteral("Jo\u00e3o d'\u00c1vila \u00e7\u00e9"), QStringLiteral("S\u00e3o Paulo"));
    records[2].remove(QStringLiteral("NUMERO"));
    records[2].remove(QStringLiteral("Dt_manutencao"));
    records[2].remove(QStringLiteral("NOME"));
    records[3][QStringLiteral("Filial")] = -3;
    writeParadoxTable(path(), statisticsTableFields(), records);

    use();
    table.open();
    EXPECT_EQ(table.recordCount(), 100);
    QStringList emails;
    for (table.first(); !table.eof(); table.next())
        emails << table.text(QStringLiteral("Email"));
    ASSERT_EQ(emails.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(emails[i], i == 1 ? QStringLiteral("jo@x.com") : QStringLiteral("a%1@x.com").arg(i));

    table.first();
    table.next();
    EXPECT_EQ(table.text(QStringLiteral("NOME")), QStringLiteral("Jo\u00e3o d'\u00c1vila \u00e7\u00e9"));
    EXPECT_EQ(table.text(QStringLiteral("cidade")), QStringLiteral("S\u00e3o Paulo"));
    EXPECT_EQ(table.text(QStringLiteral("CGC")), QStringLiteral("12345678000199"));
    EXPECT_EQ(table.text(QStringLiteral("E_Mail")), QStringLiteral("b@y.com"));
    EXPECT_EQ(table.text(QStringLiteral("NUMERO")), QStringLiteral("10"));
    EXPECT_EQ(table.text(QStringLiteral("Filial")), QStringLiteral("1"));
    EXPECT_EQ(table.text(QStringLiteral("Dt_manutencao")), QStringLiteral("2016-10-14"));
    table.next();
    EXPECT_EQ(table.text(QStringLiteral("NOME")), QString());
    EXPECT_EQ(table.text(QStringLiteral("COMPLEMENTO")), QString());
    EXPECT_EQ(table.text(QStringLiteral("NUMERO")), QString());
    EXPECT_EQ(table.text(QStringLiteral("Dt_manutencao")), QString());
    table.next();
    EXPECT_EQ(table.text(QStringLiteral("Filial")), QStringLiteral("-3"));

    // A full path alone names the table as well.
    table.close();
    table.setDatabaseName(QString());
    table.setTableName(path());
    table.open();
    EXPECT_EQ(table.recordCount(), 100);
}

TEST_F(ParadoxTableTest, TextIsReadInTheCodePageTheHeaderNames)
{
    writeParadoxTable(path(), statisticsTableFields(),
                      {statisticsRecord(QStringLiteral("1"), QStringLiteral("a@x.com"), QString(), QStringLiteral("S\u00e3o"))});
    QByteArray bytes = readAll(path());
    ASSERT_EQ(static_cast<unsigned char>(bytes[0x6A]) | (static_cast<unsigned char>(bytes[0x6B]) << 8), 1252);
    for (const auto &[codePage, nome] : {std::pair{850, QStringLiteral("S\u00d2o")}, std::pair{0, QStringLiteral("S\u00e3o")}}) {
        bytes[0x6A] = static_cast<char>(codePage & 0xFF);
        bytes[0x6B] = static_cast<char>(codePage >> 8);
        writeAll(path(), bytes);
        use();
        table.open();
        EXPECT_EQ(table.text(QStringLiteral("NOME")), nome) << codePage;
    }
}

TEST_F(ParadoxTableTest, EmptyAndKeyedTables)
{
    writeParadoxTable(path(), statisticsTableFields(), {});
    use();
    table.open();
    EXPECT_EQ(table.recordCount(), 0);
    EXPECT_TRUE(table.eof());

    // A keyed table (file type 0) keeps its records in the same chain of blocks.
    QList<QVariantMap> records;
    for (int i = 0; i < 30; ++i) {
        records << statisticsRecord(QString::number(i), QStringLiteral("k%1@x.com").arg(i), QString());
        records.last()[QStringLiteral("Cod_Clifor")] = i;
    }
    writeParadoxTable(path(), statisticsTableFields(), records, 1);
    ASSERT_EQ(readAll(path()).at(4), 0);
    use();
    table.open();
    QStringList emails;
    for (; !table.eof(); table.next())
        emails << table.text(QStringLiteral("Email"));
    EXPECT_EQ(emails.size(), 30);
    EXPECT_EQ(emails.value(29), QStringLiteral("k29@x.com"));
}

TEST_F(ParadoxTableTest, DeclaredFieldsAreCheckedByNameAndType)
{
    QList<PxField> shuffled = statisticsTableFields();
    std::reverse(shuffled.begin(), shuffled.end());
    for (PxField &f : shuffled)
        f.name = f.name.toLower();
    shuffled.insert(3, {QStringLiteral("OBS"), PxType::Memo});
    shuffled << PxField{QStringLiteral("Valor"), PxType::Number};

    struct Case {
        const char *what;
        QList<PxField> fields;
        QString result;
        int emailWidth = 255;
    };
    const QList<PxField> std = statisticsTableFields();
    const QList<Case> cases = {
        {"other case, other order, extra fields", shuffled, QStringLiteral("opened")},
        {"integers of other widths", withField(withField(std, QStringLiteral("NUMERO"), PxType::Short),
                                               QStringLiteral("Filial"), PxType::AutoInc),
         QStringLiteral("opened")},
        {"timestamp for the date", withField(std, QStringLiteral("Dt_manutencao"), PxType::Timestamp),
         QStringLiteral("opened")},
        {"time for the date", withField(std, QStringLiteral("Dt_manutencao"), PxType::Time), QStringLiteral("opened")},
        {"narrower text", withField(std, QStringLiteral("Email"), PxType::Alpha, 12), QStringLiteral("opened"), 12},
        {"missing Tipo", without(std, QStringLiteral("Tipo")), QStringLiteral("Table1: Field 'Tipo' not found")},
        {"missing Email", without(std, QStringLiteral("Email")), QStringLiteral("Table1: Field 'Email' not found")},
        {"text as integer", withField(std, QStringLiteral("NUMERO"), PxType::Alpha, 10),
         QStringLiteral("Table1: Type mismatch for field 'NUMERO', expecting: Integer actual: String")},
        {"integer as text", withField(std, QStringLiteral("CGC"), PxType::Long),
         QStringLiteral("Table1: Type mismatch for field 'CGC', expecting: String actual: Integer")},
        {"float as smallint", withField(std, QStringLiteral("Filial"), PxType::Number),
         QStringLiteral("Table1: Type mismatch for field 'Filial', expecting: SmallInt actual: Float")},
        {"text as date", withField(std, QStringLiteral("Dt_manutencao"), PxType::Alpha, 10),
         QStringLiteral("Table1: Type mismatch for field 'Dt_manutencao', expecting: Date actual: String")},
        {"logical as text", withField(std, QStringLiteral("Tipo"), PxType::Logical),
         QStringLiteral("Table1: Type mismatch for field 'Tipo', expecting: String actual: Boolean")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString email = QStringLiteral("longer.address@example.com");
        writeParadoxTable(path(), c.fields, {statisticsRecord(QStringLiteral("1"), email, QString())});
        use();
        EXPECT_EQ(openResult(table), c.result);
        if (c.result == QStringLiteral("opened")) {
            EXPECT_EQ(table.recordCount(), 1);
            EXPECT_EQ(table.text(QStringLiteral("CIDADE")), QStringLiteral("Cidade"));
            EXPECT_EQ(table.text(QStringLiteral("Email")), email.left(c.emailWidth));
        }
    }

    use(QString());
    EXPECT_EQ(openResult(table), QStringLiteral("Table1: Missing TableName property"));
}

namespace {

// A valid table of 60 records in three data blocks, as bytes.
QByteArray validTable(const QString &path)
{
    QList<QVariantMap> records;
    for (int i = 0; i < 60; ++i)
        records << statisticsRecord(QString::number(i), QStringLiteral("a%1@x.com").arg(i), QStringLiteral("b@x.com"));
    writeParadoxTable(path, statisticsTableFields(), records);
    return readAll(path);
}

void put16(QByteArray &b, int at, int v)
{
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(QByteArray &b, int at, qint64 v)
{
    put16(b, at, static_cast<int>(v & 0xFFFF));
    put16(b, at + 2, static_cast<int>((v >> 16) & 0xFFFF));
}

// Opens and, when that works, reads every field of every record: the answer is "read N" or the error.
QString openAndReadAll(ParadoxTable &t)
{
    try {
        t.close();
        t.open();
        int n = 0;
        for (t.first(); !t.eof(); t.next(), ++n) {
            for (int f = 0; f < t.fields().size(); ++f)
                t.text(f);
        }
        return QStringLiteral("read %1").arg(n);
    } catch (const common::Error &e) {
        return e.message();
    }
}

} // namespace

TEST_F(ParadoxTableTest, DamagedOrForeignFilesAreRefusedAtOpen)
{
    const QByteArray good = validTable(path());
    const int header = 2048;
    const int block = 16384;
    ASSERT_EQ(good.size(), header + 3 * block);
    const int nameEnd = good.indexOf(QByteArray("Dt_manutencao\0", 14)) + 14;
    ASSERT_GT(nameEnd, 0x78);

    struct Case {
        const char *what;
        std::function<void(QByteArray &)> damage;
    };
    const QList<Case> cases = {
        {"a text file", [](QByteArray &b) { b = "NOME;EMAIL\r\nJo\xe3o;a@x.com\r\nMaria;m@x.com\r\n"; }},
        {"an empty file", [](QByteArray &b) { b.clear(); }},
        {"cut inside the fixed header", [](QByteArray &b) { b.truncate(50); }},
        {"cut inside the field list", [](QByteArray &b) { b.truncate(0x100); }},
        {"cut at the end of the header", [&](QByteArray &b) { b.truncate(header); }},
        {"cut inside the first block", [&](QByteArray &b) { b.truncate(header + 100); }},
        {"last byte missing", [](QByteArray &b) { b.chop(1); }},
        {"one record more", [](QByteArray &b) { put32(b, 0x06, 61); }},
        {"a million records", [](QByteArray &b) { put32(b, 0x06, 1000000); }},
        {"a negative count", [](QByteArray &b) { put32(b, 0x06, -1); }},
        {"one block more", [](QByteArray &b) { put16(b, 0x0C, 4); }},
        {"a header beyond the file", [](QByteArray &b) { put16(b, 0x02, 0xF000); }},
        {"a wider field", [](QByteArray &b) { b[0x78 + 2 * 2 + 1] = char(200); }},
        {"a wider field and record", [](QByteArray &b) {
             b[0x78 + 2 * 2 + 1] = char(200);
             put16(b, 0x00, 596 + 199);
         }},
        {"records larger than a block", [](QByteArray &b) { b[0x05] = 1; }},
        {"no fields", [](QByteArray &b) { put16(b, 0x21, 0); }},
        {"300 fields", [](QByteArray &b) { put16(b, 0x21, 300); }},
        {"an unknown field type", [](QByteArray &b) { b[0x78] = 0x7F; }},
        {"field names without end", [&](QByteArray &b) {
             for (int i = nameEnd - 40; i < header; ++i)
                 b[i] = 'A';
         }},
        {"a block that leads to itself", [&](QByteArray &b) { put16(b, header, 1); }},
        {"a first block beyond the file", [](QByteArray &b) { put16(b, 0x0E, 9); }},
        {"a block holding too much", [&](QByteArray &b) { put16(b, header + 4, 0x7FFF); }},
        {"an index file", [](QByteArray &b) { b[0x04] = 1; }},
        {"a password", [](QByteArray &b) { put32(b, 0x5C, 0x12345678); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = good;
        c.damage(bytes);
        writeAll(path(), bytes);
        use();
        const QString result = openAndReadAll(table);
        EXPECT_TRUE(result.startsWith(QStringLiteral("Table1: "))) << result.toStdString();
        EXPECT_TRUE(result.contains(path())) << result.toStdString();
        EXPECT_FALSE(table.isOpen());
    }

    writeAll(path(), good);
    use();
    EXPECT_EQ(openAndReadAll(table), QStringLiteral("read 60"));
    use(QStringLiteral("missing.db"));
    EXPECT_TRUE(openAndReadAll(table).startsWith(QStringLiteral("Table1: Cannot open table \"%1\"").arg(path(QStringLiteral("missing.db")))));
}

// Every byte of the header and of the block heads set to 0, 0xFF and its neighbour, and the file cut
// at every 256 bytes: each gives either a table read to its end or an error, never anything else.
TEST_F(ParadoxTableTest, NoDamageReadsPastTheFile)
{
    const QByteArray good = validTable(path());
    const int nameEnd = good.indexOf(QByteArray("Dt_manutencao\0", 14)) + 14;
    QList<int> offsets;
    for (int i = 0; i < nameEnd; ++i)
        offsets << i;
    for (int b = 0; b < 3; ++b) {
        for (int i = 0; i < 6; ++i)
            offsets << 2048 + b * 16384 + i;
    }
    int opened = 0, refused = 0;
    for (int at : std::as_const(offsets)) {
        for (int v : {0x00, 0xFF, (static_cast<unsigned char>(good[at]) + 1) & 0xFF}) {
            QByteArray bytes = good;
            bytes[at] = static_cast<char>(v);
            writeAll(path(), bytes);
            use();
            (openAndReadAll(table).startsWith(QStringLiteral("read ")) ? opened : refused)++;
        }
    }
    for (int size = 0; size < good.size(); size += 256) {
        writeAll(path(), good.left(size));
        use();
        const QString result = openAndReadAll(table);
        EXPECT_TRUE(result.startsWith(QStringLiteral("Table1: "))) << size << result.toStdString();
    }
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}
