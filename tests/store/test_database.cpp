/*
 * Checks store::Database against a temporary database: how values come back after being written,
 * how texts too long for their column are refused, and what a DbError says. A connection gets its
 * parameters first, then ensureConnection() or open(), and only then statements. The lock tests
 * use two connections to one base, where the first keeps an update uncommitted and the second runs
 * into it.
 */
#include "tempdb.h"

#include <store/contactstore.h>

#include <QDate>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

using store::Database;
using store::DbError;

namespace {

// db is declared after temp and so destroyed first, which ends the connection before the temporary
// base goes.
struct DbTest : ::testing::Test {
    TempDatabase temp;
    Database db;
    void SetUp() override
    {
        db.setParams(temp.params());
        db.ensureConnection();
    }
};

} // namespace

TEST_F(DbTest, ValuesFollowTheReadAndWriteRules)
{
    // Each row: what is written, how it reads back.
    struct Case {
        const char *column;
        QVariant written;
        QVariant read;
    };
    // CNPJ and ESTADO come back padded with spaces to their fixed widths, 14 and 2, while NOME
    // keeps just the spaces it was given. A null stays null and does not turn into empty text.
    const Case cases[] = {
        {"CNPJ", u"12345678901"_s, u"12345678901   "_s},
        {"ESTADO", u"R"_s, u"R "_s},
        {"NOME", u"Ana  "_s, u"Ana  "_s},
        {"NOME", u"Conceição Ltda"_s, u"Conceição Ltda"_s},
        {"NOME", QVariant(), QVariant()},
        {"MOTIVOBLOQUEIO", 7, 7},
        {"DATA_CAD", QDate(2016, 10, 14), QDate(2016, 10, 14)},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString email = u"v%1@x.com"_s.arg(++n);
        const QString col = QString::fromLatin1(c.column);
        // The general insert already fills CNPJ with '1', and a column cannot be named twice in
        // one insert.
        if (col == QLatin1String("CNPJ")) {
            db.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values (?, ?)"_s, {c.written, email});
        } else {
            // A column name cannot be a bound parameter, so it is put into the text; the values
            // are bound.
            db.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL, %1) values ('1', ?, ?)"_s.arg(col),
                       {email, c.written});
        }
        const QVariant got =
            db.queryValue(u"select %1 from CMP_EMAILS where EMAIL = ?"_s.arg(col), {email});
        EXPECT_EQ(got, c.read) << c.column;
        EXPECT_EQ(store::fieldText(got), store::fieldText(c.read)) << c.column;
    }
    EXPECT_EQ(store::fieldText(QVariant()), QString());
    EXPECT_EQ(store::fieldInt(QVariant()), 0);
    // 4 October shows that the day comes first and is padded to two digits.
    EXPECT_EQ(store::fieldText(QDate(2016, 10, 4)), u"04/10/2016"_s);
}

TEST_F(DbTest, ServerErrorsArriveAsLinesWithoutFinalStop)
{
    try {
        db.execute(u"select * from NO_SUCH_TABLE"_s);
        FAIL() << "no error";
    } catch (const DbError &e) {
        // The message runs over several lines and names the missing table, but has lost the
        // server's closing full stop.
        EXPECT_TRUE(e.message().contains(u"\n"_s)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(u"NO_SUCH_TABLE"_s)) << e.message().toStdString();
        EXPECT_FALSE(e.message().endsWith(QLatin1Char('.')));
    }
}

// A text longer than its column never reaches the server cut short: it is refused, naming the column.
TEST_F(DbTest, ATextLongerThanItsColumnIsRefusedNotCut)
{
    // The text is 65536 + 11 = 65547 characters long. Held in 16 bits that length would wrap to 11
    // and pass for one that fits the column.
    const QString evil = QString(65536, QLatin1Char('x')) + u"evil@x.test"_s;
    // 101 is one more than the column takes; the last insert of this test shows that 100 still
    // goes in.
    for (const QString &value : {QString(101, QLatin1Char('a')), evil}) {
        try {
            db.execute(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s, {value});
            FAIL() << "stored a text of " << value.size();
        } catch (const DbError &e) {
            EXPECT_TRUE(e.message().contains(u"EMAILBLOQUEADO"_s)) << e.message().toStdString();
            // 22001 is the SQL standard's state for string data cut on the right.
            EXPECT_EQ(e.sqlState(), u"22001"_s);
        }
    }
    // The same rule holds for a parameter of a query, which is only compared with a column and not
    // stored in it.
    EXPECT_THROW(db.queryValue(u"select 1 from CMP_EMAILS where NOME like ?"_s, {evil}), DbError);
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 0);
    db.execute(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"_s,
               {QString(100, QLatin1Char('a'))});
}

// A row another connection holds locked makes a write wait only for the lock time-out, then fail with
// the server's conflict text.
TEST_F(DbTest, ALockedRowFailsAfterTheLockTimeout)
{
    db.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@x.com')"_s);
    // Without this commit the other connection would not see the row, its update would match
    // nothing, and no lock would be met.
    db.commitRetaining();
    Database other;
    auto p = temp.params();
    // One second keeps the wait short; the value must be set before the connection is made.
    p.lockTimeoutSeconds = 1;
    other.setParams(p);
    other.ensureConnection();
    // Left uncommitted on purpose: the open transaction is what holds the row.
    db.execute(u"update CMP_EMAILS set NOME = 'held' where EMAIL = 'a@x.com'"_s);
    try {
        other.execute(u"update CMP_EMAILS set NOME = 'waits' where EMAIL = 'a@x.com'"_s);
        FAIL() << "the locked row was written";
    } catch (const DbError &e) {
        EXPECT_TRUE(e.message().contains(u"lock"_s, Qt::CaseInsensitive) ||
                    e.message().contains(u"conflict"_s, Qt::CaseInsensitive))
            << e.message().toStdString();
        EXPECT_NE(e.code(), 0);
    }
}

// A failure of the base starts with a Portuguese line that names the base and says what to try; the
// server's own text follows.
TEST(DbErrors, SayWhatToTry)
{
    TempDatabase temp;
    {
        Database missing;
        store::ConnectionParams p = temp.params();
        p.databaseName += u".nao-existe"_s;
        missing.setParams(p);
        try {
            missing.open();
            // ADD_FAILURE records the failure and goes on, so the lock half below runs in either
            // case.
            ADD_FAILURE() << "a missing file opened";
        } catch (const DbError &e) {
            EXPECT_TRUE(e.message().startsWith(u"Banco de dados %1: a conexão falhou: o arquivo da base não existe "
                                               "ou não pode ser aberto; confira DatabaseName"_s.arg(p.databaseName)))
                << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u'\n')) << "the server's text follows";
        }
    }
    // Two connections writing the same row: the second waits its lock time-out, then is told why.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@x.com')"_s});
    Database first, second;
    store::ConnectionParams p = temp.params();
    p.lockTimeoutSeconds = 1;
    // Both get the one-second time-out, but only the second has to wait, since the first finds the
    // row free.
    for (Database *db : {&first, &second}) {
        db->setParams(p);
        db->ensureConnection();
    }
    first.execute(u"update CMP_EMAILS set NOME = 'um' where CNPJ = '1'"_s);
    try {
        second.execute(u"update CMP_EMAILS set NOME = 'dois' where CNPJ = '1'"_s);
        ADD_FAILURE() << "a row held by another transaction was written";
    } catch (const DbError &e) {
        EXPECT_TRUE(e.message().contains(u": outra estação está gravando os mesmos registros; tente de novo"_s))
            << e.message().toStdString();
    }
}
