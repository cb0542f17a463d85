// The program's reader against pxlib's: both read the same fixture tables, and every value of every
// field the program can declare must come out the same.
#include "paradox_writer.h"
#include "pxowned.h"

#include <common/error.h>
#include <statistics/paradoxtable.h>

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>

using namespace Qt::StringLiterals;

using statistics::DeclaredField;
using statistics::DeclaredType;
using statistics::ParadoxTable;

namespace {

using Rows = QList<QStringList>;

// The declared type under which the program reads a field of the table; none for a type it never reads.
std::optional<DeclaredType> declaredAs(PxType type)
{
    // Both readers pass each field through this choice, so they drop the same columns and their
    // rows line up. Number, Currency, Logical and Memo fall to the default and stay out of the
    // comparison.
    switch (type) {
    case PxType::Alpha: return DeclaredType::String;
    case PxType::Short: return DeclaredType::SmallInt;
    case PxType::Long:
    case PxType::AutoInc: return DeclaredType::Integer;
    case PxType::Date:
    case PxType::Time:
    case PxType::Timestamp: return DeclaredType::Date;
    default: return std::nullopt;
    }
}

// Days count from 1 for 1 January of year 1, and the offset turns that count into the serial day
// number the converter takes: day 1 becomes 1721426 and comes out as "0001-01-01".
QString dayText(long day)
{
    int y = 0, m = 0, d = 0;
    PX_SdnToGregorian(day + 1721425, &y, &m, &d);
    return QDate(y, m, d).toString(Qt::ISODate);
}

// One value as pxlib hands it over, written as the program writes it. pxlib marks no empty long or
// timestamp as null: it hands over the smallest long, which no long can hold, and day 0, which is no date.
QString pxText(const pxval_t &v)
{
    if (v.isnull || ((v.type == pxfLong || v.type == pxfAutoInc) && v.value.lval == INT_MIN)
        || (v.type == pxfTimestamp && v.value.dval == 0))
        return QString();
    switch (v.type) {
    case pxfAlpha: return QString::fromUtf8(v.value.str.val);
    case pxfShort:
    case pxfLong:
    case pxfAutoInc: return QString::number(v.value.lval);
    case pxfDate: return dayText(v.value.lval);
    // The ISO form has no milliseconds, so 23:59:59.999 comes out as "23:59:59", and the program's
    // reader must drop them the same way.
    case pxfTime: return QTime::fromMSecsSinceStartOfDay(static_cast<int>(v.value.lval % 86400000)).toString(Qt::ISODate);
    case pxfTimestamp: {
        // A timestamp is milliseconds in a double, split here into whole days and the rest of the
        // day. For 172800000 the quotient is 2 and the rest 0, which gives "0001-01-02 00:00:00".
        const double days = std::floor(v.value.dval / 86400000.0);
        return dayText(static_cast<long>(days)) + QLatin1Char(' ')
               + QTime::fromMSecsSinceStartOfDay(static_cast<int>(v.value.dval - days * 86400000.0)).toString(Qt::ISODate);
    }
    default: return u"?"_s;
    }
}

// Every record through pxlib, its text converted by pxlib from the code page the table names.
Rows readWithPxlib(const QString &path, const QList<PxField> &fields)
{
    Rows rows;
    statistics::OwnedPxDoc doc(PX_new());
    if (PX_open_file(doc.get(), QFile::encodeName(path).constData()) < 0
        || PX_set_targetencoding(doc.get(), "UTF-8") < 0) {
        // An ASSERT macro needs a void function, and this one returns rows. So the failure is
        // recorded by hand and the rows read so far go back to the caller.
        ADD_FAILURE() << "pxlib cannot read " << path.toStdString();
        return rows;
    }
    for (int r = 0; r < PX_get_num_records(doc.get()); ++r) {
        pxval_t **values = PX_retrieve_record(doc.get(), r);
        if (!values) {
            ADD_FAILURE() << "pxlib cannot read record " << r;
            return rows;
        }
        QStringList row;
        for (qsizetype f = 0; f < fields.size(); ++f) {
            if (declaredAs(fields[f].type))
                row << pxText(*values[f]);
        }
        // The memory came from pxlib, so it goes back through the document's own free function.
        // Every field is released, also those not compared, and a text buffer goes before the
        // value that points to it. The row stays valid, since pxText made QStrings of the values.
        for (qsizetype f = 0; f < fields.size(); ++f) {
            if (values[f]->type == pxfAlpha || values[f]->type == pxfMemoBLOb)
                doc->free(doc.get(), values[f]->value.str.val);
            doc->free(doc.get(), values[f]);
        }
        doc->free(doc.get(), values);
        rows << row;
    }
    return rows;
}

Rows readWithProgram(const QString &path, const QList<PxField> &fields)
{
    QList<DeclaredField> declared;
    for (const PxField &f : fields) {
        if (const auto type = declaredAs(f.type))
            declared << DeclaredField{f.name, *type, f.size};
    }
    ParadoxTable table(u"Table1"_s, declared);
    table.setTableName(path);
    table.open();
    Rows rows;
    for (table.first(); !table.eof(); table.next()) {
        QStringList row;
        for (qsizetype f = 0; f < declared.size(); ++f)
            row << table.text(static_cast<int>(f));
        rows << row;
    }
    EXPECT_EQ(rows.size(), table.recordCount());
    return rows;
}

// A field of every type a table may hold, text at the narrowest and widest, among types never read.
QList<PxField> everyTypeFields()
{
    return {
        {u"Letra"_s, PxType::Alpha, 1},  {u"Texto"_s, PxType::Alpha, 255}, {u"Pequeno"_s, PxType::Short},
        {u"Valor"_s, PxType::Number},    {u"Inteiro"_s, PxType::Long},     {u"Sim"_s, PxType::Logical},
        {u"Seq"_s, PxType::AutoInc},     {u"Obs"_s, PxType::Memo, 10},     {u"Dia"_s, PxType::Date},
        {u"Preco"_s, PxType::Currency},  {u"Hora"_s, PxType::Time},        {u"Quando"_s, PxType::Timestamp},
    };
}

QList<QVariantMap> everyTypeRecords()
{
    // These 32 characters exist in both code page 1252 and 850, one byte each. Eight copies make
    // 256 bytes, one more than the widest text field holds, so the long value loses exactly its
    // last letter.
    const QString accents = u"\u00c1gua, a\u00e7\u00facar, p\u00e3o \u00e9 \u00fanico; \u00ba \u00aa \u00fc"_s;
    QList<QVariantMap> records;
    records << QVariantMap(); // every field empty
    records << QVariantMap{{u"Letra"_s, u"\u00c7"_s}, {u"Texto"_s, accents.repeated(8)}, // cut at 255 bytes
                           {u"Pequeno"_s, 32767}, {u"Valor"_s, -1.5}, {u"Inteiro"_s, 2147483647},
                           {u"Sim"_s, true}, {u"Seq"_s, 1}, {u"Dia"_s, QDate(9999, 12, 31)},
                           {u"Preco"_s, 12.25}, {u"Hora"_s, QTime(23, 59, 59, 999)},
                           {u"Quando"_s, QDateTime(QDate(2016, 10, 14), QTime(13, 45, 7))}};
    // The lowest numbers used stay one above the smallest a short or a long can hold, because the
    // smallest long is what pxlib hands over for an empty field.
    records << QVariantMap{{u"Letra"_s, u"a"_s}, {u"Texto"_s, accents}, {u"Pequeno"_s, -32767},
                           {u"Inteiro"_s, -2147483647}, {u"Seq"_s, 2}, {u"Dia"_s, QDate(1, 1, 1)},
                           {u"Hora"_s, QTime(0, 0, 1)}, {u"Quando"_s, QDateTime(QDate(1, 1, 2), QTime(0, 0))}};
    // Zero is a value and not an empty field, so it must read as "0" on both sides.
    records << QVariantMap{{u"Pequeno"_s, 0}, {u"Inteiro"_s, 0}, {u"Seq"_s, -1}, {u"Dia"_s, QDate(1900, 2, 28)},
                           {u"Hora"_s, QTime(12, 0)}, {u"Quando"_s, QDateTime(QDate(2000, 2, 29), QTime(23, 59, 59))}};
    // The steps stay inside their types for all 200 rows: Pequeno runs from -16000 to 16437, the
    // product for Inteiro peaks at 2136746182, just below the int limit, and the time at 85967801
    // ms, before midnight.
    for (int i = 0; i < 200; ++i) {
        records << QVariantMap{{u"Letra"_s, QString(QChar(u'A' + i % 26))}, {u"Texto"_s, u"linha %1 %2"_s.arg(i).arg(accents)},
                               {u"Pequeno"_s, i * 163 - 16000}, {u"Inteiro"_s, i * 10737418 - 1073741824},
                               {u"Seq"_s, i + 3}, {u"Dia"_s, QDate(1970, 1, 1).addDays(i * 97)},
                               {u"Hora"_s, QTime(0, 0).addMSecs(i * 431999)}};
    }
    return records;
}

QList<QVariantMap> statisticsRecords(int n)
{
    QList<QVariantMap> records;
    for (int i = 0; i < n; ++i) {
        // Records 0, 7, 14 and so on get an empty first text, and records 0, 3, 6 an empty third
        // one, so empty and filled values alternate within a block.
        records << statisticsRecord(i % 7 ? QString::number(10000000000000 + i) : QString(), u"contato%1@x.com"_s.arg(i),
                                    i % 3 ? u"fin%1@x.com"_s.arg(i) : QString(),
                                    u"Com\u00e9rcio S\u00e3o Jo\u00e3o %1"_s.arg(i), u"Bras\u00edlia"_s, u"DF"_s);
        records.last()[u"Cod_Clifor"_s] = i * 7919 - 100000;
        records.last()[u"Filial"_s] = i % 5 - 2;
        records.last()[u"Dt_manutencao"_s] = QDate(2016, 10, 14).addDays(-i);
    }
    return records;
}

} // namespace

TEST(ParadoxReaders, BothReadEveryFixtureTableAlike)
{
    QTemporaryDir dir;
    struct Case {
        const char *what;
        QList<PxField> fields;
        QList<QVariantMap> records;
        int keyFields = 0;
        int codePage = 1252;
        int blocks = 0; // data blocks the table must take, when it matters
    };
    // The 75 blocks follow from the record size: a block of 16384 bytes less its 6-byte head holds
    // 27 records of 596 bytes, and 2000 records need 74 full blocks and one more for the last two.
    const QList<Case> cases = {
        {"every type, empty and full, windows-1252", everyTypeFields(), everyTypeRecords()},
        {"every type, code page 850", everyTypeFields(), everyTypeRecords(), 0, 850},
        {"statistics table of many blocks", statisticsTableFields(), statisticsRecords(2000), 0, 1252, 75},
        {"statistics table, code page 850", statisticsTableFields(), statisticsRecords(60), 0, 850},
        {"keyed statistics table", statisticsTableFields(), statisticsRecords(300), 1},
        {"no records", statisticsTableFields(), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString path = dir.filePath(u"t.db"_s);
        writeParadoxTable(path, c.fields, c.records, c.keyFields, c.codePage);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // Confirms that the fixture carries the code page the case asks for, low byte first: 1252
        // is stored as E4 04. The casts matter where char is signed, since E4 would otherwise turn
        // negative.
        ASSERT_EQ(static_cast<unsigned char>(bytes[0x6A]) | (static_cast<unsigned char>(bytes[0x6B]) << 8), c.codePage);
        if (c.blocks > 0) {
            ASSERT_EQ(static_cast<unsigned char>(bytes[0x0C]) | (static_cast<unsigned char>(bytes[0x0D]) << 8), c.blocks);
        }

        const Rows theirs = readWithPxlib(path, c.fields);
        const Rows ours = readWithProgram(path, c.fields);
        // Both counts are tied to the number of records written, so two readers that lose the same
        // record cannot pass by agreeing. Equal sizes also keep the index below in range for both
        // lists.
        ASSERT_EQ(theirs.size(), c.records.size());
        ASSERT_EQ(ours.size(), theirs.size());
        for (qsizetype r = 0; r < ours.size(); ++r)
            ASSERT_EQ(ours[r], theirs[r]) << "record " << r;
    }
}
