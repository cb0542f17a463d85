/*
 * Checks what can be read back from the ledger after a send: the CSV export, the counts by day,
 * the contacts a resend reaches, the streaks of deferrals and the paged view. The tests share a
 * fixture that writes runs and settled messages through the ledger's own calls, then sets their
 * times by hand so that results can be compared literally. Two tests insert thousands of rows on
 * the server instead, to cross page limits. Runs must exist before their messages, since each
 * message row carries its run's id.
 */
#include "fake_operator.h"
#include "tempdb.h"

#include <delivery/returnrecords.h>
#include <delivery/report.h>
#include <common/error.h>

#include <QFile>
#include <algorithm>
#include <tuple>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// A ledger written as the send run writes it: runs, then their messages settled.
struct ReportTest : ::testing::Test {
    TempDatabase temp;
    // Declared after temp, so it is destroyed before it; TearDown has closed the connection by
    // then.
    store::Database db;
    QTemporaryDir dir;

    void SetUp() override
    {
        db.setParams(temp.params());
        db.ensureConnection();
    }
    void TearDown() override { db.close(); }

    qint64 addRun(int campaign, char type)
    {
        // The run is finished at once, before it has messages: these tests look at its campaign,
        // type and rows, not at its end. The types used are 'N', 'R' and 'T', the last being the
        // test sends that the reports leave out.
        const qint64 id = campaign::startRun(db, {campaign, type, u"mail.provider.test:587"_s, u"envios@empresa.test"_s});
        campaign::finishRun(db, id, u"CONCLUIDO"_s, {});
        return id;
    }
    void addMessage(qint64 run, int campaign, const QString &cnpj, const QString &nome, const QString &email,
                    const campaign::MessageOutcome &outcome, const QByteArray &messageId)
    {
        campaign::MessageLedger ledger(db, run, campaign);
        // The address is given twice, as the contact's and as the recipients, which is why EMAIL
        // and DESTINATARIOS are equal in the CSV expected below.
        const qint64 id = ledger.inFlight({cnpj, nome, email, email, messageId});
        ledger.settle(id, outcome);
        // Fixed times make the CSV bytes and the days predictable. The row is found by its
        // MESSAGE_ID, so a test must not use the same id twice, or an earlier message would be
        // changed too.
        db.execute(u"update CMP_ENVIOS set ENVIADO_EM = '2026-12-17 10:00:01', RESPOSTA_EM = '2026-12-17 10:00:02' "
                   "where MESSAGE_ID = ?"_s,
                   {messageId});
        db.commitRetaining();
    }
};

} // namespace

// The CSV's exact bytes: a byte-order mark, the header, CR LF; a cell with ";", a quote or a line break
// quoted with its quotes doubled; a cell a spreadsheet would run made text; accents as UTF-8. Test
// sends and other campaigns stay out; a campaign without runs, or a run of another one, is refused.
TEST_F(ReportTest, ExportsTheCampaignsMessagesAsCsv)
{
    const qint64 first = addRun(4, 'N');
    const qint64 test = addRun(4, 'T');
    const qint64 other = addRun(5, 'N');
    const qint64 resend = addRun(4, 'R');
    // No extended status is passed apart from the text: the 2.0.0 expected in STATUS_ESTENDIDO is
    // the start of this reply, which also stays whole in TEXTO.
    addMessage(first, 4, u"=HYPERLINK(\"x\")"_s, u"Ação; \"Ltda\""_s, u"a@x.com"_s, {'A', u"."_s, 250, u"2.0.0 Ok: queued"_s},
               "m1@empresa.test");
    // The line break inside the reply must stay within one quoted cell and not end the record.
    // This contact also gets the resend's message, and both rows are exported: the CSV lists
    // messages, not contacts.
    addMessage(first, 4, u"2"_s, u"-1+1"_s, u"b@x.com"_s, {'R', u"RCPT"_s, 550, u"5.1.1 No such user\r\nhere"_s},
               "m2@empresa.test");
    addMessage(test, 4, u"3"_s, u"Teste"_s, u"t@x.com"_s, {'A', u"."_s, 250, u"ok"_s}, "m3@empresa.test");
    addMessage(other, 5, u"4"_s, u"Outra"_s, u"o@x.com"_s, {'A', u"."_s, 250, u"ok"_s}, "m4@empresa.test");
    addMessage(resend, 4, u"2"_s, u"@casa"_s, u"b@x.com"_s, {'D', u"MAIL"_s, 451, u"4.7.1 Try later"_s},
               "m5@empresa.test");

    const QString path = dir.filePath(u"envios.csv"_s);
    // Run 0 asks for the whole campaign: two rows of the first run and one of the resend.
    EXPECT_EQ(campaign::exportLedgerCsv(db, 4, 0, path), 3);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The byte-order mark is a literal of its own because the E of EXECUCAO is a hex digit and
    // would be taken into the last escape. The apostrophe goes inside the quotes: =HYPERLINK("x")
    // becomes '=HYPERLINK("x"), then its quotes are doubled and the cell is quoted. The cell '-1+1
    // gets the apostrophe alone, as nothing in it needs quoting.
    const QByteArray expected =
        "\xEF\xBB\xBF"
        "EXECUCAO;ENVIADO_EM;CNPJ;NOME;EMAIL;DESTINATARIOS;RESULTADO;COMANDO;CODIGO;STATUS_ESTENDIDO;TEXTO;MESSAGE_ID\r\n" +
        QByteArray::number(first) +
        ";2026-12-17 10:00:01;\"'=HYPERLINK(\"\"x\"\")\";\"A\xC3\xA7\xC3\xA3o; \"\"Ltda\"\"\";a@x.com;a@x.com;A;.;250;2.0.0;"
        "2.0.0 Ok: queued;m1@empresa.test\r\n" +
        QByteArray::number(first) +
        ";2026-12-17 10:00:01;2;'-1+1;b@x.com;b@x.com;R;RCPT;550;5.1.1;\"5.1.1 No such user\r\nhere\";m2@empresa.test\r\n" +
        QByteArray::number(resend) +
        ";2026-12-17 10:00:01;2;'@casa;b@x.com;b@x.com;D;MAIL;451;4.7.1;4.7.1 Try later;m5@empresa.test\r\n";
    EXPECT_EQ(file.readAll(), expected);
    file.close();

    // With a run given, the same path is written again with that run's single message.
    EXPECT_EQ(campaign::exportLedgerCsv(db, 4, resend, path), 1);

    // The same messages by day, test sends aside, and the returns on the day they were read.
    for (const auto &[type, key] : {std::pair{"B", "1"}, std::pair{"Q", "2"}, std::pair{"A", "3"}})
        db.execute(u"insert into CMP_ENVIOS_RETORNOS (ID, CAMPANHA, EMAIL, TIPO, LIDO_EM, CHAVE) "
                   "values (?, 4, 'b@x.com', ?, '2026-12-18 09:00', ?)"_s,
                   {QString::fromLatin1(key).toInt(), QString::fromLatin1(type), QString::fromLatin1(key)});
    const QList<campaign::DayCounts> days = campaign::campaignDays(db, 4);
    ASSERT_EQ(days.size(), 2);
    EXPECT_EQ(days[0].day, QDate(2026, 12, 17));
    // On the 17th m1 was accepted, m2 refused and m5 deferred. The bounce does not count here,
    // though its address was written to on this day, because it was read on the 18th.
    EXPECT_EQ(std::tuple(days[0].accepted, days[0].refused, days[0].deferred, days[0].bounced), std::tuple(1, 1, 1, 0));
    EXPECT_EQ(days[1].day, QDate(2026, 12, 18));
    // Three returns were inserted for the 18th, but these counts add up to two: one of the three
    // types goes into none of the fields compared.
    EXPECT_EQ(std::tuple(days[1].accepted, days[1].bounced, days[1].unsubscribed, days[1].complaints),
              std::tuple(0, 1, 0, 1));

    // The last case is a run of campaign 4 itself: a test send is refused with the same message as
    // a run of another campaign.
    const struct {
        int campaign;
        qint64 run;
        QString message;
    } refused[] = {
        {9, 0, u"A campanha 9 não tem envios registrados."_s},
        {4, other, u"A execução %1 não é um envio da campanha 4."_s.arg(other)},
        {4, test, u"A execução %1 não é um envio da campanha 4."_s.arg(test)},
    };
    for (const auto &r : refused) {
        try {
            campaign::exportLedgerCsv(db, r.campaign, r.run, path);
            // Reached only when the export did not throw; the message tells which case it was.
            ADD_FAILURE() << r.message.toStdString();
        } catch (const common::Error &e) {
            EXPECT_EQ(e.message(), r.message);
        }
    }
}

// A resend reaches the contacts whose last message of the campaign was deferred, cancelled or refused,
// never one accepted or unconfirmed; a refusal for a mailbox that does not exist only when asked.
TEST_F(ReportTest, ResendReachesOnlyTheContactsWhoseLastMessageFailed)
{
    const qint64 first = addRun(4, 'N');
    const qint64 second = addRun(4, 'R');
    // The extended code at the start of the reply separates two refusals: 5.7.1 is resent either
    // way, 5.1.1 only when nonexistent mailboxes are included. For contacts with two messages the
    // second decides, so deferred then accepted is left out, and accepted then deferred is resent.
    const struct {
        const char *email;
        char firstResult;
        const char *firstReply;
        char secondResult; // 0: not in the second run
        const char *secondReply;
        bool resent;
        bool resentWithNonexistent;
    } contacts[] = {
        {"aceito@x.com", 'A', "250 ok", 0, "", false, false},
        {"nao-confirmado@x.com", 'U', "", 0, "", false, false},
        {"adiado@x.com", 'D', "4.7.1 later", 0, "", true, true},
        {"cancelado@x.com", 'C', "", 0, "", true, true},
        {"recusado@x.com", 'R', "5.7.1 policy", 0, "", true, true},
        {"inexistente@x.com", 'R', "5.1.1 no such user", 0, "", false, true},
        {"adiado-depois-aceito@x.com", 'D', "4.2.2 full", 'A', "250 ok", false, false},
        {"aceito-depois-adiado@x.com", 'A', "250 ok", 'D', "4.2.2 full", true, true},
    };
    int n = 0;
    for (const auto &c : contacts) {
        ++n;
        const QString email = QString::fromLatin1(c.email);
        // Both messages of a contact get the same ENVIADO_EM from addMessage, so the time cannot
        // tell which is the last; the second has the later run and row. The suffixes a and b keep
        // their MESSAGE_IDs apart.
        addMessage(first, 4, QString::number(n), u"Contato"_s, email, {c.firstResult, {}, 0, QString::fromLatin1(c.firstReply)},
                   QByteArray::number(n) + "a@empresa.test");
        if (c.secondResult)
            addMessage(second, 4, QString::number(n), u"Contato"_s, email,
                       {c.secondResult, {}, 0, QString::fromLatin1(c.secondReply)}, QByteArray::number(n) + "b@empresa.test");
    }
    for (const bool includeNonexistent : {false, true}) {
        QStringList expected;
        for (const auto &c : contacts) {
            if (includeNonexistent ? c.resentWithNonexistent : c.resent)
                expected << QString::fromLatin1(c.email);
        }
        QStringList resent;
        for (const campaign::LastResult &r : campaign::contactsToResend(campaign::lastResults(db, 4), includeNonexistent))
            resent << r.email;
        // The lists are compared in order, so the contacts must come as in the table. Including
        // the nonexistent adds inexistente between recusado and aceito-depois-adiado.
        EXPECT_EQ(resent, expected) << "including 5.1.x: " << includeNonexistent;
    }
    EXPECT_EQ(campaign::refusedAsNonexistent(db, 4), QStringList{u"inexistente@x.com"_s});
    // A campaign without messages gives an empty list here, where the CSV export throws.
    EXPECT_TRUE(campaign::contactsToResend(campaign::lastResults(db, 5), true).isEmpty());
}

// A contact's deferrals since its last other result: how many, on how many days, from when; 5 times
// over 5 days makes it repeatedly deferred, which a resend leaves out when asked to.
TEST_F(ReportTest, DeferredContactsCountTheirStreakOfDeferrals)
{
    // vezes reaches 5 deferrals but on 2 days, quatro has 4 on 4 days, and cinco-dias alone meets
    // both limits. The acceptance of no-meio on the 12th cuts its streak, leaving the 2 deferrals
    // of the 13th and 14th.
    const struct {
        const char *email;
        int day; // of December 2026
        int hour;
        char result;
    } messages[] = {
        {"cinco-dias@x.com", 11, 10, 'D'},   {"vezes@x.com", 11, 9, 'D'},   {"vezes@x.com", 11, 11, 'D'},
        {"no-meio@x.com", 11, 12, 'D'},      {"cinco-dias@x.com", 12, 10, 'D'}, {"vezes@x.com", 12, 9, 'D'},
        {"vezes@x.com", 12, 10, 'D'},        {"vezes@x.com", 12, 11, 'D'},  {"no-meio@x.com", 12, 12, 'A'},
        {"cinco-dias@x.com", 13, 10, 'D'},   {"quatro@x.com", 13, 11, 'D'}, {"no-meio@x.com", 13, 12, 'D'},
        {"cinco-dias@x.com", 14, 10, 'D'},   {"quatro@x.com", 14, 11, 'D'}, {"no-meio@x.com", 14, 12, 'D'},
        {"cinco-dias@x.com", 15, 10, 'D'},   {"quatro@x.com", 15, 11, 'D'}, {"aceito@x.com", 15, 12, 'A'},
        {"quatro@x.com", 16, 11, 'D'},
    };
    int n = 0;
    for (const auto &m : messages) {
        ++n;
        const QString email = QString::fromLatin1(m.email);
        const QByteArray id = QByteArray::number(n) + "@empresa.test";
        // Each message gets a run of its own, and the part of the address before the @ serves as
        // the CNPJ, which the key of a repeated contact shows further down.
        addMessage(addRun(4, 'N'), 4, email.section(u'@', 0, 0), u"Contato"_s, email, {m.result, {}, 0, u"4.7.1 later"_s}, id);
        // Replaces the fixed time that addMessage has just written, so this must come after it.
        db.execute(u"update CMP_ENVIOS set ENVIADO_EM = ? where MESSAGE_ID = ?"_s,
                   {QDateTime(QDate(2026, 12, m.day), QTime(m.hour, 0)), id});
        db.commitRetaining();
    }
    const QList<campaign::LastResult> last = campaign::lastResults(db, 4);
    QStringList streaks;
    // One line of text per contact, so that a failure shows the whole streak. Without deferrals
    // the date is null and prints as nothing, which leaves the trailing space in the line of
    // aceito.
    for (const campaign::LastResult &r : last)
        streaks << u"%1 %2 %3x %4d %5%6"_s.arg(r.email, QChar::fromLatin1(r.result)).arg(r.deferrals).arg(r.deferralDays)
                       .arg(r.deferredSince.toString(u"dd HH"_s), r.repeatedlyDeferred() ? u" repetidamente"_s : QString());
    // cinco-dias comes before vezes although vezes was first deferred an hour earlier: the
    // contacts come in the order their first rows were inserted, not by time.
    EXPECT_EQ(streaks, (QStringList{u"cinco-dias@x.com D 5x 5d 11 10 repetidamente"_s, u"vezes@x.com D 5x 2d 11 09"_s,
                                    u"no-meio@x.com D 2x 2d 13 12"_s, u"quatro@x.com D 4x 4d 13 11"_s,
                                    u"aceito@x.com A 0x 0d "_s}));
    // The date is the earliest of all the streaks, 09:00 from vezes, not that of the first contact
    // in the list. aceito is not among the 4.
    EXPECT_EQ(campaign::deferredText(campaign::deferredContacts(last)),
              u"4 contatos adiados desde 11/12/2026 09:00, 1 deles adiado repetidamente"_s);
    // The report counts the same on the server, without reading the messages.
    const campaign::DeferredReport onServer = campaign::deferredReport(db, 4);
    EXPECT_EQ(campaign::deferredText(onServer.counts),
              u"4 contatos adiados desde 11/12/2026 09:00, 1 deles adiado repetidamente"_s);
    // A repeated contact is named by its CNPJ and address with a null character between them.
    EXPECT_EQ(onServer.repeated, QStringList{u"cinco-dias"_s + QChar(0) + u"cinco-dias@x.com"_s});
    EXPECT_EQ(campaign::deferredReport(db, 9).counts.count, 0);
    QStringList resent;
    // The last argument leaves out the repeatedly deferred, so cinco-dias is missing; aceito is
    // missing because its last message was accepted.
    for (const campaign::LastResult &r : campaign::contactsToResend(last, false, false))
        resent << r.email;
    EXPECT_EQ(resent, (QStringList{u"vezes@x.com"_s, u"no-meio@x.com"_s, u"quatro@x.com"_s}));
    EXPECT_EQ(campaign::deferredText({}), QString());
}

// Page by page beside the window: the progress counts every page, and a stop ends the export with the
// file as it was.
TEST_F(ReportTest, CsvIsReadInPagesAndAStopLeavesTheFile)
{
    const qint64 run = addRun(4, 'N');
    // Inserted in one statement on the server, as 12000 calls of addMessage would each take
    // several. The rows have no CNPJ, name or reply, and no cell holds a line break, so counting
    // CR LF counts records.
    db.execute(u"execute block (r bigint = ?) as declare i int = 0; begin while (i < 12000) do begin "
               "insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, EMAIL, RESULTADO, MESSAGE_ID) "
               "values (gen_id(GEN_CMP_ENVIOS, 1), :r, 4, 'c' || :i || '@x.com', 'A', :i || '@empresa.test'); "
               "i = i + 1; end end"_s,
               {run});
    db.commitRetaining();
    const QString path = dir.filePath(u"envios.csv"_s);
    CountingEventPump events;
    QList<std::pair<qint64, qint64>> pages;
    const auto note = [&](qint64 written, qint64 total) { pages.append({written, total}); };
    EXPECT_EQ(campaign::exportLedgerCsv(db, 4, 0, path, events, note), 12000);
    // The progress comes after each page of 5000 with the rows written so far; the last page holds
    // the remaining 2000.
    EXPECT_EQ(pages, (QList<std::pair<qint64, qint64>>{{5000, 12000}, {10000, 12000}, {12000, 12000}}));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // 12000 messages and the header.
    EXPECT_EQ(file.readAll().count("\r\n"), 12001);
    file.close();

    std::stop_source stop;
    events.setStopToken(stop.get_token());
    pages.clear();
    // The stop is requested from inside the first page's progress call, with 5000 rows read. The
    // export must notice it before the next page and return no count.
    EXPECT_EQ(campaign::exportLedgerCsv(db, 4, run, path, events,
                                        [&](qint64 written, qint64 total) {
                                            note(written, total);
                                            stop.request_stop();
                                        }),
              std::nullopt);
    EXPECT_EQ(pages.size(), 1);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Still the lines of the first export: a file cut after one page would have 5001.
    EXPECT_EQ(file.readAll().count("\r\n"), 12001);
}

// In the order sent the view walks the ledger's key a page at a time, run after run: the same rows as
// the server's sort gives, a run of exactly two pages and a filtered view included; test sends and
// other campaigns stay out.
TEST_F(ReportTest, TheOrderSentIsReadInPagesAlongTheKey)
{
    // Every seventh row, starting with i = 0, is deferred, so a run of n rows holds n / 7 rounded
    // up of them: 143 of 1000, 1 of 3 and 101 of 701.
    const auto fill = [&](qint64 run, int campaign, int count) {
        db.execute(u"execute block (r bigint = ?, c int = ?, n int = ?) as declare i int = 0; begin "
                   "while (i < n) do begin insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, CNPJ, EMAIL, RESULTADO, "
                   "MESSAGE_ID) values (gen_id(GEN_CMP_ENVIOS, 1), :r, :c, :i, 'c' || :i || '@x.com', "
                   "iif(mod(:i, 7) = 0, 'D', 'A'), :r || '.' || :i || '@empresa.test'); i = i + 1; end end"_s,
                   {run, campaign, count});
    };
    // The test run and the run of campaign 5 lie between the first and the second, so the walk has
    // to step over their ids. The 1000 rows fill two pages, so a full last page must not be taken
    // as the end of the whole view.
    const qint64 first = addRun(4, 'N');
    fill(first, 4, 1000);
    fill(addRun(4, 'T'), 4, 20);
    fill(addRun(5, 'N'), 5, 30);
    const qint64 second = addRun(4, 'R');
    fill(second, 4, 3);
    fill(addRun(4, 'N'), 4, 701);
    db.commitRetaining();
    const auto read = [&](const campaign::LedgerView &view) {
        campaign::LedgerRows rows = campaign::openLedger(db, view);
        QList<store::Row> out;
        store::Row row;
        while (rows.fetch(row))
            out << row;
        // Reading to the end must close the rows by itself; nothing here closes them.
        EXPECT_FALSE(rows.isOpen());
        return out;
    };
    // 1704 is 1000 + 3 + 701, and 245 is 143 + 1 + 101. The search for 99 finds 19 rows in the
    // first run (99, 199 to 899, and 990 to 999) and 7 in the last (99 to 699).
    for (const auto &[result, search, count] : {std::tuple{char(0), QString(), 1704}, std::tuple{'D', QString(), 245},
                                                std::tuple{char(0), u"99"_s, 26}}) {
        campaign::LedgerView view{4};
        view.result = result;
        view.search = search;
        const QList<store::Row> sent = read(view);
        view.descending = true;
        QList<store::Row> sorted = read(view);
        // Turned round, the descending rows must equal the ascending ones row by row, so a row
        // skipped or repeated at a page's edge shows up.
        std::reverse(sorted.begin(), sorted.end());
        EXPECT_EQ(sent.size(), count);
        EXPECT_EQ(sent, sorted);
    }
    const QList<store::Row> one = read({4, second});
    ASSERT_EQ(one.size(), 3);
    EXPECT_EQ(one.first().at(0).toLongLong(), second);
    // A view of one run stops at its 1000 rows and does not go on into the next run.
    EXPECT_EQ(read({4, first, 0, QString(), 0}).size(), 1000);
}
