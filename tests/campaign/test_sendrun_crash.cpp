#include "send_harness.h"
#include "smtp_peer.h"
#include "tempdb.h"

#include <QProcess>
#include <QSet>
#include <gtest/gtest.h>

#include <signal.h>

using namespace Qt::Literals::StringLiterals;

// A send run killed part-way through must leave exactly one campaign-log row for every message the
// server accepted, so that the next run sends the rest and nothing twice.
TEST(SendRunCrash, KilledRunLosesNoRecordAndTheNextRunSendsOnlyTheRest)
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
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(AVISORA_BIN_DIR "/avisora_send_child"),
                    {temp.path(), QString::number(peer.port()), o.user, o.password, QStringLiteral(AVISORA_BIN_DIR)});
        ASSERT_TRUE(child.waitForStarted(10000));
        ASSERT_TRUE(peer.waitUntilStalled(120000)) << "the child never reached the server's hold";
        ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(10000));
        for (const auto &m : peer.messages())
            delivered.insert(m.recipients.value(0));
    }
    ASSERT_EQ(delivered.size(), kBeforeKill);

    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    QSet<QString> logged;
    for (const store::Row &r : db.queryAll(u"select EMAIL from CMP_EMAILS_CAMPANHAS"_s))
        logged.insert(r.at(0).toString());
    EXPECT_EQ(logged, delivered);
    EXPECT_EQ(db.queryValue(u"select count(*) from CMP_EMAILS where DATA_ULT_ENV is not null"_s).toInt(), kBeforeKill);
    db.close();

    fixtures::SmtpPeer peer;
    SendHarness h(temp.params());
    h.filter();
    auto c = h.context(peer.port(), peer.options().user, peer.options().password);
    campaign::runSend(c);

    QSet<QString> second;
    for (const auto &m : peer.messages())
        second.insert(m.recipients.value(0));
    EXPECT_EQ(second.size(), kContacts - kBeforeKill);
    EXPECT_TRUE(!second.intersects(delivered));
    EXPECT_EQ((second + delivered).size(), kContacts);
}
