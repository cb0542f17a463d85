/*
 * Drives a ContactStore over a temporary database of three contacts: a listing walks the contacts,
 * and linked views show the current one's own row, its block-list entry and its log row for the
 * chosen campaign. Moving the listing posts a pending edit and links the views to the new row.
 * Posted work stays in the store's transaction until commitRetaining or a normal close, so tests
 * commit before checking results through a second connection. The campaign text is shared with the
 * store through a callback, and changing it affects rows read later.
 */
#include "tempdb.h"

#include <store/contactstore.h>
#include <store/loggedaddresses.h>

#include <QDate>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

using store::ContactStore;
using store::DbError;
using store::LinkedView;

namespace {

const QString kAll = u" select * from CMP_EMAILS \n where EMAIL is not null  order by EMAIL"_s;

// Members are destroyed in reverse order, so the store closes its connection before the temporary
// database goes away. The store sits behind a pointer so that a test can destroy it early and look
// at what was committed.
struct ViewsTest : ::testing::Test {
    TempDatabase temp;
    std::unique_ptr<ContactStore> s = std::make_unique<ContactStore>();
    QString campaign = u"1 - Primeira Campanha (Out-2016)"_s;

    void SetUp() override
    {
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('11111111111', 'a@x.com', 'Ana')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('2', 'b@x.com', 'Bia')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('3', 'c@x.com', 'Caio')"_s,
            u"insert into CMP_EMAILS_BLOCKLIST values ('b@x.com')"_s,
            u"insert into CMP_EMAILS_CAMPANHAS values (1, 'c@x.com', '2016-10-14')"_s,
            u"insert into CMP_EMAILS_CAMPANHAS values (2, 'a@x.com', '2016-11-14')"_s,
        });
        connect(*s);
    }
    void connect(ContactStore &store)
    {
        store.db.setParams(temp.params());
        store.db.ensureConnection();
        // The callback reads the fixture's member at the time of the call, so a test switches
        // campaign by plain assignment, with no call to the store.
        store.listing.setCampaignSource([this] { return campaign; });
    }
    // The listing opens first because the views take their link values from its current row.
    void openAll()
    {
        s->listing.open(kAll);
        s->openLinkedViews();
    }
    // Reads through a new connection, which does not see the store's uncommitted work. A check
    // made before commitRetaining would therefore find the old data.
    QVariant scalar(const QString &sql)
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        return other.queryValue(sql);
    }
};

} // namespace

TEST(CampaignNumber, AllTheLeadingDigits)
{
    EXPECT_EQ(store::campaignNumber(u"1 - Primeira Campanha (Out-2016)"_s), 1);
    EXPECT_EQ(store::campaignNumber(u"2a campanha"_s), 2);
    EXPECT_EQ(store::campaignNumber(u"12 - Décima segunda"_s), 12) << "not campaign 1's log";
    EXPECT_EQ(store::campaignNumber(u"007"_s), 7);
    // These start with a letter, with nothing at all and with a blank. The last shows that blanks
    // before the digits are not skipped.
    for (const QString &bad : {u"x - campanha"_s, QString(), u" 3 - campanha"_s}) {
        try {
            store::campaignNumber(bad);
            FAIL() << "converted " << bad.toStdString();
        } catch (const common::Error &e) {
            EXPECT_EQ(e.message(),
                      u"Campanha: \"%1\" não começa com o número da campanha (algarismos de 0 a 9)"_s.arg(bad));
        }
    }
    // Eleven nines exceed 2147483647, the largest 32-bit integer, so the number must be refused
    // rather than wrapped or cut short.
    EXPECT_THROW(store::campaignNumber(u"99999999999 - grande"_s), common::Error);
}

TEST_F(ViewsTest, ListingComputesCampaignWhenRowsAreRead)
{
    openAll();
    EXPECT_EQ(s->listing.integer(u"CALC_CAMPANHA"_s), 1);
    campaign = u"2 - Segunda"_s;
    EXPECT_EQ(s->listing.integer(u"CALC_CAMPANHA"_s), 1) << "rows already read keep their number";
    // The second row is read only by this move, after the campaign changed, so it gets 2 while the
    // first row kept 1.
    s->listing.next();
    EXPECT_EQ(s->listing.integer(u"CALC_CAMPANHA"_s), 2);

    campaign = u"x"_s;
    // Reading the third row needs a campaign number and "x" has none, so the move throws.
    // Reopening fails in the same way on its first row and must leave the listing closed, not half
    // open.
    EXPECT_THROW(s->listing.next(), common::Error);
    EXPECT_THROW(s->listing.open(kAll), common::Error);
    EXPECT_FALSE(s->listing.isOpen());
}

TEST_F(ViewsTest, LinkedViewsFollowTheListedContact)
{
    openAll();
    // a@x.com: own row, not blocked, logged only for campaign 2.
    EXPECT_EQ(s->contactRow.text(u"CNPJ"_s), u"11111111111   "_s);
    EXPECT_TRUE(s->blockListRow.isEmpty());
    // An empty view reads as empty text instead of throwing, so callers need not test for a row
    // first.
    EXPECT_EQ(s->campaignLog.text(u"EMAIL"_s), QString());

    s->listing.next(); // b@x.com is on the block list, padded to 100
    EXPECT_EQ(s->blockListRow.text(u"EMAILBLOQUEADO"_s),
              u"b@x.com"_s.leftJustified(100, QLatin1Char(' ')));
    EXPECT_TRUE(s->campaignLog.isEmpty());

    s->listing.next(); // c@x.com was sent campaign 1
    EXPECT_EQ(s->campaignLog.text(u"EMAIL"_s), u"c@x.com"_s);
    EXPECT_TRUE(s->blockListRow.isEmpty());

    // Moving past the last row sets eof but leaves recNo at 3, the last real row.
    s->listing.next();
    EXPECT_TRUE(s->listing.eof());
    EXPECT_EQ(s->listing.recNo(), 3);

    // Closing the listing keeps the last contact's rows in the views.
    s->listing.close();
    EXPECT_EQ(s->campaignLog.text(u"EMAIL"_s), u"c@x.com"_s);
    EXPECT_EQ(s->contactRow.text(u"NOME"_s), u"Caio"_s);
}

TEST_F(ViewsTest, BlockListFollowsAnAddressBeingEdited)
{
    openAll();
    s->contactRow.edit();
    s->contactRow.setValue(u"EMAIL"_s, u"b@x.com"_s);
    EXPECT_FALSE(s->blockListRow.isEmpty()) << "the block list must follow before anything is posted";
    s->contactRow.cancel();
    EXPECT_TRUE(s->blockListRow.isEmpty());
}

TEST_F(ViewsTest, PendingEditIsPostedWhenChangedAndDroppedWhenNot)
{
    openAll();
    s->contactRow.edit();
    s->contactRow.setValue(u"NOME"_s, QString()); // empty text stores null
    s->contactRow.setValue(u"DATA_ULT_ENV"_s, QDate(2026, 12, 17));
    s->listing.next(); // the move posts it
    EXPECT_EQ(s->contactRow.state(), LinkedView::State::Browse);

    s->contactRow.edit(); // b@x.com, nothing changed: dropped
    s->listing.next();

    // Both moves have ended their edits by now. The commit makes the posted one visible to scalar;
    // Bia's name must be unchanged, since nothing was set in her edit.
    s->db.commitRetaining();
    EXPECT_TRUE(scalar(u"select NOME from CMP_EMAILS where EMAIL = 'a@x.com'"_s).isNull());
    EXPECT_EQ(scalar(u"select DATA_ULT_ENV from CMP_EMAILS where EMAIL = 'a@x.com'"_s).toDate(),
              QDate(2026, 12, 17));
    EXPECT_EQ(scalar(u"select NOME from CMP_EMAILS where EMAIL = 'b@x.com'"_s).toString(),
              u"Bia"_s);
    // The listing keeps the values it read.
    s->listing.first();
    EXPECT_EQ(s->listing.text(u"NOME"_s), u"Ana"_s);
}

TEST_F(ViewsTest, AnEditedKeyIsWrittenToTheRowThatWasRead)
{
    openAll();
    s->contactRow.edit();
    s->contactRow.setValue(u"EMAIL"_s, u"ana@novo.com"_s);
    s->contactRow.post();
    s->db.commitRetaining();
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS where EMAIL = 'a@x.com'"_s).toInt(), 0);
    EXPECT_EQ(scalar(u"select NOME from CMP_EMAILS where EMAIL = 'ana@novo.com'"_s).toString(),
              u"Ana"_s);
}

TEST_F(ViewsTest, EditingAnEmptyViewStartsARowWithItsLinkColumns)
{
    openAll();
    s->campaignLog.edit();
    EXPECT_EQ(s->campaignLog.state(), LinkedView::State::Insert);
    EXPECT_EQ(s->campaignLog.integer(u"CAMAPNHA"_s), 1);
    EXPECT_EQ(s->campaignLog.text(u"EMAIL"_s), u"a@x.com"_s);
    s->campaignLog.setValue(u"DATA_ENVIO"_s, QDate(2026, 12, 17));
    s->campaignLog.post();

    s->blockListRow.edit();
    EXPECT_EQ(s->blockListRow.text(u"EMAILBLOQUEADO"_s), u"a@x.com"_s);
    s->blockListRow.post();
    // Before the post the buffer held the 7 characters of the address. Afterwards the view shows
    // the stored value, padded to the column's 100.
    EXPECT_EQ(s->blockListRow.text(u"EMAILBLOQUEADO"_s).size(), 100);

    s->db.commitRetaining();
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 1 and "
                                    "EMAIL = 'a@x.com' and DATA_ENVIO = '2026-12-17'"))
                  .toInt(),
              1);
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = 'a@x.com'"_s)
                  .toInt(),
              1);
}

TEST_F(ViewsTest, RequiredColumnIsCheckedBeforeAnythingIsSent)
{
    // A listing without rows gives the views no link values, so the insert started below has an
    // empty key.
    s->listing.open(u"select * from CMP_EMAILS where 1 = 0"_s);
    s->openLinkedViews();
    EXPECT_TRUE(s->contactRow.isEmpty());
    EXPECT_EQ(s->contactRow.text(u"EMAIL"_s), QString());
    s->contactRow.edit();
    try {
        s->contactRow.post();
        FAIL() << "posted a row without its key";
    } catch (const DbError &e) {
        EXPECT_EQ(e.message(), u"Tabela CMP_EMAILS: o campo CNPJ precisa de um valor"_s);
    }
    // The failed check keeps the insert open, so the user can fill in the value and post again.
    EXPECT_EQ(s->contactRow.state(), LinkedView::State::Insert);
    s->contactRow.setValue(u"CNPJ"_s, u"9"_s);
    // CNPJ now has a value but EMAIL is still empty, so the post is refused again. Cancel then
    // drops the row, and the count stays at the three seeded contacts.
    EXPECT_THROW(s->contactRow.post(), DbError);
    s->contactRow.cancel();
    s->db.commitRetaining();
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS"_s).toInt(), 3);
}

TEST_F(ViewsTest, RefusedPostStaysPendingAndSurfacesOnTheNextMove)
{
    openAll();
    s->contactRow.edit();
    // Eight characters do not fit the column. Unlike a missing key, this is a value that was set,
    // and the edit must survive the refusal with it.
    s->contactRow.setValue(u"ESTADO"_s, u"TOO LONG"_s);
    EXPECT_THROW(s->contactRow.post(), DbError);
    EXPECT_EQ(s->contactRow.state(), LinkedView::State::Edit);

    EXPECT_THROW(s->listing.next(), DbError);
    EXPECT_EQ(s->listing.recNo(), 2) << "the master moves before the error surfaces";
    EXPECT_EQ(s->contactRow.state(), LinkedView::State::Edit);

    s->contactRow.setValue(u"ESTADO"_s, u"RS"_s);
    s->listing.next();
    s->db.commitRetaining();
    EXPECT_EQ(scalar(u"select ESTADO from CMP_EMAILS where EMAIL = 'a@x.com'"_s).toString(),
              u"RS"_s);
}

// The connection is open but no listing or view is. Reading then gives empty text, while editing
// or moving throws.
TEST_F(ViewsTest, ClosedViewsReadEmptyAndRefuseEditing)
{
    EXPECT_EQ(s->contactRow.text(u"EMAIL"_s), QString());
    EXPECT_THROW(s->contactRow.edit(), DbError);
    EXPECT_THROW(s->listing.first(), DbError);
}

TEST_F(ViewsTest, CommitRetainingKeepsListingRowsAndPosition)
{
    s->listing.open(u"select * from CMP_EMAILS order by EMAIL"_s);
    s->openLinkedViews();
    s->listing.next();
    // The commit must not close the listing's cursor: row 2 stays current, and row 3 can still be
    // reached afterwards.
    s->db.commitRetaining();
    EXPECT_EQ(s->listing.recNo(), 2);
    EXPECT_EQ(s->listing.text(u"EMAIL"_s), u"b@x.com"_s);
    s->listing.next();
    EXPECT_EQ(s->listing.text(u"EMAIL"_s), u"c@x.com"_s);
    EXPECT_EQ(s->listing.recordCount(), 3);
}

TEST_F(ViewsTest, ReadsSeeOwnPendingWrites)
{
    openAll();
    s->blockListRow.edit();
    s->blockListRow.post();
    // Going to the last row and back links the block list afresh. The entry must be found although
    // it is not committed, because the store reads through the connection that wrote it.
    s->listing.last();
    s->listing.first();
    EXPECT_FALSE(s->blockListRow.isEmpty());
}

TEST_F(ViewsTest, PendingWorkIsCommittedWhenTheStoreClosesNormally)
{
    openAll();
    s->blockListRow.edit();
    s->blockListRow.post();
    s.reset();
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 2);
}

TEST_F(ViewsTest, ListingFetchesRowsAsTheyAreReached)
{
    for (int i = 0; i < 500; ++i)
        s->db.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values (?, ?)"_s,
                               {QString::number(i), u"m%1@x.com"_s.arg(i)});
    s->listing.open(kAll);
    // recordCount counts the rows fetched so far, not the size of the result. It reaches 503, the
    // 500 added here plus the 3 seeded, once last() has read to the end.
    EXPECT_LT(s->listing.recordCount(), 10);
    s->listing.last();
    EXPECT_EQ(s->listing.recordCount(), 503);
    EXPECT_TRUE(s->listing.allFetched());
}

// A contact renamed or deleted after the listing was read is never brought back by a stamp or a mark;
// the campaign log and the block list still get the listing's address.
TEST_F(ViewsTest, NamedEditsNeverCreateAContactRow)
{
    openAll(); // a, b, c
    s->listing.first();
    s->changeEmail(u"novo@x.com"_s);
    s->listing.next();
    s->listing.first(); // the listing still says a@x.com; its row is gone
    ASSERT_TRUE(s->contactRow.isEmpty());

    const auto record = s->recordSend(QDate(2026, 12, 1));
    EXPECT_FALSE(record.stamped);
    EXPECT_FALSE(s->blockContact(4));
    EXPECT_FALSE(s->markBlocked(5));
    s->db.commitRetaining();

    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS where EMAIL = 'a@x.com'"_s).toInt(), 0);
    // The total stays at 3: the renamed row, b and c. An insert in place of the missing update
    // would make it 4.
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS"_s).toInt(), 3);
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 1 and "
                                    "EMAIL = 'a@x.com'")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = "
                                    "'a@x.com'")).toInt(), 1);
    EXPECT_EQ(scalar(u"select BLOQUEIAENVIO from CMP_EMAILS where EMAIL = 'novo@x.com'"_s), QVariant());
}

// The undo finds its rows by their keys: the listing may already stand on the next contact.
TEST_F(ViewsTest, UndoSendTakesBackTheRecordAndTheStampWhereverTheListingStands)
{
    // The store disconnects while the seed is changed through the other connection, then connects
    // again and reads the new date. That earlier date lets the test tell a restored stamp from a
    // cleared one.
    s->db.close();
    temp.exec({u"update CMP_EMAILS set DATA_ULT_ENV = '2016-01-02' where EMAIL = 'a@x.com'"_s});
    connect(*s);
    openAll();
    s->listing.first();
    const auto record = s->recordSend(QDate(2026, 12, 1));
    EXPECT_TRUE(record.stamped);
    EXPECT_EQ(s->campaignLog.text(u"EMAIL"_s).trimmed(), u"a@x.com"_s);
    s->listing.next();
    const QString next = s->listing.text(u"EMAIL"_s).trimmed();
    // The next contact is sent on the same day, so an undo that went by date or by current
    // position would take back the wrong record.
    s->recordSend(QDate(2026, 12, 1));
    s->undoSend(record);
    // The views of the contact the listing stands on are read again and still show its own record.
    EXPECT_EQ(s->campaignLog.text(u"EMAIL"_s).trimmed(), next);
    EXPECT_EQ(s->contactRow.value(u"DATA_ULT_ENV"_s), QVariant(QDate(2026, 12, 1)));
    s->db.commitRetaining();
    // The stamp returns to the date it had before the send, not to null.
    EXPECT_EQ(scalar(u"select DATA_ULT_ENV from CMP_EMAILS where EMAIL = 'a@x.com'"_s),
              QVariant(QDate(2016, 1, 2)));
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 1 and "
                                    "EMAIL = 'a@x.com'")).toInt(), 0);
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS_CAMPANHAS where EMAIL = '%1'"_s.arg(next)).toInt(), 1);
    s->listing.first();
    EXPECT_TRUE(s->campaignLog.isEmpty());
}

// A connection that ends while a listing still reads from it closes that listing's cursor first:
// whether it is closed and opened again, or destroyed before the listing.
TEST_F(ViewsTest, ClosingTheConnectionFirstClosesTheListingsCursor)
{
    // The listing is declared after the connection and would normally be destroyed first. Holding
    // the connection by pointer lets the test reverse that order below.
    auto db = std::make_unique<store::Database>();
    db->setParams(temp.params());
    db->ensureConnection();
    // There must be more rows than opening the listing fetches, otherwise its cursor would already
    // be finished and closing the connection would prove nothing.
    for (int i = 0; i < 300; ++i)
        db->execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values (?, ?)"_s, {QString::number(i), u"m%1@x.com"_s.arg(i)});
    store::Listing listing(*db);
    listing.setCampaignSource([this] { return campaign; });
    int resets = 0;
    QObject::connect(&listing, &store::Listing::reset, [&resets] { ++resets; });
    listing.open(kAll);
    ASSERT_FALSE(listing.allFetched());

    db->close();
    EXPECT_FALSE(listing.isOpen()) << "a listing whose cursor is gone cannot pass for a whole one";
    // One reset comes from opening the listing and the second from the connection closing it.
    EXPECT_EQ(resets, 2) << "the grid hears of it";
    EXPECT_THROW(listing.next(), DbError);
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS"_s).toInt(), 303) << "pending work was committed";

    db->ensureConnection();
    listing.open(kAll);
    listing.last();
    EXPECT_EQ(listing.recordCount(), 303);
    // Opening again without walking to the end leaves a cursor in use, so destroying the
    // connection meets the same situation as close() did.
    listing.open(kAll);
    ASSERT_FALSE(listing.allFetched());
    db.reset(); // the listing outlives its connection
    EXPECT_FALSE(listing.isOpen());
}

// Walked row after row, the campaign-log view answers from rows read ahead in one query: it must
// answer as a query for the row alone would (letter case counts, trailing blanks do not, another
// campaign's rows are not this one's), and see a row written or taken back during the walk.
TEST_F(ViewsTest, CampaignLogReadAheadAnswersAsTheRowAlone)
{
    s->db.close();
    struct Case {
        QString email;   // as listed
        QString logged;  // campaign 1's log row, or none
        bool sent;
    };
    // The first eight rows use these values as written. The flag says whether campaign 1's log
    // must answer for the listed address.
    const QList<Case> cases = {
        {u"same@x.com"_s, u"same@x.com"_s, true},
        {u"Case@x.com"_s, u"case@x.com"_s, false},
        {u"pad@x.com"_s, u"pad@x.com   "_s, true},
        {u"padded@x.com  "_s, u"padded@x.com"_s, true},
        {u" lead@x.com"_s, u"lead@x.com"_s, false},
        {u"other@x.com"_s, QString(), false},
        {u"joão.ação@x.com"_s, u"joão.ação@x.com"_s, true},
        {QString(80, u'l') + u"@x.com"_s, QString(80, u'l') + u"@x.com"_s, true},
    };
    QStringList sql = {u"delete from CMP_EMAILS"_s, u"delete from CMP_EMAILS_CAMPANHAS"_s};
    QList<bool> expected;
    for (int i = 0; i < 60; ++i) {
        const Case &c = cases.at(i % cases.size());
        const bool first = i < cases.size();
        const QString email = first ? c.email : u"n%1-"_s.arg(i) + c.email.trimmed();
        sql << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', '%2')"_s.arg(100 + i).arg(email);
        if (!c.logged.isNull()) {
            const QString logged = first ? c.logged : u"n%1-"_s.arg(i) + c.logged.trimmed();
            sql << u"insert into CMP_EMAILS_CAMPANHAS values (1, '%1', '2016-10-14')"_s.arg(logged);
            // Campaign 2 logs the same address, and also those campaign 1 lacks, so a read-ahead
            // that ignored the campaign would show up as a wrong answer.
            sql << u"insert into CMP_EMAILS_CAMPANHAS values (2, '%1', '2016-10-14')"_s.arg(logged);
        } else {
            sql << u"insert into CMP_EMAILS_CAMPANHAS values (2, '%1', '2016-10-14')"_s.arg(email);
        }
        expected << (c.sent || (!first && c.email.trimmed() == c.logged.trimmed() && !c.logged.isNull()));
    }
    // The same address listed twice, far apart but read ahead together: the first is sent during the walk.
    sql << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('999', 'n45-other@x.com')"_s;
    expected << true;
    temp.exec(sql);
    connect(*s);
    s->listing.open(u"select * from CMP_EMAILS where EMAIL is not null order by CNPJ"_s);
    s->openLinkedViews();
    // The log's addresses read in one pass answer alike, but know nothing written after the read.
    store::LoggedAddresses logged;
    // The limit of 1000 is above the 53 rows logged for campaign 1, so nothing is left out of this
    // read.
    logged.start(s->db.params(), 1, 1000);
    logged.finish();

    store::ContactStore::SendRecord sentAt46;
    QList<bool> seen, known;
    for (; !s->listing.eof(); s->listing.next()) {
        const QString email = store::trimmed(s->listing.text(u"EMAIL"_s));
        seen << (store::trimmed(s->campaignLog.text(u"EMAIL"_s)) == email);
        known << logged.contains(s->listing.text(u"EMAIL"_s));
        // The answer for row 46 was noted before this send and stays false. Row 61 must then turn
        // true, although its log row may have been read ahead before the send.
        if (s->listing.recNo() == 46)
            sentAt46 = s->recordSend(QDate(2026, 12, 1));
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (int i = 0; i < seen.size(); ++i) {
        const std::string row = "row " + std::to_string(i + 1) + " " + s->listing.rowAt(i).at(1).toString().toStdString();
        EXPECT_EQ(seen.at(i), expected.at(i)) << row;
        // Index 60 is the second listing of the address sent during the walk. The view must see
        // that record, but the set was read before it was written.
        EXPECT_EQ(known.at(i), expected.at(i) && i < 60) << row;
    }
    logged.start(s->db.params(), 1, 2);
    logged.finish();
    EXPECT_EQ(logged.size(), 2) << "no more rows are read than asked for";

    // Taken back, the record is no longer seen, wherever the walk stands.
    s->undoSend(sentAt46);
    // Both listings of the address are visited again, since an answer kept from the walk could
    // still show the record that was taken back.
    s->listing.moveTo(46);
    EXPECT_TRUE(s->campaignLog.isEmpty());
    s->listing.last();
    EXPECT_TRUE(s->campaignLog.isEmpty()) << "the second listing of the address";
}
