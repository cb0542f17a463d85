#include "fake_operator.h"
#include "scripted_transport.h"
#include "tempdb.h"

#include <campaign/sendrun.h>
#include <store/filter.h>

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace mailer;
using namespace campaign;
using namespace Qt::Literals::StringLiterals;

namespace {

// Hands the run a transport the test keeps and inspects.
class Borrowed : public LineTransport {
public:
    explicit Borrowed(LineTransport &t) : m_t(t) {}
    void connectToHost(const QString &h, quint16 p, milliseconds t) override { m_t.connectToHost(h, p, t); }
    void writeLine(const QByteArray &l, milliseconds t) override { m_t.writeLine(l, t); }
    void write(const QByteArray &b, milliseconds t) override { m_t.write(b, t); }
    QByteArray readLine(milliseconds t) override { return m_t.readLine(t); }
    void startTls(milliseconds t) override { m_t.startTls(t); }
    bool isOpen() const override { return m_t.isOpen(); }
    void close() override { m_t.close(); }

private:
    LineTransport &m_t;
};

// The server's first line, due as soon as the connection stands and before any command.
const QList<QByteArray> kGreeting{"220 mail.provider.test ESMTP"};

// The log-in every SMTP script starts with. The EHLO reply offers no PIPELINING, so the scripts
// built on it expect one command at a time. The host name, account and password have to agree with
// what run() puts in the context, because the script lists the exact lines the client sends.
QList<Exchange> login()
{
    // The account and the password travel base64-encoded, so the script encodes the same plain
    // values that run() configures instead of holding the encoded text.
    return {{"EHLO ws.test", {"250-mail.provider.test", "250 AUTH LOGIN PLAIN"}},
            {"AUTH LOGIN", {"334 VXNlcm5hbWU6"}},
            {"sender@avisora.test"_ba.toBase64(), {"334 UGFzc3dvcmQ6"}},
            {"pw"_ba.toBase64(), {"235 ok"}}};
}

// One complete message as five steps: RSET, MAIL, RCPT, DATA and the final dot. Tests cut it by
// position: first(3) stops before DATA, and first(4) includes DATA but not the dot, which stands
// for an envelope whose message never ends. An empty dotReply leaves the dot unanswered.
QList<Exchange> sendTo(const QByteArray &rcpt, const QList<QByteArray> &dotReply = {"250 queued"})
{
    // Each envelope opens with its own RSET. That is why a refused chained message needs no
    // separate reset, and why a script with a separate reset shows two of them in a row.
    return {{"RSET", {"250 ok"}},
            {"MAIL FROM:<sender@avisora.test>", {"250 ok"}},
            {"RCPT TO:<" + rcpt + ">", {"250 ok"}},
            {"DATA", {"354 go"}},
            {".", dotReply}};
}

// Ends the scripts of runs that part from the server in good order. Scripts that break off after
// DATA leave it out: once 354 has been given, the server would take QUIT for message text.
const Exchange kQuit{"QUIT", {"221 bye"}};

struct SendRunTest : ::testing::Test {
    TempDatabase temp;
    store::ContactStore s;
    FakeStatus status;
    FakeBar bar;
    FakeLog log;
    ScriptedDialogs dialogs;
    CountingEventPump events;
    int iEnviados = 0;
    QString limit = u"300"_s;
    QTemporaryDir pictureDir;
    QList<ScriptedTransport *> transports; // handed out in this order

    void SetUp() override
    {
        QFile pic(pictureDir.filePath(u"MarketingOutubro2016.jpg"_s));
        ASSERT_TRUE(pic.open(QIODevice::WriteOnly));
        pic.write("\xFF\xD8\xFF\xE0 not really a jpeg \xFF\xD9");
        pic.close();
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('1', 'a@x.com', 'Ana')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('2', 'b@x.com', 'Bia')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('3', 'c@x.com  ', 'Caio')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('4', 'd@x.com', 'Duda')"_s,
            u"insert into CMP_EMAILS_BLOCKLIST values ('b@x.com')"_s,
            u"insert into CMP_EMAILS_CAMPANHAS values (1, 'c@x.com', '2016-10-14')"_s,
        });
        s.IBDatabase1.setParams(temp.params());
        s.iConsulta.setCampaignSource([] { return u"1 - Primeira Campanha (Out-2016)"_s; });
    }

    void filter()
    {
        store::FilterValues v;
        v.block = store::BlockState::Any;
        FakeStatus st;
        store::runFilter(s, v, st, bar, events);
        // The listing order is the server's; make it predictable for the scripts.
        s.iConsulta.open(store::listingQuery(store::buildCondition(v)) + u" order by CNPJ"_s);
    }

    void run()
    {
        SendRunContext c{s, iEnviados, status, bar, log, dialogs, events, [this] { return limit; }, {}};
        c.settings.smtp = {u"mail.provider.test"_s, 587, u"sender@avisora.test"_s, u"pw"_s};
        c.settings.senderName = u"Torvel"_s;
        c.makeTransport = [this] {
            if (transports.isEmpty())
                throw std::logic_error("no scripted transport left");
            return std::make_unique<Borrowed>(*transports.takeFirst());
        };
        c.smtpTimeouts = SmtpTimeouts{};
        c.pictureDir = pictureDir.path();
        c.today = [] { return QDate(2026, 12, 17); };
        c.localHostName = u"ws.test"_s;
        runSend(c);
    }

    QVariant scalar(const QString &sql) { return s.IBDatabase1.queryValue(sql); }
    int sentRows() { return scalar(u"select count(*) from CMP_EMAILS_CAMPANHAS where DATA_ENVIO = '2026-12-17'"_s).toInt(); }
};

} // namespace

TEST_F(SendRunTest, SendsSkipsAndBlocksInOneRun)
{
    filter();
    QList<Exchange> script = login() + sendTo("a@x.com") + sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(smtp.log.last(), u"<close>"_s);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(iEnviados, 2);
    EXPECT_EQ(bar.position(), 4);
    EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});
    EXPECT_EQ(status.history.first(), u"...Enviando emails"_s);
    EXPECT_TRUE(status.history.contains(u"...Enviando email - 4 de 4 + *** 4              - Duda - d@x.com"_s))
        << status.history.join(u'\n').toStdString();
    EXPECT_EQ(status.history.mid(status.history.size() - 2),
              (QStringList{u"...Envio concluído..."_s, u"...Aguardando comando do usuário..."_s}));

    // Stamps, log rows and the block mark are durable: another connection sees them.
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(other.queryValue(u"select count(*) from CMP_EMAILS where DATA_ULT_ENV = '2026-12-17'"_s).toInt(), 2);
    EXPECT_EQ(other.queryAll(u"select CAMAPNHA, EMAIL from CMP_EMAILS_CAMPANHAS where DATA_ENVIO = '2026-12-17' "
                             "order by EMAIL"_s),
              (QList<store::Row>{{1, u"a@x.com"_s}, {1, u"d@x.com"_s}}));
    EXPECT_EQ(other.queryValue(u"select BLOQUEIAENVIO || MOTIVOBLOQUEIO from CMP_EMAILS where CNPJ = '2'"_s).toString(),
              u"S1"_s);
    EXPECT_TRUE(other.queryValue(u"select DATA_ULT_ENV from CMP_EMAILS where CNPJ = '3'"_s).isNull());
}

TEST_F(SendRunTest, RefusedRecipientIsLoggedAndTheRunGoesOn)
{
    filter();
    QList<Exchange> script = login();
    script += QList<Exchange>{{"RSET", {"250 ok"}},
                              {"MAIL FROM:<sender@avisora.test>", {"250 ok"}},
                              {"RCPT TO:<a@x.com>", {"550 5.1.1 No such user"}},
                              {"RSET", {"250 ok"}}};
    script += sendTo("d@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(log.lines(), QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com - 5.1.1 No such user"_s});
    EXPECT_EQ(iEnviados, 1);
    EXPECT_EQ(sentRows(), 1);
}

TEST_F(SendRunTest, ProvidersLimitReplyEndsTheRunAndKeepsTheCounter)
{
    filter();
    iEnviados = 5;
    QList<Exchange> script = login() + sendTo("a@x.com", {"550 5.7.1 Voce excedeu o limite de 300 e-mails"});
    script << Exchange{"RSET", {"250 ok"}} << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    EXPECT_EQ(log.lines(),
              (QStringList{u"Erro ao enviar email: 1              - Ana-a@x.com - 5.7.1 Voce excedeu o limite de 300 e-mails"_s,
                           u"Voce excedeu o limite de 300 e-mails"_s}));
    EXPECT_EQ(iEnviados, 5);
    EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});
    EXPECT_EQ(sentRows(), 0);
}

TEST_F(SendRunTest, BrokenConnectionFailsEveryLaterSendAndTheRunReachesTheEnd)
{
    filter();
    QList<Exchange> script = login();
    script += QList<Exchange>{{"RSET", {"250 ok"}}, {"MAIL FROM:<sender@avisora.test>", {"250 ok"}},
                              {"RCPT TO:<a@x.com>", {"250 ok"}}, {"DATA", {"354 go"}, true}};
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();

    ASSERT_EQ(log.lines().size(), 2) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(log.lines()[0].startsWith(u"Erro ao enviar email: 1              - Ana-a@x.com - "_s));
    EXPECT_TRUE(log.lines()[1].startsWith(u"Erro ao enviar email: 4              - Duda-d@x.com - "_s));
    EXPECT_EQ(iEnviados, 0);
    EXPECT_EQ(dialogs.infos, QStringList{u"Envio concluído!"_s});
    EXPECT_EQ(bar.position(), 4);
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
        s.IBDatabase1.execute(u"delete from CMP_EMAILS_CAMPANHAS where DATA_ENVIO = '2026-12-17'"_s);
        filter();
        run();
        EXPECT_TRUE(smtp.scriptDone()) << c.limit.toStdString() << "\n" << smtp.log.join(u'\n').toStdString();
        ASSERT_EQ(log.lines().size(), 1);
        EXPECT_TRUE(log.lines()[0].startsWith(u"Em uma hora inicie novamente! *** "_s));
        EXPECT_EQ(iEnviados, 0);
    }
}

TEST_F(SendRunTest, InvalidLimitEndsTheRunAfterTheFirstAttempt)
{
    filter();
    limit = u"trezentos"_s;
    QList<Exchange> script = login() + sendTo("a@x.com");
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    EXPECT_THROW(run(), common::Error);
    EXPECT_EQ(iEnviados, 1);
    EXPECT_EQ(smtp.log.last(), u"<close>"_s) << "the run's connections are closed when it fails";
    EXPECT_TRUE(dialogs.infos.isEmpty());
}

TEST_F(SendRunTest, NoListingMeansNothingIsConnected)
{
    // filter() is not called, so there is no open listing. The run must notice this before it
    // opens a connection, and the empty transport log proves it.
    ScriptedTransport smtp(kGreeting, login());
    transports = {&smtp};
    EXPECT_THROW(run(), common::Error);
    EXPECT_TRUE(smtp.log.isEmpty());
}

TEST_F(SendRunTest, MissingPictureFailsEachSendBeforeItsTransaction)
{
    filter();
    QFile::remove(pictureDir.filePath(u"MarketingOutubro2016.jpg"_s));
    // The script holds the log-in and QUIT only. The picture is read before the envelope starts,
    // so neither due contact causes a single command, yet both get a line in the log and the run
    // still closes its session properly.
    QList<Exchange> script = login();
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&smtp};
    run();
    EXPECT_TRUE(smtp.scriptDone()) << smtp.log.join(u'\n').toStdString();
    ASSERT_EQ(log.lines().size(), 2);
    EXPECT_TRUE(log.lines()[0].contains(u"MarketingOutubro2016.jpg"_s)) << log.lines()[0].toStdString();
}

TEST_F(SendRunTest, Pop3LogInComesFirstAndEndsWithTheRun)
{
    filter();
    s.IBDatabase1.execute(u"delete from CMP_EMAILS"_s);
    filter();
    ScriptedTransport pop3({"+OK POP3 ready"}, {{"CAPA", {"+OK", "USER", "."}},
                                                {"USER sender@avisora.test", {"+OK"}},
                                                {"PASS pw", {"+OK logged in"}},
                                                {"QUIT", {"+OK bye"}}});
    QList<Exchange> script = login();
    script << kQuit;
    ScriptedTransport smtp(kGreeting, script);
    transports = {&pop3, &smtp};

    SendRunContext c{s, iEnviados, status, bar, log, dialogs, events, [this] { return limit; }, {}};
    c.settings.smtp = {u"mail.provider.test"_s, 587, u"sender@avisora.test"_s, u"pw"_s};
    c.settings.pop3 = {u"pop.provider.test"_s, 110, u"sender@avisora.test"_s, u"pw"_s};
    c.makeTransport = [this] { return std::make_unique<Borrowed>(*transports.takeFirst()); };
    c.pictureDir = pictureDir.path();
    c.localHostName = u"ws.test"_s;
    runSend(c);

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
        runSend(c);
        FAIL() << "the run went on";
    } catch (const common::Error &e) {
        EXPECT_TRUE(e.message().contains(u"invalid password"_s)) << e.message().toStdString();
    }
    EXPECT_TRUE(unused.log.isEmpty());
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
    // The message goes to the address as it was listed. Its log row is kept under that address,
    // but no contact bears it any more, so there is nowhere to put the date. The run says so and
    // does not insert a contact for the old address.
    EXPECT_EQ(log.lines(), QStringList{u"Contato não encontrado, envio registrado sem data: 1              - a@x.com"_s});
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS where EMAIL = 'a@x.com'"_s).toInt(), 0);
    EXPECT_EQ(sentRows(), 2);
}

TEST(LongTimeText, FollowsTheLocaleWithoutTheTimeZone)
{
    // Hour, minute and second all differ, so a swapped or missing part shows. At 14:05:03 the
    // Brazilian text keeps the 24-hour form, while the American one must give 2:05:03 with the
    // locale's PM mark.
    const QTime t(14, 5, 3);
    EXPECT_EQ(longTimeText(t, QLocale(u"pt_BR"_s)), u"14:05:03"_s);
    EXPECT_EQ(longTimeText(t, QLocale(u"en_US"_s)), QLocale(u"en_US"_s).toString(t, u"h:mm:ss AP"_s));
    EXPECT_FALSE(longTimeText(t, QLocale(u"de_DE"_s)).contains(u"UTC"_s));
}
