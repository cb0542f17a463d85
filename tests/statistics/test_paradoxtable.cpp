/*
 * Writes small Paradox tables to a temporary directory, opens them through ParadoxTable and checks
 * the text that comes back or the error that opening gives. The fixture holds one table object
 * that is used again and again: a test writes a file, calls use() to close the table and point it
 * at that file, then opens it. The later tests start from the bytes of one valid table, change a
 * few at known offsets and write them back. They therefore depend on the exact layout that the
 * fixture writer produces.
 */
#include "paradox_writer.h"
#include "tempdb.h"

#include <common/error.h>
#include <statistics/paradoxtable.h>

#include <QDate>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::StringLiterals;

using statistics::ParadoxTable;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The file is closed when f goes out of scope, so the bytes are on disk before a table opens the
// path. A failed ASSERT leaves this function but not the test that called it.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The list comes in by value, so the caller's list stays as it was and calls can be nested to
// change two fields. The name must match in case, and an unknown name changes nothing.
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
    // Only common::Error becomes text. Any other exception passes through and fails the test.
    try {
        t.open();
        return u"opened"_s;
    } catch (const common::Error &e) {
        return e.message();
    }
}

struct ParadoxTableTest : ::testing::Test {
    // Declared before table, so table is destroyed first and the directory is removed after it.
    QTemporaryDir dir;
    ParadoxTable table{u"Table1"_s, statistics::statisticsFields()};
    QString path(const QString &name = u"est.db"_s) const { return dir.filePath(name); }
    // Closes first, because a loop comes back here with the table still open from the case before.
    // It does not open the new file; an empty name is allowed and leaves the table without one.
    void use(const QString &name = u"est.db"_s)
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
    // A block has room for 27 records, so these fill three blocks and put 19 in a fourth. The walk
    // must follow the chain from block to block to see them all in order.
    for (int i = 0; i < 100; ++i)
        records << statisticsRecord(QString::number(i), u"a%1@x.com"_s.arg(i), QString());
    records[1] = statisticsRecord(u"12345678000199"_s, u"jo@x.com"_s, u"b@y.com"_s,
                                  u"Jo\u00e3o d'\u00c1vila \u00e7\u00e9"_s, u"S\u00e3o Paulo"_s);
    // A field left out of the map is stored as empty, and the checks further down expect empty
    // text for it.
    records[2].remove(u"NUMERO"_s);
    records[2].remove(u"Dt_manutencao"_s);
    records[2].remove(u"NOME"_s);
    records[3][u"Filial"_s] = -3;
    writeParadoxTable(path(), statisticsTableFields(), records);

    use();
    table.open();
    EXPECT_EQ(table.recordCount(), 100);
    QStringList emails;
    for (table.first(); !table.eof(); table.next())
        emails << table.text(u"Email"_s);
    ASSERT_EQ(emails.size(), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(emails[i], i == 1 ? u"jo@x.com"_s : u"a%1@x.com"_s.arg(i));

    table.first();
    table.next();
    EXPECT_EQ(table.text(u"NOME"_s), u"Jo\u00e3o d'\u00c1vila \u00e7\u00e9"_s);
    EXPECT_EQ(table.text(u"cidade"_s), u"S\u00e3o Paulo"_s);
    EXPECT_EQ(table.text(u"CGC"_s), u"12345678000199"_s);
    EXPECT_EQ(table.text(u"E_Mail"_s), u"b@y.com"_s);
    EXPECT_EQ(table.text(u"NUMERO"_s), u"10"_s);
    EXPECT_EQ(table.text(u"Filial"_s), u"1"_s);
    EXPECT_EQ(table.text(u"Dt_manutencao"_s), u"2016-10-14"_s);
    table.next();
    // QString equality does not tell a null string from an empty one, so these checks accept
    // either.
    EXPECT_EQ(table.text(u"NOME"_s), QString());
    EXPECT_EQ(table.text(u"COMPLEMENTO"_s), QString());
    EXPECT_EQ(table.text(u"NUMERO"_s), QString());
    EXPECT_EQ(table.text(u"Dt_manutencao"_s), QString());
    table.next();
    EXPECT_EQ(table.text(u"Filial"_s), u"-3"_s);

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
                      {statisticsRecord(u"1"_s, u"a@x.com"_s, QString(), u"S\u00e3o"_s)});
    QByteArray bytes = readAll(path());
    ASSERT_EQ(static_cast<unsigned char>(bytes[0x6A]) | (static_cast<unsigned char>(bytes[0x6B]) << 8), 1252);
    // Only the two code page bytes change, the stored text does not. The letter written as byte E3
    // under 1252 is a different letter under 850, hence the other expected name, while a code page
    // of 0 must read as 1252 does. 850 is 0x0352, stored as 52 03.
    for (const auto &[codePage, nome] : {std::pair{850, u"S\u00d2o"_s}, std::pair{0, u"S\u00e3o"_s}}) {
        bytes[0x6A] = static_cast<char>(codePage & 0xFF);
        bytes[0x6B] = static_cast<char>(codePage >> 8);
        writeAll(path(), bytes);
        use();
        table.open();
        EXPECT_EQ(table.text(u"NOME"_s), nome) << codePage;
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
        records << statisticsRecord(QString::number(i), u"k%1@x.com"_s.arg(i), QString());
        records.last()[u"Cod_Clifor"_s] = i;
    }
    writeParadoxTable(path(), statisticsTableFields(), records, 1);
    ASSERT_EQ(readAll(path()).at(4), 0);
    use();
    table.open();
    QStringList emails;
    // There is no call to first() here: open() alone must leave the table on its first record, or
    // the count of 30 would not come out.
    for (; !table.eof(); table.next())
        emails << table.text(u"Email"_s);
    EXPECT_EQ(emails.size(), 30);
    EXPECT_EQ(emails.value(29), u"k29@x.com"_s);
}

TEST_F(ParadoxTableTest, DeclaredFieldsAreCheckedByNameAndType)
{
    // Reversed order, lower-case names and two fields the program does not declare: the lookup has
    // to go by name without regard to case, not by position.
    QList<PxField> shuffled = statisticsTableFields();
    std::reverse(shuffled.begin(), shuffled.end());
    for (PxField &f : shuffled)
        f.name = f.name.toLower();
    shuffled.insert(3, {u"OBS"_s, PxType::Memo});
    shuffled << PxField{u"Valor"_s, PxType::Number};

    struct Case {
        const char *what;
        QList<PxField> fields;
        QString result;
        int emailWidth = 255;
    };
    // Until the end of this test std is this list. A std:: prefix still finds the namespace,
    // because lookup before :: passes over variables.
    const QList<PxField> std = statisticsTableFields();
    // The messages are compared whole, so a change of wording in the reader has to be made here
    // too. Integer widths may differ from the declared one, and text may be narrower: at width 12
    // the address reads back as "longer.addre".
    const QList<Case> cases = {
        {"other case, other order, extra fields", shuffled, u"opened"_s},
        {"integers of other widths", withField(withField(std, u"NUMERO"_s, PxType::Short),
                                               u"Filial"_s, PxType::AutoInc),
         u"opened"_s},
        {"timestamp for the date", withField(std, u"Dt_manutencao"_s, PxType::Timestamp),
         u"opened"_s},
        {"time for the date", withField(std, u"Dt_manutencao"_s, PxType::Time), u"opened"_s},
        {"narrower text", withField(std, u"Email"_s, PxType::Alpha, 12), u"opened"_s, 12},
        {"missing Tipo", without(std, u"Tipo"_s), u"Table1: Field 'Tipo' not found"_s},
        {"missing Email", without(std, u"Email"_s), u"Table1: Field 'Email' not found"_s},
        {"text as integer", withField(std, u"NUMERO"_s, PxType::Alpha, 10),
         u"Table1: Type mismatch for field 'NUMERO', expecting: Integer actual: String"_s},
        {"integer as text", withField(std, u"CGC"_s, PxType::Long),
         u"Table1: Type mismatch for field 'CGC', expecting: String actual: Integer"_s},
        {"float as smallint", withField(std, u"Filial"_s, PxType::Number),
         u"Table1: Type mismatch for field 'Filial', expecting: SmallInt actual: Float"_s},
        {"text as date", withField(std, u"Dt_manutencao"_s, PxType::Alpha, 10),
         u"Table1: Type mismatch for field 'Dt_manutencao', expecting: Date actual: String"_s},
        {"logical as text", withField(std, u"Tipo"_s, PxType::Logical),
         u"Table1: Type mismatch for field 'Tipo', expecting: String actual: Boolean"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString email = u"longer.address@example.com"_s;
        writeParadoxTable(path(), c.fields, {statisticsRecord(u"1"_s, email, QString())});
        use();
        EXPECT_EQ(openResult(table), c.result);
        if (c.result == u"opened"_s) {
            EXPECT_EQ(table.recordCount(), 1);
            EXPECT_EQ(table.text(u"CIDADE"_s), u"Cidade"_s);
            EXPECT_EQ(table.text(u"Email"_s), email.left(c.emailWidth));
        }
    }

    use(QString());
    EXPECT_EQ(openResult(table), u"Table1: Missing TableName property"_s);
}

namespace {

// A valid table of 60 records in three data blocks, as bytes.
QByteArray validTable(const QString &path)
{
    QList<QVariantMap> records;
    for (int i = 0; i < 60; ++i)
        records << statisticsRecord(QString::number(i), u"a%1@x.com"_s.arg(i), u"b@x.com"_s);
    writeParadoxTable(path, statisticsTableFields(), records);
    return readAll(path);
}

// Stores the low byte first, as the file does. A negative value goes in as two's complement: -1192
// becomes 58 FB.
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
    // The texts are thrown away; fetching them is the point, since it makes the reader touch each
    // field of each record. Closing first makes the result independent of what the table had open
    // before.
    try {
        t.close();
        t.open();
        int n = 0;
        for (t.first(); !t.eof(); t.next(), ++n) {
            for (int f = 0; f < t.fields().size(); ++f)
                t.text(f);
        }
        return u"read %1"_s.arg(n);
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
    // The offsets used by the cases below hold only for this layout of a 2048-byte header and
    // three blocks of 16384 bytes, so a change in the writer stops the test here.
    ASSERT_EQ(good.size(), header + 3 * block);
    // The length of 14 takes in the zero that ends the name, so nameEnd is the offset just after
    // it. If the name were not found, indexOf would give -1 and nameEnd 13, which the next check
    // catches.
    const int nameEnd = good.indexOf(QByteArray("Dt_manutencao\0", 14)) + 14;
    ASSERT_GT(nameEnd, 0x78);

    struct Case {
        const char *what;
        std::function<void(QByteArray &)> damage;
    };
    // Several cases edit a block head. Its first two bytes hold the number of the next block,
    // counted from 1, with 0 ending the chain. The two bytes at offset 4 hold where the last
    // record starts, counted from the first: 15496 for a full block of 27, 0 for a single record
    // and -596 for none. So 596 * 3 + 1 falls between two records, and -2 * 596 is below what an
    // empty block has.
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
             // The third field grows from 1 byte to 200 and the record size by the same 199, so
             // the two still agree with each other. What no longer fits is the data: 27 records of
             // 795 bytes need 21465, more than a block holds.
             b[0x78 + 2 * 2 + 1] = char(200);
             put16(b, 0x00, 596 + 199);
         }},
        {"records larger than a block", [](QByteArray &b) { b[0x05] = 1; }},
        {"no fields", [](QByteArray &b) { put16(b, 0x21, 0); }},
        {"300 fields", [](QByteArray &b) { put16(b, 0x21, 300); }},
        {"an unknown field type", [](QByteArray &b) { b[0x78] = 0x7F; }},
        {"field names without end", [&](QByteArray &b) {
             // Overwrites each zero from inside the last names to the end of the header, so a
             // search for the end of a name finds none there.
             for (int i = nameEnd - 40; i < header; ++i)
                 b[i] = 'A';
         }},
        {"a block that leads to itself", [&](QByteArray &b) { put16(b, header, 1); }},
        {"a first block beyond the file", [](QByteArray &b) { put16(b, 0x0E, 9); }},
        {"a block holding too much", [&](QByteArray &b) { put16(b, header + 4, 0x7FFF); }},
        {"one field fewer", [](QByteArray &b) { put16(b, 0x21, 16); }},
        {"one field more", [](QByteArray &b) { put16(b, 0x21, 18); }},
        {"a record one byte shorter", [](QByteArray &b) { put16(b, 0x00, 595); }},
        {"a record of 64 KiB", [](QByteArray &b) { put16(b, 0x00, 0xFFFF); }},
        {"blocks of no size", [](QByteArray &b) { b[0x05] = 0; }},
        {"blocks of 255 KiB", [](QByteArray &b) { b[0x05] = char(255); }},
        {"a header shorter than its fixed part", [](QByteArray &b) { put16(b, 0x02, 0x40); }},
        {"a header ending inside the field names", [&](QByteArray &b) { put16(b, 0x02, nameEnd - 5); }},
        {"65535 blocks", [](QByteArray &b) { put16(b, 0x0C, 0xFFFF); }},
        {"two blocks that lead to each other", [&](QByteArray &b) { put16(b, header + block, 1); }},
        {"a chain that ends early", [&](QByteArray &b) { put16(b, header + block, 0); }},
        {"a header counting one record fewer", [](QByteArray &b) { put32(b, 0x06, 59); }},
        {"a block offset between records", [&](QByteArray &b) { put16(b, header + 4, 596 * 3 + 1); }},
        {"an empty block that is less than empty", [&](QByteArray &b) { put16(b, header + 4, -2 * 596); }},
        {"version 2", [](QByteArray &b) { b[0x39] = 2; }},
        {"an index file", [](QByteArray &b) { b[0x04] = 1; }},
        {"a password", [](QByteArray &b) { put32(b, 0x5C, 0x12345678); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages a fresh copy, so changes do not add up.
        QByteArray bytes = good;
        c.damage(bytes);
        writeAll(path(), bytes);
        use();
        const QString result = openAndReadAll(table);
        // A refusal must name both the table and the file, and must leave the table closed. A
        // damaged file that opens and reads gives "read N" and fails the first check.
        EXPECT_TRUE(result.startsWith(u"Table1: "_s)) << result.toStdString();
        EXPECT_TRUE(result.contains(path())) << result.toStdString();
        EXPECT_FALSE(table.isOpen());
    }

    // The same table object must still read the good file after all those refusals.
    writeAll(path(), good);
    use();
    EXPECT_EQ(openAndReadAll(table), u"read 60"_s);
    use(u"missing.db"_s);
    EXPECT_TRUE(openAndReadAll(table).startsWith(u"Table1: Tabela %1: não foi possível abri-la"_s.arg(path(u"missing.db"_s))));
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
        // The neighbour wraps, so FF gives 00. Where a value equals the byte already there, the
        // table stays whole and simply counts as opened.
        for (int v : {0x00, 0xFF, (static_cast<unsigned char>(good[at]) + 1) & 0xFF}) {
            QByteArray bytes = good;
            bytes[at] = static_cast<char>(v);
            writeAll(path(), bytes);
            use();
            (openAndReadAll(table).startsWith(u"read "_s) ? opened : refused)++;
        }
    }
    // The full size of 51200 is left out by the loop condition, so the longest cut is 50944 bytes.
    // Each cut loses data the header promises and has to be refused, unlike the byte changes
    // above, where either outcome is accepted.
    for (int size = 0; size < good.size(); size += 256) {
        writeAll(path(), good.left(size));
        use();
        const QString result = openAndReadAll(table);
        EXPECT_TRUE(result.startsWith(u"Table1: "_s)) << size << result.toStdString();
    }
    // Shows that the sweep reached both outcomes; a reader that refused everything, or nothing,
    // would fail here.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}
