#include "raw_peer.h"
#include "send_harness.h"
#include "smtp_peer.h"
#include "tempdb.h"

#include <QMap>
#include <QSet>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

using namespace Qt::Literals::StringLiterals;

// The whole road of a campaign against a real SMTP server on loopback that requires AUTH LOGIN.
TEST(SendRunAgainstPeer, FiftyListedContactsGiveFortyEightMessages)
{
    fixtures::SmtpPeer peer;
    TempDatabase temp;
    QStringList seed;
    for (int i = 1; i <= 50; ++i)
        seed << u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME, ESTADO) values ('%1', 'c%1@cliente.test', 'Cliente %1', 'RS')"_s
                    .arg(i);
    seed << u"insert into CMP_EMAILS (CNPJ, EMAIL, ESTADO) values ('99', 'fora@cliente.test', 'SC')"_s;
    seed << u"insert into CMP_EMAILS_BLOCKLIST values ('c7@cliente.test')"_s;
    seed << u"insert into CMP_EMAILS_CAMPANHAS values (1, 'c9@cliente.test', '2016-10-14')"_s;
    temp.exec(seed);

    SendHarness h(temp.params());
    store::FilterValues filter;
    filter.estado = u"RS"_s;
    filter.block = store::BlockState::NotBlockedOnly;
    h.filter(filter);
    ASSERT_EQ(h.bar.maximum(), 50);

    auto c = h.context(peer.port(), peer.options().user, peer.options().password);
    runShown(c, campaign::runSend);

    EXPECT_TRUE(h.log.lines().isEmpty()) << h.log.lines().join(u'\n').toStdString();
    EXPECT_EQ(h.sent, 48);
    const auto messages = peer.messages();
    ASSERT_EQ(messages.size(), 48);
    QSet<QString> to;
    for (const auto &m : messages) {
        EXPECT_EQ(m.from, peer.options().user);
        EXPECT_EQ(m.login, peer.options().user);
        ASSERT_EQ(m.recipients.size(), 1);
        to.insert(m.recipients.first());
        EXPECT_TRUE(m.content.contains("\r\nTo: " + m.recipients.first().toUtf8() + "\r\n"));
    }
    EXPECT_EQ(to.size(), 48);
    EXPECT_FALSE(to.contains(u"c7@cliente.test"_s));
    EXPECT_FALSE(to.contains(u"c9@cliente.test"_s));

    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(other.queryValue(u"select count(*) from CMP_EMAILS where DATA_ULT_ENV = current_date"_s).toInt(), 48);
    EXPECT_EQ(other.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 1 and "
                               "DATA_ENVIO = current_date"_s)
                  .toInt(),
              48);
    EXPECT_EQ(other.queryValue(u"select BLOQUEIAENVIO || MOTIVOBLOQUEIO from CMP_EMAILS where CNPJ = '7'"_s).toString(),
              u"S1"_s);
    EXPECT_TRUE(other.queryValue(u"select DATA_ULT_ENV from CMP_EMAILS where CNPJ = '9'"_s).isNull());
    other.close();

    // A second run over the same listing sends nothing.
    runShown(c, campaign::runSend);
    EXPECT_EQ(peer.messages().size(), 48);
    EXPECT_EQ(h.sent, 48);
    EXPECT_EQ(h.dialogs.infos.size(), 2);
}

namespace {

// The server's side of a dialogue on a raw connection: each step reads one line from the client,
// which must begin with `expect` (no read when it is empty), and sends `reply`.
struct Step {
    QByteArray expect;
    QByteArray reply;
};

void play(fixtures::RawPeer::Connection &c, const QList<Step> &steps)
{
    for (const Step &step : steps) {
        if (!step.expect.isEmpty()) {
            const QByteArray line = c.readLine();
            EXPECT_TRUE(line.startsWith(step.expect)) << line.toStdString() << " instead of " << step.expect.toStdString();
        }
        if (!step.reply.isEmpty())
            c.send(step.reply);
    }
}

const QByteArray kUser = "sender@avisora.test";
const QByteArray kPassword = "pw";

QList<Step> greeting()
{
    return {{{}, "220 peer.test ESMTP\r\n"}};
}

QList<Step> logIn(bool pipelining = false)
{
    return greeting() + QList<Step>{{"EHLO", pipelining ? "250-peer.test\r\n250-PIPELINING\r\n250 AUTH LOGIN\r\n"
                                                         : "250-peer.test\r\n250 AUTH LOGIN\r\n"},
                                    {"AUTH LOGIN", "334 VXNlcm5hbWU6\r\n"},
                                    {kUser.toBase64(), "334 UGFzc3dvcmQ6\r\n"},
                                    {kPassword.toBase64(), "235 ok\r\n"}};
}

QList<Step> envelope(const QByteArray &to)
{
    return {{"RSET", "250 ok\r\n"}, {"MAIL FROM:<" + kUser + ">", "250 ok\r\n"}, {"RCPT TO:<" + to + ">", "250 ok\r\n"},
            {"DATA", "354 go\r\n"}};
}

struct RawPeerRun : ::testing::Test {
    TempDatabase temp;
    std::unique_ptr<SendHarness> h;

    void SetUp() override
    {
        temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('1', 'a@x.com', 'Ana')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('2', 'd@x.com', 'Duda')"_s});
        h = std::make_unique<SendHarness>(temp.params());
        h->filter();
    }

    campaign::SendRunContext context(quint16 port)
    {
        auto c = h->context(port, QString::fromUtf8(kUser), QString::fromUtf8(kPassword));
        // A stop that waited for the grace would hold the run far longer than any test.
        c.smtpTimeouts.stopGrace = std::chrono::minutes(10);
        return c;
    }

    int records()
    {
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        const int n = other.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt() +
                      other.queryValue(u"select count(*) from CMP_EMAILS where DATA_ULT_ENV is not null"_s).toInt();
        other.close();
        return n;
    }
};

} // namespace

// Parar while a reply is awaited before any of the message is out ends the wait at once: the server
// stays silent, yet the client hangs up first. Nothing is recorded, and the run ends as stopped.
TEST_F(RawPeerRun, PararBeforeTheMessageEndsTheWaitAtOnce)
{
    struct Case {
        const char *name;
        QList<Step> before;       // played in full
        QList<QByteArray> silent; // lines read and left unanswered; the stop comes after them
    };
    const QList<Step> rset{{"RSET", "250 ok\r\n"}};
    const QList<Step> mail{{"MAIL FROM", "250 ok\r\n"}};
    const Case cases[] = {
        {"Greeting", {}, {}},
        {"Ehlo", greeting(), {"EHLO"}},
        {"Auth", logIn().first(2), {"AUTH LOGIN"}},
        {"Mail", logIn() + rset, {"MAIL FROM"}},
        {"Rcpt", logIn() + rset + mail, {"RCPT TO"}},
        // With PIPELINING the record is committed while the envelope's replies are on their way.
        {"PipelinedEnvelope", logIn(true), {"RSET", "MAIL FROM", "RCPT TO", "DATA"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::stop_source stop;
        h->events.setStopToken(stop.get_token());
        bool clientHungUp = false;
        fixtures::RawPeer peer([&](fixtures::RawPeer::Connection &conn) {
            play(conn, c.before);
            for (const QByteArray &line : c.silent)
                EXPECT_TRUE(conn.readLine().startsWith(line));
            stop.request_stop();
            clientHungUp = conn.waitForClose(60000);
        });
        h->dialogs.infos.clear();
        auto context = this->context(peer.port());
        const campaign::SendResult r = runShown(context, campaign::runSend);
        peer.received();

        EXPECT_TRUE(clientHungUp) << "the run waited on the silent server";
        EXPECT_EQ(r.end, campaign::SendEnd::Stopped);
        EXPECT_EQ(r.notTried, 2);
        EXPECT_EQ(records(), 0);
        EXPECT_EQ(h->log.lines(), QStringList{u"Envio interrompido pelo operador"_s});
        EXPECT_EQ(h->dialogs.infos, QStringList{u"Envio interrompido: 0 enviados"_s});
        EXPECT_TRUE(h->events.progress().startsWith(u"Interrompido pelo operador: 0 enviados, "_s))
            << h->events.progress().toStdString();
    }
}

// Parar once the message's end is out: the run waits for the server's answer, says so in the progress
// line, and the message counts as sent.
TEST_F(RawPeerRun, PararAfterTheEndWaitsForTheReply)
{
    std::stop_source stop;
    h->events.setStopToken(stop.get_token());
    std::atomic<bool> waitingShown{false};
    h->events.onProgress = [&](const QString &text) {
        if (text == u"Aguardando a resposta do servidor à mensagem de a@x.com…"_s)
            waitingShown = true;
    };
    fixtures::RawPeer peer([&](fixtures::RawPeer::Connection &conn) {
        play(conn, logIn() + envelope("a@x.com"));
        while (!conn.closed() && conn.readLine() != ".") {
        }
        stop.request_stop();
        for (int i = 0; i < 3000 && !waitingShown; ++i)
            conn.pause(20);
        conn.send("250 2.0.0 queued\r\n");
        play(conn, {{"QUIT", "221 bye\r\n"}});
    });
    auto context = this->context(peer.port());
    const campaign::SendResult r = runShown(context, campaign::runSend);
    peer.received();

    EXPECT_TRUE(waitingShown);
    EXPECT_EQ(r.end, campaign::SendEnd::Stopped);
    EXPECT_EQ(r.accepted, 1);
    EXPECT_EQ(r.notTried, 1);
    EXPECT_EQ(records(), 2) << "a@x.com's log row and stamp";
    EXPECT_EQ(h->log.lines(), QStringList{u"Envio interrompido pelo operador"_s});
    EXPECT_EQ(h->dialogs.infos, QStringList{u"Envio interrompido: 1 enviados"_s});
    EXPECT_TRUE(h->events.progress().startsWith(u"Interrompido pelo operador: 1 enviados, 0 recusados, 0 adiados, "
                                                "0 bloqueados, 1 não tentados em "_s))
        << h->events.progress().toStdString();
}

// An endless reply to DATA is cut at 64 KB and counts as a lost connection: the contact is tried again
// on a new connection, and when that one goes the same way the run fails. Nothing is recorded, and
// no contact is logged as failed.
TEST_F(RawPeerRun, AnEndlessReplyToDataIsALostConnection)
{
    std::atomic<qint64> sent{0};
    const auto endless = [&](fixtures::RawPeer::Connection &conn) {
        play(conn, logIn() + envelope("a@x.com").first(3));
        EXPECT_EQ(conn.readLine(), "DATA");
        const QByteArray lines = QByteArray("250-" + QByteArray(996, 'x') + "\r\n").repeated(64);
        for (int i = 0; i < 1024 && !conn.closed(); ++i) {
            conn.send(lines);
            sent += lines.size();
        }
    };
    fixtures::RawPeer peer(QList<std::function<void(fixtures::RawPeer::Connection &)>>{endless, endless});
    auto context = this->context(peer.port());
    const QString server = u"127.0.0.1:%1"_s.arg(peer.port());
    const QString cut = u"Servidor %1 enviou uma resposta com mais de 65536 bytes"_s.arg(server);
    try {
        runShown(context, campaign::runSend);
        ADD_FAILURE() << "the run ended as if it had sent";
    } catch (const campaign::ServerLostError &e) {
        EXPECT_EQ(e.message(), u"A conexão com o servidor SMTP %1 foi perdida de novo logo após a reconexão:\n%2\n\n"
                               "0 enviados nesta execução, 2 não tentados"_s.arg(server, cut));
    }
    peer.received();

    EXPECT_EQ(h->log.lines(), QStringList{u"Conexão com o servidor SMTP %1 perdida: %2 - reconectando"_s.arg(server, cut)});
    EXPECT_TRUE(h->dialogs.infos.isEmpty());
    EXPECT_EQ(records(), 0);
    EXPECT_LT(sent.load(), 64 * 1024 * 1024) << "the client read on past the cap";
}

// From the 5th message on, the server answers every final dot with a reply that never ends: each
// session loses its message after the dot. Three in a row, with no confirmed message between, and
// the run ends as failed, naming the server, with the counts; the status says so too.
TEST(SendRunAgainstPeer, AServerThatNeverConfirmsEndsTheRunAfterThreeLossesInARow)
{
    TempDatabase temp;
    for (int i = 1; i <= 9; ++i)
        temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('%1', 'c%1@x.com', 'C%1')"_s.arg(i)});
    SendHarness h(temp.params());
    h.filter();
    const auto readMessage = [](fixtures::RawPeer::Connection &conn) {
        for (QByteArray line = conn.readLine(); line != "." && !conn.closed(); line = conn.readLine()) {
        }
    };
    const auto endless = [](fixtures::RawPeer::Connection &conn) {
        const QByteArray lines = QByteArray("250-" + QByteArray(996, 'x') + "\r\n").repeated(64);
        for (int i = 0; i < 1024 && !conn.closed(); ++i)
            conn.send(lines);
    };
    int next = 1; // the contact the next message is for
    const auto session = [&](int confirmed) {
        return [&, confirmed](fixtures::RawPeer::Connection &conn) {
            play(conn, logIn());
            for (int k = 0; k <= confirmed; ++k) {
                play(conn, envelope("c" + QByteArray::number(next++) + "@x.com"));
                readMessage(conn);
                if (k < confirmed)
                    conn.send("250 ok\r\n");
            }
            endless(conn);
        };
    };
    fixtures::RawPeer peer(
        QList<std::function<void(fixtures::RawPeer::Connection &)>>{session(4), session(0), session(0), session(0), session(0)});
    auto c = h.context(peer.port(), QString::fromUtf8(kUser), QString::fromUtf8(kPassword));
    const QString server = u"127.0.0.1:%1"_s.arg(peer.port());
    const QString headline =
        u"O servidor SMTP %1 não confirmou 3 mensagens seguidas: a conexão caiu depois do ponto final de cada uma"_s.arg(server);
    try {
        runShown(c, campaign::runSend);
        ADD_FAILURE() << "the run ended as if it had sent";
    } catch (const campaign::ServerLostError &e) {
        EXPECT_TRUE(e.message().startsWith(headline + u":\n"_s)) << e.message().toStdString();
        EXPECT_TRUE(e.message().endsWith(u"\n\n4 enviados nesta execução, 2 não tentados; 3 sem confirmação do servidor "
                                         "(registrados, não serão reenviados)"_s))
            << e.message().toStdString();
        EXPECT_EQ(e.result().unconfirmed, 3);
    }
    EXPECT_TRUE(h.dialogs.infos.isEmpty());
    EXPECT_EQ(h.status.text(), u"Falhou: "_s + headline) << "the status does not keep the last contact's line";
    EXPECT_TRUE(h.events.progress().startsWith(u"Falhou: servidor SMTP %1 não confirma as mensagens; 4 enviados"_s.arg(server)))
        << h.events.progress().toStdString();
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(other.queryValue(u"select FIM_MOTIVO || ' ' || ACEITOS || ' ' || NAO_CONFIRMADOS from CMP_ENVIO_EXECUCOES"_s)
                  .toString(),
              u"ERRO 4 3"_s);
    EXPECT_EQ(other.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt(), 7) << "the unconfirmed stay recorded";
    other.close();
}

// The same over four sessions: each session counts its own losses after the dot, and the first to
// lose three in a row ends the run, however the others stand.
TEST(SendRunAgainstPeer, FourSessionsThatNeverConfirmEndTheRunToo)
{
    constexpr int kContacts = 30;
    fixtures::SmtpPeer::Options o;
    o.pipelining = true;
    o.endlessAfter = 4;
    fixtures::SmtpPeer peer(o);
    TempDatabase temp;
    QStringList seed;
    for (int i = 1; i <= kContacts; ++i)
        seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@cliente.test')"_s.arg(i);
    temp.exec(seed);
    SendHarness h(temp.params());
    h.filter();
    auto c = h.context(peer.port(), peer.options().user, peer.options().password, 4);
    const QString server = u"127.0.0.1:%1"_s.arg(peer.port());
    campaign::SendResult r;
    try {
        runShown(c, campaign::runSend);
        ADD_FAILURE() << "the run ended as if it had sent";
    } catch (const campaign::ServerLostError &e) {
        EXPECT_TRUE(e.message().startsWith(u"O servidor SMTP %1 não confirmou 3 mensagens seguidas"_s.arg(server)))
            << e.message().toStdString();
        r = e.result();
    }
    EXPECT_EQ(r.accepted, 4);
    // Four sessions lose at most two each before the first loses its third.
    EXPECT_GE(r.unconfirmed, 3);
    EXPECT_LE(r.unconfirmed, 12);
    EXPECT_EQ(r.accepted + r.unconfirmed + r.notTried, kContacts);
    EXPECT_TRUE(h.dialogs.infos.isEmpty());
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(other.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt(), r.accepted + r.unconfirmed);
    EXPECT_EQ(other.queryValue(u"select FIM_MOTIVO from CMP_ENVIO_EXECUCOES"_s).toString(), u"ERRO"_s);
    other.close();
}

// The server drops the connection once in the middle of the run: the run makes it again and goes on,
// and every contact gets the message once.
TEST(SendRunAgainstPeer, AConnectionDroppedOnceIsMadeAgainAndNobodyGetsTwo)
{
    constexpr int kContacts = 40;
    for (const auto &[pipelining, connections] : {std::pair{false, 1}, {true, 1}, {true, 4}}) {
        SCOPED_TRACE(pipelining ? "pipelining" : "one command at a time");
        SCOPED_TRACE(connections);
        fixtures::SmtpPeer::Options o;
        o.pipelining = pipelining;
        o.dropAfter = 15;
        fixtures::SmtpPeer peer(o);
        TempDatabase temp;
        QStringList seed;
        for (int i = 1; i <= kContacts; ++i)
            seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@cliente.test')"_s.arg(i);
        temp.exec(seed);
        SendHarness h(temp.params());
        h.filter();
        auto c = h.context(peer.port(), peer.options().user, peer.options().password, connections);
        const campaign::SendResult r = runShown(c, campaign::runSend);

        EXPECT_EQ(r.end, campaign::SendEnd::Completed);
        EXPECT_EQ(h.dialogs.infos, QStringList{u"Envio concluído!"_s});
        QMap<QString, int> received;
        for (const auto &m : peer.messages())
            ++received[m.recipients.value(0)];
        EXPECT_EQ(received.size(), kContacts);
        for (auto it = received.cbegin(); it != received.cend(); ++it)
            EXPECT_EQ(it.value(), 1) << it.key().toStdString();
        const QStringList lines = h.log.lines();
        EXPECT_EQ(lines.filter(u"reconectando"_s).size(), 1) << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.filter(u"Erro ao enviar email"_s).isEmpty()) << lines.join(u'\n').toStdString();
        EXPECT_EQ(r.accepted + r.unconfirmed, kContacts);
    }
}

namespace {

void expectAKilledServerFailsTheRun(int connections)
{
    SCOPED_TRACE(connections);
    constexpr int kContacts = 60;
    fixtures::SmtpPeer::Options o;
    o.pipelining = connections > 1;
    fixtures::SmtpPeer peer(o);
    TempDatabase temp;
    QStringList seed;
    for (int i = 1; i <= kContacts; ++i)
        seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@cliente.test')"_s.arg(i);
    temp.exec(seed);
    SendHarness h(temp.params());
    h.filter();
    auto c = h.context(peer.port(), peer.options().user, peer.options().password, connections);
    std::thread killer([&] {
        peer.waitForMessages(20, 60000);
        peer.kill();
    });
    campaign::SendResult r;
    QString error;
    try {
        runShown(c, campaign::runSend);
    } catch (const campaign::ServerLostError &e) {
        error = e.message();
        r = e.result();
    }
    killer.join();

    const QString server = u"127.0.0.1:%1"_s.arg(peer.port());
    ASSERT_FALSE(error.isEmpty()) << "the run ended as if it had sent";
    const QString headline = connections == 1 ? u"A conexão com o servidor SMTP %1 foi perdida e a reconexão falhou:\n"_s
                                              : u"As conexões com o servidor SMTP %1 foram perdidas e a reconexão falhou:\n"_s;
    EXPECT_TRUE(error.startsWith(headline.arg(server))) << error.toStdString();
    EXPECT_TRUE(error.contains(u"\n\n%1 enviados nesta execução, %2 não tentados"_s.arg(r.accepted).arg(r.notTried)))
        << error.toStdString();
    EXPECT_EQ(r.end, campaign::SendEnd::Failed);
    EXPECT_EQ(r.accepted + r.unconfirmed + r.notTried, kContacts);
    EXPECT_GE(r.accepted + r.unconfirmed, 20);
    EXPECT_GT(r.notTried, 0);
    EXPECT_TRUE(h.dialogs.infos.isEmpty());
    EXPECT_TRUE(h.events.progress().startsWith(u"Falhou: servidor SMTP %1 perdido; %2 enviados"_s.arg(server).arg(r.accepted)))
        << h.events.progress().toStdString();
    const QStringList lines = h.log.lines();
    EXPECT_TRUE(lines.filter(u"Erro ao enviar email"_s).isEmpty()) << lines.join(u'\n').toStdString();

    QSet<QString> delivered;
    for (const auto &m : peer.messages())
        delivered.insert(m.recipients.value(0));
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    QSet<QString> recorded;
    for (const store::Row &row : other.queryAll(u"select EMAIL from CMP_EMAILS_CAMPANHAS"_s))
        recorded.insert(row.at(0).toString());
    other.close();
    EXPECT_TRUE(recorded.contains(delivered));
    EXPECT_EQ(recorded.size(), r.accepted + r.unconfirmed);
}

} // namespace

// The server is killed in the middle of the run and its port refuses from then on: the run fails,
// naming the server and its counts; what went out is recorded, and nobody is logged as failed.
TEST(SendRunAgainstPeer, AKilledServerEndsTheRunAsFailedWithItsCounts)
{
    for (const int connections : {1, 4})
        expectAKilledServerFailsTheRun(connections);
}

// Four connections to a server that pipelines share one listing: refusals, a deferral, an address
// listed twice, a contact with two addresses and a blocked one keep their rules; the failures are
// logged in listing order; the per-run limit is exact over all sessions; the run that finishes the
// job sends to nobody twice.
TEST(SendRunAgainstPeer, FourConnectionsKeepTheListingsOrderAndTheLimitExactly)
{
    constexpr int kContacts = 40;
    fixtures::SmtpPeer::Options o;
    o.pipelining = true;
    o.repliesByName = true;
    fixtures::SmtpPeer peer(o);
    TempDatabase temp;
    const QMap<int, QString> special{{5, u"inexistente5@cliente.test"_s},
                                     {9, u"politica9@cliente.test"_s},
                                     {13, u"adiado13@cliente.test"_s},
                                     {17, u"dup@cliente.test"_s},
                                     {18, u"dup@cliente.test"_s},
                                     {21, u"m21a@cliente.test, m21b@cliente.test"_s}};
    QStringList seed;
    for (int i = 1; i <= kContacts; ++i)
        seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', '%2')"_s.arg(i).arg(
            special.value(i, u"c%1@cliente.test"_s.arg(i)));
    seed << u"insert into CMP_EMAILS_BLOCKLIST values ('c25@cliente.test')"_s;
    temp.exec(seed);

    SendHarness h(temp.params());
    h.filter();
    h.limit = u"20"_s;
    auto c = h.context(peer.port(), peer.options().user, peer.options().password, 4);
    const campaign::SendResult r = runShown(c, campaign::runSend);

    EXPECT_EQ(r.end, campaign::SendEnd::RunLimit);
    EXPECT_EQ(r.accepted, 20);
    EXPECT_EQ(h.sent, 0);
    const auto first = peer.messages();
    EXPECT_EQ(first.size(), 20);
    QSet<int> sessions;
    for (const auto &m : first)
        sessions.insert(m.session);
    EXPECT_EQ(sessions.size(), 4);
    const QStringList failures = h.log.lines().filter(u"Erro ao enviar email"_s);
    ASSERT_EQ(failures.size(), 3) << h.log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(failures[0].contains(u"inexistente5@"_s));
    EXPECT_TRUE(failures[1].contains(u"politica9@"_s));
    EXPECT_TRUE(failures[2].contains(u"adiado13@"_s));
    EXPECT_TRUE(h.log.lines().last().startsWith(u"Em uma hora inicie novamente! *** "_s));

    h.limit = u"100000"_s;
    const campaign::SendResult rest = runShown(c, campaign::runSend);
    EXPECT_EQ(rest.end, campaign::SendEnd::Completed);
    QMap<QString, int> received;
    for (const auto &m : peer.messages()) {
        for (const QString &to : m.recipients)
            ++received[to];
    }
    // Everyone but the two refused, the blocked one and the second listing of dup@ has one message.
    EXPECT_EQ(peer.messages().size(), kContacts - 2 - 1 - 1);
    EXPECT_EQ(received.size(), kContacts - 2 - 1 - 1 + 1);
    for (auto it = received.cbegin(); it != received.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    EXPECT_EQ(received.value(u"adiado13@cliente.test"_s), 1);
    EXPECT_EQ(received.value(u"m21b@cliente.test"_s), 1);
    EXPECT_FALSE(received.contains(u"c25@cliente.test"_s));
}

// The account's pace counts the messages of every session: an hour cap ends the run at exactly the
// cap, and a domain at its cap is passed over while the other domains go on.
TEST(SendRunAgainstPeer, FourConnectionsKeepThePace)
{
    struct Case {
        const char *name;
        campaign::PaceProfile pace;
        campaign::SendEnd end;
        int sent;
    };
    campaign::PaceProfile hour;
    hour.perHour = 7;
    campaign::PaceProfile domain;
    domain.domains = campaign::parseDomainLimits(u"b.test=3/h"_s);
    const Case cases[] = {{"hour cap", hour, campaign::SendEnd::PaceCap, 7},
                          {"domain cap", domain, campaign::SendEnd::Completed, 10 + 3}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fixtures::SmtpPeer::Options o;
        o.pipelining = true;
        fixtures::SmtpPeer peer(o);
        TempDatabase temp;
        QStringList seed;
        for (int i = 1; i <= 20; ++i)
            seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@%2.test')"_s.arg(i).arg(i % 2 ? u"a"_s : u"b"_s);
        temp.exec(seed);
        SendHarness h(temp.params());
        h.filter();
        auto c = h.context(peer.port(), peer.options().user, peer.options().password, 4);
        c.pace = k.pace;
        const campaign::SendResult r = runShown(c, campaign::runSend);
        EXPECT_EQ(r.end, k.end);
        EXPECT_EQ(r.accepted, k.sent);
        EXPECT_EQ(peer.messages().size(), k.sent);
        if (k.end == campaign::SendEnd::Completed) {
            EXPECT_EQ(r.accepted + r.notTried, 20) << h.log.lines().join(u'\n').toStdString();
        }
    }
}
