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
