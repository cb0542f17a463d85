/*
 * Runs the contact filter against a temporary Firebird database and checks the condition it
 * builds, the rows it lists and the total that follows them. Filter values become a where clause,
 * the listing opens with its first rows, and the count reaches the bar and the status afterwards.
 * The fixtures share one store, status, bar and window per test; the larger one adds rows that
 * make the count slow or make it fail. While a count runs its connection refuses other queries, so
 * it must be awaited or cancelled first. The last test loads the city and state lists through a
 * separate loader.
 */
#include "fake_operator.h"
#include "tempdb.h"

#include <store/filter.h>
#include <store/pickerlists.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

using store::FilterValues;

namespace {

// Starting point of most cases: defaults except for the block state, which leaves out marked
// contacts. A plain FilterValues keeps them, so on the fixture's data it lists 5 rows where this
// lists 4.
FilterValues startUp()
{
    FilterValues v;
    v.block = store::BlockState::NotBlockedOnly;
    return v;
}

} // namespace

// The text is compared exactly, so the order and spacing of the terms count as much as their
// meaning. Order does not follow assignment: startUp sets the block state before the case sets
// anything else, yet its term comes after the send state and ESTADO.
TEST(FilterCondition, IsBuiltFromTheControlsInOrder)
{
    struct Case {
        std::function<void(FilterValues &)> set;
        QString expected;
    };
    // Ends in a space while the added terms begin with one, hence two spaces before the first
    // term. The send-state terms end in a space as well, which explains the double gap after them
    // in the expected texts.
    const QString base = u" where EMAIL is not null "_s;
    const Case cases[] = {
        {[](FilterValues &v) { v.block = store::BlockState::Any; }, base},
        {[](FilterValues &) {}, base + u" and BLOQUEIAENVIO is null"_s},
        {[](FilterValues &v) {
             v.envio = store::SendState::NotSentOnly;
             v.estado = u"RS"_s;
         },
         base + u" and DATA_ULT_ENV is null  and ESTADO = 'RS' and BLOQUEIAENVIO is null"_s},
        {[](FilterValues &v) {
             v.envio = store::SendState::SentOnly;
             v.block = store::BlockState::BlockedOnly;
         },
         base + u" and DATA_ULT_ENV is not null  and BLOQUEIAENVIO is not null"_s},
        {[](FilterValues &v) {
             v.cidade = u"Porto Alegre"_s;
             v.dataUltEnvAte = QDate(2016, 10, 4);
             // Any removes the block term that startUp would otherwise add, leaving just the city
             // and the date to compare.
             v.block = store::BlockState::Any;
         },
         base + u" and CIDADE = 'Porto Alegre' and DATA_ULT_ENV <= '2016-10-04'"_s},
        {[](FilterValues &v) {
             // The quote is doubled so that d'Oeste stays inside its literal, but % and _ pass
             // through unescaped and remain wildcards: _x% becomes '%_x%%'. The leading space of
             // the last value is kept, not trimmed.
             v.cidadeContendo = u"d'Oeste"_s;
             v.emailContendo = u"_x%"_s;
             v.cidadeComecando = u" São"_s;
             v.block = store::BlockState::Any;
         },
         base + u" and CIDADE like ('%d''Oeste%') and EMAIL like ('%_x%%') and CIDADE like (' São%')"_s},
        {[](FilterValues &v) { v.block = store::BlockState::OnListOnly; },
         base + u" and BLOQUEIAENVIO is null and exists (select 1 from CMP_EMAILS_BLOCKLIST B where "
                "lower(trim(B.EMAILBLOQUEADO)) = lower(trim(CMP_EMAILS.EMAIL)))"_s},
        {[](FilterValues &v) { v.block = store::BlockState::ProblemsOnly; },
         base + u" and exists (select 1 from CMP_EMAILS_VERIFICACAO V where V.EMAIL = CMP_EMAILS.EMAIL)"_s},
    };
    for (const Case &c : cases) {
        FilterValues v = startUp();
        c.set(v);
        EXPECT_EQ(store::buildCondition(v), c.expected);
    }
}

namespace {

// Members are rebuilt for each test, so rows written, the last status and the bar's maximum do not
// carry over between tests.
struct FilterRun : ::testing::Test {
    TempDatabase temp;
    store::ContactStore s;
    FakeStatus status;
    FakeBar bar;
    CountingEventPump window;

    void SetUp() override
    {
        // Five contacts, one of them marked as blocked (4) and two with a send date (1 and 2).
        // Contact 5 has neither city nor state, which gives the picker lists their null entry. The
        // expected counts in the tests below depend on these rows.
        temp.exec({
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO, DATA_ULT_ENV) values "
                           "('1', 'a@x.com', 'Porto Alegre', 'RS', '2016-10-01')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO, DATA_ULT_ENV) values "
                           "('2', 'b@x.com', 'Porto Alegre', 'RS', '2016-10-05')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values "
                           "('3', 'c@y.com', 'São Paulo', 'SP')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO, BLOQUEIAENVIO, MOTIVOBLOQUEIO) "
                           "values ('4', 'd@y.com', 'd''Oeste', 'SC', 'S', 1)"),
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('5', 'e@z.com')"_s,
            // Listed in another letter case, not yet marked; d@y.com is listed and marked.
            u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values ('E@Z.Com')"_s,
            u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values ('d@y.com')"_s,
        });
        // This sets the parameters without asking for a connection; a test that calls execute
        // before any filter has run must call ensureConnection first.
        s.db.setParams(temp.params());
        s.listing.setCampaignSource([] { return u"1"_s; });
    }
    // Counts by walking to the end rather than asking recordCount, which can stand at just the
    // first rows fetched. It leaves the listing past its last row.
    int listed()
    {
        int n = 0;
        for (s.listing.first(); !s.listing.eof(); s.listing.next())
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
        {[](FilterValues &v) { v.cidadeComecando = u"Porto"_s; }, 2},
        {[](FilterValues &v) { v.estado = u"SC"_s; }, 0},
        {[](FilterValues &v) {
             v.cidadeContendo = u"d'O"_s;
             v.block = store::BlockState::BlockedOnly;
         },
         1},
        {[](FilterValues &v) { v.block = store::BlockState::OnListOnly; }, 1},
    };
    for (const Case &c : cases) {
        FilterValues v = startUp();
        c.set(v);
        // Each run reuses the same store, so it also checks that a new filter replaces the listing
        // and total of the one before.
        store::runFilter(s, v, status, bar, window);
        EXPECT_EQ(bar.maximum(), c.expected) << store::buildCondition(v).toStdString();
        EXPECT_EQ(bar.position(), 0);
        EXPECT_EQ(listed(), c.expected);
        EXPECT_EQ(status.text(), u"...Listando %1 email(s)"_s.arg(c.expected));
    }
    // History grows over all the cases, so the first three entries belong to the first one, with
    // its 4 contacts.
    EXPECT_EQ(status.history.mid(0, 3),
              (QStringList{u"...Conectando a base de dados Web"_s, u"...Obtendo emails"_s,
                           u"...Listando 4 email(s)"_s}));
    EXPECT_TRUE(s.contactRow.isOpen() && s.blockListRow.isOpen() && s.campaignLog.isOpen());
}

TEST_F(FilterRun, TypedSqlMetacharactersAreInert)
{
    // Quotes, comment marks, a second statement and like wildcards, each tried in all five text
    // fields: 7 texts times 5 fields make 35 runs.
    const QString nasty[] = {u"'"_s, u"x' or '1'='1"_s, u"--"_s,
                             u"; delete from CMP_EMAILS; --"_s, u"%"_s,
                             u"_"_s, u"’"_s};
    for (const QString &text : nasty) {
        for (int field = 0; field < 5; ++field) {
            FilterValues v = startUp();
            // The pointers refer to this pass's v, so the array has to be rebuilt whenever v is.
            QString *targets[] = {&v.estado, &v.cidade, &v.cidadeContendo, &v.emailContendo, &v.cidadeComecando};
            *targets[field] = text;
            ASSERT_NO_THROW(store::runFilter(s, v, status, bar, window)) << text.toStdString();
            // No fixed number is expected, because % and _ still match as wildcards in the like
            // fields. What must hold is that the count and the listing agree.
            EXPECT_EQ(listed(), bar.maximum());
        }
    }
    // Default values do not filter on the block state, so all five contacts must still be there.
    FilterValues all;
    store::runFilter(s, all, status, bar, window);
    EXPECT_EQ(bar.maximum(), 5) << "nothing was deleted";
}

TEST_F(FilterRun, RefusedCountClosesTheListingAndKeepsTheRest)
{
    store::runFilter(s, startUp(), status, bar, window);
    s.listing.next();
    // Remembered before the refused run, to show that closing the listing does not clear or move
    // the contact row.
    const QString lastContact = s.contactRow.text(u"EMAIL"_s);

    FilterValues bad = startUp();
    bad.dataUltEnvAte = QDate(12345, 1, 1); // a day the server cannot read
    EXPECT_THROW(store::runFilter(s, bad, status, bar, window), store::DbError);
    EXPECT_FALSE(s.listing.isOpen());
    EXPECT_EQ(s.contactRow.text(u"EMAIL"_s), lastContact);
    EXPECT_EQ(status.text(), u"...Obtendo emails"_s);
    // Still the 4 of the first run: a refused count must not touch the bar.
    EXPECT_EQ(bar.maximum(), 4);
}

TEST_F(FilterRun, UnreachableDatabaseLeavesTheListingAsItWas)
{
    store::runFilter(s, startUp(), status, bar, window);
    store::ContactStore other;
    store::ConnectionParams p = temp.params();
    p.databaseName = temp.dir() + u"/missing.fdb"_s;
    other.db.setParams(p);
    EXPECT_THROW(store::runFilter(other, startUp(), status, bar, window), store::DbError);
    // The failure comes before the listing query, so the status stops at the connecting message
    // and does not reach "...Obtendo emails".
    EXPECT_EQ(status.text(), u"...Conectando a base de dados Web"_s);
}

// The count runs beside the window after the listing's first rows, on the program's own transaction.
TEST_F(FilterRun, CountArrivesAfterTheRowsAndSeesPendingWrites)
{
    // Written and not committed: the count must see them as the listing does.
    s.db.ensureConnection();
    s.db.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('6', 'f@z.com')"_s);
    s.db.execute(u"delete from CMP_EMAILS where CNPJ = '3'"_s);
    s.db.execute(u"update CMP_EMAILS set BLOQUEIAENVIO = null where CNPJ = '4'"_s);
    // A value no count here produces, so a change to the bar before the result is taken would
    // show.
    bar.setMaximum(77);

    // Unlike runFilter, this returns with the first rows shown and the count still pending.
    store::startFilter(s, startUp(), status, bar, window);
    ASSERT_TRUE(s.listing.isOpen());
    EXPECT_FALSE(s.listing.isEmpty()) << "the first rows come before the count";
    EXPECT_EQ(bar.maximum(), 77) << "the count is in only once the window takes it";
    EXPECT_EQ(status.text(), u"...Obtendo emails"_s);
    EXPECT_FALSE(s.listingCount.count().has_value());
    EXPECT_THROW(s.db.queryValue(u"select 1 from RDB$DATABASE"_s), store::DbError)
        << "the connection is the count's until the window has taken its result";

    // Waits through the window for the result and hands it to the bar and status; the listing can
    // then be walked to its end.
    EXPECT_EQ(s.listingCount.ensure(window), 5);
    EXPECT_EQ(bar.maximum(), 5);
    EXPECT_EQ(bar.position(), 0);
    EXPECT_EQ(status.history.mid(0, 3),
              (QStringList{u"...Conectando a base de dados Web"_s, u"...Obtendo emails"_s,
                           u"...Listando 5 email(s)"_s}));
    EXPECT_EQ(listed(), 5);
    EXPECT_GT(window.repaints, 1) << "the first rows are painted before the count, the status after it";
}

namespace {

// Two thousand contacts the conditions below pass at once, then a few they take ages over (a correlated
// three-way join of the table per row) or fail on (a division by zero): the first screen comes at once,
// the count never ends unless cancelled, or is refused.
struct CountOverManyRows : FilterRun {
    // Ordinary rows pass on the first half of the or. A slow row must count about 2007 x 2008 x
    // 2008 combinations, some eight thousand million, before its comparison with 0 can fail.
    static QString slowCondition()
    {
        return u" where EMAIL is not null and (EMAIL not starting with 'slow' or (select count(*) from CMP_EMAILS A, "
               "CMP_EMAILS B, CMP_EMAILS C where A.EMAIL <> CMP_EMAILS.EMAIL) < 0)"_s;
    }
    static QString refusedCondition()
    {
        return u" where EMAIL is not null and (EMAIL <> 'boom@z.com' or "
               "1 / (char_length(EMAIL) - char_length(EMAIL)) = 1)"_s;
    }
    // The base set-up must run first for its five contacts and the store's parameters. With the
    // 2000 generated rows and the three special ones the table holds 2008.
    void SetUp() override
    {
        FilterRun::SetUp();
        temp.exec({u"execute block as declare i int = 0; begin while (i < 2000) do begin "
                   "insert into CMP_EMAILS (CNPJ, EMAIL) values ('m' || :i, 'm' || :i || '@many.com'); i = i + 1; "
                   "end end"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('s1', 'slow1@z.com')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('s2', 'slow2@z.com')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('b', 'boom@z.com')"_s});
    }
    // Lets the count get well into its slow rows.
    void letItRun()
    {
        window.pause(std::chrono::milliseconds(300));
        // A failed ASSERT here leaves this helper alone; the calling test carries on.
        ASSERT_TRUE(s.listingCount.isRunning());
    }
};

} // namespace

TEST_F(CountOverManyRows, NewFilterAndStopCancelTheRunningCount)
{
    // A new filter ends the old count without a word, and its own count comes in.
    store::startListing(s, slowCondition(), status, bar, window);
    // Shows that the listing has fetched its first batch and not the whole result, which would
    // mean waiting for the slow rows.
    EXPECT_EQ(s.listing.recordCount(), store::Listing::kFirstRows);
    letItRun();
    status.history.clear();
    ASSERT_TRUE(store::runFilter(s, startUp(), status, bar, window));
    EXPECT_EQ(bar.maximum(), 2007);
    EXPECT_EQ(status.history, (QStringList{u"...Conectando a base de dados Web"_s, u"...Obtendo emails"_s,
                                           u"...Listando 2007 email(s)"_s}));

    // Parar: the count ends, the rows stay, and the status says the total is missing; no error.
    store::startListing(s, slowCondition(), status, bar, window);
    letItRun();
    s.listingCount.cancel();
    // cancel asks the count to end; the wait is what lets it finish and gives the connection back,
    // so the checks and the query below depend on it.
    s.listingCount.wait(window);
    EXPECT_FALSE(s.listingCount.isRunning());
    EXPECT_FALSE(s.listingCount.count().has_value());
    EXPECT_FALSE(s.listingCount.takeFailure());
    EXPECT_EQ(status.text(), store::ListingCount::cancelledText());
    EXPECT_EQ(bar.maximum(), 2007) << "the bar keeps the last count";
    EXPECT_TRUE(s.listing.isOpen());
    // No cancel is left over to end the next call.
    EXPECT_EQ(s.db.queryValue(u"select count(*) from CMP_EMAILS where EMAIL starting with 'slow'"_s).toInt(), 2);

    // A stop asked while waiting cancels it too, and nothing counts again after a stop.
    store::startListing(s, slowCondition(), status, bar, window);
    letItRun();
    std::stop_source stop;
    window.setStopToken(stop.get_token());
    // Requested before ensure is called, so ensure must notice a stop already made, cancel the
    // count and return no value.
    stop.request_stop();
    EXPECT_FALSE(s.listingCount.ensure(window).has_value());
    window.setStopToken({});
    EXPECT_FALSE(s.listingCount.isRunning());
}

TEST_F(CountOverManyRows, NotYetSentIsCountedBesideTheWindowAndPararEndsIt)
{
    // Requests a stop at a chosen event pass, which makes the moment of cancelling repeatable. The
    // -1 keeps it idle until a test sets stopAt. The variable window hides the fixture's member of
    // that name for the rest of this test.
    struct StopAtPass : CountingEventPump {
        std::stop_source stop;
        int stopAt = -1;
        void processEvents() override
        {
            CountingEventPump::processEvents();
            if (eventPasses == stopAt)
                stop.request_stop();
        }
    } window;
    window.setStopToken(window.stop.get_token());
    s.db.ensureConnection();
    // An uncommitted log row counts: the count runs in the program's transaction.
    s.db.execute(u"insert into CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL) values (7, 'a@x.com')"_s);
    const QString all = store::listingQuery(u" where EMAIL is not null"_s);
    EXPECT_EQ(store::notYetSentCount(s.db, all, 7, window), 2007);

    // The window takes its events while the slow count runs; Parar ends it without a count, and no
    // cancel is left over to end the next call.
    window.stopAt = window.eventPasses + 20;
    // No value, rather than 0, marks a stopped count, so it cannot be mistaken for nothing left to
    // send.
    EXPECT_EQ(store::notYetSentCount(s.db, store::listingQuery(slowCondition()), 7, window), std::nullopt);
    // At least, not exactly: the window may take further passes between the stop and the end of
    // the count.
    EXPECT_GE(window.eventPasses, window.stopAt);
    // The log row was not committed, so finding it also shows that cancelling did not roll back
    // the transaction.
    EXPECT_EQ(s.db.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt(), 1);

    // A stop source stays stopped once asked, so the token must be replaced or the following
    // counts would end at once.
    window.setStopToken({});
    EXPECT_THROW(store::notYetSentCount(s.db, store::listingQuery(refusedCondition()), 7, window), store::DbError);
    EXPECT_EQ(store::notYetSentCount(s.db, all, 8, window), 2008);
}

TEST_F(CountOverManyRows, RefusedCountClosesTheShownListing)
{
    bar.setMaximum(9);
    status.history.clear();
    // Caught by hand so that the server's message can be checked: it must speak of the division,
    // not of some other failure.
    try {
        store::runListing(s, refusedCondition(), status, bar, window);
        FAIL() << "the count was not refused";
    } catch (const store::DbError &e) {
        EXPECT_TRUE(e.message().contains(u"divi"_s, Qt::CaseInsensitive)) << e.message().toStdString();
    }
    // The listing had opened with its first rows; the count's later failure has to close it again.
    EXPECT_FALSE(s.listing.isOpen());
    EXPECT_EQ(status.text(), u"...Obtendo emails"_s);
    EXPECT_EQ(bar.maximum(), 9);
    EXPECT_FALSE(s.listingCount.takeFailure()) << "shown once, by whoever waited";
}

TEST_F(FilterRun, PickerListsComeOverTheirOwnConnection)
{
    store::PickerLists lists;
    QList<QList<QVariant>> delivered;
    QStringList failures;
    // One load adds two entries, cities and then states, so a size of 2 means exactly one load was
    // delivered.
    QObject::connect(&lists, &store::PickerLists::loaded, [&](const QList<QVariant> &cities, const QList<QVariant> &states) {
        delivered << cities << states;
    });
    QObject::connect(&lists, &store::PickerLists::failed,
                     [&](std::exception_ptr e) { failures << common::errorMessage(e); });
    // Runs the event loop until loading ends or 30 seconds pass, then once more for signals still
    // queued when isLoading turned false.
    const auto settle = [&] {
        QElapsedTimer t;
        t.start();
        while (lists.isLoading() && t.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::processEvents();
    };
    // Makes the comparison independent of the order in which values arrive. Sorting goes by
    // character code, so "<null>" comes first and "d'Oeste" after the capitals.
    const auto sorted = [](QList<QVariant> values) {
        QStringList out;
        for (const QVariant &v : values)
            out << (v.isNull() ? u"<null>"_s : v.toString());
        out.sort();
        return out;
    };

    // A read stopped, or replaced by another, says nothing; only the last one's lists come.
    lists.start(temp.params());
    lists.stop();
    lists.start(temp.params());
    lists.start(temp.params());
    settle();
    ASSERT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    ASSERT_EQ(delivered.size(), 2);
    // Porto Alegre belongs to two contacts but appears once, and the null comes from contact 5.
    EXPECT_EQ(sorted(delivered[0]), (QStringList{u"<null>"_s, u"Porto Alegre"_s, u"São Paulo"_s, u"d'Oeste"_s}));
    EXPECT_EQ(sorted(delivered[1]), (QStringList{u"<null>"_s, u"RS"_s, u"SC"_s, u"SP"_s}));

    // An unreachable base is told as a failure, with the server's words.
    store::ConnectionParams missing = temp.params();
    missing.databaseName += u".missing"_s;
    lists.start(missing);
    settle();
    // Unchanged from the earlier load: a failed read reports its error without delivering empty
    // lists.
    EXPECT_EQ(delivered.size(), 2);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_FALSE(failures.first().isEmpty());
}
