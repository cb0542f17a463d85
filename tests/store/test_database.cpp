#include "tempdb.h"

#include <store/contactstore.h>

#include <QDate>
#include <gtest/gtest.h>

using store::Database;
using store::DbError;

namespace {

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
    const Case cases[] = {
        {"CNPJ", QStringLiteral("12345678901"), QStringLiteral("12345678901   ")},
        {"ESTADO", QStringLiteral("R"), QStringLiteral("R ")},
        {"NOME", QStringLiteral("Ana  "), QStringLiteral("Ana  ")},
        {"NOME", QStringLiteral("Conceição Ltda"), QStringLiteral("Conceição Ltda")},
        {"NOME", QVariant(), QVariant()},
        {"MOTIVOBLOQUEIO", 7, 7},
        {"DATA_CAD", QDate(2016, 10, 14), QDate(2016, 10, 14)},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString email = QStringLiteral("v%1@x.com").arg(++n);
        const QString col = QString::fromLatin1(c.column);
        if (col == QLatin1String("CNPJ")) {
            db.execute(QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL) values (?, ?)"), {c.written, email});
        } else {
            db.execute(QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, %1) values ('1', ?, ?)").arg(col),
                       {email, c.written});
        }
        const QVariant got =
            db.queryValue(QStringLiteral("select %1 from CMP_EMAILS where EMAIL = ?").arg(col), {email});
        EXPECT_EQ(got, c.read) << c.column;
        EXPECT_EQ(store::fieldText(got), store::fieldText(c.read)) << c.column;
    }
    EXPECT_EQ(store::fieldText(QVariant()), QString());
    EXPECT_EQ(store::fieldInt(QVariant()), 0);
    EXPECT_EQ(store::fieldText(QDate(2016, 10, 4)), QStringLiteral("04/10/2016"));
}

TEST_F(DbTest, ServerErrorsArriveAsLinesWithoutFinalStop)
{
    try {
        db.execute(QStringLiteral("select * from NO_SUCH_TABLE"));
        FAIL() << "no error";
    } catch (const DbError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("\n"))) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(QStringLiteral("NO_SUCH_TABLE"))) << e.message().toStdString();
        EXPECT_FALSE(e.message().endsWith(QLatin1Char('.')));
    }
}

// A text longer than its column never reaches the server cut short: it is refused, naming the column.
TEST_F(DbTest, ATextLongerThanItsColumnIsRefusedNotCut)
{
    const QString evil = QString(65536, QLatin1Char('x')) + QStringLiteral("evil@x.test");
    for (const QString &value : {QString(101, QLatin1Char('a')), evil}) {
        try {
            db.execute(QStringLiteral("insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"), {value});
            FAIL() << "stored a text of " << value.size();
        } catch (const DbError &e) {
            EXPECT_TRUE(e.message().contains(QStringLiteral("EMAILBLOQUEADO"))) << e.message().toStdString();
            EXPECT_EQ(e.sqlState(), QStringLiteral("22001"));
        }
    }
    EXPECT_THROW(db.queryValue(QStringLiteral("select 1 from CMP_EMAILS where NOME like ?"), {evil}), DbError);
    EXPECT_EQ(db.queryValue(QStringLiteral("select count(*) from CMP_EMAILS_BLOCKLIST")).toInt(), 0);
    db.execute(QStringLiteral("insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)"),
               {QString(100, QLatin1Char('a'))});
}

// A row another connection holds locked makes a write wait only for the lock time-out, then fail with
// the server's conflict text.
TEST_F(DbTest, ALockedRowFailsAfterTheLockTimeout)
{
    db.execute(QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@x.com')"));
    db.commitRetaining();
    Database other;
    auto p = temp.params();
    p.lockTimeoutSeconds = 1;
    other.setParams(p);
    other.ensureConnection();
    db.execute(QStringLiteral("update CMP_EMAILS set NOME = 'held' where EMAIL = 'a@x.com'"));
    try {
        other.execute(QStringLiteral("update CMP_EMAILS set NOME = 'waits' where EMAIL = 'a@x.com'"));
        FAIL() << "the locked row was written";
    } catch (const DbError &e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("lock"), Qt::CaseInsensitive) ||
                    e.message().contains(QStringLiteral("conflict"), Qt::CaseInsensitive))
            << e.message().toStdString();
        EXPECT_NE(e.code(), 0);
    }
}
