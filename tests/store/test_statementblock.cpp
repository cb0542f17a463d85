#include "fake_operator.h"
#include "tempdb.h"
#include "watched_block.h"

#include <store/statementblock.h>
#include <store/upsert.h>

#include <QDate>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

const QDate kDay(2016, 10, 14);

TEST(Upsert, StatementText)
{
    struct Case {
        QStringList values; // CNPJ, EMAIL, NOME, FANTASIA, CIDADE, ESTADO, FONE1, FONE2
        QString valuesText; // what stands between "VALUES (" and the dates
    };
    const Case cases[] = {
        {{u"123"_s, u"a@x.com"_s, u"Ana"_s, u"Loja"_s, u"Vitória"_s, u"ES"_s, u"27 3333"_s, u"27 4444"_s},
         u"'123','a@x.com','Ana','Loja','Vitória','ES','27 3333','27 4444',"_s},
        // Quotes and commas are removed, never doubled; blanks at either end stay inside the literal.
        {{u"1"_s, u"b@x.com"_s, u"Ana's, Bar"_s, u"O \"Rei\""_s, u" Serra "_s, u""_s, u""_s, u""_s},
         u"'1','b@x.com','Anas Bar','O Rei',' Serra ','','','',"_s},
        // An address of commas and quotes is not empty before cleaning: it goes in as the empty literal.
        {{u"2"_s, u",'\""_s, u"x"_s, u""_s, u""_s, u""_s, u""_s, u""_s}, u"'2','','x','','','','','',"_s},
        // No way out of a literal: a value cannot end it early.
        {{u"3"_s, u"c@x.com'); delete from CMP_EMAILS; --"_s, u""_s, u""_s, u""_s, u""_s, u""_s, u""_s},
         u"'3','c@x.com); delete from CMP_EMAILS; --','','','','','','',"_s},
    };
    for (const Case &c : cases) {
        const QStringList &v = c.values;
        EXPECT_EQ(store::upsertStatement(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], kDay, QDate(2021, 2, 3)),
                  u"UPDATE OR INSERT into CMP_EMAILS (CNPJ,EMAIL,NOME,FANTASIA,CIDADE,ESTADO,FONE1,FONE2,"
                  u"DATA_CAD,DATA_MT) VALUES ("_s +
                      c.valuesText + u"'14.10.2016','03.02.2021') MATCHING (CNPJ,EMAIL) ;"_s);
    }
    EXPECT_EQ(store::LimpaString(u"a'b\"c,d  e"_s), u"abcd  e"_s);
}

TEST(Upsert, SetaLinhaScriptAddsALineOnlyWithAnAddress)
{
    FakeLog scriptLines;
    QString linha = u"before"_s;
    EXPECT_FALSE(store::SetaLinhaScript(scriptLines, linha, u"1"_s, QString(), u"Ana"_s, u"F"_s, u"C"_s, u"ES"_s,
                                        u"1"_s, u"2"_s, kDay, kDay));
    EXPECT_TRUE(scriptLines.lines().isEmpty());
    EXPECT_EQ(linha, u"before"_s);
    EXPECT_TRUE(store::SetaLinhaScript(scriptLines, linha, u"1"_s, u"a@x.com"_s, u"Ana"_s, u""_s, u""_s, u""_s,
                                       u""_s, u""_s, kDay, kDay));
    ASSERT_EQ(scriptLines.lines().size(), 1);
    EXPECT_EQ(scriptLines.lines().first(), linha);
    EXPECT_TRUE(linha.endsWith(u") MATCHING (CNPJ,EMAIL) ;"_s));
}

struct BlockTest : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    CountingEventPump events;
    void SetUp() override
    {
        db.setParams(temp.params());
        db.ensureConnection();
    }
    // Rows another connection sees, i.e. committed ones.
    int committedRows()
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        return other.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt();
    }
};

QString insert(int i)
{
    return u"insert into CMP_EMAILS_BLOCKLIST values ('a%1@x.com');"_s.arg(i);
}

} // namespace

TEST_F(BlockTest, BlocksFormEverySeventyFiveCountedLines)
{
    struct Case {
        const char *name;
        int blanks;     // empty lines first
        int statements; // then statement lines
        QStringList flushes; // "<line>:<statements>", "end:<statements>" for the forced call
    };
    const Case cases[] = {
        {"74 lines", 0, 74, {u"end:74"_s}},
        {"75 lines", 0, 75, {u"75:75"_s}},
        {"76 lines", 0, 76, {u"75:75"_s, u"end:1"_s}},
        {"75 blanks, 1 statement", 75, 1, {u"76:1"_s}},
        {"nothing", 0, 0, {}},
    };
    int next = 0;
    for (const Case &c : cases) {
        WatchedBlock block(db, events, 0ms);
        QStringList flushes;
        const int before = committedRows();
        for (int line = 1; line <= c.blanks + c.statements; ++line) {
            const int sentBefore = block.sent.size();
            const bool committed = block.addLine(line <= c.blanks ? u" \t"_s : u"  "_s + insert(next++) + u" \r"_s);
            EXPECT_EQ(committed, block.sent.size() > sentBefore);
            if (committed)
                flushes << u"%1:%2"_s.arg(line).arg(block.sent.last().count(u"insert"_s));
        }
        if (block.commitOnline(true, 1))
            flushes << u"end:%1"_s.arg(block.sent.last().count(u"insert"_s));
        EXPECT_EQ(flushes, c.flushes) << c.name;
        EXPECT_EQ(block.commits, flushes.size()) << c.name;
        EXPECT_TRUE(block.WsqlBlock.isEmpty()) << c.name;
        EXPECT_EQ(block.iCommit, 0) << c.name;
        EXPECT_EQ(committedRows() - before, c.statements) << c.name;
    }
}

TEST_F(BlockTest, BlockTravelsAsOneAnonymousBlockAndIsCommitted)
{
    events.setEventInterval(0ms); // every line is a point where the window gets in
    WatchedBlock block(db, events, 0ms);
    block.addLine(insert(1));
    block.addLine(u"   "_s);
    block.addLine(insert(2));
    EXPECT_EQ(block.WsqlBlock, insert(1) + insert(2));
    EXPECT_EQ(block.iCommit, 3);
    EXPECT_EQ(block.linhaScript, insert(2));
    EXPECT_TRUE(block.sent.isEmpty()); // not due yet
    EXPECT_EQ(events.eventPasses, 3);

    EXPECT_TRUE(block.commitOnline(false, 3));
    ASSERT_EQ(block.sent.size(), 1);
    EXPECT_EQ(block.sent.first(), u"EXECUTE BLOCK AS BEGIN\n"_s + insert(1) + insert(2) + u"\nEnd"_s);
    EXPECT_EQ(committedRows(), 2);

    // A forced call with nothing pending sends nothing.
    EXPECT_FALSE(block.commitOnline(true, 1));
    EXPECT_EQ(block.sent.size(), 1);
}

TEST_F(BlockTest, RefusedBlockStaysPendingAndFailsAgain)
{
    WatchedBlock block(db, events, 200ms);
    block.addLine(insert(1));
    block.addLine(u"insert into NO_SUCH_TABLE values (1);"_s);
    const QString pending = block.WsqlBlock;
    try {
        block.commitOnline(true, 1);
        FAIL() << "the block was accepted";
    } catch (const store::DbError &e) {
        EXPECT_TRUE(e.message().contains(u"NO_SUCH_TABLE"_s)) << e.message().toStdString();
    }
    EXPECT_EQ(block.WsqlBlock, pending);
    EXPECT_EQ(block.iCommit, 2);
    EXPECT_EQ(block.commits, 0);
    EXPECT_EQ(events.repaints, 0); // no pause after a failure
    EXPECT_EQ(committedRows(), 0);
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 0); // none of it applied

    EXPECT_THROW(block.commitOnline(true, 1), store::DbError);
    ASSERT_EQ(block.sent.size(), 2);
    EXPECT_EQ(block.sent.at(1), block.sent.at(0));
}

TEST_F(BlockTest, FailedCommitKeepsTheBlock)
{
    WatchedBlock block(db, events, 0ms);
    block.addLine(insert(1));
    block.commitsAllowed = 0;
    EXPECT_THROW(block.commitOnline(true, 1), store::DbError);
    EXPECT_EQ(block.WsqlBlock, insert(1));
    EXPECT_EQ(block.iCommit, 1);
    EXPECT_EQ(committedRows(), 0);
    // Nothing of the block stays pending, so sending it again applies it once.
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 0);
    block.commitsAllowed = -1;
    EXPECT_TRUE(block.commitOnline(true, 1));
    EXPECT_EQ(committedRows(), 1);
}

// Lines join with nothing between them, so a statement or a literal continued on the next line
// arrives whole and unchanged; only a line holding a "--" comment outside literals ends with a
// break, so the comment takes nothing after it.
TEST_F(BlockTest, LinesJoinWithNothingBetweenThemSaveAfterAComment)
{
    const QString into = u"insert into CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL) values "_s;
    struct Case {
        const char *name;
        QStringList lines;
        QStringList stored;  // EMAIL of the rows, by CAMAPNHA
        int breaks;          // line breaks in the pending block
    };
    const Case cases[] = {
        {"a literal over two lines", {into + u"(1, 'Parte1"_s, u"Parte2');"_s}, {u"Parte1Parte2"_s}, 0},
        {"a statement over two lines", {into.trimmed(), u"(1, 'a');"_s}, {u"a"_s}, 0},
        {"comment lines first and last", {u"-- contatos novos"_s, into + u"(1, 'a');"_s, u"-- fim"_s}, {u"a"_s}, 2},
        {"a comment after a statement", {into + u"(1, 'a'); -- nota"_s, into + u"(2, 'b');"_s}, {u"a"_s, u"b"_s}, 1},
        {"\"--\" in a literal over two lines", {into + u"(1, 'x -- y"_s, u"z');"_s}, {u"x -- yz"_s}, 0},
        {"\"--\" in a literal", {into + u"(1, 'a--b');"_s, into + u"(2, 'c');"_s}, {u"a--b"_s, u"c"_s}, 0},
        {"a quote in a comment", {u"-- it's"_s, into + u"(1, 'a');"_s}, {u"a"_s}, 1},
        {"\"--\" in a /* */ comment", {u"/* -- */ "_s + into + u"(1, 'a');"_s, into + u"(2, 'b');"_s},
         {u"a"_s, u"b"_s}, 0},
        {"a doubled quote", {into + u"(1, 'it''s -- ');"_s, into + u"(2, 'b');"_s}, {u"it's -- "_s, u"b"_s}, 0},
    };
    for (const Case &c : cases) {
        db.execute(u"delete from CMP_EMAILS_CAMPANHAS"_s);
        WatchedBlock block(db, events, 0ms);
        for (const QString &line : c.lines)
            block.addLine(line);
        EXPECT_EQ(block.WsqlBlock.count(u'\n'), c.breaks) << c.name;
        EXPECT_TRUE(block.commitOnline(true, 1)) << c.name;
        QStringList stored;
        for (const store::Row &r : db.queryAll(u"select EMAIL from CMP_EMAILS_CAMPANHAS order by CAMAPNHA"_s))
            stored << r.at(0).toString();
        EXPECT_EQ(stored, c.stored) << c.name;
    }
}

// A refused block names the line of its source that the server points at, whether the server
// refuses the text (a parse error, an unknown table) or a statement as it runs (a key violated),
// and the statement standing there.
TEST_F(BlockTest, ARefusalNamesTheSourceLineAndItsStatement)
{
    db.execute(u"insert into CMP_EMAILS_BLOCKLIST values ('taken@x.com')"_s);
    const QString update = u"update CMP_EMAILS set NOME = 'x' "_s;
    struct Case {
        const char *name;
        int badLine;          // 0: the bad statement is appended as `bad`, over the lines given
        QStringList bad;      // the bad statement's lines
        int reportedLine;     // the source line the error must name
        QString statement;
    };
    const Case cases[] = {
        {"a token the parser does not know", 3, {update + u"where EMAIL IS 'a';"_s}, 3,
         update + u"where EMAIL IS 'a';"_s},
        {"an unknown table", 5, {u"insert into NO_SUCH_TABLE values (1);"_s}, 5,
         u"insert into NO_SUCH_TABLE values (1);"_s},
        {"a key violated as it runs", 4, {u"insert into CMP_EMAILS_BLOCKLIST values ('taken@x.com');"_s}, 4,
         u"insert into CMP_EMAILS_BLOCKLIST values ('taken@x.com');"_s},
        {"the bad part on the statement's second line", 6, {update.trimmed(), u"where EMAIL IS 'b';"_s}, 7,
         update.trimmed() + u"where EMAIL IS 'b';"_s},
    };
    for (const Case &c : cases) {
        WatchedBlock block(db, events, 0ms);
        qint64 line = 0;
        const auto add = [&](const QString &text) { block.addLine(text, {u"pacote.txt"_s, ++line}); };
        add(u"-- contatos novos"_s); // the block is more than one line
        while (line + 1 < c.badLine)
            add(insert(100 + int(line)));
        for (const QString &b : c.bad)
            add(b);
        for (int i = 0; i < 3; ++i)
            add(insert(200 + i));
        try {
            block.commitOnline(true, 1);
            ADD_FAILURE() << c.name << ": the block was accepted";
        } catch (const store::BlockError &e) {
            ASSERT_TRUE(e.origin().has_value()) << c.name << ": " << e.message().toStdString();
            EXPECT_EQ(e.origin()->source, u"pacote.txt"_s) << c.name;
            EXPECT_EQ(e.origin()->line, c.reportedLine) << c.name << ": " << e.message().toStdString();
            EXPECT_EQ(e.statement(), c.statement) << c.name;
            EXPECT_NE(e.code(), 0) << c.name;
        }
    }
}

TEST_F(BlockTest, PauseTakesInputAndAStopEndsItAfterTheCommit)
{
    WatchedBlock block(db, events, 150ms);
    block.addLine(insert(1));
    EXPECT_TRUE(block.commitOnline(true, 1));
    EXPECT_GE(events.eventPasses, 3); // the call's own pass, then more during the pause

    // Parar pressed while the block commits: the block is whole, and the pause after it ends at once.
    struct StopAtCommit : WatchedBlock {
        using WatchedBlock::WatchedBlock;
        std::stop_source stop;
        void commit() override
        {
            WatchedBlock::commit();
            stop.request_stop();
        }
    } longPause(db, events, 60s);
    events.setStopToken(longPause.stop.get_token());
    longPause.addLine(insert(2));
    QElapsedTimer waited;
    waited.start();
    EXPECT_TRUE(longPause.commitOnline(true, 1));
    EXPECT_FALSE(longPause.stoppedInBlock());
    EXPECT_LT(waited.elapsed(), 30000) << "the stop did not end the pause";
    EXPECT_EQ(committedRows(), 2);

    // A block due after the stop is not sent: it stays pending for a later run.
    longPause.addLine(insert(3));
    EXPECT_FALSE(longPause.commitOnline(true, 1));
    EXPECT_TRUE(longPause.stoppedInBlock());
    EXPECT_EQ(longPause.WsqlBlock, insert(3));
    EXPECT_EQ(committedRows(), 2);
}

TEST_F(BlockTest, AStopCancelsALongBlockOnTheServerWhileTheWindowTakesEvents)
{
    db.execute(u"execute block as declare i int = 0; begin while (i < 2000) do begin "
               "insert into CMP_EMAILS (CNPJ, EMAIL) values ('m' || :i, 'm' || :i || '@many.com'); i = i + 1; "
               "end end"_s);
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
    WatchedBlock block(db, window, 0ms);
    // A quick statement, then one that would run for hours: an UPDATE by a column without an index
    // over a large table is the same kind of call.
    const QString slow = u"update CMP_EMAILS set NOME = 'x' where (select count(*) from CMP_EMAILS A, CMP_EMAILS B, "
                         "CMP_EMAILS C where A.EMAIL <> CMP_EMAILS.EMAIL) < 0;"_s;
    block.addLine(insert(1));
    block.addLine(slow);
    window.stopAt = window.eventPasses + 20;
    EXPECT_FALSE(block.commitOnline(true, 1));
    EXPECT_TRUE(block.stoppedInBlock());
    EXPECT_GE(window.eventPasses, window.stopAt) << "the window took no events while the block ran";
    ASSERT_EQ(block.sent.size(), 1);
    // Nothing of the block is applied, not even in the program's own transaction, and it stays pending.
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 0);
    EXPECT_EQ(block.WsqlBlock, insert(1) + slow);
    EXPECT_EQ(block.iCommit, 2);
    // The server ended the call: the connection is the program's again, with no cancel left over.
    window.setStopToken({});
    block.clear();
    block.addLine(insert(2));
    EXPECT_TRUE(block.commitOnline(true, 1));
    EXPECT_EQ(committedRows(), 1);
}

TEST_F(BlockTest, UpsertReachesTheServerAsTheDayMeant)
{
    WatchedBlock block(db, events, 0ms);
    FakeLog scriptLines;
    QString linha;
    store::SetaLinhaScript(scriptLines, linha, u"123"_s, u"a@x.com"_s, u"Ana's, Bar"_s, u"Loja"_s, u"Serra"_s,
                           u"ES"_s, u"1"_s, u"2"_s, kDay, QDate(2021, 2, 3));
    // The second line updates the same contact; columns outside the statement keep their values.
    store::SetaLinhaScript(scriptLines, linha, u"123"_s, u"a@x.com"_s, u"Ana"_s, QString(), u"Serra"_s, u"ES"_s,
                           u"1"_s, u"2"_s, kDay, QDate(2021, 2, 4));
    db.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL, BLOQUEIAENVIO) values ('9', 'b@x.com', 'S')"_s);
    store::SetaLinhaScript(scriptLines, linha, u"9"_s, u"b@x.com"_s, u"Bia"_s, QString(), QString(), QString(),
                           QString(), QString(), kDay, kDay);
    for (const QString &l : scriptLines.lines())
        block.addLine(l);
    block.commitOnline(true, 1);
    const auto rows = db.queryAll(
        u"select NOME, FANTASIA, DATA_CAD, DATA_MT, BLOQUEIAENVIO from CMP_EMAILS order by CNPJ"_s);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], (store::Row{u"Ana"_s, u""_s, kDay, QDate(2021, 2, 4), QVariant()}));
    EXPECT_EQ(rows[1], (store::Row{u"Bia"_s, u""_s, kDay, kDay, u"S"_s}));
}
