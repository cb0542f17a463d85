#include "fake_operator.h"
#include "tempdb.h"

#include <store/filter.h>

#include <gtest/gtest.h>

using store::FilterValues;

namespace {

FilterValues startUp()
{
    FilterValues v;
    v.block = store::BlockState::NotBlockedOnly;
    return v;
}

} // namespace

TEST(FilterCondition, IsBuiltFromTheControlsInOrder)
{
    struct Case {
        std::function<void(FilterValues &)> set;
        QString expected;
    };
    const QString base = QStringLiteral(" where EMAIL is not null ");
    const Case cases[] = {
        {[](FilterValues &v) { v.block = store::BlockState::Any; }, base},
        {[](FilterValues &) {}, base + QStringLiteral(" and BLOQUEIAENVIO is null")},
        {[](FilterValues &v) {
             v.envio = store::SendState::NotSentOnly;
             v.estado = QStringLiteral("RS");
         },
         base + QStringLiteral(" and DATA_ULT_ENV is null  and ESTADO = 'RS' and BLOQUEIAENVIO is null")},
        {[](FilterValues &v) {
             v.envio = store::SendState::SentOnly;
             v.block = store::BlockState::BlockedOnly;
         },
         base + QStringLiteral(" and DATA_ULT_ENV is not null  and BLOQUEIAENVIO is not null")},
        {[](FilterValues &v) {
             v.cidade = QStringLiteral("Porto Alegre");
             v.dataUltEnvAte = QDate(2016, 10, 4);
             v.block = store::BlockState::Any;
         },
         base + QStringLiteral(" and CIDADE = 'Porto Alegre' and DATA_ULT_ENV <= '2016-10-04'")},
        {[](FilterValues &v) {
             v.cidadeContendo = QStringLiteral("d'Oeste");
             v.emailContendo = QStringLiteral("_x%");
             v.cidadeComecando = QStringLiteral(" São");
             v.block = store::BlockState::Any;
         },
         base + QStringLiteral(" and CIDADE like ('%d''Oeste%') and EMAIL like ('%_x%%') and CIDADE like (' São%')")},
    };
    for (const Case &c : cases) {
        FilterValues v = startUp();
        c.set(v);
        EXPECT_EQ(store::buildCondition(v), c.expected);
    }
}

namespace {

struct FilterRun : ::testing::Test {
    TempDatabase temp;
    store::ContactStore s;
    FakeStatus status;
    FakeBar bar;
    CountingEventPump window;

    void SetUp() override
    {
        temp.exec({
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO, DATA_ULT_ENV) values "
                           "('1', 'a@x.com', 'Porto Alegre', 'RS', '2016-10-01')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO, DATA_ULT_ENV) values "
                           "('2', 'b@x.com', 'Porto Alegre', 'RS', '2016-10-05')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values "
                           "('3', 'c@y.com', 'São Paulo', 'SP')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO, BLOQUEIAENVIO, MOTIVOBLOQUEIO) "
                           "values ('4', 'd@y.com', 'd''Oeste', 'SC', 'S', 1)"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL) values ('5', 'e@z.com')"),
        });
        s.IBDatabase1.setParams(temp.params());
        s.iConsulta.setCampaignSource([] { return QStringLiteral("1"); });
    }
    int listed()
    {
        int n = 0;
        for (s.iConsulta.first(); !s.iConsulta.eof(); s.iConsulta.next())
            ++n;
        return n;
    }
};

} // namespace

TEST_F(FilterRun, CountMatchesListingAndStatusTellsIt)
{
    struct Case {
        std::function<void(FilterValues &)> set;
        int expected;
    };
    const Case cases[] = {
        {[](FilterValues &) {}, 4},
        {[](FilterValues &v) { v.block = store::BlockState::Any; }, 5},
        {[](FilterValues &v) { v.envio = store::SendState::SentOnly; }, 2},
        {[](FilterValues &v) { v.dataUltEnvAte = QDate(2016, 10, 4); }, 1},
        {[](FilterValues &v) { v.cidadeComecando = QStringLiteral("Porto"); }, 2},
        {[](FilterValues &v) { v.estado = QStringLiteral("SC"); }, 0},
        {[](FilterValues &v) {
             v.cidadeContendo = QStringLiteral("d'O");
             v.block = store::BlockState::BlockedOnly;
         },
         1},
    };
    for (const Case &c : cases) {
        FilterValues v = startUp();
        c.set(v);
        store::runFilter(s, v, status, bar, window);
        EXPECT_EQ(bar.maximum(), c.expected) << store::buildCondition(v).toStdString();
        EXPECT_EQ(bar.position(), 0);
        EXPECT_EQ(listed(), c.expected);
        EXPECT_EQ(status.text(), QStringLiteral("...Listando %1 email(s)").arg(c.expected));
    }
    EXPECT_EQ(status.history.mid(0, 3),
              (QStringList{QStringLiteral("...Conectando a base de dados Web"), QStringLiteral("...Obtendo emails"),
                           QStringLiteral("...Listando 4 email(s)")}));
    EXPECT_TRUE(s.icmpEmails.isOpen() && s.iCmp_BlockList.isOpen() && s.ibCampanha.isOpen());
}

TEST_F(FilterRun, TypedSqlMetacharactersAreInert)
{
    const QString nasty[] = {QStringLiteral("'"), QStringLiteral("x' or '1'='1"), QStringLiteral("--"),
                             QStringLiteral("; delete from CMP_EMAILS; --"), QStringLiteral("%"),
                             QStringLiteral("_"), QStringLiteral("’")};
    for (const QString &text : nasty) {
        for (int field = 0; field < 5; ++field) {
            FilterValues v = startUp();
            QString *targets[] = {&v.estado, &v.cidade, &v.cidadeContendo, &v.emailContendo, &v.cidadeComecando};
            *targets[field] = text;
            ASSERT_NO_THROW(store::runFilter(s, v, status, bar, window)) << text.toStdString();
            EXPECT_EQ(listed(), bar.maximum());
        }
    }
    FilterValues all;
    store::runFilter(s, all, status, bar, window);
    EXPECT_EQ(bar.maximum(), 5) << "nothing was deleted";
}

TEST_F(FilterRun, RefusedCountClosesTheListingAndKeepsTheRest)
{
    store::runFilter(s, startUp(), status, bar, window);
    s.iConsulta.next();
    const QString lastContact = s.icmpEmails.text(QStringLiteral("EMAIL"));

    FilterValues bad = startUp();
    bad.dataUltEnvAte = QDate(12345, 1, 1); // a day the server cannot read
    EXPECT_THROW(store::runFilter(s, bad, status, bar, window), store::DbError);
    EXPECT_FALSE(s.iConsulta.isOpen());
    EXPECT_EQ(s.icmpEmails.text(QStringLiteral("EMAIL")), lastContact);
    EXPECT_EQ(status.text(), QStringLiteral("...Obtendo emails"));
    EXPECT_EQ(bar.maximum(), 4);
}

TEST_F(FilterRun, UnreachableDatabaseLeavesTheListingAsItWas)
{
    store::runFilter(s, startUp(), status, bar, window);
    store::ContactStore other;
    store::ConnectionParams p = temp.params();
    p.databaseName = temp.dir() + QStringLiteral("/missing.fdb");
    other.IBDatabase1.setParams(p);
    EXPECT_THROW(store::runFilter(other, startUp(), status, bar, window), store::DbError);
    EXPECT_EQ(status.text(), QStringLiteral("...Conectando a base de dados Web"));
}
