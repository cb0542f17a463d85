#include "child_start.h"
#include "send_harness.h"
#include "smtp_peer.h"
#include "tempdb.h"

#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

using namespace Qt::Literals::StringLiterals;

namespace {

// Starts the sending child on the database; its pid, or 0 when it did not start.
qint64 startChild(QProcess &child, const TempDatabase &temp, const fixtures::SmtpPeer &peer, int connections = 1)
{
    static const QTemporaryDir locks;
    keepEngineLocksApart(child, locks);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(QStringLiteral(AVISORA_BIN_DIR "/avisora_send_child"),
                {temp.path(), QString::number(peer.port()), peer.options().user, peer.options().password,
                 QStringLiteral(AVISORA_BIN_DIR), QString::number(connections)});
    return child.waitForStarted(10000) ? child.processId() : 0;
}

void finishTheJob(const TempDatabase &temp, const fixtures::SmtpPeer &peer)
{
    SendHarness h(temp.params());
    h.limit = u"100000"_s;
    h.filter();
    auto c = h.context(peer.port(), peer.options().user, peer.options().password);
    runShown(c, campaign::runSend);
}

QSet<QString> loggedAddresses(const TempDatabase &temp)
{
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    QSet<QString> logged;
    for (const store::Row &r : db.queryAll(u"select EMAIL from CMP_EMAILS_CAMPANHAS"_s))
        logged.insert(r.at(0).toString());
    db.close();
    return logged;
}

// The message ledger agrees with the campaign log once the dead runs are closed: an address of the
// round has a campaign-log row exactly when one of its messages is accepted or unconfirmed, and no
// message is left in flight.
void expectLedgerMatchesTheLog(const TempDatabase &temp, const QString &domain)
{
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    QSet<QString> kept;
    int inFlight = 0;
    for (const store::Row &r : db.queryAll(u"select EMAIL, RESULTADO from CMP_ENVIOS"_s)) {
        const QString email = QString::fromUtf8(r.at(0).toByteArray());
        const QString result = r.at(1).toString();
        if (!email.endsWith(domain))
            continue;
        inFlight += result == u"E"_s;
        if (result == u"A"_s || result == u"U"_s)
            kept.insert(email);
    }
    db.close();
    EXPECT_EQ(inFlight, 0);
    EXPECT_EQ(kept, loggedAddresses(temp));
}

} // namespace

// Killed while the server holds back its answer to the message's end: that message is recorded
// (it may have been delivered), and the next run sends only the rest.
TEST(SendRunCrash, KilledWhileTheEndIsUnansweredKeepsThatMessageRecorded)
{
    constexpr int kContacts = 60;
    constexpr int kBeforeKill = 20;
    TempDatabase temp;
    QStringList seed;
    for (int i = 1; i <= kContacts; ++i)
        seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@cliente.test')"_s.arg(i);
    temp.exec(seed);

    QSet<QString> delivered;
    {
        fixtures::SmtpPeer::Options o;
        o.stallAfter = kBeforeKill;
        fixtures::SmtpPeer peer(o);
        QProcess child;
        const qint64 pid = startChild(child, temp, peer);
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(peer.waitUntilStalled(120000)) << "the child never reached the server's hold";
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(10000));
        for (const auto &m : peer.messages())
            delivered.insert(m.recipients.value(0));
    }
    ASSERT_EQ(delivered.size(), kBeforeKill);

    const QSet<QString> logged = loggedAddresses(temp);
    EXPECT_EQ(logged.size(), kBeforeKill + 1);
    EXPECT_TRUE(logged.contains(delivered));

    fixtures::SmtpPeer peer;
    finishTheJob(temp, peer);
    QSet<QString> second;
    for (const auto &m : peer.messages())
        second.insert(m.recipients.value(0));
    EXPECT_EQ(second.size(), kContacts - kBeforeKill - 1);
    EXPECT_FALSE(second.intersects(logged));
    EXPECT_EQ((second + logged).size(), kContacts);
}

// Runs over one SMTP connection and over four.
class SendRunKills : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Connections, SendRunKills, ::testing::Values(1, 4));

// The sending process is killed at 30 random instants of its runs (starting up, rendering, between
// commands, committing, waiting for replies), against a server that pipelines. Over all of them no
// address receives two messages across the killed run and the run that finishes the job, and every
// contact was sent to once or is recorded as sent without delivery: at most the messages in flight,
// two for each connection (one whose end is out, one whose envelope is).
TEST_P(SendRunKills, KilledAtRandomInstantsNeverSendsTwice)
{
    const int connections = GetParam();
    constexpr int kRounds = 30;
    constexpr int kContacts = 16;
    TempDatabase temp;
    fixtures::SmtpPeer::Options o;
    o.pipelining = true;
    fixtures::SmtpPeer peer(o);
    QRandomGenerator random(20261217 + connections);
    int accepted = 0; // messages the peer has accepted so far, all rounds together
    int undelivered = 0;

    for (int round = 0; round < kRounds; ++round) {
        const QString domain = u"@r%1.cliente.test"_s.arg(round);
        QStringList seed{u"delete from CMP_EMAILS_CAMPANHAS"_s, u"delete from CMP_EMAILS"_s};
        for (int i = 1; i <= kContacts; ++i)
            seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1%2')"_s.arg(i).arg(domain);
        temp.exec(seed);

        // A point of the run: after some messages went through, and up to about one message's time
        // more (with forced writes), anywhere within the next message's cycle; in the start-up when
        // none went through yet.
        const int after = int(random.bounded(kContacts - 1));
        const int extraMicroseconds = int(random.bounded(15000));
        {
            QProcess child;
            const qint64 pid = startChild(child, temp, peer, connections);
            ASSERT_GT(pid, 0);
            ASSERT_TRUE(peer.waitForMessages(accepted + after, 60000)) << "round " << round;
            QThread::usleep(extraMicroseconds);
            if (child.state() != QProcess::NotRunning)
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            ASSERT_TRUE(child.waitForFinished(10000));
        }
        finishTheJob(temp, peer);

        QMap<QString, int> received;
        const auto messages = peer.messages();
        for (const auto &m : messages.mid(accepted)) {
            for (const QString &to : m.recipients) {
                if (to.endsWith(domain))
                    ++received[to];
            }
        }
        accepted = int(messages.size());
        const QSet<QString> logged = loggedAddresses(temp);
        expectLedgerMatchesTheLog(temp, domain);
        int notDelivered = 0;
        for (int i = 1; i <= kContacts; ++i) {
            const QString to = u"c%1%2"_s.arg(i).arg(domain);
            EXPECT_LE(received.value(to), 1) << to.toStdString() << " got two messages";
            EXPECT_TRUE(logged.contains(to)) << to.toStdString() << " is not recorded";
            if (received.value(to) == 0)
                ++notDelivered;
        }
        EXPECT_LE(notDelivered, connections == 1 ? 1 : 2 * connections)
            << "round " << round << ": more than the messages in flight went missing";
        undelivered += notDelivered;
    }
    // The kills hit the narrow window between a record and its message's arrival now and then.
    std::printf("recorded, undelivered messages left by %d kills: %d\n", kRounds, undelivered);
}

namespace {

// The run's own transport, which asks for the stop before the reply line drawn for it.
class StopBeforeLine : public mailer::LineTransport {
public:
    StopBeforeLine(std::unique_ptr<mailer::LineTransport> t, std::function<void()> beforeRead)
        : m_t(std::move(t)), m_beforeRead(std::move(beforeRead))
    {
    }
    void setStopToken(std::stop_token stop) override { m_t->setStopToken(std::move(stop)); }
    void setStopGrace(mailer::milliseconds grace, std::function<void()> graceBegins = {}) override
    {
        m_t->setStopGrace(grace, std::move(graceBegins));
    }
    void connectToHost(const QString &h, quint16 p, mailer::milliseconds t) override { m_t->connectToHost(h, p, t); }
    void writeLine(const QByteArray &l, mailer::milliseconds t) override { m_t->writeLine(l, t); }
    void write(const QByteArray &b, mailer::milliseconds t) override { m_t->write(b, t); }
    QByteArray readLine(const QDeadlineTimer &d, qsizetype max = mailer::kMaxReplyLineBytes) override
    {
        m_beforeRead();
        return m_t->readLine(d, max);
    }
    void startTls(mailer::milliseconds t) override { m_t->startTls(t); }
    bool isOpen() const override { return m_t->isOpen(); }
    void close() override { m_t->close(); }
    QString tlsVersion() const override { return m_t->tlsVersion(); }

private:
    std::unique_ptr<mailer::LineTransport> m_t;
    std::function<void()> m_beforeRead;
};

} // namespace

// "Parar" at 30 random points of a run against a server that pipelines, each drawn from the run's
// own progress: after k accepted messages, before the j-th reply line after that (in the start-up
// when k is 0, otherwise inside a message's dialogue or between two). The run ends at its next stop
// point, and across it and the run that finishes the job no address receives two messages, every
// message that went out is recorded, and no record is left without its message (a stop, unlike a
// kill, never leaves a message in flight).
TEST_P(SendRunKills, StoppedAtRandomInstantsNeverSendsTwiceNorLeavesASendUnrecorded)
{
    const int connections = GetParam();
    constexpr int kRounds = 30;
    constexpr int kContacts = 16;
    // A message's dialogue reads four reply lines; at most two messages a connection are on their way.
    constexpr int kLinesOfAMessage = 4;
    TempDatabase temp;
    fixtures::SmtpPeer::Options o;
    o.pipelining = true;
    fixtures::SmtpPeer peer(o);
    QRandomGenerator random(20261218 + connections);
    int accepted = 0;
    int stoppedRuns = 0;

    for (int round = 0; round < kRounds; ++round) {
        const QString domain = u"@p%1.cliente.test"_s.arg(round);
        QStringList seed{u"delete from CMP_EMAILS_CAMPANHAS"_s, u"delete from CMP_EMAILS"_s};
        for (int i = 1; i <= kContacts; ++i)
            seed << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1%2')"_s.arg(i).arg(domain);
        temp.exec(seed);

        // Drawn so that contacts are still to be walked when the stop comes: the run must end at it.
        const int after = int(random.bounded(kContacts - 2 * connections - 1));
        const int lines = int(random.bounded(kLinesOfAMessage));
        {
            SendHarness h(temp.params());
            h.limit = u"100000"_s;
            h.filter();
            std::stop_source stop;
            h.events.setStopToken(stop.get_token());
            int linesSince = 0;
            auto c = h.context(peer.port(), peer.options().user, peer.options().password, connections);
            c.makeTransport = [&](const mailer::TlsSettings &tls) {
                return std::make_unique<StopBeforeLine>(std::make_unique<mailer::TcpTransport>(tls), [&] {
                    if (h.sent >= after && linesSince++ == lines)
                        stop.request_stop();
                });
            };
            const campaign::SendResult r = runShown(c, campaign::runSend);
            EXPECT_TRUE(stop.stop_requested()) << "round " << round;
            if (h.log.lines().contains(u"Envio interrompido pelo operador"_s)) {
                ++stoppedRuns;
                EXPECT_EQ(r.end, campaign::SendEnd::Stopped);
                EXPECT_TRUE(h.status.text().endsWith(u"Interrompido pelo operador"_s)) << h.status.text().toStdString();
                EXPECT_EQ(h.dialogs.infos, QStringList{u"Envio interrompido: %1 enviados"_s.arg(r.accepted)});
                EXPECT_LT(r.accepted, kContacts);
            } else {
                EXPECT_EQ(h.dialogs.infos, QStringList{u"Envio concluído!"_s});
            }
        }
        // What the stopped run sent is recorded, and what it recorded went out.
        const QSet<QString> afterStop = loggedAddresses(temp);
        QSet<QString> sentBeforeStop;
        for (const auto &m : peer.messages().mid(accepted)) {
            for (const QString &to : m.recipients) {
                if (to.endsWith(domain))
                    sentBeforeStop.insert(to);
            }
        }
        EXPECT_EQ(afterStop, sentBeforeStop) << "round " << round;
        expectLedgerMatchesTheLog(temp, domain);

        finishTheJob(temp, peer);
        QMap<QString, int> received;
        const auto messages = peer.messages();
        for (const auto &m : messages.mid(accepted)) {
            for (const QString &to : m.recipients) {
                if (to.endsWith(domain))
                    ++received[to];
            }
        }
        accepted = int(messages.size());
        const QSet<QString> logged = loggedAddresses(temp);
        expectLedgerMatchesTheLog(temp, domain);
        for (int i = 1; i <= kContacts; ++i) {
            const QString to = u"c%1%2"_s.arg(i).arg(domain);
            EXPECT_EQ(received.value(to), 1) << to.toStdString() << " round " << round;
            EXPECT_TRUE(logged.contains(to)) << to.toStdString() << " is not recorded";
        }
    }
    // Every stop came with contacts left to walk, whatever the machine's speed.
    EXPECT_EQ(stoppedRuns, kRounds);
}
