/*
 * Exercises the sending pace on its own, without a mail server: messages are counted into SendPace
 * at chosen times and a verdict is asked for a given instant. The limits come from a PaceProfile,
 * whose domain part is parsed from text. Two tests put rows into a temporary database and read the
 * counts, or a pause still in force, back from it. The last test feeds replies to DeferralBurst
 * until it reports a burst.
 */
#include "tempdb.h"

#include <delivery/ledger.h>
#include <sending/pacing.h>
#include <common/error.h>

#include <gtest/gtest.h>

using namespace campaign;
using namespace Qt::Literals::StringLiterals;

namespace {

const QDateTime kNoon(QDate(2026, 12, 17), QTime(12, 0));

// The verdict's number indexes the name table, so the table must keep the order of the enum's
// values. The time is added when there is one: "Go" stands alone, "Wait 12:00:10" carries it.
QString verdictText(const SendPace::Check &c)
{
    const char *names[] = {"Go", "Wait", "HourCap", "DayCap"};
    QString text = QString::fromLatin1(names[int(c.verdict)]);
    if (c.until.isValid())
        text += u' ' + c.until.toString(u"HH:mm:ss"_s);
    return text;
}

} // namespace

TEST(SendPace, CapsOverRollingWindows)
{
    struct Case {
        const char *name;
        PaceProfile profile;
        QList<int> sentSecsAgo; // the account's messages that count
        QString expected;       // at noon
    };
    // A full window reopens when enough of its messages have left it. With 2 an hour and messages
    // 60, 120 and 1800 s old, two must leave: the second one goes 3600 - 120 = 3480 s after noon,
    // at 12:58:00. For the day, 86400 - 80000 = 6400 s gives 13:46:40.
    const Case cases[] = {
        {"no limit", {}, {1, 2, 3}, u"Go"_s},
        {"the first of the minute goes at once", {100, 0, 0}, {}, u"Go"_s},
        {"one every 60/limit seconds: 20 s after the last", {3, 0, 0}, {10}, u"Wait 12:00:10"_s},
        {"the spacing is over, however many went before", {3, 0, 0}, {20, 40, 50}, u"Go"_s},
        {"spread evenly, never in a burst of the minute's limit", {100, 0, 0}, {5, 10}, u"Go"_s},
        {"4 a minute: 15 s apart", {4, 0, 0}, {30, 5}, u"Wait 12:00:10"_s},
        {"the hour is full", {0, 2, 0}, {100, 3000}, u"HourCap 12:10:00"_s},
        {"the day is full, and outranks the minute", {1, 0, 3}, {5, 7200, 80000}, u"DayCap 13:46:40"_s},
        {"the hour, with more than the cap counted", {0, 2, 0}, {60, 120, 1800}, u"HourCap 12:58:00"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SendPace pace(c.profile);
        for (int ago : c.sentSecsAgo)
            pace.count({u"x@y.com"_s}, kNoon.addSecs(-ago));
        EXPECT_EQ(verdictText(pace.check(kNoon)), c.expected);
    }
}

TEST(SendPace, DomainCapsAndMessagesThatStopCounting)
{
    PaceProfile profile;
    profile.perMinute = 2;
    // The blanks around the entries and the empty piece after the last semicolon are dropped,
    // while those inside an entry stay in its text, as the first expectation below shows.
    profile.domains = parseDomainLimits(u" gmail.com = 2/h ;hotmail.com=1/min; "_s);
    SendPace pace(profile);
    pace.count({u"a@gmail.com"_s}, kNoon.addSecs(-1800));
    // One message to two domains counts for both. Its second recipient is in capitals, so domains
    // must be compared without regard to case for the cap of 2 to be full.
    pace.count({u"b@other.com"_s, u"c@GMAIL.com"_s}, kNoon.addSecs(-30));
    pace.count({u"d@hotmail.com"_s}, kNoon.addSecs(-61));

    EXPECT_EQ(pace.fullDomain({u"z@gmail.com"_s}, kNoon)->text, u"gmail.com = 2/h"_s);
    EXPECT_EQ(pace.fullDomain({u"y@other.com"_s, u"z@Gmail.Com"_s}, kNoon)->domain, u"gmail.com"_s);
    EXPECT_FALSE(pace.fullDomain({u"z@hotmail.com"_s}, kNoon)) << "its one message left the minute";
    EXPECT_EQ(verdictText(pace.check(kNoon)), u"Go"_s);

    // A deferred, refused or cancelled message stops counting.
    pace.count({u"e@other.com"_s}, kNoon.addSecs(-10));
    EXPECT_EQ(verdictText(pace.check(kNoon)), u"Wait 12:00:20"_s) << "2 a minute: 30 s after the last";
    // A message is taken back by the recipients and time it was counted with. The spacing is then
    // measured from the message 30 s before noon, which is just far enough away at 2 a minute.
    pace.uncount({u"e@other.com"_s}, kNoon.addSecs(-10));
    EXPECT_EQ(verdictText(pace.check(kNoon)), u"Go"_s);
    pace.uncount({u"b@other.com"_s, u"c@GMAIL.com"_s}, kNoon.addSecs(-30));
    EXPECT_FALSE(pace.fullDomain({u"z@gmail.com"_s}, kNoon));
}

TEST(SendPace, DomainLimitsAsTypedOrANamedError)
{
    const QList<DomainLimit> limits = parseDomainLimits(u"gmail.com=500/h; hotmail.com=300/dia;x.com.br=5/MIN;"_s);
    ASSERT_EQ(limits.size(), 3);
    EXPECT_EQ(limits[1].domain, u"hotmail.com"_s);
    EXPECT_EQ(limits[1].windowSecs, 86400);
    EXPECT_EQ(limits[2].count, 5);
    EXPECT_EQ(limits[2].windowSecs, 60);
    EXPECT_TRUE(parseDomainLimits(u"  "_s).isEmpty());

    // A valid entry goes before the bad one, so the error has to quote the entry at fault and not
    // the whole setting.
    for (const QString &bad : {u"gmail.com=500"_s, u"gmail.com=0/h"_s, u"gmail=5/h"_s, u"gmail.com=5/semana"_s,
                               u"gmail.com=-5/h"_s, u"a b.com=5/h"_s}) {
        try {
            parseDomainLimits(u"hotmail.com=1/h; "_s + bad);
            ADD_FAILURE() << bad.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().startsWith(u"Configuração LimitesPorDominio: \""_s + bad + u'"'))
                << e.message().toStdString();
        }
    }
    // A domain given twice is an error, even in another letter case; neither entry overrides the
    // other.
    EXPECT_THROW(parseDomainLimits(u"gmail.com=5/h; GMAIL.com=6/dia"_s), common::Error);

    PaceProfile profile;
    EXPECT_EQ(paceProfileText(profile), u"sem limites"_s);
    profile.perMinute = 60;
    profile.perDay = 5000;
    profile.domains = parseDomainLimits(u"gmail.com=500/h"_s);
    EXPECT_EQ(paceProfileText(profile), u"60/min, 5000/dia; gmail.com=500/h"_s);
}

// The counts come from the ledger, so a restart keeps them: every campaign's A, U and E rows of the
// same account, and nothing else.
TEST(SendPace, ARestartReadsTheAccountsSendsFromTheLedger)
{
    TempDatabase temp;
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    const QDateTime now = QDateTime::currentDateTime();
    const auto at = [&](int secsAgo) { return now.addSecs(-secsAgo); };
    db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, FIM, CONTA) values (1, 1, 'N', ?, ?, 'me@a.test')"_s,
               {at(5000), at(3000)});
    db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, CONTA) values (2, 7, 'R', ?, 'me@a.test')"_s,
               {at(100)});
    db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, CONTA) values (3, 1, 'N', ?, 'other@a.test')"_s,
               {at(100)});
    const auto message = [&](int run, int id, int secsAgo, const char *result, const char *to) {
        db.execute(u"insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, ENVIADO_EM, RESULTADO, MESSAGE_ID, DESTINATARIOS) "
                   "values (?, ?, 1, ?, ?, ?, ?)"_s,
                   {id, run, at(secsAgo), QString::fromLatin1(result), u"<m%1@a.test>"_s.arg(id), QByteArray(to)});
    };
    // For the account under test, messages 1, 2 and 3 count; 4 to 6 have results that do not, and
    // 7 is another account's. Message 1 is 4000 s old, so it is outside the hour but inside the
    // day. That makes two in the hour and three in the day for the first domain.
    message(1, 1, 4000, "A", "a@gmail.com");
    message(1, 2, 3500, "U", "b@gmail.com");
    message(2, 3, 50, "E", "c@gmail.com,d@x.com");
    message(2, 4, 40, "D", "e@gmail.com");
    message(2, 5, 30, "R", "f@gmail.com");
    message(2, 6, 20, "C", "g@gmail.com");
    message(3, 7, 10, "A", "h@gmail.com");
    db.commitRetaining();

    const auto loaded = [&](int perHour, const QString &domains) {
        PaceProfile p;
        p.perHour = perHour;
        p.domains = parseDomainLimits(domains);
        SendPace pace(p);
        // The account is passed with blanks around it and must still match the stored one.
        pace.load(db, u" me@a.test "_s, now);
        return pace;
    };
    EXPECT_EQ(loaded(3, {}).check(now).verdict, SendPace::Verdict::Go) << "two of the account's messages count in the hour";
    EXPECT_EQ(loaded(1, {}).check(now).verdict, SendPace::Verdict::HourCap);
    EXPECT_TRUE(loaded(0, u"gmail.com=3/dia"_s).fullDomain({u"z@gmail.com"_s}, now));
    EXPECT_FALSE(loaded(0, u"gmail.com=4/dia"_s).fullDomain({u"z@gmail.com"_s}, now));
    EXPECT_TRUE(loaded(0, u"x.com=1/h"_s).fullDomain({u"z@x.com"_s}, now));
}

TEST(SendPace, APauseLastsFromTheRunThatEndedWithIt)
{
    TempDatabase temp;
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, FIM, FIM_MOTIVO, CONTA, ADIADOS) "
               "values (1, 1, 'N', ?, ?, 'PAUSA', 'me@a.test', 4)"_s,
               {kNoon.addSecs(-600), kNoon.addSecs(-300)});
    db.commitRetaining();
    // The pause runs from the end of the run, 300 s before noon: of 30 minutes, 25 are left at
    // noon, while a pause of 4 minutes is already over.
    const std::optional<PauseInForce> paused = pauseInForce(db, u"me@a.test"_s, 30, kNoon);
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->until, kNoon.addSecs(25 * 60));
    EXPECT_EQ(paused->deferred, 4);
    EXPECT_FALSE(pauseInForce(db, u"me@a.test"_s, 4, kNoon)) << "over";
    EXPECT_FALSE(pauseInForce(db, u"me@a.test"_s, 0, kNoon)) << "the pause is off";
    EXPECT_FALSE(pauseInForce(db, u"other@a.test"_s, 30, kNoon));
}

TEST(DeferralBurst, A421OrThreeOfTheLastTenWithPolicyOrMailboxDeferrals)
{
    struct Reply {
        int code;
        const char *status;
    };
    struct Case {
        const char *name;
        QList<Reply> replies;
        int burstAt; // the reply that completes it; -1 none
    };
    // In the second case the replies at 0, 2 and 4 count, so the burst is complete at 4. In the
    // last, those at 0, 9 and 11 count, but the ten replies ending at 11 begin at 2 and hold just
    // two of them.
    const Case cases[] = {
        {"421 at once", {{250, ""}, {421, "4.7.0"}}, 1},
        {"three 4.7.x among ten", {{451, "4.7.1"}, {250, ""}, {452, "4.2.2"}, {250, ""}, {451, "4.7.1"}}, 4},
        {"other deferrals do not count", {{451, "4.3.0"}, {450, "4.1.1"}, {451, "4.4.1"}, {451, "4.7.1"}}, -1},
        {"the eleventh reply forgets the first",
         {{451, "4.7.1"}, {250, ""}, {250, ""}, {250, ""}, {250, ""}, {250, ""}, {250, ""}, {250, ""}, {250, ""},
          {451, "4.7.1"}, {250, ""}, {451, "4.7.1"}},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeferralBurst burst;
        int at = -1;
        for (qsizetype i = 0; i < c.replies.size() && at < 0; ++i)
            if (burst.reply(c.replies[i].code, QString::fromLatin1(c.replies[i].status)))
                at = int(i);
        EXPECT_EQ(at, c.burstAt);
    }
}
