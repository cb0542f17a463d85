/*
 * Drives whole campaign runs against scripted mail servers and a temporary database, then compares
 * the dialogue, the operator's messages, the contact stamps, the campaign log and the ledger. A
 * test sets fields of the fixture, lists the contacts with filter(), queues its transports and
 * calls run(), which builds a new context from those fields. Scripts are put together from
 * login(), sendTo() and refusedAtRcpt(), and a command hook lets a test look at the database at
 * the moment a line arrives. Many cases come with and without PIPELINING, because the order of
 * commits and commands differs between the two.
 */
#include "fake_operator.h"
#include "scripted_transport.h"
#include "tempdb.h"

#include <addresscheck/domains.h>
#include <delivery/returnkey.h>
#include <sending/sendrun.h>
#include <sending/testsend.h>
#include <store/filter.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <gtest/gtest.h>

using namespace mailer;
using namespace campaign;
using namespace Qt::Literals::StringLiterals;

namespace {

// Hands the run a transport the test keeps and inspects.
class Borrowed : public LineTransport {
public:
    // The run owns and may destroy this wrapper, while the scripted transport behind it stays with
    // the test, whose assertions read its log after the run. The referenced transport must
    // therefore outlive the run.
    explicit Borrowed(LineTransport &t) : m_t(t) {}
    void connectToHost(const QString &h, quint16 p, milliseconds t) override { m_t.connectToHost(h, p, t); }
    void writeLine(const QByteArray &l, milliseconds t) override { m_t.writeLine(l, t); }
    void write(const QByteArray &b, milliseconds t) override { m_t.write(b, t); }
    QByteArray readLine(const QDeadlineTimer &d, qsizetype max = kMaxReplyLineBytes) override { return m_t.readLine(d, max); }
    void startTls(milliseconds t) override { m_t.startTls(t); }
    bool isOpen() const override { return m_t.isOpen(); }
    void close() override { m_t.close(); }

private:
    LineTransport &m_t;
};

const QList<QByteArray> kGreeting{"220 mail.provider.test ESMTP"};

// Each step pairs a line expected from the client with the server's reply. The host name, user and
// password lines must agree with the values run() puts into the context. This greeting offers
// neither PIPELINING nor STARTTLS.
QList<Exchange> login()
{
    return {{"EHLO ws.test", {"250-mail.provider.test", "250 AUTH LOGIN PLAIN"}},
            {"AUTH LOGIN", {"334 VXNlcm5hbWU6"}},
            {"sender@avisora.test"_ba.toBase64(), {"334 UGFzc3dvcmQ6"}},
            {"pw"_ba.toBase64(), {"235 ok"}}};
}

// The five steps of one accepted message. Tests cut the list by position: first(3) stops before
// DATA, and first(4) is the whole envelope without the message's end. An empty dotReply leaves the
// end unanswered.
QList<Exchange> sendTo(const QByteArray &rcpt, const QList<QByteArray> &dotReply = {"250 queued"})
{
    return {{"RSET", {"250 ok"}},
            {"MAIL FROM:<sender@avisora.test>", {"250 ok"}},
            {"RCPT TO:<" + rcpt + ">", {"250 ok"}},
            {"DATA", {"354 go"}},
            {".", dotReply}};
}

// A recipient refused at RCPT, command by command: the transaction is reset.
QList<Exchange> refusedAtRcpt(const QByteArray &rcpt, const QByteArray &reply)
{
    // There is no DATA step because without PIPELINING the client has read the refusal before it
    // would send DATA. A pipelined client has DATA out already, so the pipelined tests write out
    // their own refusals.
    return {{"RSET", {"250 ok"}},
            {"MAIL FROM:<sender@avisora.test>", {"250 ok"}},
            {"RCPT TO:<" + rcpt + ">", {reply}},
            {"RSET", {"250 ok"}}};
}

const Exchange kQuit{"QUIT", {"221 bye"}};

QList<Exchange> pipeliningLogin()
{
    QList<Exchange> steps = login();
    // Replaces the reply to EHLO, which has to stay the first step of login().
    steps[0].reply = {"250-mail.provider.test", "250-PIPELINING", "250 AUTH LOGIN PLAIN"};
    return steps;
}

// With a clock of the test's, a pause moves the clock on instead of sleeping.
class ClockedEventPump : public CountingEventPump {
public:
    // Not owned. Null leaves pausing to the base class; run() points it at the fixture's clock
    // when that clock is valid.
    QDateTime *now = nullptr;
    // Called after the clock has moved, so a test sees the time as it stands at the end of that
    // pause and can ask for a stop from there.
    std::function<void()> onPause;
    bool pause(std::chrono::milliseconds duration) override
    {
        if (!now)
            return CountingEventPump::pause(duration);
        *now = now->addMSecs(duration.count());
        processEvents();
        if (onPause)
            onPause();
        // False reports a stop asked for during the pause, including one made by onPause just
        // above.
        return !stopRequested();
    }
};

// The fields are inputs as well as records: run() reads them anew at each call, so a test can
// change the limit, the pace or the campaign between two runs. The counter, the log and the
// dialogs are carried over unless a test clears them.
struct SendRunTest : ::testing::Test {
    TempDatabase temp;
    store::ContactStore s;
    FakeStatus status;
    FakeBar bar;
    FakeLog log;
    ScriptedDialogs dialogs;
    ClockedEventPump events;
    int iEnviados = 0;
    // The limit as the operator typed it, not a number. The run gets it through a callback, so a
    // change made while messages are going out takes effect in that same run.
    QString limit = u"300"_s;
    PaceProfile pace;
    QDateTime clock; // invalid: the real clock
    // How long the SMTP session may stand idle. A pace wait longer than this ends the session with
    // QUIT first and logs in again afterwards.
    std::chrono::seconds smtpIdle{240};
    QTemporaryDir pictureDir;
    QString returnKeyPath;
    QString unsubscribeUrl;
    // The text of the campaign picker; the number it begins with is the campaign's.
    QString campaignText = u"1 - Primeira Campanha (Out-2016)"_s;
    std::optional<Campaign> campaign;
    int number = 0; // the run's campaign number; 0: the campaign's own
    QList<ScriptedTransport *> transports; // handed out in this order

    void SetUp() override
    {
        // Campaign 1's message needs this picture. Without the file the run fails before its first
        // contact, which one of the tests brings about by deleting it.
        QFile pic(pictureDir.filePath(u"MarketingOutubro2016.jpg"_s));
        ASSERT_TRUE(pic.open(QIODevice::WriteOnly));
        pic.write("\xFF\xD8\xFF\xE0 not really a jpeg \xFF\xD9");
        pic.close();
        // Four contacts, one for each path through the run: a and d can be mailed, b is on the
        // block list, and c already has campaign 1. This is why a plain script holds just a and d,
        // and why the counts read four listed, one already sent and one blocked. The blanks after
        // c's address must not keep it from matching its log row.
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('1', 'a@x.com', 'Ana')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('2', 'b@x.com', 'Bia')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('3', 'c@x.com  ', 'Caio')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('4', 'd@x.com', 'Duda')"_s,
            u"insert into CMP_EMAILS_BLOCKLIST values ('b@x.com')"_s,
            u"insert into CMP_EMAILS_CAMPANHAS values (1, 'c@x.com', '2016-10-14')"_s,
        });
        s.db.setParams(temp.params());
        s.listing.setCampaignSource([this] { return campaignText; });
    }

    // Lists the contacts again with today's sends undone, in the log and in the ledger, for the next
    // case of a table.
    void filterUnsent()
    {
        // The block list must be cleaned while CMP_BLOQUEIOS_RECUSAS still names the refused
        // addresses; with that table emptied first, their blocks would stay. Contact b has no row
        // there and stays blocked, and c's log row of 2016 is kept by the date. Deleting the runs
        // matters to pacing too, since sends and pauses are read back from those rows.
        temp.exec({u"delete from CMP_EMAILS_CAMPANHAS where DATA_ENVIO = '2026-12-17'"_s,
                   u"update CMP_EMAILS set DATA_ULT_ENV = null, BLOQUEIAENVIO = null, MOTIVOBLOQUEIO = null"_s,
                   u"delete from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO in (select EMAIL from CMP_BLOQUEIOS_RECUSAS)"_s,
                   u"delete from CMP_BLOQUEIOS_RECUSAS"_s, u"delete from CMP_ENVIOS"_s,
                   u"delete from CMP_ENVIO_EXECUCOES"_s});
        filter();
    }

    void filter()
    {
        // Contacts in any block state are listed, so b reaches the run and is passed over there,
        // not left out of the listing.
        store::FilterValues v;
        v.block = store::BlockState::Any;
        // A status of its own keeps the filter's texts out of the fixture's history, whose first
        // entry is compared with the run's first text.
        FakeStatus st;
        store::runFilter(s, v, st, bar, events);
        // The listing order is the server's; make it predictable for the scripts.
        s.listing.open(store::listingQuery(store::buildCondition(v)) + u" order by CNPJ"_s);
    }

    SendResult run()
    {
        // Most members are the fixture's own objects, so the run's effects on the counter, log,
        // bar and status can be read when it returns. The last argument is the callback that
        // supplies the limit's current text.
        SendRunContext c{s, iEnviados, status, bar, log, dialogs, events, {[this] { return limit; }}};
        c.plan.settings.smtp = {u"mail.provider.test"_s, 587, u"sender@avisora.test"_s, u"pw"_s};
        c.plan.settings.senderName = u"Torvel"_s;
        c.makeTransport = [this](const TlsSettings &) {
            // A connection the test did not foresee becomes an error here; taking the first
            // element of an empty list would be undefined.
            if (transports.isEmpty())
                throw std::logic_error("no scripted transport left");
            return std::make_unique<Borrowed>(*transports.takeFirst());
        };
        c.smtpTimeouts = SmtpTimeouts{};
        c.plan.pictureDir = pictureDir.path();
        // The same day is written out in the SQL of the checks below and in filterUnsent(), so all
        // of them have to change together.
        c.today = [] { return QDate(2026, 12, 17); };
        c.localHostName = u"ws.test"_s;
        c.plan.returnKeyPath = returnKeyPath;
        c.plan.settings.unsubscribeUrl = unsubscribeUrl;
        c.plan.campaign = campaign;
        c.plan.number = number;
        c.plan.pace = pace;
        c.smtpIdle = smtpIdle;
        // The run's clock and the event pump share one variable: a pause moves the time that the
        // run reads next, and a wait of a minute takes no real time.
        if (clock.isValid()) {
            c.clock = [this] { return clock; };
            events.now = &clock;
        }
        return runShown(c, runSend);
    }

    // Reads through the run's own connection, so it also sees what is not committed yet.
    QVariant scalar(const QString &sql) { return s.db.queryValue(sql); }
    // What is durable: read through a connection of its own.
    QVariant durable(const QString &sql)
    {
        // A new connection sees committed data alone. Called from a command hook in the middle of
        // a run, this shows whether a record was already committed when that command arrived.
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        const QVariant value = other.queryValue(sql);
        other.close();
        return value;
    }
    QString recordOf(const QString &email, bool inTheRun = false)
    {
        // The answer is the number of log rows for campaign 1 and the contact's stamp: "1
        // 2026-12-17" for a recorded send, "0 null" for none, "0 2016-10-14" when an earlier stamp
        // stands. With inTheRun set it shows the run's view, committed or not.
        const auto read = [&](const QString &sql) { return inTheRun ? scalar(sql) : durable(sql); };
        return read(u"select coalesce((select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 1 and EMAIL = '%1'), 0)"
                       " || ' ' || coalesce((select DATA_ULT_ENV from CMP_EMAILS where EMAIL = '%1'), 'null') "
                       "from RDB$DATABASE"_s.arg(email))
            .toString();
    }
    // Counts today's rows in the log, so the row c has from 2016 does not add to it.
    int sentRows() { return scalar(u"select count(*) from CMP_EMAILS_CAMPANHAS where DATA_ENVIO = '2026-12-17'"_s).toInt(); }
    // The last run's row, durable: its end reason, then listed, already sent, blocked, accepted,
    // deferred, refused and unconfirmed.
    // The last run's messages in the ledger, durable: "address result command code status".
    QStringList ledger()
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        QStringList rows;
        auto cursor = other.prepare(u"select EMAIL, RESULTADO, coalesce(COMANDO, '-'), coalesce(CODIGO, 0), "
                                    "coalesce(STATUS_ESTENDIDO, '-') from CMP_ENVIOS where ID_EXECUCAO = "
                                    "(select max(ID) from CMP_ENVIO_EXECUCOES) order by ID"_s)
                          .open();
        store::Row row;
        while (cursor->fetch(row)) {
            QStringList cells;
            // Values that arrive as byte arrays are read as UTF-8; the others convert to text by
            // themselves.
            for (const QVariant &v : row)
                cells << (v.typeId() == QMetaType::QByteArray ? QString::fromUtf8(v.toByteArray()) : v.toString());
            rows << cells.join(u' ');
        }
        cursor->close();
        other.close();
        return rows;
    }
    // The invariant of the last run, durable: a campaign-log row of today exists exactly for each of
    // its messages in flight, accepted or unconfirmed.
    bool ledgerMatchesTheLog()
    {
        // Compares two counts, not the addresses. The log side takes in all of today's rows while
        // the ledger side is the last run's, so rows of an earlier run on the same day have to be
        // gone for the two to agree.
        return durable(u"select count(*) from CMP_EMAILS_CAMPANHAS l where DATA_ENVIO = '2026-12-17'"_s).toInt() ==
               durable(u"select count(*) from CMP_ENVIOS where RESULTADO in ('E', 'A', 'U') and ID_EXECUCAO = "
                       "(select max(ID) from CMP_ENVIO_EXECUCOES)"_s)
                   .toInt();
    }
    QString lastRun()
    {
        // Looks at ended runs only. "CONCLUIDO 4 1 1 2 0 0 0" is a run that finished with 4
        // listed, 1 already sent, 1 blocked, 2 accepted and none deferred, refused or unconfirmed.
        return durable(u"select first 1 FIM_MOTIVO || ' ' || LISTADOS || ' ' || JA_ENVIADOS || ' ' || BLOQUEADOS || ' ' || "
                       "ACEITOS || ' ' || ADIADOS || ' ' || RECUSADOS || ' ' || NAO_CONFIRMADOS "
                       "from CMP_ENVIO_EXECUCOES where FIM is not null order by ID desc"_s)
            .toString();
    }
};

} // namespace

TEST_F(SendRunTest, SendsSkipsAndBlocksInOneRun)
{
    filter();
    // Contacts b and c are missing from the script on purpose: any command about them would depart
    // from it.
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(smtp.log.last(), u"<close>"_s);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(iEnviados, 2);
    // The bar moves for passed-over contacts as well: four rows, two messages.
    EXPECT_EQ(bar.position(), 4);
    EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});
    EXPECT_EQ(status.history.first(), u"...Enviando emails"_s);
    EXPECT_EQ(events.progressHistory.value(0), u"Envio: lendo quem já recebeu a campanha 1…"_s)
        << "the progress line says what the run waits for before the first contact";
    EXPECT_TRUE(status.history.contains(u"...Enviando email - 4 de 4 + *** 4              - Duda - d@x.com"_s))
        << status.history.join(u'\n').toStdString();
    EXPECT_EQ(status.history.mid(status.history.size() - 2),
              (QStringList{u"...Envio concluído..."_s, u"...Aguardando comando do usuário..."_s}));
    EXPECT_TRUE(events.progress().startsWith(u"Concluído: 2 enviados, 0 recusados, 0 adiados, 1 bloqueados em "_s))
        << events.progress().toStdString();
    EXPECT_EQ(lastRun(), u"CONCLUIDO 4 1 1 2 0 0 0"_s);
    EXPECT_EQ(ledger(), (QStringList{u"a@x.com A . 250 -"_s, u"d@x.com A . 250 -"_s}));
    EXPECT_TRUE(ledgerMatchesTheLog());
    EXPECT_EQ(durable(u"select CAMPANHA || ' ' || TIPO || ' ' || SERVIDOR || ' ' || CONTA from CMP_ENVIO_EXECUCOES"_s),
              u"1 N mail.provider.test:587 sender@avisora.test"_s);

    // Stamps, log rows and the block mark are durable: another connection sees them.
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(other.queryValue(u"select count(*) from CMP_EMAILS where DATA_ULT_ENV = '2026-12-17'"_s).toInt(), 2);
    EXPECT_EQ(other.queryAll(u"select CAMAPNHA, EMAIL from CMP_EMAILS_CAMPANHAS where DATA_ENVIO = '2026-12-17' "
                             "order by EMAIL"_s),
              (QList<store::Row>{{1, u"a@x.com"_s}, {1, u"d@x.com"_s}}));
    // The block flag and its reason are joined: S with reason 1, which a contact gets for standing
    // on the block list. An address refused as unknown gets reason 9 in a later test.
    EXPECT_EQ(other.queryValue(u"select BLOQUEIAENVIO || MOTIVOBLOQUEIO from CMP_EMAILS where CNPJ = '2'"_s).toString(),
              u"S1"_s);
    // Contact c was passed over because of its log row, and passing over writes no stamp.
    EXPECT_TRUE(other.queryValue(u"select DATA_ULT_ENV from CMP_EMAILS where CNPJ = '3'"_s).isNull());
}

// A contact whose domain is confirmed to take no mail is recorded and passed over; one whose domain
// could not be verified is sent as any other.
TEST_F(SendRunTest, ContactsOfADomainWithoutMailAreRecordedNotSent)
{
    // The contact's domain is in mixed case, the kept answer in lower case, so the run has to look
    // it up regardless of case.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('5', 'e@NullMx.test', 'Eva')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('6', 'f@lento.test', 'Fabi')"_s});
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        const QDateTime now = QDateTime::currentDateTime();
        // The answers are stored beforehand with the current time and committed on another
        // connection, so the run finds them in the database.
        addresscheck::keepAnswer(other, u"nullmx.test"_s, {addresscheck::DomainVerdict::NullMx, {}}, now);
        addresscheck::keepAnswer(other, u"lento.test"_s, {addresscheck::DomainVerdict::Unverified, u"Timeout"_s}, now);
        other.commitRetaining();
    }
    filter();
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com") + sendTo("f@lento.test");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    // The N row has no command and code 0, since nothing about this contact was said to the
    // server.
    EXPECT_EQ(ledger(), (QStringList{u"a@x.com A . 250 -"_s, u"d@x.com A . 250 -"_s, u"e@NullMx.test N - 0 -"_s,
                                     u"f@lento.test A . 250 -"_s}));
    EXPECT_TRUE(events.progress().contains(u", 1 sem servidor de e-mail em "_s)) << events.progress().toStdString();
    EXPECT_TRUE(durable(u"select DATA_ULT_ENV from CMP_EMAILS where CNPJ = '5'"_s).isNull());
}

TEST_F(SendRunTest, RefusedRecipientIsLoggedAndTheRunGoesOn)
{
    filter();
    QList<Exchange> script = login();
    // The refusal is a permanent one with status 5.1.1, which says that the mailbox does not
    // exist. That status leads to the block checked below; other refusals in these tests leave the
    // contact unblocked.
    script += refusedAtRcpt("a@x.com", "550 5.1.1 No such user");
    script += sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(log.lines(), (QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com - O servidor SMTP recusou RCPT:\n550 5.1.1 No such user"_s,
                                        u"Endereço bloqueado (recusado como inexistente, 5.1.1): a@x.com"_s}));
    EXPECT_EQ(iEnviados, 1);
    EXPECT_EQ(sentRows(), 1);
    EXPECT_EQ(ledger(), (QStringList{u"a@x.com R RCPT 550 5.1.1"_s, u"d@x.com A . 250 -"_s}));
    EXPECT_TRUE(ledgerMatchesTheLog());

    // The address that does not exist is blocked with the reply that said so, and never mailed again.
    EXPECT_EQ(durable(u"select BLOQUEIAENVIO || MOTIVOBLOQUEIO from CMP_EMAILS where CNPJ = '1'"_s).toString(), u"S9"_s);
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = 'a@x.com'"_s).toInt(), 1);
    EXPECT_EQ(durable(u"select EMAIL || ' ' || RESPOSTA || ' ' || CODIGO from CMP_BLOQUEIOS_RECUSAS"_s).toString(),
              u"a@x.com 550 5.1.1 No such user 5.1.1"_s);
    // The join shows that the block points at the very ledger row whose refusal caused it.
    EXPECT_EQ(durable(u"select count(*) from CMP_BLOQUEIOS_RECUSAS R join CMP_ENVIOS E on E.ID = R.ENVIO "
                      "where E.EMAIL = 'a@x.com' and E.RESULTADO = 'R'"_s).toInt(), 1);
    filter();
    // Nobody is left to mail: a and b are blocked, c and d have the campaign. The run still logs
    // in and leaves with QUIT.
    ScriptedTransport again(kGreeting, login() + QList<Exchange>{kQuit});
    transports = {&again};
    run();
    EXPECT_TRUE(again.scriptDone()) << again.log.join(u'\n').toStdString();
}

// An address that would add an ESMTP parameter is that contact's failed send; nothing of it goes out.
TEST_F(SendRunTest, AddressThatIsNotPlainIsLoggedAndTheRunGoesOn)
{
    s.db.ensureConnection();
    // The blank and what follows it would read as a parameter of the RCPT command. The script
    // therefore goes from the log-in straight to contact d.
    s.db.execute(u"update CMP_EMAILS set EMAIL = 'a@x.com NOTIFY=SUCCESS' where CNPJ = '1'"_s);
    filter();
    QList<Exchange> script = login() + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(log.lines(), QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com NOTIFY=SUCCESS - "
                                       "Endereço de e-mail inválido: \"a@x.com NOTIFY=SUCCESS\""_s});
    EXPECT_EQ(iEnviados, 1);
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS_CAMPANHAS where EMAIL starting with 'a@'"_s).toInt(), 0);
    EXPECT_EQ(sentRows(), 1);
}

TEST_F(SendRunTest, ProvidersLimitReplyEndsTheRunAndKeepsTheCounter)
{
    filter();
    // A counter carried over from an earlier run. It stays at 5 because the refused message does
    // not count, and this kind of end does not set it back to 0 as the per-run limit does.
    iEnviados = 5;
    // The text about the limit is what ends the run. Other 550 and 554 replies in these tests
    // refuse one contact and let the run go on to the next.
    QList<Exchange> script = login() + sendTo("a@x.com", {"550 5.7.1 Voce excedeu o limite de 300 e-mails"});
    script << Exchange{"RSET", {"250 ok"}} << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(log.lines(),
              (QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com - "
                           "O servidor SMTP recusou a mensagem ao fim dos dados:\n550 5.7.1 Voce excedeu o limite de 300 e-mails"_s,
                           u"Voce excedeu o limite de 300 e-mails"_s}));
    EXPECT_EQ(iEnviados, 5);
    EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});
    EXPECT_TRUE(events.progress().startsWith(u"Limite do provedor: 0 enviados, 1 recusados"_s)) << events.progress().toStdString();
    EXPECT_EQ(sentRows(), 0);
    // The counts for already sent and blocked are 0 because the run ended on the first row, before
    // it came to b and c.
    EXPECT_EQ(lastRun(), u"PROVEDOR 4 0 0 0 0 1 0"_s);
    EXPECT_EQ(ledger(), QStringList{u"a@x.com R . 550 5.7.1"_s});
    EXPECT_TRUE(ledgerMatchesTheLog());
}

// A lost connection is made again once, with log-in. A contact whose end had not gone out is tried
// again on the new connection; one whose end had gone out keeps its record and is not resent. When
// the server cannot be reached again the run fails with its counts. No contact is logged as failed
// for a connection that was already gone.
TEST_F(SendRunTest, ALostConnectionIsMadeAgainOnceWithLogIn)
{
    // The third value makes the server hang up after its reply: DATA is accepted and then the
    // connection is gone, so the message's end cannot have been taken.
    const Exchange dataThenHangUp{"DATA", {"354 go"}, true};
    QList<Exchange> aCutAtData = sendTo("a@x.com").first(3);
    aCutAtData << dataThenHangUp;
    // With no reply and a hang-up after the end, the client cannot know whether the message was
    // accepted.
    QList<Exchange> aHangsUpAtTheEnd = sendTo("a@x.com", {});
    aHangsUpAtTheEnd.last().hangUp = true;
    QList<Exchange> dCutAtData = sendTo("d@x.com").first(3);
    dCutAtData << dataThenHangUp;
    const QString lost = u"Conexão com o servidor SMTP mail.provider.test:587 perdida: %1 - reconectando"_s;
    const QString closed = u"The remote host closed the connection"_s;
    const auto unconfirmed = [](const QString &why) {
        return u"Entrega não confirmada: 1              - Ana-a@x.com - %1 - registrado como enviado, não será reenviado"_s.arg(why);
    };
    struct Case {
        const char *name;
        bool pipelining;
        QList<Exchange> first;  // after the log-in
        QList<Exchange> second; // after the log-in on the new connection; none: it is refused
        QStringList log;
        QString recordA, recordD;
        QString recordsAtReconnect; // a's and d's records as the new connection is made
        QString failure;            // the error that ends the run; empty: it ends normally
        int sent;
    };
    // In the first case a's message had no end, so no record exists at the reconnect, and a and d
    // are both sent: count 2. In the second the end had gone out: a keeps its record, is not sent
    // again and does not count as sent, so the count is 1. When the reconnect is refused, a was
    // accepted and b and c were passed over, which leaves d as the 1 not tried. A second cut on
    // the same contact ends the run with all 4 not tried.
    const Case cases[] = {
        {"CutBeforeTheEnd", false, aCutAtData, sendTo("a@x.com") + sendTo("d@x.com") << kQuit, {lost.arg(closed)},
         u"1 2026-12-17"_s, u"1 2026-12-17"_s, u"0 null / 0 null"_s, {}, 2},
        {"CutAfterTheEnd", false, aHangsUpAtTheEnd, sendTo("d@x.com") << kQuit, {unconfirmed(closed), lost.arg(closed)},
         u"1 2026-12-17"_s, u"1 2026-12-17"_s, u"1 2026-12-17 / 0 null"_s, {}, 1},
        // The next envelope went out behind a's end: its record is taken back, and d is sent afresh.
        {"SilentAfterTheEndWithTheNextEnvelopeOut", true, sendTo("a@x.com", {}), sendTo("d@x.com") << kQuit,
         {unconfirmed(u"No answer from the server"_s), lost.arg(u"No answer from the server"_s)},
         u"1 2026-12-17"_s, u"1 2026-12-17"_s, u"1 2026-12-17 / 0 null"_s, {}, 1},
        {"ReconnectRefused", false, sendTo("a@x.com") + dCutAtData, {}, {lost.arg(closed)},
         u"1 2026-12-17"_s, u"0 null"_s, {},
         u"A conexão com o servidor SMTP mail.provider.test:587 foi perdida e a reconexão falhou:\n"
         "Servidor mail.provider.test:587 recusou a conexão\n\n1 enviados nesta execução, 1 não tentados"_s, 1},
        {"CutAgainAfterTheReconnect", false, aCutAtData, aCutAtData, {lost.arg(closed)},
         u"0 null"_s, u"0 null"_s, u"0 null / 0 null"_s,
         u"A conexão com o servidor SMTP mail.provider.test:587 foi perdida de novo logo após a reconexão:\n"
         "The remote host closed the connection\n\n0 enviados nesta execução, 4 não tentados"_s, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterUnsent();
        ScriptedTransport first(kGreeting, (c.pipelining ? pipeliningLogin() : login()) + c.first);
        ScriptedTransport second(kGreeting, (c.pipelining ? pipeliningLogin() : login()) + c.second);
        // An empty second script stands for a server that cannot be reached again.
        second.refuseConnect = c.second.isEmpty();
        QString atReconnect; // as the run holds them, committed or not
        // EHLO on the second connection marks the moment of the reconnect. The records are read
        // through the run's own connection, so a change it has not committed shows as well.
        second.onCommand = [&](const QByteArray &line) {
            if (line.startsWith("EHLO"))
                atReconnect = recordOf(u"a@x.com"_s, true) + u" / "_s + recordOf(u"d@x.com"_s, true);
        };
        transports = {&first, &second};
        log.clear();
        dialogs.infos.clear();
        iEnviados = 0;
        QString failure;
        try {
            const SendResult r = run();
            EXPECT_EQ(r.end, SendEnd::Completed);
        } catch (const ServerLostError &e) {
            // The failure is an exception that still carries the result, so the counts reached
            // before the loss are not gone with it.
            failure = e.message();
            EXPECT_EQ(e.result().end, SendEnd::Failed);
        }
        s.listing.close();
        s.db.close();

        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(recordOf(u"a@x.com"_s), c.recordA);
        EXPECT_EQ(recordOf(u"d@x.com"_s), c.recordD);
        EXPECT_EQ(atReconnect, c.recordsAtReconnect);
        EXPECT_EQ(first.log.last(), u"<close>"_s);
        EXPECT_EQ(iEnviados, c.sent);
        EXPECT_TRUE(lastRun().startsWith(c.failure.isEmpty() ? u"CONCLUIDO "_s : u"ERRO "_s)) << lastRun().toStdString();
        EXPECT_TRUE(ledgerMatchesTheLog()) << ledger().join(u" / "_s).toStdString();
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(second.scriptDone()) << second.log.join(u'\n').toStdString();
            EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});
        } else {
            // Never the box of a finished run: the window shows the error.
            EXPECT_TRUE(dialogs.infos.isEmpty());
            EXPECT_TRUE(events.progress().startsWith(u"Falhou: servidor SMTP mail.provider.test:587 perdido; "_s))
                << events.progress().toStdString();
        }
    }
}

TEST_F(SendRunTest, PerRunLimitStopsAfterTheAttemptThatReachesIt)
{
    filter();
    struct Case {
        int before;
        QString limit;
        int attempts;
    };
    // A limit of 0, or one at or below the carried-over counter, allows one attempt.
    for (const Case &c : {Case{0, u"0"_s, 1}, Case{2, u"3"_s, 1}, Case{7, u"3"_s, 1}, Case{0, u"2"_s, 2}}) {
        iEnviados = c.before;
        limit = c.limit;
        QList<Exchange> script = login() + sendTo("a@x.com");
        if (c.attempts == 2)
            script += sendTo("d@x.com");
        script << kQuit;
        ScriptedTransport smtp(kGreeting, script);
        transports = {&smtp};
        // Each case starts from unsent contacts.
        s.db.execute(u"delete from CMP_EMAILS_CAMPANHAS where DATA_ENVIO = '2026-12-17'"_s);
        filter();
        run();
        EXPECT_TRUE(smtp.scriptDone()) << c.limit.toStdString() << "\n" << smtp.log.join(u'\n').toStdString();
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines()[0].startsWith(u"Em uma hora inicie novamente! *** "_s));
        // Reaching the limit sets the counter back to 0, so the next run starts a count of its
        // own.
        EXPECT_EQ(iEnviados, 0);
        EXPECT_TRUE(lastRun().startsWith(u"LIMITE "_s)) << lastRun().toStdString();
        EXPECT_TRUE(ledgerMatchesTheLog()) << ledger().join(u" / "_s).toStdString();
    }
}

TEST_F(SendRunTest, InvalidLimitEndsTheRunAfterTheFirstAttempt)
{
    filter();
    // The text is first read after an attempt. The first message therefore goes out and is counted
    // before the error ends the run, which is why the counter is 1 below.
    limit = u"trezentos"_s;
    QList<Exchange> script = login() + sendTo("a@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    try {
        run();
        ADD_FAILURE() << "the run went on with a limit that is no number";
    } catch (const common::Error &e) {
        EXPECT_EQ(e.message(), u"'trezentos' is not a valid integer value"_s);
    }
    EXPECT_EQ(iEnviados, 1);
    EXPECT_EQ(smtp.log.last(), u"<close>"_s) << "the run's connections are closed when it fails";
    EXPECT_TRUE(dialogs.infos.isEmpty());
}

TEST_F(SendRunTest, NoListingMeansNothingIsConnected)
{
    // filter() is not called, so there is no open listing. The empty log shows that the run found
    // this out before it connected.
    ScriptedTransport smtp(kGreeting, login());
    transports = {&smtp};
    EXPECT_THROW(run(), common::Error);
    EXPECT_TRUE(smtp.log.isEmpty());
}

// Without its picture the message cannot be built: the run fails before its first contact, naming
// the file, and nobody is counted as refused.
TEST_F(SendRunTest, AMessageThatCannotBeBuiltFailsTheRunBeforeItsFirstContact)
{
    filter();
    // No transport is queued either: the message has to be built before any connection is tried,
    // or the error would be another one than the missing file's.
    const QString picture = pictureDir.filePath(u"MarketingOutubro2016.jpg"_s);
    QFile::remove(picture);
    try {
        run();
        ADD_FAILURE() << "the run went on without its picture";
    } catch (const common::JobFailed &e) {
        EXPECT_TRUE(e.message().startsWith(u"A mensagem da campanha 1 não pode ser montada; nenhum contato foi tentado.\n"
                                           "Arquivo "_s + QDir::toNativeSeparators(picture) + u": não foi possível abri-lo"_s))
            << e.message().toStdString();
        EXPECT_EQ(e.result().reason, u"ERRO"_s);
    }
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(dialogs.infos.isEmpty());
    // The failed run still has its row, with the 4 listed contacts and nothing tried.
    EXPECT_EQ(lastRun(), u"ERRO 4 0 0 0 0 0 0"_s);
    EXPECT_TRUE(ledger().isEmpty());
    EXPECT_EQ(sentRows(), 0);
    EXPECT_EQ(status.text(), u"Falhou: A mensagem da campanha 1 não pode ser montada; nenhum contato foi tentado."_s);
    EXPECT_TRUE(events.progress().startsWith(u"Falhou: A mensagem da campanha 1 não pode ser montada; nenhum contato foi "
                                             "tentado. - 0 enviados, 0 recusados"_s))
        << events.progress().toStdString();
}

// The listing was read while the picker said campaign 1; the run is campaign 7's: its skip set, its
// log rows, its ledger and its tags.
TEST_F(SendRunTest, TheRunIsThePickedCampaignsWhateverTheListingWasReadFor)
{
    QTemporaryDir keyDir;
    returnKeyPath = keyDir.filePath(u"Avisora.key"_s);
    // Contact a already has campaign 7, while c has only campaign 1. The run must therefore pass
    // over a and mail c, the opposite of what campaign 1 would do.
    temp.exec({u"insert into CMP_EMAILS_CAMPANHAS values (7, 'a@x.com', '2016-10-14')"_s});
    filter();
    // The picker changes after the listing was read; number then gives the run its campaign.
    campaignText = u"7 - Teste"_s;
    number = 7;
    QList<Exchange> script = login() + sendTo("c@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    ASSERT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 7"_s).toInt(), 3);
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 1"_s).toInt(), 1);
    EXPECT_EQ(durable(u"select CAMPANHA from CMP_ENVIO_EXECUCOES"_s).toInt(), 7);
    EXPECT_EQ(durable(u"select count(*) from CMP_ENVIOS where CAMPANHA = 7"_s).toInt(), 2);
    EXPECT_EQ(lastRun(), u"CONCLUIDO 4 1 1 2 0 0 0"_s);
    EXPECT_EQ(smtp.data.count(".c7.k1."), 2) << "the tags name campaign 7";
    EXPECT_EQ(s.campaignLog.value(u"CAMAPNHA"_s).toInt(), 7) << "the linked view follows the run's campaign";

    // A campaign of another number than the run's is refused before anything is written.
    Campaign twelve;
    // The context still asks for campaign 7, so the two numbers disagree. The count of runs stays
    // at 1, which shows that the refusal comes before the run's row is written.
    twelve.number = 12;
    campaign = twelve;
    EXPECT_THROW(run(), common::JobFailed);
    EXPECT_EQ(durable(u"select count(*) from CMP_ENVIO_EXECUCOES"_s).toInt(), 1);
}

// An address with a control character is invalid: a line break would make it another address. Alone
// it is the contact's X row, counted among the invalid; among others it is left out and logged.
TEST_F(SendRunTest, AnAddressWithAControlCharacterIsInvalid)
{
    s.db.ensureConnection();
    // The value is bound as a parameter, so the line break reaches the column exactly as given.
    s.db.execute(u"update CMP_EMAILS set EMAIL = ? where CNPJ = '1'"_s, {u"pf4@x.com\r\nBcc: victim2@evil.test"_s});
    // Two addresses in one field, parted by a semicolon. The first is valid and comes with a
    // display name; the second holds a line break. The contact is still mailed, at the first
    // address alone.
    s.db.execute(u"update CMP_EMAILS set EMAIL = ? where CNPJ = '4'"_s, {u"Duda <d@x.com>; d2@x.com\nBcc: v@evil.test"_s});
    filter();
    QList<Exchange> script = login() + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    const SendResult r = run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_FALSE(smtp.data.contains("evil.test"));
    EXPECT_EQ(log.lines(),
              (QStringList{u"Erro ao enviar email: 1              - Ana-pf4@x.com\\u000D\\u000ABcc: victim2@evil.test - "
                           "Endereço de e-mail inválido: \"pf4@x.com\\u000D\\u000ABcc: victim2@evil.test\""_s,
                           u"Endereço de e-mail inválido deixado de fora: 4              - Duda-Duda <d@x.com>; "
                           "d2@x.com\\u000ABcc: v@evil.test - \"d2@x.com\\u000ABcc: v@evil.test\""_s}));
    // An invalid address is counted apart from the refusals, because no server was asked about it.
    EXPECT_EQ(r.invalid, 1);
    EXPECT_EQ(r.refused, 0);
    EXPECT_TRUE(events.progress().startsWith(u"Concluído: 1 enviados, 0 recusados, 0 adiados, 1 bloqueados, 1 inválidos em "_s))
        << events.progress().toStdString();
    EXPECT_EQ(ledger().value(0), u"pf4@x.com\r\nBcc: victim2@evil.test X - 0 -"_s);
    EXPECT_EQ(QString::fromUtf8(durable(u"select cast(TEXTO as blob sub_type 0) from CMP_ENVIOS where RESULTADO = 'X'"_s)
                                    .toByteArray()),
              u"endereço inválido"_s);
    EXPECT_EQ(durable(u"select DESTINATARIOS from CMP_ENVIOS where RESULTADO = 'A'"_s).toString(), u"d@x.com"_s);
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS_CAMPANHAS where EMAIL starting with 'pf4'"_s).toInt(), 0);
    EXPECT_TRUE(ledgerMatchesTheLog());
}

TEST_F(SendRunTest, Pop3LogInComesFirstAndEndsWithTheRun)
{
    filter();
    // With the contacts gone the run consists of its log-ins alone. The first filter() opens the
    // connection this statement uses, and the second lists the now empty table.
    s.db.execute(u"delete from CMP_EMAILS"_s);
    filter();
    ScriptedTransport pop3({"+OK POP3 ready"}, {{"CAPA", {"+OK", "USER", "."}},
                                                {"USER sender@avisora.test", {"+OK"}},
                                                {"PASS pw", {"+OK logged in"}},
                                                {"QUIT", {"+OK bye"}}});
    QList<Exchange> script = login();
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    // The order of the queue is part of the check: POP3 must ask for its transport first, or it
    // would be handed the SMTP script.
    transports = {&pop3, &smtp};

    // Built by hand because run() sets no POP3 account. The context is used again for the second
    // half of the test.
    SendRunContext c{s, iEnviados, status, bar, log, dialogs, events, {[this] { return limit; }}};
    c.plan.settings.smtp = {u"mail.provider.test"_s, 587, u"sender@avisora.test"_s, u"pw"_s};
    c.plan.settings.pop3 = {u"pop.provider.test"_s, 110, u"sender@avisora.test"_s, u"pw"_s};
    c.makeTransport = [this](const TlsSettings &) { return std::make_unique<Borrowed>(*transports.takeFirst()); };
    c.plan.pictureDir = pictureDir.path();
    c.localHostName = u"ws.test"_s;
    runShown(c, runSend);

    EXPECT_TRUE(pop3.scriptDone()) << pop3.log.join(u'\n').toStdString();
    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(pop3.log.first(), u"<connect pop.provider.test:110>"_s);
    EXPECT_EQ(pop3.log.last(), u"<close>"_s);
    EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});

    // A refused POP3 log-in ends the run before SMTP.
    ScriptedTransport refusing({"+OK"}, {{"CAPA", {"-ERR"}}, {"USER sender@avisora.test", {"+OK"}},
                                         {"PASS pw", {"-ERR [AUTH] invalid password"}}});
    ScriptedTransport unused(kGreeting, {});
    transports = {&refusing, &unused};
    try {
        runShown(c, runSend);
        FAIL() << "the run went on";
    } catch (const common::Error &e) {
        EXPECT_TRUE(e.message().contains(u"invalid password"_s)) << e.message().toStdString();
    }
    EXPECT_TRUE(unused.log.isEmpty());
}

// MailRequireTls and MailCaFile reach both accounts: a POP3 server without STLS is refused before USER,
// and every transport is made with the CA file.
TEST_F(SendRunTest, TlsSettingsApplyToBothAccounts)
{
    filter();
    // The capabilities listed here do not include STLS, so with TLS required the dialogue has to
    // stop after CAPA.
    ScriptedTransport pop3({"+OK POP3 ready"}, {{"CAPA", {"+OK", "USER", "."}}});
    ScriptedTransport smtp(kGreeting, login());
    QList<TlsSettings> made;
    SendRunContext c{s, iEnviados, status, bar, log, dialogs, events, {[this] { return limit; }}};
    c.plan.settings.smtp = {u"mail.provider.test"_s, 587, u"sender@avisora.test"_s, u"pw"_s};
    c.plan.settings.pop3 = {u"pop.provider.test"_s, 110, u"sender@avisora.test"_s, u"pw"_s};
    c.plan.settings.tls = {true, u"/etc/avisora/provider-ca.pem"_s};
    QList<ScriptedTransport *> left{&pop3, &smtp};
    c.makeTransport = [&](const TlsSettings &tls) {
        made << tls;
        return std::make_unique<Borrowed>(*left.takeFirst());
    };
    c.plan.pictureDir = pictureDir.path();
    c.localHostName = u"ws.test"_s;
    try {
        runShown(c, runSend);
        FAIL() << "the run went on";
    } catch (const common::Error &e) {
        EXPECT_TRUE(e.message().contains(u"MailRequireTls"_s)) << e.message().toStdString();
    }
    EXPECT_EQ(pop3.log, QStringList({u"<connect pop.provider.test:110>"_s, u"CAPA"_s, u"<close>"_s}));
    EXPECT_TRUE(smtp.log.isEmpty());
    // Just one transport was made: the run failed at POP3 and did not ask for the SMTP one.
    ASSERT_EQ(made.size(), 1);
    EXPECT_EQ(made[0].caFile, u"/etc/avisora/provider-ca.pem"_s);

    // Without POP3 the SMTP account is held to the same rule.
    c.plan.settings.pop3.port = 0;
    left = {&smtp};
    EXPECT_THROW(runShown(c, runSend), common::Error);
    // The EHLO reply offers no STARTTLS. The connection has to close before AUTH, so neither the
    // user name nor the password is sent.
    EXPECT_FALSE(smtp.log.contains(u"AUTH LOGIN"_s));
    EXPECT_EQ(smtp.log.last(), u"<close>"_s);
    EXPECT_EQ(made.size(), 2);
}

TEST_F(SendRunTest, ARenamedContactIsSentAndLoggedButNotBroughtBack)
{
    filter();
    s.changeEmail(u"novo@x.com"_s); // a@x.com, the first row, is renamed after the listing was read
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    // The send is in the campaign log, but the contact to be stamped is no longer found under the
    // listed address. The run logs this and neither fails nor inserts the contact again.
    EXPECT_EQ(log.lines(), QStringList{u"Contato não encontrado, envio registrado sem data: 1              - a@x.com"_s});
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS where EMAIL = 'a@x.com'"_s).toInt(), 0);
    EXPECT_EQ(sentRows(), 2);
}

// The record is durable before the message's end goes out; a refusal of the message takes it back
// and restores the earlier stamp before the next contact.
TEST_F(SendRunTest, RecordIsDurableBeforeTheEndAndARefusalTakesItBack)
{
    s.db.ensureConnection();
    // An earlier stamp, committed before the run, gives the refusal something to restore: the
    // contact must return to 2016-10-14, not to null.
    s.db.execute(u"update CMP_EMAILS set DATA_ULT_ENV = '2016-10-14' where CNPJ = '1'"_s);
    s.db.commitRetaining();
    filter();
    QList<Exchange> script = login() + sendTo("a@x.com", {"554 5.7.1 Message rejected as spam"});
    script << Exchange{"RSET", {"250 ok"}};
    script += sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    QStringList atEnd;
    // The hook runs when the lone dot arrives and reads through another connection. At the first
    // end a's record is already committed; at the second, a's has been taken back and d's is in
    // place.
    smtp.onCommand = [&](const QByteArray &line) {
        if (line == ".")
            atEnd << recordOf(u"a@x.com"_s) + u" / "_s + recordOf(u"d@x.com"_s);
    };
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(atEnd, QStringList({u"1 2026-12-17 / 0 null"_s, u"0 2016-10-14 / 1 2026-12-17"_s}));
    EXPECT_EQ(log.lines(),
              QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com - O servidor SMTP recusou a mensagem ao fim dos dados:\n554 5.7.1 Message rejected as spam"_s});
    EXPECT_EQ(recordOf(u"a@x.com"_s), u"0 2016-10-14"_s);
    EXPECT_EQ(recordOf(u"d@x.com"_s), u"1 2026-12-17"_s);
    EXPECT_EQ(iEnviados, 1);
}

// With PIPELINING the record is committed before the envelope's replies are read, so a refused MAIL
// takes it back too; the run goes on with the next contact.
TEST_F(SendRunTest, PipelinedRefusalTakesTheRecordBackAndTheRunGoesOn)
{
    filter();
    QList<Exchange> script = pipeliningLogin();
    // The four commands go out together, so the server answers all of them although MAIL was
    // refused; RCPT and DATA then fail as a consequence. The error logged is the one for MAIL, the
    // first refusal, and a RSET closes the group.
    script += QList<Exchange>{{"RSET", {"250 ok"}},
                              {"MAIL FROM:<sender@avisora.test>", {"553 5.7.1 Sender address rejected"}},
                              {"RCPT TO:<a@x.com>", {"503 5.5.1 Error: need MAIL command"}},
                              {"DATA", {"503 5.5.1 Error: need RCPT command"}},
                              {"RSET", {"250 ok"}}};
    script += sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    QStringList atEnd;
    smtp.onCommand = [&](const QByteArray &line) {
        if (line == ".")
            atEnd << recordOf(u"d@x.com"_s);
    };
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    // Contact d's envelope is a single write of four lines, not four writes with a wait after
    // each.
    EXPECT_EQ(smtp.writes[smtp.writes.size() - 2], "RSET\r\nMAIL FROM:<sender@avisora.test>\r\nRCPT TO:<d@x.com>\r\nDATA\r\n");
    EXPECT_EQ(log.lines(),
              QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com - O servidor SMTP recusou MAIL:\n553 5.7.1 Sender address rejected"_s});
    EXPECT_EQ(atEnd, QStringList{u"1 2026-12-17"_s});
    EXPECT_EQ(recordOf(u"a@x.com"_s), u"0 null"_s);
    EXPECT_EQ(iEnviados, 1);
}

TEST_F(SendRunTest, PipelinedLimitReplyAtRcptEndsTheRunWithoutARecord)
{
    filter();
    iEnviados = 5;
    QList<Exchange> script = pipeliningLogin();
    // RCPT carries the provider's limit text and DATA is refused for want of a recipient. No
    // message is open at that point, so the run can still reset and leave with QUIT.
    script += QList<Exchange>{{"RSET", {"250 ok"}},
                              {"MAIL FROM:<sender@avisora.test>", {"250 ok"}},
                              {"RCPT TO:<a@x.com>", {"550 5.7.1 Voce excedeu o limite de 300 e-mails"}},
                              {"DATA", {"554 5.5.1 Error: no valid recipients"}},
                              {"RSET", {"250 ok"}},
                              kQuit};
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(log.lines(),
              (QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com - "
                           "O servidor SMTP recusou RCPT:\n550 5.7.1 Voce excedeu o limite de 300 e-mails"_s,
                           u"Voce excedeu o limite de 300 e-mails"_s}));
    EXPECT_EQ(iEnviados, 5);
    EXPECT_EQ(recordOf(u"a@x.com"_s), u"0 null"_s);
    EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});
}

// A record that cannot be stored: the message's end is never sent, nothing of the record stays, and
// the run ends with the database's error.
TEST_F(SendRunTest, RecordThatCannotBeStoredEndsTheRunBeforeTheEnd)
{
    // The trigger makes each insert into the campaign log fail, so the database refuses the record
    // just when the message is about to end.
    temp.exec({u"create exception E_NO_RECORD 'the campaign log is closed'"_s,
               u"create trigger T_NO_RECORD for CMP_EMAILS_CAMPANHAS before insert as begin exception E_NO_RECORD; end"_s});
    filter();
    for (const bool pipelining : {false, true}) {
        QList<Exchange> script = pipelining ? pipeliningLogin() : login();
        // The first four steps end with DATA accepted. No QUIT follows, because the server now
        // takes every line as message text; the connection is simply closed.
        script += sendTo("a@x.com").first(4);
        ScriptedTransport smtp(kGreeting, script);
        transports = {&smtp};
        log.clear();
        try {
            run();
            ADD_FAILURE() << "the run went on";
        } catch (const common::JobFailed &e) {
            EXPECT_TRUE(e.message().contains(u"the campaign log is closed"_s)) << e.message().toStdString();
        }
        EXPECT_FALSE(smtp.log.contains(u"."_s)) << smtp.log.join(u'\n').toStdString();
        EXPECT_TRUE(smtp.data.isEmpty());
        EXPECT_EQ(smtp.log.last(), u"<close>"_s);
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines()[0].startsWith(u"Erro ao enviar email: 1              - Ana-a@x.com - "_s));
        // What the run left pending holds no stamp for the unsent message.
        s.db.commitRetaining();
        EXPECT_EQ(recordOf(u"a@x.com"_s), u"0 null"_s);
        EXPECT_EQ(iEnviados, 0);
    }
}

// With PIPELINING the next contact's envelope goes out right behind a message's end, and its record
// is committed while that end's reply is on its way: one round trip a message. Every record is still
// durable before its own end goes out.
TEST_F(SendRunTest, ChainedEnvelopeFollowsTheEndBeforeItsReply)
{
    filter();
    QList<Exchange> script = pipeliningLogin() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    QStringList atEnd;
    // The number of replies the client had not read when d's RCPT arrived. It stays at -1 if that
    // command is not seen.
    qsizetype unreadAtSecondEnvelope = -1;
    smtp.onCommand = [&](const QByteArray &line) {
        if (line == ".")
            atEnd << recordOf(u"a@x.com"_s) + u" / "_s + recordOf(u"d@x.com"_s);
        if (line == "RCPT TO:<d@x.com>")
            unreadAtSecondEnvelope = smtp.unreadReplies();
    };
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    // Unread when the RCPT arrives: the 250 for a@x.com's end, and the RSET and MAIL replies of its own group.
    EXPECT_EQ(unreadAtSecondEnvelope, 3);
    // Two samples, one for each end. When a's message ends, d has no record; when d's ends, both
    // are committed. A record is thus in place before its own end, though not before the end of
    // the message ahead of it.
    EXPECT_EQ(atEnd, QStringList({u"1 2026-12-17 / 0 null"_s, u"1 2026-12-17 / 1 2026-12-17"_s}));
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(iEnviados, 2);
    EXPECT_EQ(bar.position(), 4);
}

// What becomes of a chained contact when the message before it ends otherwise than with a 250.
TEST_F(SendRunTest, ChainedContactAfterARefusedOrUnconfirmedEnd)
{
    struct Case {
        const char *name;
        QList<QByteArray> endReply;
        QList<Exchange> rest;       // after the first message
        QStringList log;
        QString recordA, recordD;
        QStringList ledger;
    };
    const QString errorA = u"Erro ao enviar email: 1              - Ana-a@x.com - "_s;
    const QList<Exchange> envelopeD = sendTo("d@x.com").first(4);
    // In the refused case d goes on to its own end. After the limit reply d's DATA has already
    // been accepted, so the script has neither an end nor a QUIT: either line would be taken as
    // text of the message. Closing the connection drops that message, and its ledger row becomes C
    // with no command and code 0.
    const Case cases[] = {
        // The refusal needs no RSET of its own: the chained envelope begins with one.
        {"Refused", {"554 5.7.1 Message rejected as spam"}, sendTo("d@x.com") << kQuit,
         {errorA + u"O servidor SMTP recusou a mensagem ao fim dos dados:\n554 5.7.1 Message rejected as spam"_s}, u"0 null"_s, u"1 2026-12-17"_s,
         {u"a@x.com R . 554 5.7.1"_s, u"d@x.com A . 250 -"_s}},
        // The run ends: the chained contact's record is taken back and its message never ends.
        {"LimitReply", {"554 5.7.1 Voce excedeu o limite de 300 e-mails"}, envelopeD,
         {errorA + u"O servidor SMTP recusou a mensagem ao fim dos dados:\n554 5.7.1 Voce excedeu o limite de 300 e-mails"_s, u"Voce excedeu o limite de 300 e-mails"_s},
         u"0 null"_s, u"0 null"_s, {u"a@x.com R . 554 5.7.1"_s, u"d@x.com C - 0 -"_s}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterUnsent();
        QList<Exchange> script = pipeliningLogin() + sendTo("a@x.com", c.endReply);
        script += c.rest;
        ScriptedTransport smtp(kGreeting, script);
        transports = {&smtp};
        log.clear();
        iEnviados = 0;
        run();
        // The limit reply ends the run on the first row, with the listing's cursor still open.
        s.listing.close();
        s.db.close();

        EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
        EXPECT_EQ(smtp.log.last(), u"<close>"_s);
        // The rest of the script tells how many messages end: six steps for d's message and QUIT
        // mean two ends, the bare envelope of four steps means a's alone.
        EXPECT_EQ(smtp.log.count(u"."_s), c.rest.size() > 4 ? 2 : 1);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(recordOf(u"a@x.com"_s), c.recordA);
        EXPECT_EQ(recordOf(u"d@x.com"_s), c.recordD);
        EXPECT_EQ(ledger(), c.ledger);
        EXPECT_TRUE(ledgerMatchesTheLog());
    }
}

// A listed row with the address whose message is still unanswered is not looked at until that
// answer is in: a refusal takes the record back, and the row is then sent on its own.
TEST_F(SendRunTest, TheSameAddressWaitsForTheMessageOnItsWay)
{
    // Two rows now share one address, numbers 4 and 5, and stand next to each other in the
    // listing.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('5', 'd@x.com', 'Eva')"_s});
    filter();
    QList<Exchange> script = pipeliningLogin() + sendTo("a@x.com") + sendTo("d@x.com", {"554 5.7.1 Try later"});
    script << Exchange{"RSET", {"250 ok"}};
    script += sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    QList<qsizetype> unreadAtEnvelopeD;
    smtp.onCommand = [&](const QByteArray &line) {
        if (line == "RCPT TO:<d@x.com>")
            unreadAtEnvelopeD << smtp.unreadReplies();
    };
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    // Besides its own group's RSET and MAIL replies: the first envelope follows a@x.com's unanswered
    // end, the second waits for the refusal's answer.
    EXPECT_EQ(unreadAtEnvelopeD, (QList<qsizetype>{3, 2}));
    EXPECT_EQ(log.lines(), QStringList{u"Erro ao enviar email: 4              - Duda-d@x.com - O servidor SMTP recusou a mensagem ao fim dos dados:\n554 5.7.1 Try later"_s});
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS_CAMPANHAS where EMAIL = 'd@x.com'"_s).toInt(), 1);
    // Contact a and the second row with the shared address. The refused attempt in between is not
    // counted.
    EXPECT_EQ(iEnviados, 2);
}

// The chained contact's record cannot be stored: the message before it is still answered and
// settled, then the run ends without the chained message's end.
TEST_F(SendRunTest, AChainedRecordThatCannotBeStoredEndsTheRunAfterTheMessageBefore)
{
    // The condition in the trigger lets a's record through and fails d's, so the error arises
    // while a's end is still waiting for its reply.
    temp.exec({u"create exception E_NO_RECORD 'the campaign log is closed'"_s,
               u"create trigger T_NO_RECORD for CMP_EMAILS_CAMPANHAS before insert as begin "
               "if (new.EMAIL = 'd@x.com') then exception E_NO_RECORD; end"_s});
    filter();
    QList<Exchange> script = pipeliningLogin() + sendTo("a@x.com") + sendTo("d@x.com").first(4);
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    EXPECT_THROW(run(), common::JobFailed);

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    // One end only: a's message was finished, while d's envelope was out but its message was not.
    EXPECT_EQ(smtp.log.count(u"."_s), 1);
    EXPECT_EQ(smtp.log.last(), u"<close>"_s);
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].startsWith(u"Erro ao enviar email: 4              - Duda-d@x.com - "_s));
    EXPECT_EQ(iEnviados, 1);
    // Commits whatever the run may have left open on its connection; a leftover stamp for d would
    // then show up in the check below.
    s.db.commitRetaining();
    EXPECT_EQ(recordOf(u"a@x.com"_s), u"1 2026-12-17"_s);
    EXPECT_EQ(recordOf(u"d@x.com"_s), u"0 null"_s);
}

// An address on the block list in another letter case blocks the contact all the same.
TEST_F(SendRunTest, ABlockListRowInAnotherLetterCaseBlocksTheContact)
{
    // Both directions are covered: a list row in capitals for a contact in lower case, and a list
    // row in lower case for a contact in mixed case.
    temp.exec({u"update CMP_EMAILS_BLOCKLIST set EMAILBLOQUEADO = 'B@X.COM'"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('5', 'Eva@X.com', 'Eva')"_s,
               u"insert into CMP_EMAILS_BLOCKLIST values ('eva@x.com')"_s});
    filter();
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO = 'S' and MOTIVOBLOQUEIO = 1 "
                      "and CNPJ in ('2', '5')"_s).toInt(), 2);
    // Together with the count above this shows that no contact besides the two was marked.
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO is not null"_s).toInt(), 2);
}

// Each message's Message-ID carries the tag that lets a delivery report about it be told from a
// forged one, made with the database's key, for that message's recipient and campaign only; its
// List-Unsubscribe subject carries the recipient's token.
TEST_F(SendRunTest, EachMessageIdVouchesForItsRecipientOnly)
{
    QTemporaryDir keyDir;
    returnKeyPath = keyDir.filePath(u"Avisora.key"_s);
    filter();
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    ASSERT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    QList<QByteArray> ids, unsubscribe;
    // The headers are taken from the text the server received. The offsets 12 and 18 are the
    // lengths of the two prefixes, blank included.
    for (const QByteArray &line : smtp.data.split('\n')) {
        if (line.startsWith("Message-ID: "))
            ids << line.mid(12).trimmed();
        if (line.startsWith("List-Unsubscribe: "))
            unsubscribe << line.mid(18).trimmed();
    }
    ASSERT_EQ(ids.size(), 2);
    ASSERT_EQ(unsubscribe.size(), 2);
    EXPECT_FALSE(QFile::exists(returnKeyPath)) << "the key lives in the database";
    const campaign::ReturnKeyRing keys = campaign::ReturnKeyRing::open(s.db, returnKeyPath);
    EXPECT_EQ(keys.checkMessageId(ids[0], u"a@x.com"_s).kind, campaign::TagProof::Valid) << ids[0].toStdString();
    // The same identifier is checked against the other recipient and must prove nothing: a tag
    // taken from one message cannot speak for another address.
    EXPECT_EQ(keys.checkMessageId(ids[0], u"d@x.com"_s).kind, campaign::TagProof::None);
    EXPECT_EQ(keys.checkMessageId(ids[1], u"d@x.com"_s).kind, campaign::TagProof::Valid) << ids[1].toStdString();
    EXPECT_TRUE(ids[0].contains(".c1.k1.")) << "the campaign of the listing and the key's id";
    // The token is worked out again from the campaign, the address and the stored key. It can be
    // compared as text because the same inputs give the same token.
    const QString token = keys.signingKey().unsubscribeToken(1, u"d@x.com"_s);
    EXPECT_EQ(QString::fromLatin1(unsubscribe[1]),
              u"<mailto:sender@avisora.test?subject=descadastrar%20"_s + QString::fromLatin1(QUrl::toPercentEncoding(token, "@.")) + u'>')
        << unsubscribe[1].toStdString();
    EXPECT_EQ(keys.checkToken(token).address, u"d@x.com"_s);
}

// The one-click URL of each message names the message's ledger row, written under the key the token
// took before the message was rendered.
TEST_F(SendRunTest, EachUnsubscribeUrlNamesTheLedgerRowOfItsMessage)
{
    QTemporaryDir keyDir;
    returnKeyPath = keyDir.filePath(u"Avisora.key"_s);
    unsubscribeUrl = u"https://sair.avisora.test/d/{token}"_s;
    filter();
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();
    ASSERT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    const campaign::ReturnKeyRing keys = campaign::ReturnKeyRing::open(s.db, returnKeyPath);
    QStringList found;
    const QByteArray prefix = "<https://sair.avisora.test/d/";
    // The prefix begins with an angle bracket, so it finds the URL as written in angle brackets,
    // and the token runs up to the closing one.
    for (qsizetype at = smtp.data.indexOf(prefix); at >= 0; at = smtp.data.indexOf(prefix, at + 1)) {
        const qsizetype from = at + prefix.size();
        const QByteArray token = smtp.data.mid(from, smtp.data.indexOf('>', from) - from);
        // The token resolves to the ID of a ledger row. Reading that row's address back and
        // comparing the list shows that each message carries its own row, in sending order.
        const qint64 row = keys.checkWebToken(token);
        ASSERT_GT(row, 0) << token.toStdString();
        found << durable(u"select EMAIL from CMP_ENVIOS where ID = %1"_s.arg(row)).toString().trimmed();
    }
    EXPECT_EQ(found, QStringList({u"a@x.com"_s, u"d@x.com"_s}));
}

// Campaign 12 has a log of its own: c@x.com, who got campaign 1, gets campaign 12 too, and the next
// run of campaign 12 skips everyone it reached. Each message is the operator's, filled per contact.
TEST_F(SendRunTest, AnOperatorsCampaignKeepsItsOwnLogAndFillsEachContact)
{
    QTemporaryDir keyDir;
    returnKeyPath = keyDir.filePath(u"Avisora.key"_s);
    // The picker has to name campaign 12 as well: number stays 0 here, so the run takes the
    // campaign's own.
    campaignText = u"12 - Natal"_s;
    Campaign twelve;
    twelve.number = 12;
    twelve.name = u"Natal"_s;
    twelve.subject = u"Feliz Natal, {{NOME}}"_s;
    twelve.html = u"<p>Olá {{NOME}}</p>"_s;
    twelve.revision = 3;
    campaign = twelve;
    filter();
    // Contact c is in the script this time; b stays out because the block list holds for every
    // campaign.
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("c@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();
    ASSERT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 12"_s).toInt(), 3);
    EXPECT_EQ(durable(u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 1"_s).toInt(), 1);
    EXPECT_TRUE(smtp.data.contains("Subject: Feliz Natal, Caio\r\n")) << smtp.data.left(600).toStdString();
    // The body travels as quoted-printable, so the accented letter appears as its two UTF-8 bytes,
    // =C3=A1.
    EXPECT_TRUE(smtp.data.contains("<p>Ol=C3=A1 Duda</p>"));
    EXPECT_TRUE(smtp.data.contains(".c12.k1.")) << "returns are told apart by the campaign's number";

    filter();
    // Everyone is passed over, b as blocked and the other three through the log of campaign 12, so
    // nothing lies between the log-in and QUIT.
    ScriptedTransport again(kGreeting, login() + QList<Exchange>{kQuit});
    transports = {&again};
    iEnviados = 0;
    run();
    EXPECT_TRUE(again.scriptDone()) << again.log.join(u'\n').toStdString();
    EXPECT_EQ(iEnviados, 0);
    // Two rows: the run that had nobody to mail is recorded with its revision too.
    EXPECT_EQ(durable(u"select count(*) from CMP_ENVIO_EXECUCOES where CAMPANHA = 12 and REVISAO = 3"_s).toInt(), 2)
        << "each run records the revision it sent";
}

// A test send fills the personal fields from the contact it is given, as the preview does, while
// its unsubscribe link and tags are the test address's own: a click in it can never name the contact.
TEST_F(SendRunTest, ATestSendFillsTheContactsFieldsAndKeepsItsOwnToken)
{
    Campaign twelve;
    twelve.number = 12;
    twelve.revision = 4;
    twelve.name = u"Verão"_s;
    // The percent sign is there to show that filling the fields leaves such text as it is.
    twelve.subject = u"Oferta para {{NOME}}, 20% off"_s;
    twelve.html = u"<p>Olá, {{NOME}}!</p>\n<a href=\"{{DESCADASTRO}}\">sair</a>"_s;
    ScriptedTransport smtp(kGreeting, login() + sendTo("teste@avisora.test") + QList<Exchange>{kQuit});
    s.db.ensureConnection();
    TestSendContext c{{.campaign = twelve, .runType = 'T', .pictureDir = pictureDir.path()}, events};
    c.plan.settings.smtp = {u"mail.provider.test"_s, 587, u"sender@avisora.test"_s, u"pw"_s};
    c.plan.settings.unsubscribeUrl = u"https://sair.avisora.test/?t={token}"_s;
    c.makeTransport = [&](const TlsSettings &) { return std::make_unique<Borrowed>(smtp); };
    c.smtpTimeouts = SmtpTimeouts{};
    c.localHostName = u"ws.test"_s;
    c.db = &s.db;
    // The contact's address differs from the one the test goes to. The name has to appear in the
    // subject and body, and the address must not be the one in the token.
    c.contact = {u"Ana Souza"_s, u"Ana"_s, u"1"_s, u"Recife"_s, u"PE"_s, u"a@x.com"_s};
    sendTestMessage(c, u"teste@avisora.test"_s);
    ASSERT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();

    EXPECT_TRUE(smtp.data.contains("\r\nSubject: [TESTE] Oferta para Ana Souza, 20% off\r\n")) << smtp.data.left(800).toStdString();
    EXPECT_TRUE(smtp.data.contains("<p>Ol=C3=A1, Ana Souza!</p>"));
    // Captures the token from the unsubscribe subject; the characters allowed stop the match at
    // the end of the link.
    static const QRegularExpression token(u"descadastrar%20([A-Za-z0-9._~@-]+)"_s);
    const QString tokenText = token.match(QString::fromLatin1(smtp.data)).captured(1);
    ASSERT_FALSE(tokenText.isEmpty()) << smtp.data.left(800).toStdString();
    // Inside the web address the same token is fully percent-encoded, so it has to be encoded here
    // before the comparison.
    EXPECT_TRUE(smtp.data.contains("https://sair.avisora.test/?t=" + QUrl::toPercentEncoding(tokenText)));
    const TagProof proof = ReturnKeyRing::open(s.db, QString()).checkToken(QUrl::fromPercentEncoding(tokenText.toLatin1()));
    EXPECT_EQ(proof.kind, TagProof::Valid);
    EXPECT_EQ(proof.address, u"teste@avisora.test"_s);
    EXPECT_EQ(durable(u"select REVISAO from CMP_ENVIO_EXECUCOES where TIPO = 'T'"_s).toInt(), 4);
}

// "Enviar até" 3 of 6 with PIPELINING: the run ends on the third contact as it does without
// PIPELINING; the blocked fourth contact is not looked at, so it is not marked.
TEST_F(SendRunTest, PipelinedLimitEndsOnTheContactJustHandled)
{
    // Replaces the fixture's contacts with six, the blocked one in fourth place: directly behind
    // the contact that reaches the limit, where looking ahead for an envelope to chain would meet
    // it.
    temp.exec({u"delete from CMP_EMAILS"_s, u"delete from CMP_EMAILS_CAMPANHAS"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('1', 'a@x.com', 'Ana')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('2', 'd@x.com', 'Duda')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('3', 'e@x.com', 'Eva')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('4', 'b@x.com', 'Bia')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('5', 'f@x.com', 'Fabi')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('6', 'g@x.com', 'Gil')"_s});
    filter();
    limit = u"3"_s;
    QList<Exchange> script = pipeliningLogin() + sendTo("a@x.com") + sendTo("d@x.com") + sendTo("e@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    ASSERT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines()[0].startsWith(u"Em uma hora inicie novamente! *** "_s));
    EXPECT_EQ(iEnviados, 0);
    // Listing and bar both stand on the third row, so the run did not read ahead past it.
    EXPECT_EQ(s.listing.recNo(), 3);
    EXPECT_EQ(bar.position(), 3);
    EXPECT_TRUE(durable(u"select BLOQUEIAENVIO from CMP_EMAILS where CNPJ = '4'"_s).isNull());
}

// "Parar" ends the run once the current message's dialogue is over, as the per-run limit does: the
// counter is kept, a chained envelope already out is taken back with its record, and the run says
// why it ended, never with the box of a finished run.
TEST_F(SendRunTest, AStopEndsTheRunOnceTheCurrentMessageIsOver)
{
    struct Case {
        const char *name;
        bool pipelining;
        QByteArray stopAt; // the command whose arrival stands for the operator's click
        QList<Exchange> rest; // after a@x.com's message
        QString recordD;
    };
    // If the stop comes during a's message or at its end, d's envelope has not gone out and the
    // session closes with QUIT. If it comes with d's RCPT, the envelope is already out: its DATA
    // is accepted, no end follows, and the connection is closed without QUIT.
    const Case cases[] = {
        {"WhileTheMessageGoesOut", false, "DATA", {kQuit}, u"0 null"_s},
        {"WhenTheMessageHasEnded", true, ".", {kQuit}, u"0 null"_s},
        {"WithTheNextEnvelopeOut", true, "RCPT TO:<d@x.com>", sendTo("d@x.com").first(4), u"0 null"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterUnsent();
        QList<Exchange> script = (c.pipelining ? pipeliningLogin() : login()) + sendTo("a@x.com") + c.rest;
        ScriptedTransport smtp(kGreeting, script);
        // A new source for each case, because a stop once requested cannot be withdrawn from the
        // same source.
        std::stop_source stop;
        events.setStopToken(stop.get_token());
        smtp.onCommand = [&](const QByteArray &line) {
            if (line == c.stopAt)
                stop.request_stop();
        };
        transports = {&smtp};
        log.clear();
        dialogs.infos.clear();
        iEnviados = 7;
        run();
        // The run stopped on the first row, with the listing's cursor still open.
        s.listing.close();
        s.db.close();

        EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
        EXPECT_EQ(smtp.log.count(u"."_s), 1);
        EXPECT_EQ(smtp.log.last(), u"<close>"_s);
        EXPECT_EQ(log.lines(), QStringList{u"Envio interrompido pelo operador"_s});
        EXPECT_EQ(dialogs.infos, QStringList{u"Envio interrompido: 1 enviados"_s});
        EXPECT_EQ(status.text(), u"...Aguardando comando do usuário... - Interrompido pelo operador"_s);
        EXPECT_TRUE(events.progress().startsWith(u"Interrompido pelo operador: 1 enviados, 0 recusados, "_s))
            << events.progress().toStdString();
        // The counter goes from 7 to 8 for the one message sent and is kept, whereas the per-run
        // limit would set it back to 0.
        EXPECT_EQ(iEnviados, 8);
        EXPECT_EQ(recordOf(u"a@x.com"_s), u"1 2026-12-17"_s);
        EXPECT_EQ(recordOf(u"d@x.com"_s), c.recordD);
        EXPECT_TRUE(lastRun().startsWith(u"PARADO 4 "_s)) << lastRun().toStdString();
        EXPECT_EQ(ledger().value(0), u"a@x.com A . 250 -"_s);
        EXPECT_TRUE(ledgerMatchesTheLog()) << ledger().join(u" / "_s).toStdString();
    }
    // Takes the last case's token, on which a stop has been requested, out of the event pump.
    events.setStopToken({});
}

TEST(SendLimit, IsAWholeNumberWithBlanksAroundIt)
{
    // Blanks are accepted at the ends but not inside the number. Zero and negative numbers are
    // valid here; 2147483648 is one more than a 32-bit int can hold and gives no limit at all.
    const struct {
        QString typed;
        std::optional<int> limit;
    } cases[] = {
        {u"300"_s, 300},          {u" 42\t"_s, 42},     {u"-1"_s, -1},           {u"0"_s, 0},
        {QString(), std::nullopt}, {u"abc"_s, std::nullopt}, {u"3.5"_s, std::nullopt}, {u"1 000"_s, std::nullopt},
        {u"2147483648"_s, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseSendLimit(c.typed), c.limit) << c.typed.toStdString();
}

TEST(LongTimeText, FollowsTheLocaleWithoutTheTimeZone)
{
    const QTime t(14, 5, 3);
    EXPECT_EQ(longTimeText(t, QLocale(u"pt_BR"_s)), u"14:05:03"_s);
    // The expected text is itself made by QLocale, because the blank before AM or PM depends on
    // the locale data in use.
    EXPECT_EQ(longTimeText(t, QLocale(u"en_US"_s)), QLocale(u"en_US"_s).toString(t, u"h:mm:ss AP"_s));
    EXPECT_FALSE(longTimeText(t, QLocale(u"de_DE"_s)).contains(u"UTC"_s));
}

// Each way a message can end leaves its ledger row, its campaign-log record (or none) and the run's
// counts: a@x.com gets the reply, d@x.com is sent after it when the run goes on.
TEST_F(SendRunTest, EachReplyLeavesItsLedgerRowItsRecordAndItsCounts)
{
    // Only the two steps before RCPT. The case refused at DATA needs an accepted RCPT, so it
    // cannot use refusedAtRcpt().
    const QList<Exchange> refusedAt = {{"RSET", {"250 ok"}}, {"MAIL FROM:<sender@avisora.test>", {"250 ok"}}};
    QList<Exchange> aHangsUpAtTheEnd = sendTo("a@x.com", {});
    aHangsUpAtTheEnd.last().hangUp = true;
    struct Case {
        const char *name;
        bool pipelining;
        bool limitLowered; // "Enviar até..." goes down to 1 while d@x.com's envelope is on its way
        QList<Exchange> first;  // after the log-in
        QList<Exchange> second; // after the log-in on a new connection; none: no new connection
        QStringList ledger;
        QString recordA, recordD;
        QString run;
    };
    const QString accepted = u"d@x.com A . 250 -"_s;
    // The 451 leaves D and counts as deferred; 550 and 552 leave R and count as refused; the
    // dropped connection leaves U with code 0 and keeps the record. In the last case b and c were
    // passed over on the way to d, so they are counted although the run ends with a: once a is
    // accepted the counter is 1, the lowered limit is reached, and d's envelope is cancelled.
    const Case cases[] = {
        {"250", false, false, sendTo("a@x.com") + sendTo("d@x.com") << kQuit, {},
         {u"a@x.com A . 250 -"_s, accepted}, u"1 2026-12-17"_s, u"1 2026-12-17"_s, u"CONCLUIDO 4 1 1 2 0 0 0"_s},
        {"451 4.7.1 at RCPT", false, false,
         refusedAtRcpt("a@x.com", "451 4.7.1 Try again later") + sendTo("d@x.com") << kQuit,
         {}, {u"a@x.com D RCPT 451 4.7.1"_s, accepted}, u"0 null"_s, u"1 2026-12-17"_s, u"CONCLUIDO 4 1 1 1 1 0 0"_s},
        {"550 5.1.1 at RCPT", false, false,
         refusedAtRcpt("a@x.com", "550 5.1.1 No such user") + sendTo("d@x.com") << kQuit,
         {}, {u"a@x.com R RCPT 550 5.1.1"_s, accepted}, u"0 null"_s, u"1 2026-12-17"_s, u"CONCLUIDO 4 1 1 1 0 1 0"_s},
        {"552 at DATA", false, false,
         refusedAt + QList<Exchange>{{"RCPT TO:<a@x.com>", {"250 ok"}},
                                     {"DATA", {"552 5.3.4 Message size exceeds fixed limit"}},
                                     {"RSET", {"250 ok"}}} +
             sendTo("d@x.com") << kQuit,
         {}, {u"a@x.com R DATA 552 5.3.4"_s, accepted}, u"0 null"_s, u"1 2026-12-17"_s, u"CONCLUIDO 4 1 1 1 0 1 0"_s},
        {"connection dropped after the dot", false, false, aHangsUpAtTheEnd, sendTo("d@x.com") << kQuit,
         {u"a@x.com U . 0 -"_s, accepted}, u"1 2026-12-17"_s, u"1 2026-12-17"_s, u"CONCLUIDO 4 1 1 1 0 0 1"_s},
        {"provider's limit text", false, false,
         sendTo("a@x.com", {"550 5.7.1 Voce excedeu o limite de 300 e-mails"}) << Exchange{"RSET", {"250 ok"}} << kQuit,
         {}, {u"a@x.com R . 550 5.7.1"_s}, u"0 null"_s, u"0 null"_s, u"PROVEDOR 4 0 0 0 0 1 0"_s},
        {"chained envelope at the per-run limit", true, true, sendTo("a@x.com") + sendTo("d@x.com").first(4), {},
         {u"a@x.com A . 250 -"_s, u"d@x.com C - 0 -"_s}, u"1 2026-12-17"_s, u"0 null"_s, u"LIMITE 4 1 1 1 0 0 0"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterUnsent();
        ScriptedTransport first(kGreeting, (c.pipelining ? pipeliningLogin() : login()) + c.first);
        ScriptedTransport second(kGreeting, login() + c.second);
        transports = {&first, &second};
        iEnviados = 0;
        // Restored for each case, since the case below lowers it in the middle of its run.
        limit = u"300"_s;
        // The hook changes the text the run's callback returns. d's envelope is already out then,
        // and a's reply has not been handled yet.
        if (c.limitLowered)
            first.onCommand = [&](const QByteArray &line) {
                if (line == "RCPT TO:<d@x.com>")
                    limit = u"1"_s;
            };
        run();
        s.listing.close();
        s.db.close();

        EXPECT_TRUE(first.scriptDone()) << first.log.join(u'\n').toStdString();
        if (!c.second.isEmpty()) {
            EXPECT_TRUE(second.scriptDone()) << second.log.join(u'\n').toStdString();
        }
        EXPECT_EQ(ledger(), c.ledger);
        EXPECT_EQ(recordOf(u"a@x.com"_s), c.recordA);
        // Only an address that does not exist is blocked; a rate or size reply is not about it.
        EXPECT_EQ(durable(u"select count(*) from CMP_BLOQUEIOS_RECUSAS"_s).toInt(),
                  QByteArray(c.name).startsWith("550 5.1.1") ? 1 : 0);
        EXPECT_EQ(recordOf(u"d@x.com"_s), c.recordD);
        EXPECT_EQ(lastRun(), c.run);
        EXPECT_TRUE(ledgerMatchesTheLog());
    }
}

// The provider's pace: the minute is waited out with nothing owed by the server, the session
// closed first when the wait outlasts its idle time; Parar cuts the wait.
TEST_F(SendRunTest, APaceWaitHoldsTheNextMessageUntilTheMinuteHasRoom)
{
    struct Case {
        const char *name;
        bool pipelining;
        std::chrono::seconds idle;
        int stopAtPause; // 0: never
        QList<Exchange> first, second;
        QStringList ledger;
        QString log, run;
    };
    const QString a = u"a@x.com A . 250 -"_s, d = u"d@x.com A . 250 -"_s;
    // One message a minute means that d waits 60 s after a. An idle time of 240 s outlasts this
    // and the session is kept; with 30 s it is ended before the wait and a new one carries d. In
    // the last case the stop comes at the fifth pause, and QUIT can still be sent because no
    // envelope had gone out before the wait.
    const Case cases[] = {
        {"waits, then sends", false, std::chrono::seconds(240), 0, sendTo("a@x.com") + sendTo("d@x.com") << kQuit, {},
         {a, d}, {}, u"CONCLUIDO 4 1 1 2 0 0 0"_s},
        {"pipelining: no envelope goes out before the wait", true, std::chrono::seconds(240), 0,
         sendTo("a@x.com") + sendTo("d@x.com") << kQuit, {}, {a, d}, {}, u"CONCLUIDO 4 1 1 2 0 0 0"_s},
        {"longer than the server's idle time: QUIT, then a new session", false, std::chrono::seconds(30), 0,
         sendTo("a@x.com") << kQuit, sendTo("d@x.com") << kQuit, {a, d},
         u"Espera do ritmo de envio terminada: reconectando a mail.provider.test:587"_s, u"CONCLUIDO 4 1 1 2 0 0 0"_s},
        {"Parar during the wait", true, std::chrono::seconds(240), 5, sendTo("a@x.com") << kQuit, {}, {a},
         u"Envio interrompido pelo operador"_s, u"PARADO 4 1 1 1 0 0 0"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterUnsent();
        ScriptedTransport first(kGreeting, (c.pipelining ? pipeliningLogin() : login()) + c.first);
        ScriptedTransport second(kGreeting, login() + c.second);
        transports = {&first, &second};
        pace = {};
        pace.perMinute = 1;
        smtpIdle = c.idle;
        // The clock starts at the present and afterwards moves through pauses alone.
        clock = QDateTime::currentDateTime();
        const QDateTime start = clock;
        std::stop_source stop;
        events.setStopToken(stop.get_token());
        int pauses = 0;
        events.onPause = [&] {
            // Looks at the server's side during the first pause: all replies have been read, and
            // the session has either been closed or stands right after a's end.
            if (pauses++ == 0) {
                EXPECT_EQ(first.unreadReplies(), 0) << "a reply is owed during the wait";
                if (c.idle.count() < 60) {
                    EXPECT_EQ(first.log.mid(first.log.size() - 2), (QStringList{u"QUIT"_s, u"<close>"_s}));
                } else {
                    EXPECT_EQ(first.log.last(), u"."_s);
                }
            }
            if (pauses == c.stopAtPause)
                stop.request_stop();
        };
        events.progressHistory.clear();
        log.clear();
        run();
        s.listing.close();
        s.db.close();

        EXPECT_TRUE(first.scriptDone()) << first.log.join(u'\n').toStdString();
        // The second script begins with a log-in, so it stays unfinished when no new connection is
        // made. The comparison therefore also catches a reconnect that was not due.
        EXPECT_EQ(second.scriptDone(), !c.second.isEmpty()) << second.log.join(u'\n').toStdString();
        EXPECT_EQ(ledger(), c.ledger);
        EXPECT_EQ(lastRun(), c.run);
        EXPECT_TRUE(ledgerMatchesTheLog());
        EXPECT_EQ(log.lines().join(u'\n'), c.log);
        EXPECT_TRUE(events.progressHistory.contains(u"aguardando o ritmo: 60 s"_s));
        // The countdown shown to the operator must come down to its last second, except where the
        // stop cuts it short.
        EXPECT_TRUE(events.progressHistory.contains(u"aguardando o ritmo: 1 s"_s) || c.stopAtPause > 0);
        if (c.stopAtPause == 0) {
            EXPECT_GE(start.secsTo(clock), 60);
        }
    }
    events.setStopToken({});
    events.now = nullptr;
}

// EnviosPorMinuto=2 spreads the minute evenly: the first message at once, the next 30 s after it,
// never the minute's messages in a burst and then a wait.
TEST_F(SendRunTest, TheMinutesLimitIsSpreadEvenly)
{
    filter();
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    pace.perMinute = 2;
    clock = QDateTime::currentDateTime();
    const QDateTime start = clock;
    // Sampled at each message's end: at 2 a minute the distance is 60 / 2 = 30 s, giving 0 and 30.
    QList<qint64> endsAt; // seconds after the start, at each message's end
    smtp.onCommand = [&](const QByteArray &line) {
        if (line == ".")
            endsAt << start.secsTo(clock);
    };
    run();
    events.now = nullptr;

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(endsAt, (QList<qint64>{0, 30}));
    EXPECT_TRUE(events.progressHistory.contains(u"aguardando o ritmo: 30 s"_s));
    EXPECT_EQ(lastRun(), u"CONCLUIDO 4 1 1 2 0 0 0"_s);
}

TEST_F(SendRunTest, AnHourOrDayCapEndsTheRunAndADomainAtItsCapIsPassedOver)
{
    struct Case {
        const char *name;
        int perHour, perDay;
        QString domains;
        bool sentEarlier; // one message of the account an hour and a half before, by another run
        QList<Exchange> script;
        QStringList ledger;
        QString run, log, status;
        QString progressStart;
        QString box;
    };
    const QDateTime start = QDateTime::currentDateTime();
    // The run's own message goes out at the start and leaves the hour's window 3600 s later, which
    // is when the next one may be sent.
    const QString nextHour = start.addSecs(3600).toString(u"HH:mm"_s);
    // The earlier message was sent 5400 s before the start, so the day's window reopens 86400 -
    // 5400 = 81000 s after the start, not a full day.
    const QString nextDay = start.addSecs(-5400 + 86400).toString(u"HH:mm"_s);
    const QString a = u"a@x.com A . 250 -"_s;
    // An hour or day cap ends the run with RITMO. With the day already full no contact is looked
    // at, so the other counts are 0, yet the session is opened and closed. A domain at its cap
    // does not end the run: d is passed over as not tried, gets no ledger row, and the run
    // finishes as usual.
    const Case cases[] = {
        {"the hour's cap, reached by the run", 1, 0, {}, false, sendTo("a@x.com") << kQuit, {a},
         u"RITMO 4 1 1 1 0 0 0"_s, u"Limite de envios por hora atingido; próxima janela às "_s + nextHour,
         u"Limite de envios por hora atingido; próxima janela às "_s + nextHour,
         u"Limite de envios por hora atingido; próxima janela às "_s + nextHour + u": 1 enviados, 0 recusados"_s,
         u"Limite de envios por hora atingido: 1 enviados; próxima janela às "_s + nextHour},
        {"the day's cap, already reached by an earlier run", 0, 1, {}, true, {kQuit}, {}, u"RITMO 4 0 0 0 0 0 0"_s,
         u"Limite de envios por dia atingido; próxima janela às "_s + nextDay,
         u"Limite de envios por dia atingido; próxima janela às "_s + nextDay,
         u"Limite de envios por dia atingido; próxima janela às "_s + nextDay + u": 0 enviados"_s,
         u"Limite de envios por dia atingido: 0 enviados; próxima janela às "_s + nextDay},
        {"a domain at its cap", 0, 0, u"x.com=1/h"_s, false, sendTo("a@x.com") << kQuit, {a}, u"CONCLUIDO 4 1 1 1 0 0 0"_s,
         u"Limite do domínio atingido (x.com=1/h): seus contatos ficam para a próxima execução"_s,
         u"...Aguardando comando do usuário..."_s, u"Concluído: 1 enviados, 0 recusados, 0 adiados, 1 bloqueados, 1 não tentados"_s,
         u"Envio concluído!"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterUnsent();
        if (c.sentEarlier) {
            // The negative ID keeps this run below the one under test, because ledger() and
            // lastRun() take the highest. It belongs to another campaign but has the same account,
            // and the account is what the pace counts by.
            s.db.execute(u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, FIM, FIM_MOTIVO, CONTA) "
                         "values (-1, 9, 'N', ?, ?, 'CONCLUIDO', 'sender@avisora.test')"_s,
                         {start.addSecs(-5500), start.addSecs(-5300)});
            s.db.execute(u"insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, ENVIADO_EM, RESULTADO, MESSAGE_ID, "
                         "DESTINATARIOS) values (-1, -1, 9, ?, 'A', '<earlier@avisora.test>', 'z@y.com')"_s,
                         {start.addSecs(-5400)});
            s.db.commitRetaining();
        }
        ScriptedTransport smtp(kGreeting, login() + c.script);
        transports = {&smtp};
        pace = {};
        pace.perHour = c.perHour;
        pace.perDay = c.perDay;
        pace.domains = parseDomainLimits(c.domains);
        // Set back for each case, as the expected times were worked out once from this start.
        clock = start;
        log.clear();
        dialogs.infos.clear();
        run();
        s.listing.close();
        s.db.close();

        EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
        EXPECT_EQ(ledger(), c.ledger);
        EXPECT_EQ(lastRun(), c.run);
        EXPECT_EQ(recordOf(u"d@x.com"_s), u"0 null"_s);
        EXPECT_TRUE(ledgerMatchesTheLog());
        EXPECT_EQ(log.lines().join(u'\n'), c.log);
        EXPECT_EQ(dialogs.infos, QStringList{c.box});
        EXPECT_EQ(status.text(), c.status);
        EXPECT_TRUE(events.progress().startsWith(c.progressStart)) << events.progress().toStdString();
    }
    events.now = nullptr;
}

TEST_F(SendRunTest, ABurstOfDeferralsPausesTheRunWhenAPauseIsSet)
{
    // Two more contacts: the third deferral needs one after a and d, and the last shows whether
    // the run went on after the burst.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('5', 'e@y.com', 'Eva')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('6', 'f@y.com', 'Fabio')"_s});
    const QByteArray policy = "451 4.7.1 Try again later";
    struct Case {
        const char *name;
        int pauseMinutes;
        QList<Exchange> script;
        QString run;
        QString progressStart;
        QString box;
    };
    const QDateTime start = QDateTime::currentDateTime();
    const QString until = start.addSecs(30 * 60).toString(u"HH:mm"_s);
    // The deferrals of a, d and e are three among the last ten replies and complete the burst, so
    // f is not tried. b and c were passed over on the way and are counted. A 421 is enough alone:
    // the run ends on the first row, and both of those counts stay 0. With no pause set the same
    // three deferrals change nothing, and f is sent.
    const Case cases[] = {
        {"three policy deferrals, pause set", 30,
         refusedAtRcpt("a@x.com", policy) + refusedAtRcpt("d@x.com", policy) + refusedAtRcpt("e@y.com", policy) << kQuit,
         u"PAUSA 6 1 1 0 3 0 0"_s, u"Envio pausado até "_s + until + u": o provedor adiou 3 mensagens: 0 enviados, 0 recusados, 3 adiados"_s,
         u"Envio pausado até "_s + until + u": 0 enviados"_s},
        {"the same with no pause", 0,
         refusedAtRcpt("a@x.com", policy) + refusedAtRcpt("d@x.com", policy) + refusedAtRcpt("e@y.com", policy) + sendTo("f@y.com")
             << kQuit,
         u"CONCLUIDO 6 1 1 1 3 0 0"_s, u"Concluído: 1 enviados, 0 recusados, 3 adiados"_s, u"Envio concluído!"_s},
        {"a 421, pause set", 30, refusedAtRcpt("a@x.com", "421 4.7.0 Too many connections") << kQuit,
         u"PAUSA 6 0 0 0 1 0 0"_s, u"Envio pausado até "_s + until + u": o provedor adiou 1 mensagem: 0 enviados"_s,
         u"Envio pausado até "_s + until + u": 0 enviados"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filterUnsent();
        ScriptedTransport smtp(kGreeting, login() + c.script);
        transports = {&smtp};
        pace = {};
        // Zero turns the pause off. The other limits stay unset, so nothing but the burst can hold
        // this run up.
        pace.pauseMinutes = c.pauseMinutes;
        clock = start;
        dialogs.infos.clear();
        run();
        s.listing.close();
        s.db.close();

        EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
        EXPECT_EQ(lastRun(), c.run);
        EXPECT_TRUE(ledgerMatchesTheLog());
        EXPECT_EQ(dialogs.infos, QStringList{c.box});
        EXPECT_TRUE(events.progress().startsWith(c.progressStart)) << events.progress().toStdString();
        if (c.pauseMinutes > 0) {
            EXPECT_EQ(status.text(), u"Envio pausado até "_s + until);
            // The contact after the burst has neither a log row nor a stamp, so it is still open
            // for a later run.
            EXPECT_EQ(recordOf(u"f@y.com"_s), u"0 null"_s);
        }
    }
    events.now = nullptr;
}
