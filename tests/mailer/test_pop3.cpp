/*
 * Drives Pop3Client against a scripted in-memory server and checks which commands it sends, in
 * what order, and how it ends when a step fails. The transport answers a command only if it equals
 * the next step of the script, so a wrong or early command gets no reply and surfaces as a
 * NetworkError. The shared constants make up a plain log-in of CAPA, USER and PASS, which the
 * tests extend, replace or cut short. Two parameterised suites run tables of refusals and of the
 * TLS requirement.
 */
#include "scripted_transport.h"

#include <mailer/pop3.h>

#include <gtest/gtest.h>

using namespace mailer;
using namespace Qt::Literals::StringLiterals;

namespace {

// The tls settings keep their defaults, under which a log-in without STLS goes through; the suite
// that requires TLS changes a copy.
const Pop3Account kAccount{u"pop.provider.test"_s, 110, u"sender@avisora.test"_s, u"pop-secret"_s};
// The part in angle brackets is the timestamp with which a server announces APOP; the scripts
// still expect USER and PASS.
const QList<QByteArray> kGreeting{"+OK POP3 server ready <1896.697170952@pop.provider.test>"};
const QString kConnect = u"<connect pop.provider.test:110>"_s;
// STLS is not offered, so the client goes straight on to USER. The "." ends the listing and must
// not turn up among the capabilities.
const Exchange kCapa{"CAPA", {"+OK Capability list follows", "TOP", "USER", "SASL PLAIN", "."}};
const Exchange kUser{"USER sender@avisora.test", {"+OK"}};
const Exchange kPass{"PASS pop-secret", {"+OK maildrop has 2 messages"}};

} // namespace

TEST(Pop3Client, LogsInAndStaysOpenUntilQuit)
{
    ScriptedTransport transport(kGreeting, {kCapa, kUser, kPass, {"QUIT", {"+OK bye"}}});
    Pop3Client client(transport);
    client.open(kAccount);
    EXPECT_TRUE(client.isOpen());
    EXPECT_FALSE(client.isEncrypted());
    EXPECT_EQ(client.capabilities(), QStringList({u"TOP"_s, u"USER"_s, u"SASL PLAIN"_s}));
    client.quit();
    EXPECT_EQ(transport.log, QStringList({kConnect, u"CAPA"_s, u"USER sender@avisora.test"_s, u"PASS pop-secret"_s,
                                          u"QUIT"_s, u"<close>"_s}));
    EXPECT_FALSE(client.isOpen());
}

TEST(Pop3Client, CapaRefusedStillLogsIn)
{
    // CAPA is an optional command, so an -ERR to it only leaves the capability list empty, where
    // an -ERR to USER or PASS ends the session.
    ScriptedTransport transport(kGreeting, {{"CAPA", {"-ERR unknown command"}}, kUser, kPass});
    Pop3Client client(transport);
    client.open(kAccount);
    EXPECT_TRUE(transport.scriptDone());
    EXPECT_TRUE(client.capabilities().isEmpty());
}

TEST(Pop3Client, StlsComesBeforeTheLogIn)
{
    // CAPA is scripted twice: the list received before TLS came in clear text and could have been
    // altered, so the client has to ask again once the connection is encrypted.
    ScriptedTransport transport(kGreeting, {{"CAPA", {"+OK", "USER", "STLS", "."}},
                                            {"STLS", {"+OK Begin TLS negotiation"}},
                                            {"CAPA", {"+OK", "USER", "."}},
                                            kUser,
                                            kPass});
    Pop3Client client(transport);
    client.open(kAccount);
    EXPECT_EQ(transport.log, QStringList({kConnect, u"CAPA"_s, u"STLS"_s, u"<tls>"_s, u"CAPA"_s,
                                          u"USER sender@avisora.test"_s, u"PASS pop-secret"_s}));
    EXPECT_TRUE(client.isEncrypted());
}

namespace {

// One refused log-in. The script stops at the refusal, and text is the whole message expected: the
// sentence naming the refused step, a line break, then the server's line.
struct Pop3FailureCase {
    const char *name;
    QList<QByteArray> greeting;
    QList<Exchange> script;
    QString text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Pop3FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class Pop3Failure : public testing::TestWithParam<Pop3FailureCase> {};

// Having scriptDone true shows that the client got as far as the refusal, and "<close>" as the
// last log entry shows that it sent nothing afterwards, not even QUIT.
TEST_P(Pop3Failure, ClosesAndRaisesTheServerText)
{
    const Pop3FailureCase &c = GetParam();
    ScriptedTransport transport(c.greeting, c.script);
    Pop3Client client(transport);
    try {
        client.open(kAccount);
        FAIL() << "open succeeded";
    } catch (const Pop3ReplyError &e) {
        EXPECT_EQ(e.message(), c.text);
        // This matters most in the Password case, where the refused line itself holds the
        // password: the message may name PASS but not quote the command.
        EXPECT_FALSE(e.message().contains(kAccount.password));
    }
    EXPECT_TRUE(transport.scriptDone());
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(transport.log.last(), u"<close>"_s);
}

// NotPop3 greets with an SMTP banner: a first line without +OK is refused just like an -ERR.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3Failure,
    testing::Values(Pop3FailureCase{"Greeting", {"-ERR server busy"}, {}, u"O servidor POP3 recusou a conexão na saudação:\n-ERR server busy"_s},
                    Pop3FailureCase{"NotPop3", {"220 smtp.provider.test ESMTP"}, {},
                                    u"O servidor POP3 recusou a conexão na saudação:\n220 smtp.provider.test ESMTP"_s},
                    Pop3FailureCase{"User", kGreeting, {kCapa, {"USER sender@avisora.test", {"-ERR no such user"}}},
                                    u"O servidor POP3 recusou USER:\n-ERR no such user"_s},
                    Pop3FailureCase{"Password", kGreeting, {kCapa, kUser, {"PASS pop-secret", {"-ERR [AUTH] Invalid login"}}},
                                    u"O servidor POP3 recusou PASS:\n-ERR [AUTH] Invalid login"_s},
                    Pop3FailureCase{"Stls", kGreeting,
                                    {{"CAPA", {"+OK", "STLS", "."}}, {"STLS", {"-ERR TLS unavailable"}}},
                                    u"O servidor POP3 recusou STLS:\n-ERR TLS unavailable"_s}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Pop3Client, NoAnswerIsANetworkError)
{
    // The empty reply matches the step but queues no line, so the client's next read throws as a
    // time-out would.
    ScriptedTransport transport(kGreeting, {kCapa, kUser, {"PASS pop-secret", {}}});
    Pop3Client client(transport);
    EXPECT_THROW(client.open(kAccount), NetworkError);
    EXPECT_FALSE(client.isOpen());
}

TEST(Pop3Client, QuitOnANeverOpenedClientDoesNothing)
{
    ScriptedTransport transport(kGreeting, {});
    Pop3Client client(transport);
    EXPECT_NO_THROW(client.quit());
    EXPECT_TRUE(transport.log.isEmpty());
}

namespace {

// When refused is true the script ends at CAPA, because nothing may be sent after it.
struct Pop3RequireTlsCase {
    const char *name;
    QList<Exchange> script;
    bool refused;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Pop3RequireTlsCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class Pop3RequireTls : public testing::TestWithParam<Pop3RequireTlsCase> {};

// With MailRequireTls on, USER and PASS only ever follow STLS.
TEST_P(Pop3RequireTls, RefusesAPlainServerBeforeUser)
{
    const Pop3RequireTlsCase &c = GetParam();
    ScriptedTransport transport(kGreeting, c.script);
    Pop3Client client(transport);
    Pop3Account account = kAccount;
    account.tls.require = true;
    try {
        client.open(account);
        // Reached only when open returned, so a case marked refused fails here.
        EXPECT_FALSE(c.refused) << "open succeeded";
        EXPECT_TRUE(client.isEncrypted());
    } catch (const common::Error &e) {
        EXPECT_TRUE(c.refused) << e.message().toStdString();
        // The catch takes the general error type, so this check on the setting's name keeps an
        // unrelated failure, such as a missing reply, from passing as the refusal.
        EXPECT_TRUE(e.message().contains(u"MailRequireTls"_s)) << e.message().toStdString();
        EXPECT_FALSE(client.isOpen());
        EXPECT_FALSE(transport.log.contains(u"USER sender@avisora.test"_s));
    }
    EXPECT_TRUE(transport.scriptDone());
}

// CapaRefused gets the same reply that lets an account with default settings log in, but here it
// must stop the client. In StlsOffered the second CAPA no longer lists STLS, so the client has to
// go by the encryption already in place and not by the latest list.
INSTANTIATE_TEST_SUITE_P(
    Cases, Pop3RequireTls,
    testing::Values(Pop3RequireTlsCase{"NoStls", {kCapa}, true},
                    Pop3RequireTlsCase{"CapaRefused", {{"CAPA", {"-ERR unknown command"}}}, true},
                    Pop3RequireTlsCase{"StlsOffered",
                                       {{"CAPA", {"+OK", "STLS", "."}}, {"STLS", {"+OK go"}}, kCapa, kUser, kPass},
                                       false}),
    [](const auto &info) { return std::string(info.param.name); });
