/*
 * Runs real one-click POSTs through a live service and has two database connections to one
 * temporary base read its journal. SetUp stores three addresses and their ledger rows, and the
 * tokens posted are made from those row numbers. apply() is one workstation's reading, committed
 * by its callback, and blocked() then looks through a third connection, so what it reports has
 * been committed. The last two tests need no service: one checks the summary's text, the other the
 * parsing of a journal page.
 */
#include "service_fixture.h"

#include <returns/bounces.h>
#include <delivery/ledger.h>
#include <delivery/returnkey.h>
#include <returns/webunsubscribes.h>
#include <fake_operator.h>
#include <tempdb.h>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace unsubscribe_test;

namespace {

// Two workstations on one base read the same service: each request is applied once, by whichever
// reads first; a journal with a new identity is read from its start.
class WebUnsubscribeTest : public testing::Test {
protected:
    TempDatabase temp;
    store::Database first, second;
    CountingEventPump events;
    QList<qint64> rows; // the ledger rows of a@x.com, b@x.com, c@x.com

    void SetUp() override
    {
        temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('1', 'a@x.com', 'Ana')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('2', 'B@x.com', 'Bia')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('3', 'c@x.com', 'Caio')"_s});
        first.setParams(temp.params());
        second.setParams(temp.params());
        // The ring returned here is dropped, as it was opened before the key is replaced below;
        // apply() opens its own afterwards.
        campaign::ReturnKeyRing::open(first, QString());
        // The ring's key is the one the service's key file was derived from.
        first.execute(u"update CMP_CHAVES_RETORNO set CHAVE = ? where ID = 1"_s, {QString::fromLatin1(kRingSecret.toHex())});
        const qint64 run = campaign::startRun(first, {1, 'N', u"smtp.test:587"_s, u"conta"_s});
        campaign::MessageLedger ledger(first, run, 1);
        for (const char *email : {"a@x.com", "B@x.com", "c@x.com"})
            rows << ledger.inFlight({u"1"_s, u"x"_s, QString::fromLatin1(email), QString::fromLatin1(email),
                                     "m." + QByteArray(email)});
        // Without this commit the second connection would find neither the ledger rows nor the
        // replaced key.
        first.commitRetaining();
    }

    campaign::WebUnsubscribeCounts apply(store::Database &db, const Service &service)
    {
        db.ensureConnection();
        const campaign::ReturnKeyRing ring = campaign::ReturnKeyRing::open(db, QString());
        const auto fetch = campaign::httpJournalFetch(u"http://127.0.0.1:%1/"_s.arg(service.port()),
                                                      QString::fromLatin1(kBearer), events);
        return campaign::applyWebUnsubscribes(db, ring, fetch, [](store::Database &d) { d.commitRetaining(); });
    }

    // Gives "EMAIL:MOTIVOBLOQUEIO" for the blocked addresses, joined by spaces and ordered by
    // CNPJ, so the text does not depend on which request was applied first.
    QString blocked()
    {
        store::Database look;
        look.setParams(temp.params());
        look.ensureConnection();
        QStringList out;
        for (const store::Row &r : look.queryAll(u"select EMAIL, MOTIVOBLOQUEIO from CMP_EMAILS where "
                                                 "BLOQUEIAENVIO = 'S' order by CNPJ"_s))
            out << r.at(0).toString().trimmed() + u':' + r.at(1).toString();
        return out.join(u' ');
    }
};

TEST_F(WebUnsubscribeTest, EachRequestIsAppliedOnceAcrossWorkstations)
{
    Service service;
    ASSERT_TRUE(service.start());
    // The service answers 200 to all four, because a token is checked by its key and not against
    // the ledger. The journal keeps three entries, since rows[0] is repeated: two are applied, and
    // 999999, which has no ledger row, is ignored.
    for (const QByteArray &token : {tokenFor(rows[0]), tokenFor(rows[1]), tokenFor(rows[0]), tokenFor(999999)})
        ASSERT_EQ(statusOf(service.port(), post("/d/" + token, "application/x-www-form-urlencoded",
                                                "List-Unsubscribe=One-Click")), 200);

    const campaign::WebUnsubscribeCounts one = apply(first, service);
    EXPECT_EQ(one.applied, 2);
    EXPECT_EQ(one.ignored, 1) << "a row this base never sent";
    EXPECT_EQ(blocked(), u"a@x.com:8 B@x.com:8"_s);
    EXPECT_EQ(apply(second, service).applied, 0) << "the other workstation finds the cursor moved";

    ASSERT_EQ(statusOf(service.port(), post("/d/" + tokenFor(rows[2]), "application/x-www-form-urlencoded",
                                            "List-Unsubscribe=One-Click")), 200);
    // This time the second connection reads first, so the cursor is shown to hold in both
    // directions.
    EXPECT_EQ(apply(second, service).applied, 1);
    EXPECT_EQ(apply(first, service).applied, 0);
    EXPECT_EQ(blocked(), u"a@x.com:8 B@x.com:8 c@x.com:8"_s);

    // A new journal (the service set up again) is read from its start, beside the old one's cursor.
    Service renewed;
    ASSERT_TRUE(renewed.start());
    ASSERT_EQ(statusOf(renewed.port(), post("/d/" + tokenFor(rows[1]), "application/x-www-form-urlencoded",
                                            "List-Unsubscribe=One-Click")), 200);
    EXPECT_EQ(apply(first, renewed).applied, 1);
    EXPECT_EQ(apply(second, renewed).applied, 0);
    EXPECT_EQ(blocked(), u"a@x.com:8 B@x.com:8 c@x.com:8"_s);
    // One row for each journal identity read, the old service's and the renewed one's.
    EXPECT_EQ(first.queryValue(u"select count(*) from CMP_DESCADASTROS_WEB"_s).toInt(), 2);
    EXPECT_TRUE(campaign::lastWebJournalRead(first).isValid());
}

TEST_F(WebUnsubscribeTest, TheSummaryCountsThemApart)
{
    campaign::ReturnCounts counts;
    counts.webUnsubscribed = 3;
    EXPECT_TRUE(campaign::returnCountsText(counts).endsWith(u", 3 descadastros pela web"_s))
        << campaign::returnCountsText(counts).toStdString();
}

TEST(WebJournalPage, RefusesWhatIsNotTheServicesAnswer)
{
    // In order: nothing at all, an object without the identity, no JSON, an id of 0, and an id
    // that does not rise (2 after 2).
    const QByteArray bad[] = {"", "{}\n", "<html>", "{\"diario\":\"a\"}\n{\"id\":0,\"token\":\"x\"}\n",
                              "{\"diario\":\"a\"}\n{\"id\":2,\"token\":\"x\"}\n{\"id\":2,\"token\":\"y\"}\n"};
    for (const QByteArray &b : bad) {
        SCOPED_TRACE(b.toStdString());
        EXPECT_THROW(campaign::parseJournalPage(b), common::Error);
    }
    // The first id may be over 1, as in a page asked for after cursor 3.
    const campaign::WebJournalPage page =
        campaign::parseJournalPage("{\"diario\":\"abc\"}\n{\"id\":4,\"token\":\"t\",\"recebido_em\":\"x\"}\n");
    EXPECT_EQ(page.identity, "abc");
    ASSERT_EQ(page.entries.size(), 1);
    EXPECT_EQ(page.entries[0].id, 4);
}

} // namespace
