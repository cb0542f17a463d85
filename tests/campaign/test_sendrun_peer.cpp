#include "send_harness.h"
#include "smtp_peer.h"
#include "tempdb.h"

#include <QSet>
#include <gtest/gtest.h>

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
    campaign::runSend(c);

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
    campaign::runSend(c);
    EXPECT_EQ(peer.messages().size(), 48);
    EXPECT_EQ(h.sent, 48);
    EXPECT_EQ(h.dialogs.infos.size(), 2);
}
