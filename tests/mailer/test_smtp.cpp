/*
 * Runs SmtpClient through sessions with a scripted server and then through some over real sockets.
 * In the scripted tests, helpers build the list of expected commands and replies, a
 * ScriptedTransport plays it, and the test compares the transport's log, writes and data with what
 * that list implies. The client is opened first, then sends, then quits; send can call a commit
 * point after DATA is written and before the message ends. The later tests use TcpTransport with a
 * local SmtpPeer or a bare socket, to cover certificates, timeouts and refused connections.
 */
#include "scripted_transport.h"

#include <mailer/smtp.h>
#include <smtp_peer.h>

#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mailer;
using namespace Qt::Literals::StringLiterals;

namespace {

const QList<QByteArray> kGreeting{"220 mail.provider.test ESMTP ready"};
// Host and port appear again in kConnect, and the user name is also the sender in the scripted
// MAIL FROM lines, so a change here has to be made there too.
const SmtpAccount kAccount{u"mail.provider.test"_s, 587, u"sender@avisora.test"_s, u"s3cr3t-pass"_s};
const QString kLocalName = u"workstation.test"_s;

// AUTH LOGIN carries the user name and the password as base64, here of their UTF-8 bytes.
QByteArray b64(const QString &text)
{
    return text.toUtf8().toBase64();
}

// Builds the EHLO exchange. In a multi-line SMTP reply the lines before the last have a hyphen
// after the code, so STARTTLS and AUTH LOGIN give "250-mail.provider.test", "250-STARTTLS" and
// "250 AUTH LOGIN". With no capabilities the host line is the last one and takes the space.
Exchange ehlo(const QList<QByteArray> &capabilities)
{
    QList<QByteArray> reply;
    reply << (capabilities.isEmpty() ? "250 mail.provider.test" : "250-mail.provider.test");
    for (qsizetype i = 0; i < capabilities.size(); ++i)
        reply << (i + 1 < capabilities.size() ? "250-" : "250 ") + capabilities[i];
    return {"EHLO workstation.test", reply};
}

// The accepted login: a 334 asks for the next item and 235 ends it. Cases that stop early spell
// out their own exchanges.
QList<Exchange> authLogin()
{
    return {{"AUTH LOGIN", {"334 VXNlcm5hbWU6"}},
            {b64(kAccount.userName), {"334 UGFzc3dvcmQ6"}},
            {b64(kAccount.password), {"235 2.7.0 Authentication successful"}}};
}

// Gives the commands of a script as the transport logs them, so one list serves both as the
// server's part and as the expected order.
QStringList logOf(const QList<Exchange> &script)
{
    QStringList lines;
    for (const Exchange &step : script)
        lines << QString::fromUtf8(step.expect);
    return lines;
}

// Besides commands, the transport's log holds markers in angle brackets: this one for the
// connection, <tls> for the handshake and <close> for the end.
const QString kConnect = u"<connect mail.provider.test:587>"_s;

} // namespace

// Without PIPELINING every command waits for its reply; the commit point runs once DATA is written
// and before its reply is read.
TEST(SmtpClient, FullSessionFollowsTheCommandOrder)
{
    QList<Exchange> script{ehlo({"AUTH PLAIN LOGIN", "8BITMIME"})};
    script += authLogin();
    // The 251 reply to the second recipient counts as accepted, just like 250.
    script += QList<Exchange>{{"RSET", {"250 2.0.0 Flushed"}},
                              {"MAIL FROM:<sender@avisora.test>", {"250 2.1.0 Ok"}},
                              {"RCPT TO:<ana@cliente.test>", {"250 2.1.5 Ok"}},
                              {"RCPT TO:<bia@cliente.test>", {"251 2.1.5 User not local; will forward"}},
                              {"DATA", {"354 End data with <CR><LF>.<CR><LF>"}},
                              {".", {"250 2.0.0 Ok: queued"}},
                              {"QUIT", {"221 2.0.0 Bye"}}};
    ScriptedTransport transport(kGreeting, script);
    SmtpClient client(transport);

    client.open(kAccount, kLocalName);
    EXPECT_TRUE(client.isOpen());
    EXPECT_TRUE(client.isAuthenticated());
    EXPECT_FALSE(client.isEncrypted());
    EXPECT_EQ(client.capabilities(), QStringList({u"AUTH PLAIN LOGIN"_s, u"8BITMIME"_s}));
    EXPECT_FALSE(client.isPipelining());

    // The sender address is trimmed; recipients keep their order.
    QStringList logAtCommit;
    // Starts at -1 so that a commit point that never runs cannot pass for one that saw a reply
    // waiting.
    qsizetype unreadAtCommit = -1;
    client.send(u"  sender@avisora.test "_s, {{u"Ana"_s, u"ana@cliente.test"_s}, {{}, u"bia@cliente.test"_s}},
                "Subject: x\r\n\r\nbody\r\n", [&] {
                    logAtCommit = transport.log;
                    unreadAtCommit = transport.unreadReplies();
                });
    client.quit();

    // Compares the whole log, so an extra command anywhere fails the test as surely as a missing
    // one.
    EXPECT_EQ(transport.log, QStringList{kConnect} + logOf(script) + QStringList{u"<close>"_s});
    EXPECT_EQ(logAtCommit.last(), u"DATA"_s);
    // The one unread reply is the 354 to DATA; replies to commands not yet sent are not counted.
    EXPECT_EQ(unreadAtCommit, 1);
    for (const QByteArray &write : transport.writes)
        EXPECT_EQ(write.count("\r\n"), 1) << write.constData();
    // The end mark is logged as a command of its own and is not part of data.
    EXPECT_EQ(transport.data, "Subject: x\r\n\r\nbody\r\n");
    EXPECT_TRUE(transport.scriptDone());
    EXPECT_FALSE(client.isOpen());
}

// A 502 to EHLO is not an error by itself: the client tries HELO on the same connection and goes
// on with an empty capability list.
TEST(SmtpClient, HeloWhenEhloIsRefused)
{
    ScriptedTransport transport(kGreeting, {{"EHLO workstation.test", {"502 5.5.2 Command not recognized"}},
                                            {"HELO workstation.test", {"250 mail.provider.test"}}});
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    EXPECT_TRUE(client.isOpen());
    EXPECT_TRUE(client.capabilities().isEmpty());
    // Nothing is offered after HELO, so no AUTH is tried although a user name is set.
    EXPECT_EQ(transport.log, QStringList({kConnect, u"EHLO workstation.test"_s, u"HELO workstation.test"_s}));
    EXPECT_FALSE(client.isAuthenticated());
}

namespace {

struct OpenFailureCase {
    const char *name;
    QList<QByteArray> greeting;
    QList<Exchange> script;
    // The code of the reply that ends the attempt, which for HeloRefused is the 501 to HELO and
    // not the 500 to EHLO.
    int code;
    QString text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const OpenFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class SmtpOpenFailure : public testing::TestWithParam<OpenFailureCase> {};

// Greeting and EHLO/HELO failures close the connection and report the server's text.
TEST_P(SmtpOpenFailure, ClosesAndRaisesTheReplyText)
{
    const OpenFailureCase &c = GetParam();
    ScriptedTransport transport(c.greeting, c.script);
    SmtpClient client(transport);
    // A try block instead of EXPECT_THROW, because the error's code and message are checked too.
    // FAIL leaves the test at once.
    try {
        client.open(kAccount, kLocalName);
        FAIL() << "open succeeded";
    } catch (const SmtpReplyError &e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.text);
    }
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(transport.log.last(), u"<close>"_s);
    EXPECT_TRUE(transport.scriptDone());
}

// A refused STARTTLS ends the session even though AUTH LOGIN was offered beside it: the client
// does not go on in plain text. The lambda makes the case name part of the test name, so names
// must be unique and hold nothing but letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpOpenFailure,
    testing::Values(
        OpenFailureCase{"GreetingRefused", {"554-mail.provider.test", "554 No SMTP service for you"}, {}, 554,
                        u"O servidor SMTP recusou a conexão na saudação:\n554-mail.provider.test\n554 No SMTP service for you"_s},
        OpenFailureCase{"HeloRefused",
                        kGreeting,
                        {{"EHLO workstation.test", {"500 unknown"}}, {"HELO workstation.test", {"501 5.5.4 Bad name"}}},
                        501,
                        u"O servidor SMTP recusou HELO:\n501 5.5.4 Bad name"_s},
        OpenFailureCase{"StartTlsRefused",
                        kGreeting,
                        {ehlo({"STARTTLS", "AUTH LOGIN"}), {"STARTTLS", {"454 4.7.0 TLS not available"}}},
                        454,
                        u"O servidor SMTP recusou STARTTLS:\n454 4.7.0 TLS not available"_s}),
    [](const auto &info) { return std::string(info.param.name); });

// With no greeting to read there is no reply to report, so the error is a NetworkError and not an
// SmtpReplyError.
TEST(SmtpClient, SilentServerIsANetworkErrorAndCloses)
{
    ScriptedTransport transport({}, {});
    SmtpClient client(transport);
    EXPECT_THROW(client.open(kAccount, kLocalName), NetworkError);
    EXPECT_FALSE(client.isOpen());
}

namespace {

struct AuthCase {
    const char *name;
    QByteArray authCapability;
    // Replaces the user name of kAccount. When it is empty no login is tried, even if LOGIN is
    // offered.
    QString userName;
    // The AUTH steps the server expects; empty means that no AUTH command may be sent.
    QList<Exchange> authScript;
    // False both for a refused login and for an open that succeeds without one; error tells the
    // two apart.
    bool authenticated;
    QString error; // empty: open succeeds
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AuthCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class SmtpAuthLogin : public testing::TestWithParam<AuthCase> {};

TEST_P(SmtpAuthLogin, FollowsTheLoginRule)
{
    const AuthCase &c = GetParam();
    ScriptedTransport transport(kGreeting, QList<Exchange>{ehlo({"SIZE 1000", c.authCapability})} + c.authScript);
    SmtpClient client(transport);
    SmtpAccount account = kAccount;
    account.userName = c.userName;
    try {
        client.open(account, kLocalName);
        EXPECT_TRUE(c.error.isEmpty()) << "open succeeded";
    } catch (const SmtpReplyError &e) {
        EXPECT_EQ(e.message(), c.error);
        // The refusal text is meant to be shown, so the password must not be quoted in it.
        EXPECT_FALSE(e.message().contains(kAccount.password));
    }
    EXPECT_EQ(client.isAuthenticated(), c.authenticated);
    EXPECT_TRUE(transport.scriptDone());
    // The 2 stands for the connection and EHLO: Login gives 2 + 3 = 5 entries and AuthLoginRefused
    // 2 + 1 = 3. There is no room for a <close> entry, so a refused AUTH leaves the connection
    // open, unlike a refused greeting.
    EXPECT_EQ(transport.log.size(), 2 + c.authScript.size()) << transport.log.join(u" | "_s).toStdString();
}

// An offer without LOGIN gives an open session with no login, not an error. The mechanism is
// matched without regard to case, and the older AUTH= form counts as an offer. A server may answer
// 235 right after the user name, and then the password is not sent. Whichever of the three steps
// is refused, the error names AUTH and not the base64 line that was sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpAuthLogin,
    testing::Values(
        AuthCase{"Login", "AUTH PLAIN LOGIN", kAccount.userName, authLogin(), true, {}},
        AuthCase{"OldAuthEqualsForm", "AUTH=LOGIN", kAccount.userName, authLogin(), true, {}},
        AuthCase{"LowerCaseMechanism", "auth plain login", kAccount.userName, authLogin(), true, {}},
        AuthCase{"LoginNotOffered", "AUTH PLAIN CRAM-MD5", kAccount.userName, {}, false, {}},
        AuthCase{"NoUserName", "AUTH LOGIN", {}, {}, false, {}},
        AuthCase{"AcceptedAfterUserName",
                 "AUTH LOGIN",
                 kAccount.userName,
                 {{"AUTH LOGIN", {"334 VXNlcm5hbWU6"}}, {b64(kAccount.userName), {"235 2.7.0 Accepted"}}},
                 true,
                 {}},
        AuthCase{"AuthLoginRefused",
                 "AUTH LOGIN",
                 kAccount.userName,
                 {{"AUTH LOGIN", {"504 5.5.4 Unrecognized authentication type"}}},
                 false,
                 u"O servidor SMTP recusou AUTH:\n504 5.5.4 Unrecognized authentication type"_s},
        AuthCase{"UserNameRefused",
                 "AUTH LOGIN",
                 kAccount.userName,
                 {{"AUTH LOGIN", {"334 VXNlcm5hbWU6"}}, {b64(kAccount.userName), {"535 5.7.8 Unknown user"}}},
                 false,
                 u"O servidor SMTP recusou AUTH:\n535 5.7.8 Unknown user"_s},
        AuthCase{"PasswordRefused",
                 "AUTH LOGIN",
                 kAccount.userName,
                 {{"AUTH LOGIN", {"334 VXNlcm5hbWU6"}},
                  {b64(kAccount.userName), {"334 UGFzc3dvcmQ6"}},
                  {b64(kAccount.password), {"535 5.7.8 Authentication credentials invalid"}}},
                 false,
                 u"O servidor SMTP recusou AUTH:\n535 5.7.8 Authentication credentials invalid"_s}),
    [](const auto &info) { return std::string(info.param.name); });

// An offer made in plain text no longer counts after the handshake, so EHLO is sent again and its
// answer replaces the first list.
TEST(SmtpClient, StartTlsComesBeforeAuthAndEhloIsRepeated)
{
    // The two offers differ so that the check on capabilities can tell which EHLO reply the client
    // kept.
    QList<Exchange> script{ehlo({"STARTTLS", "AUTH LOGIN"}), {"STARTTLS", {"220 2.0.0 Ready to start TLS"}},
                           ehlo({"AUTH PLAIN LOGIN"})};
    script += authLogin();
    ScriptedTransport transport(kGreeting, script);
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);

    const QStringList expected{kConnect,
                               u"EHLO workstation.test"_s,
                               u"STARTTLS"_s,
                               u"<tls>"_s,
                               u"EHLO workstation.test"_s,
                               u"AUTH LOGIN"_s,
                               QString::fromLatin1(b64(kAccount.userName)),
                               QString::fromLatin1(b64(kAccount.password))};
    EXPECT_EQ(transport.log, expected);
    EXPECT_TRUE(client.isEncrypted());
    EXPECT_TRUE(client.isAuthenticated());
    EXPECT_EQ(client.capabilities(), QStringList{u"AUTH PLAIN LOGIN"_s}); // the list from after the handshake
}

// The server agrees to STARTTLS and then the handshake fails. The AUTH LOGIN offered earlier must
// stay unused, as it would send the password unencrypted.
TEST(SmtpClient, FailedTlsHandshakeNeverFallsBackToPlainText)
{
    ScriptedTransport transport(kGreeting, {ehlo({"STARTTLS", "AUTH LOGIN"}), {"STARTTLS", {"220 Go ahead"}}});
    transport.failTls = true;
    SmtpClient client(transport);
    EXPECT_THROW(client.open(kAccount, kLocalName), NetworkError);
    // Nothing stands between <tls> and <close>: no second EHLO, no AUTH and no QUIT.
    EXPECT_EQ(transport.log, QStringList({kConnect, u"EHLO workstation.test"_s, u"STARTTLS"_s, u"<tls>"_s, u"<close>"_s}));
}

namespace {

// Same addresses in the same order as the two RCPT steps of transactionUpTo; the scripts depend on
// the match.
const MailAddressList kTwoRecipients{{{}, u"ana@cliente.test"_s}, {{}, u"bia@cliente.test"_s}};

// The first steps, from 0 to 6, of an accepted transaction to kTwoRecipients. For example, 4 gives
// RSET, MAIL and both RCPT, and 5 adds DATA. A number above 6 is outside what QList::first
// accepts.
QList<Exchange> transactionUpTo(qsizetype steps)
{
    const QList<Exchange> all{{"RSET", {"250 Ok"}},
                              {"MAIL FROM:<sender@avisora.test>", {"250 Ok"}},
                              {"RCPT TO:<ana@cliente.test>", {"250 Ok"}},
                              {"RCPT TO:<bia@cliente.test>", {"250 Ok"}},
                              {"DATA", {"354 Go"}},
                              {".", {"250 Ok"}}};
    return all.first(steps);
}

struct RefusalCase {
    const char *name;
    // At most 5, since the step after these is the one refused. With 3, RSET, MAIL and the first
    // RCPT pass and the second RCPT fails.
    qsizetype acceptedSteps; // of RSET, MAIL, RCPT, RCPT, DATA, "."
    QList<QByteArray> refusal;
    int code;
    QString text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

class SmtpRefusal : public testing::TestWithParam<RefusalCase> {};

} // namespace

// A refused step sends RSET and reports the refusal; nothing after the refused step is sent.
TEST_P(SmtpRefusal, SendsRsetAndRaisesTheReply)
{
    const RefusalCase &c = GetParam();
    QList<Exchange> script = QList<Exchange>{ehlo({})} + transactionUpTo(c.acceptedSteps);
    // Takes the step after the accepted ones, keeps its command and swaps in the refusal, so the
    // command stays the one of a normal transaction. With acceptedSteps 4 that is DATA.
    Exchange refused = transactionUpTo(c.acceptedSteps + 1).last();
    refused.reply = c.refusal;
    // This RSET clears the half-done transaction on the server, so the next message does not
    // inherit its sender or recipients.
    script << refused << Exchange{"RSET", {"250 Ok"}};
    ScriptedTransport transport(kGreeting, script);
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    try {
        client.send(kAccount.userName, kTwoRecipients, "Subject: x\r\n\r\nbody\r\n");
        FAIL() << "send succeeded";
    } catch (const SmtpReplyError &e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.text);
    }
    EXPECT_EQ(transport.log, QStringList{kConnect} + logOf(script));
    // Unlike a refused greeting, a refusal in send leaves the connection open for the next
    // message.
    EXPECT_TRUE(client.isOpen());
}

// A refusal after the end mark has no command to name, so its text speaks of the message at the
// end of the data. A multi-line reply is kept whole, since the reason can be spread over its
// lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpRefusal,
    testing::Values(RefusalCase{"MailFrom", 1, {"553 5.7.1 Sender not owned"}, 553,
                                u"O servidor SMTP recusou MAIL:\n553 5.7.1 Sender not owned"_s},
                    RefusalCase{"SecondRecipient", 3, {"550 5.1.1 No such user"}, 550,
                                u"O servidor SMTP recusou RCPT:\n550 5.1.1 No such user"_s},
                    RefusalCase{"Data", 4, {"451 4.3.0 Try later"}, 451,
                                u"O servidor SMTP recusou DATA:\n451 4.3.0 Try later"_s},
                    RefusalCase{"EndOfData",
                                5,
                                {"550 5.7.1 Voce excedeu o limite de 300 e-mails"},
                                550,
                                u"O servidor SMTP recusou a mensagem ao fim dos dados:\n"
                                "550 5.7.1 Voce excedeu o limite de 300 e-mails"_s},
                    RefusalCase{"MultiLineReply",
                                5,
                                {"554-5.7.1 Voce excedeu o limite", "554 5.7.1 de 300 e-mails por hora"},
                                554,
                                u"O servidor SMTP recusou a mensagem ao fim dos dados:\n"
                                "554-5.7.1 Voce excedeu o limite\n554 5.7.1 de 300 e-mails por hora"_s}),
    [](const auto &info) { return std::string(info.param.name); });

// The third member of the exchange makes the server hang up after its reply. The RSET that follows
// a refusal cannot succeed then, and that second failure must not replace the provider's reason.
TEST(SmtpClient, RefusalStaysTheErrorWhenTheServerHangsUp)
{
    ScriptedTransport transport(kGreeting, QList<Exchange>{ehlo({})} + transactionUpTo(5)
                                               + QList<Exchange>{{".",
                                                                  {"550 5.7.1 Voce excedeu o limite de 300 e-mails"},
                                                                  true}});
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    try {
        client.send(kAccount.userName, kTwoRecipients, "body\r\n");
        FAIL() << "send succeeded";
    } catch (const SmtpReplyError &e) {
        EXPECT_TRUE(e.message().contains(u"Voce excedeu o limite de 300 e-mails"_s));
    }
    EXPECT_FALSE(client.isOpen());
}

// The server accepts DATA and hangs up before the message is through. An RSET would be pointless
// on a lost connection, so only the close follows.
TEST(SmtpClient, BrokenConnectionDuringDataIsANetworkErrorWithoutRset)
{
    QList<Exchange> script = QList<Exchange>{ehlo({})} + transactionUpTo(4);
    script << Exchange{"DATA", {"354 Go"}, true};
    ScriptedTransport transport(kGreeting, script);
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);

    // The message's end never left: a plain network error, not an unconfirmed delivery.
    try {
        client.send(kAccount.userName, kTwoRecipients, "body\r\n");
        FAIL() << "send succeeded";
    } catch (const UnconfirmedDeliveryError &) {
        // Caught ahead of NetworkError to keep the two apart: an unconfirmed delivery means that
        // the message may have arrived, which cannot be so here.
        ADD_FAILURE() << "taken for an unconfirmed delivery";
    } catch (const NetworkError &) {
    }
    EXPECT_EQ(transport.log, QStringList{kConnect} + logOf(script) + QStringList{u"<close>"_s});
    EXPECT_FALSE(client.isOpen());

    // Later sends fail at once instead of talking into a broken dialogue.
    EXPECT_THROW(client.send(kAccount.userName, kTwoRecipients, "body\r\n"), NetworkError);
    // The connection, six scripted commands and the close make 8 entries, the same as before the
    // second send.
    EXPECT_EQ(transport.log.size(), 1 + script.size() + 1);
}

// The end mark went out but no answer came. The session is closed without an RSET, because a late
// reply to the message would be read as the reply to RSET, and the replies after it would be off
// by one.
TEST(SmtpClient, NoReplyToEndOfDataClosesSoALateReplyIsNeverMisread)
{
    QList<Exchange> script = QList<Exchange>{ehlo({})} + transactionUpTo(5);
    // The empty reply list lets the server take the end mark and stay silent.
    script << Exchange{".", {}};
    ScriptedTransport transport(kGreeting, script);
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    // The server may have the message.
    EXPECT_THROW(client.send(kAccount.userName, kTwoRecipients, "body\r\n"), UnconfirmedDeliveryError);
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(transport.log.mid(transport.log.size() - 2), QStringList({u"."_s, u"<close>"_s}));
}

// In SMTP a line holding a single dot ends the message, so a line that starts with a dot is sent
// with one more, which the receiver takes off again.
TEST(SmtpClient, DotStuffing)
{
    struct Case {
        QByteArray message;
        QByteArray onTheWire;
    };
    // In the first case "." becomes ".." and "..two" becomes "...two", while the dot inside "a.b"
    // is left alone. A missing last line break is added, so that the end mark stands on a line of
    // its own. An empty message puts nothing before the end mark.
    const QList<Case> cases{
        {".starts\r\nmiddle\r\n.\r\n..two\r\na.b\r\n", "..starts\r\nmiddle\r\n..\r\n...two\r\na.b\r\n"},
        {"no final line break", "no final line break\r\n"},
        {"", ""},
    };
    for (const Case &c : cases) {
        ScriptedTransport transport(kGreeting, QList<Exchange>{ehlo({})} + transactionUpTo(6));
        SmtpClient client(transport);
        client.open(kAccount, kLocalName);
        client.send(kAccount.userName, kTwoRecipients, c.message);
        EXPECT_EQ(transport.data, c.onTheWire) << c.message.constData();
        EXPECT_TRUE(transport.scriptDone()) << c.message.constData();
    }
}

// ---- PIPELINING (RFC 2920) ----

namespace {

Exchange pipeliningEhlo()
{
    return ehlo({"PIPELINING", "SIZE 35882577", "8BITMIME"});
}

// An accepted transaction to one recipient, with the end mark as its fifth step. The steps stay
// separate exchanges although a pipelining client writes the first four together.
QList<Exchange> pipelinedTransaction(const QByteArray &recipient)
{
    return {{"RSET", {"250 2.0.0 Ok"}},
            {"MAIL FROM:<sender@avisora.test>", {"250 2.1.0 Ok"}},
            {"RCPT TO:<" + recipient + ">", {"250 2.1.5 Ok"}},
            {"DATA", {"354 End data with <CR><LF>.<CR><LF>"}},
            {".", {"250 2.0.0 Ok: queued as 4Q1"}}};
}

} // namespace

TEST(SmtpClient, PipeliningSendsTheEnvelopeInOneWrite)
{
    // Two transactions in one session: the second can only succeed if the replies to the first
    // were all read.
    QList<Exchange> script{pipeliningEhlo()};
    script += pipelinedTransaction("ana@cliente.test");
    script += pipelinedTransaction("bia@cliente.test");
    ScriptedTransport transport(kGreeting, script);
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    EXPECT_TRUE(client.isPipelining());

    for (const QByteArray recipient : {"ana@cliente.test", "bia@cliente.test"}) {
        // Cleared for each message so that the checks see this send alone; in the first round the
        // EHLO from open would otherwise count as a write.
        transport.writes.clear();
        transport.data.clear();
        QStringList logAtCommit;
        qsizetype unreadAtCommit = -1;
        client.send(kAccount.userName, {{{}, QString::fromUtf8(recipient)}}, "Subject: x\r\n\r\nbody\r\n", [&] {
            logAtCommit = transport.log;
            unreadAtCommit = transport.unreadReplies();
        });
        ASSERT_EQ(transport.writes.size(), 1); // the message and its end go as data
        // With a single recipient DATA can join the group: if that recipient is refused, the
        // server has nobody left to deliver to.
        EXPECT_EQ(transport.writes[0], "RSET\r\nMAIL FROM:<sender@avisora.test>\r\nRCPT TO:<" + recipient + ">\r\nDATA\r\n");
        // The commit point overlaps the wait for all four replies.
        EXPECT_EQ(logAtCommit.last(), u"DATA"_s);
        EXPECT_EQ(unreadAtCommit, 4);
        EXPECT_EQ(transport.data, "Subject: x\r\n\r\nbody\r\n");
    }
    EXPECT_TRUE(transport.scriptDone());
    // The log splits a group into its commands, so it matches the script just as it does without
    // pipelining.
    EXPECT_EQ(transport.log, QStringList{kConnect} + logOf(script));
    EXPECT_TRUE(client.isOpen());
}

namespace {

struct PipelinedRefusalCase {
    const char *name;
    // One recipient lets DATA join the group; with two, DATA waits for the RCPT replies, as one
    // accepted recipient would be enough for the message to go out.
    MailAddressList recipients;
    QByteArray group;             // the envelope's one write
    QList<Exchange> exchanges;    // the envelope's steps and whatever follows up to the closing RSET
    // True where DATA is in the group: the commit point runs once DATA is written, before a
    // refusal can be read. With two recipients the RCPT refusal is read first and the commit point
    // is not reached.
    bool commitPointRan;
    QByteArray verb;
    int code;
    // The reply without its code: for MailRefused it starts at 5.7.1 and not at 553.
    QString text;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PipelinedRefusalCase &c, std::ostream *os)
{
    *os << c.name;
}

// Stops before DATA because the cases go on differently, with DATA for one recipient and with a
// second RCPT for two.
const QByteArray kEnvelopeAna = "RSET\r\nMAIL FROM:<sender@avisora.test>\r\nRCPT TO:<ana@cliente.test>\r\n";
const Exchange kRsetOk{"RSET", {"250 2.0.0 Ok"}};
const Exchange kMailOk{"MAIL FROM:<sender@avisora.test>", {"250 2.1.0 Ok"}};
const Exchange kAnaOk{"RCPT TO:<ana@cliente.test>", {"250 2.1.5 Ok"}};

} // namespace

class SmtpPipelinedRefusal : public testing::TestWithParam<PipelinedRefusalCase> {};

// Every reply of the group is read in order; the first refusal is the error; one RSET follows, and
// the session carries the next message as before.
TEST_P(SmtpPipelinedRefusal, GivesTheFirstRefusalAndOneRset)
{
    const PipelinedRefusalCase &c = GetParam();
    QList<Exchange> script{pipeliningEhlo()};
    script += c.exchanges;
    script << kRsetOk;
    // A normal message after the refusal. Had a reply of the group been left unread, the commands
    // here would get the answers to earlier ones and the send would fail.
    script += pipelinedTransaction("ana@cliente.test");
    ScriptedTransport transport(kGreeting, script);
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    // Drops what open wrote, so that writes[0] is the envelope.
    transport.writes.clear();

    bool committed = false;
    try {
        client.send(kAccount.userName, c.recipients, "Subject: x\r\n\r\nbody\r\n", [&] { committed = true; });
        FAIL() << "send succeeded";
    } catch (const SmtpReplyError &e) {
        EXPECT_EQ(e.command(), c.verb);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.reply().text(), c.text);
        EXPECT_TRUE(e.message().startsWith(u"O servidor SMTP recusou %1:\n%2 "_s.arg(QString::fromLatin1(c.verb)).arg(c.code)))
            << e.message().toStdString();
    }
    ASSERT_FALSE(transport.writes.isEmpty());
    EXPECT_EQ(transport.writes[0], c.group);
    EXPECT_EQ(committed, c.commitPointRan);
    // No message text may go out, not even where the server answers DATA with 354.
    EXPECT_TRUE(transport.data.isEmpty());
    // One RSET opens the transaction and one clears it after the refusal, however many replies of
    // the group were refusals.
    EXPECT_EQ(transport.log.count(u"RSET"_s), 2) << transport.log.join(u" | "_s).toStdString();
    EXPECT_EQ(transport.log.last(), u"RSET"_s);

    client.send(kAccount.userName, {{{}, u"ana@cliente.test"_s}}, "Subject: x\r\n\r\nbody\r\n");
    EXPECT_TRUE(transport.scriptDone()) << transport.log.join(u" | "_s).toStdString();
}

// In MailRefused the 503 replies to RCPT and DATA merely follow from the refused MAIL, so the
// error must be the 553. ProviderLimitAtRcpt is alike: the 550 counts, not the 554 to DATA. In
// RecipientRefusedAmongTwo the group ends with the second RCPT, so the first recipient, though
// accepted, gets nothing either.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpPipelinedRefusal,
    testing::Values(
        PipelinedRefusalCase{"MailRefused",
                             {{{}, u"ana@cliente.test"_s}},
                             kEnvelopeAna + "DATA\r\n",
                             {kRsetOk,
                              {"MAIL FROM:<sender@avisora.test>", {"553 5.7.1 Sender address rejected: not owned"}},
                              {"RCPT TO:<ana@cliente.test>", {"503 5.5.1 Error: need MAIL command"}},
                              {"DATA", {"503 5.5.1 Error: need RCPT command"}}},
                             true, "MAIL", 553, u"5.7.1 Sender address rejected: not owned"_s},
        PipelinedRefusalCase{"RecipientRefusedAmongTwo",
                             {{{}, u"ana@cliente.test"_s}, {{}, u"bia@cliente.test"_s}},
                             kEnvelopeAna + "RCPT TO:<bia@cliente.test>\r\n",
                             {kRsetOk, kMailOk, kAnaOk, {"RCPT TO:<bia@cliente.test>", {"550 5.1.1 No such user"}}},
                             false, "RCPT", 550, u"5.1.1 No such user"_s},
        PipelinedRefusalCase{"ProviderLimitAtRcpt",
                             {{{}, u"ana@cliente.test"_s}},
                             kEnvelopeAna + "DATA\r\n",
                             {kRsetOk, kMailOk,
                              {"RCPT TO:<ana@cliente.test>", {"550 5.7.1 Voce excedeu o limite de 300 e-mails"}},
                              {"DATA", {"554 5.5.1 Error: no valid recipients"}}},
                             true, "RCPT", 550, u"5.7.1 Voce excedeu o limite de 300 e-mails"_s},
        // A server that opens the data phase with no recipient gets the end mark alone: it reaches nobody.
        PipelinedRefusalCase{"DataOpenedWithoutRecipient",
                             {{{}, u"ana@cliente.test"_s}},
                             kEnvelopeAna + "DATA\r\n",
                             {kRsetOk, kMailOk, {"RCPT TO:<ana@cliente.test>", {"550 5.1.1 No such user"}},
                              {"DATA", {"354 go ahead"}}, {".", {"554 5.5.1 Error: no valid recipients"}}},
                             true, "RCPT", 550, u"5.1.1 No such user"_s},
        PipelinedRefusalCase{"DataRefused",
                             {{{}, u"ana@cliente.test"_s}},
                             kEnvelopeAna + "DATA\r\n",
                             {kRsetOk, kMailOk, kAnaOk, {"DATA", {"451 4.3.0 Try again later"}}},
                             true, "DATA", 451, u"4.3.0 Try again later"_s}),
    [](const auto &info) { return std::string(info.param.name); });

// A commit point that fails leaves the message without its end: the connection is dropped, and the
// commit point's own error reaches the caller.
TEST(SmtpClient, FailedCommitPointDropsTheConnectionBeforeTheEnd)
{
    for (const bool pipelining : {false, true}) {
        QList<Exchange> script{pipelining ? pipeliningEhlo() : ehlo({})};
        // RSET, MAIL, RCPT and DATA, without the end mark. Both modes reach the commit point after
        // DATA is written, so the same four steps serve for both.
        script += pipelinedTransaction("ana@cliente.test").first(4);
        ScriptedTransport transport(kGreeting, script);
        SmtpClient client(transport);
        client.open(kAccount, kLocalName);
        try {
            client.send(kAccount.userName, {{{}, u"ana@cliente.test"_s}}, "body\r\n",
                        [] { throw common::Error(u"lock conflict on no wait transaction"_s); });
            ADD_FAILURE() << "send succeeded";
        } catch (const NetworkError &) {
            // This handler stands first so that a connection error is not taken for the commit
            // point's own.
            ADD_FAILURE() << "the commit point's error was replaced";
        } catch (const common::Error &e) {
            EXPECT_EQ(e.message(), u"lock conflict on no wait transaction"_s);
        }
        EXPECT_FALSE(client.isOpen());
        // With the end mark sent, the server could deliver a message that the caller failed to
        // commit.
        EXPECT_FALSE(transport.log.contains(u"."_s));
        EXPECT_TRUE(transport.data.isEmpty());
        EXPECT_EQ(transport.log.last(), u"<close>"_s);
    }
}

// On the wire the line break would end the RCPT command and turn the rest of the address into a
// second one, so the address is refused before anything is written.
TEST(SmtpClient, LineBreakInsideAnAddressSendsNothing)
{
    ScriptedTransport transport(kGreeting, {ehlo({})});
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    const qsizetype before = transport.log.size();
    EXPECT_THROW(client.send(kAccount.userName, {{{}, u"ana@cliente.test>\r\nRCPT TO:<other@x.test"_s}}, "x\r\n"),
                 common::Error);
    EXPECT_EQ(transport.log.size(), before);
    EXPECT_TRUE(client.isOpen());
}

// Anything but a plain local@domain is refused before a byte goes out; the session stays usable.
TEST(SmtpClient, OnlyPlainAddressesReachTheWire)
{
    const QString nul = u"ana"_s + QChar(0) + u"@cliente.test"_s;
    // Three kinds of address: those with characters that would end or extend the RCPT argument,
    // such as a space or an angle bracket; those with control or invisible characters; and those
    // that are not one local part, one @ and one domain. The null string belongs to the last kind.
    const QStringList refused{u"ana maria@cliente.test"_s,
                              u"ana@cliente.test> NOTIFY=SUCCESS,FAILURE"_s,
                              u"<ana@cliente.test>"_s,
                              u"ana<@cliente.test"_s,
                              nul,
                              u"ana\tmaria@cliente.test"_s,
                              u"ana\x7f@cliente.test"_s,
                              u"ana\u2028@cliente.test"_s, // line separator
                              u"ana\u200b@cliente.test"_s, // zero-width space
                              u"ana.cliente.test"_s,
                              u"@cliente.test"_s,
                              u"ana@"_s,
                              u"ana@b@cliente.test"_s,
                              QString()};
    ScriptedTransport transport(kGreeting, {ehlo({})});
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    const qsizetype before = transport.log.size();
    for (const QString &address : refused) {
        try {
            // The good address comes first on purpose: if addresses were checked one at a time
            // while sending, its RCPT would already be in the log.
            client.send(kAccount.userName, {{{}, u"bia@cliente.test"_s}, {u"Ana"_s, address}}, "x\r\n");
            ADD_FAILURE() << "sent to " << address.toStdString();
        } catch (const NetworkError &) {
            // The refusal must come from the client's own check, so errors from the connection or
            // from a server reply are caught first and count as failures.
            ADD_FAILURE() << "a network error for " << address.toStdString();
        } catch (const SmtpReplyError &) {
            ADD_FAILURE() << "a reply error for " << address.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().startsWith(u"Endereço de e-mail inválido: "_s)) << e.message().toStdString();
            // A zero character could cut the text short wherever it is handled as a C string.
            EXPECT_FALSE(e.message().contains(QChar(0)));
        }
    }
    // The sender has to pass the same kind of check as the recipients; here a space gives it away.
    EXPECT_THROW(client.send(u"sender @avisora.test"_s, {{{}, u"bia@cliente.test"_s}}, "x\r\n"), common::Error);
    EXPECT_EQ(transport.log.size(), before);
    EXPECT_TRUE(client.isOpen());

    // Unusual but accepted: a tag after a plus sign, a letter outside ASCII, an apostrophe and an
    // address literal in brackets. They go through isPlainAddress alone, not through send.
    for (const QString &address : {u"ana.maria+campanha@cliente.com.br"_s, u"joão@exemplo.com.br"_s,
                                   u"o'brien@cliente.test"_s, u"ana@[127.0.0.1]"_s})
        EXPECT_TRUE(isPlainAddress(address)) << address.toStdString();
}

namespace {

struct RequireTlsCase {
    const char *name;
    QList<Exchange> script;
    // True where open must fail because the session would stay in plain text.
    bool refused;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RequireTlsCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class SmtpRequireTls : public testing::TestWithParam<RequireTlsCase> {};

// With MailRequireTls on, a server without STARTTLS never sees the password; one with it goes on.
TEST_P(SmtpRequireTls, RefusesAPlainServerBeforeAnyPassword)
{
    const RequireTlsCase &c = GetParam();
    ScriptedTransport transport(kGreeting, c.script);
    SmtpClient client(transport);
    SmtpAccount account = kAccount;
    account.tls.require = true;
    try {
        client.open(account, kLocalName);
        EXPECT_FALSE(c.refused) << "open succeeded";
        EXPECT_TRUE(client.isEncrypted());
        EXPECT_TRUE(client.isAuthenticated());
    } catch (const common::Error &e) {
        EXPECT_TRUE(c.refused) << e.message().toStdString();
        // The text names the setting, so the operator can tell the refusal comes from the
        // configuration and not from the server.
        EXPECT_TRUE(e.message().contains(u"MailRequireTls"_s)) << e.message().toStdString();
        EXPECT_FALSE(client.isOpen());
        EXPECT_EQ(transport.log.last(), u"<close>"_s);
        EXPECT_FALSE(transport.log.contains(u"AUTH LOGIN"_s));
    }
    // For HeloOnly this shows that the client still tried HELO before giving up.
    EXPECT_TRUE(transport.scriptDone());
}

// NoStartTls offers AUTH LOGIN to show that a possible login does not draw the client on. After
// HELO there is no capability list, so STARTTLS cannot be offered at all. StartTlsOffered lists
// AUTH only after the handshake, and its login must go through.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpRequireTls,
    testing::Values(RequireTlsCase{"NoStartTls", {ehlo({"AUTH LOGIN"})}, true},
                    RequireTlsCase{"HeloOnly",
                                   {{"EHLO workstation.test", {"502 5.5.2 Command not recognized"}},
                                    {"HELO workstation.test", {"250 mail.provider.test"}}},
                                   true},
                    RequireTlsCase{"StartTlsOffered",
                                   QList<Exchange>{ehlo({"STARTTLS"}), {"STARTTLS", {"220 Ready"}}, ehlo({"AUTH LOGIN"})}
                                       + authLogin(),
                                   false}),
    [](const auto &info) { return std::string(info.param.name); });

// The script has no exchange for QUIT, so no reply comes. A sent message has had its own reply
// before QUIT, so a missing goodbye loses nothing and is no error.
TEST(SmtpClient, QuitIgnoresAMissingAnswer)
{
    ScriptedTransport transport(kGreeting, {ehlo({})});
    SmtpClient client(transport);
    client.open(kAccount, kLocalName);
    EXPECT_NO_THROW(client.quit());
    EXPECT_EQ(transport.log.mid(2), QStringList({u"QUIT"_s, u"<close>"_s}));
    EXPECT_NO_THROW(client.quit()); // already closed: nothing more is sent
    // Connection, EHLO, QUIT and close; a second QUIT would make a fifth entry.
    EXPECT_EQ(transport.log.size(), 4);
}

// ---- The production transport against real peers on 127.0.0.1 ----

namespace {

// Takes port and login from the running peer, so the account fits whatever options the peer was
// given. The host is also what a certificate is checked against in the TLS cases.
SmtpAccount peerAccount(const fixtures::SmtpPeer &peer, const QString &host = u"127.0.0.1"_s)
{
    return {host, peer.port(), peer.options().user, peer.options().password};
}

} // namespace

TEST(SmtpPeer, AuthenticatedSendsArriveIntact)
{
    fixtures::SmtpPeer peer;
    TcpTransport transport;
    SmtpClient client(transport);
    client.open(peerAccount(peer), kLocalName);
    ASSERT_TRUE(client.isAuthenticated());

    // 4000 lines of 76 characters and a line break make 312,000 bytes. The letter changes from
    // line to line, so a lost or swapped line shows.
    QByteArray picture; // about the size of a base64 picture part, far beyond any socket buffer
    for (int i = 0; i < 4000; ++i)
        picture += QByteArray(76, char('A' + i % 26)) + "\r\n";
    // The first message tries dot-stuffing both ways, with a lone dot that would cut it short if
    // it were not doubled. The second has a long line, two bytes above 127 and the large picture.
    // The third lacks its last line break.
    const QList<QByteArray> messages{
        "Subject: one\r\n\r\n.leading dot\r\n..two dots\r\n.\r\nend\r\n",
        "Subject: two\r\n\r\n" + QByteArray(900, 'x') + "\r\n\xe7\xe3o=E7\r\n" + picture,
        "Subject: three\r\n\r\nlast line without break",
    };
    client.send(u" sender@avisora.test"_s, {{{}, u"ana@cliente.test"_s}}, messages[0]);
    client.send(u"sender@avisora.test"_s, {{u"Bia"_s, u"bia@cliente.test"_s}, {{}, u"caio@cliente.test"_s}}, messages[1]);
    client.send(u"sender@avisora.test"_s, {{{}, u"ana@cliente.test"_s}}, messages[2]);
    client.quit();
    EXPECT_FALSE(client.isOpen());

    const QList<fixtures::SmtpPeer::Message> stored = peer.messages();
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[0].content, messages[0]);
    EXPECT_EQ(stored[1].content, messages[1]);
    // The client adds the missing line break, so the stored copy is two bytes longer than what was
    // given.
    EXPECT_EQ(stored[2].content, messages[2] + "\r\n");
    EXPECT_EQ(stored[0].recipients, QStringList{u"ana@cliente.test"_s});
    EXPECT_EQ(stored[1].recipients, QStringList({u"bia@cliente.test"_s, u"caio@cliente.test"_s}));
    for (const auto &message : stored) {
        EXPECT_EQ(message.from, u"sender@avisora.test"_s);
        EXPECT_EQ(message.login, u"sender@avisora.test"_s);
        EXPECT_FALSE(message.tls);
    }
}

TEST(SmtpPeer, WrongPasswordFailsWithTheServerText)
{
    fixtures::SmtpPeer peer;
    TcpTransport transport;
    SmtpClient client(transport);
    SmtpAccount account = peerAccount(peer);
    account.password = u"wrong-password"_s;
    try {
        client.open(account, kLocalName);
        FAIL() << "open succeeded";
    } catch (const SmtpReplyError &e) {
        EXPECT_EQ(e.code(), 535);
        EXPECT_EQ(e.message(), u"O servidor SMTP recusou AUTH:\n535 5.7.8 Authentication credentials invalid"_s);
    }
    EXPECT_FALSE(client.isAuthenticated());
    client.quit();
}

TEST(SmtpPeer, ProviderLimitRefusalCarriesItsText)
{
    fixtures::SmtpPeer::Options options;
    // The peer takes one message and refuses those after it.
    options.refuseAfter = 1;
    fixtures::SmtpPeer peer(options);
    TcpTransport transport;
    SmtpClient client(transport);
    client.open(peerAccount(peer), kLocalName);
    const MailAddressList to{{{}, u"ana@cliente.test"_s}};

    client.send(options.user, to, "Subject: first\r\n\r\nok\r\n");
    // Two rounds, since a second refusal with the same text shows that the first one was cleared
    // and left the replies in step.
    for (int attempt = 0; attempt < 2; ++attempt) { // RSET leaves the session usable
        try {
            client.send(options.user, to, "Subject: again\r\n\r\nrefused\r\n");
            FAIL() << "send succeeded";
        } catch (const SmtpReplyError &e) {
            EXPECT_EQ(e.code(), 550);
            EXPECT_TRUE(e.message().contains(u"Voce excedeu o limite de 300 e-mails"_s)) << e.message().toStdString();
        }
    }
    client.quit();
    EXPECT_EQ(peer.messages().size(), 1);
}

namespace {

struct TlsCase {
    const char *name;
    QString subjectAltName;
    bool trustCertificate;
    bool succeeds;
    QString reason; // part of the error text when the handshake fails
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TlsCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class SmtpPeerTls : public testing::TestWithParam<TlsCase> {};

// STARTTLS is taken when offered, the certificate is checked, and AUTH only follows the handshake
// (the peer refuses AUTH in plain text).
TEST_P(SmtpPeerTls, VerifiesTheCertificateBeforeLoggingIn)
{
    const TlsCase &c = GetParam();
    // Holds the certificate files and deletes them on the way out. Declared before the peer, it is
    // destroyed after it.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    fixtures::SmtpPeer::Options options;
    options.tls = fixtures::makeSelfSignedCertificate(dir.path(), c.subjectAltName);
    fixtures::SmtpPeer peer(options);

    // A self-signed certificate is its own issuer, so naming it as the CA file is enough for the
    // chain to check out. Without that the client has no reason to accept it.
    TcpTransport transport({false, c.trustCertificate ? options.tls.certificate : QString()});
    SmtpClient client(transport);
    if (!c.succeeds) {
        try {
            client.open(peerAccount(peer), kLocalName);
            ADD_FAILURE() << "open succeeded";
        } catch (const NetworkError &e) {
            // The operator learns what is wrong with which certificate, and which settings help.
            EXPECT_TRUE(e.message().contains(c.reason)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u"Avisora test peer"_s)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u"MailCaFile"_s)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(u"MailRequireTls"_s)) << e.message().toStdString();
        }
        EXPECT_FALSE(client.isOpen());
        EXPECT_FALSE(client.isAuthenticated());
        return;
    }
    client.open(peerAccount(peer), kLocalName);
    EXPECT_TRUE(client.isEncrypted());
    EXPECT_TRUE(client.isAuthenticated());
    client.send(options.user, {{{}, u"ana@cliente.test"_s}}, "Subject: tls\r\n\r\nsecret body\r\n");
    client.quit();
    const auto stored = peer.messages();
    ASSERT_EQ(stored.size(), 1);
    // This is the peer's own record, so encryption is confirmed from the other end and not just by
    // the client.
    EXPECT_TRUE(stored[0].tls);
    EXPECT_EQ(stored[0].login, options.user);
}

// A failing case changes one thing from Verified: WrongHostName keeps the trust but names another
// host, and UntrustedCertificate keeps the address but drops the trust. So the reason in the error
// can be tied to one cause.
INSTANTIATE_TEST_SUITE_P(Cases, SmtpPeerTls,
                         testing::Values(TlsCase{"Verified", u"IP:127.0.0.1"_s, true, true},
                                         TlsCase{"WrongHostName", u"DNS:mail.provider.test"_s, true, false, u"host name"_s},
                                         TlsCase{"UntrustedCertificate", u"IP:127.0.0.1"_s, false, false, u"untrusted"_s}),
                         [](const auto &info) { return std::string(info.param.name); });

// The file is checked when the transport is made, before any connection, so a wrong setting shows
// at once. A file without a certificate and a path with no file get the same treatment.
TEST(TcpTransport, CaFileWithoutACertificateNamesTheSetting)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(u"ca.pem"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a certificate\n");
    // Closed first, so that the text has left the buffer when the transport reads the file.
    file.close();
    for (const QString &path : {file.fileName(), dir.filePath(u"missing.pem"_s)}) {
        try {
            TcpTransport transport({false, path});
            ADD_FAILURE() << "accepted " << path.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().contains(u"MailCaFile"_s)) << e.message().toStdString();
            EXPECT_TRUE(e.message().contains(path)) << e.message().toStdString();
        }
    }
}

TEST(TcpTransport, ServerThatNeverAnswersTimesOut)
{
    // A listening socket nobody accepts from: the connection is made, no greeting ever comes.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the system picks a free one and getsockname reads it back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), length), 0);
    // Once the socket listens, the kernel completes connections by itself, without an accept.
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);

    TcpTransport transport;
    SmtpTimeouts timeouts;
    // Short, so that the test waits a fifth of a second for the greeting and not for the default
    // limit.
    timeouts.greeting = std::chrono::milliseconds(200);
    SmtpClient client(transport, timeouts);
    // sin_port is in network byte order, hence ntohs. User name and password stay empty, as the
    // session never gets as far as a login.
    EXPECT_THROW(client.open({u"127.0.0.1"_s, ntohs(address.sin_port), {}, {}}, kLocalName), NetworkError);
    EXPECT_FALSE(client.isOpen());
    close(listener);
}

TEST(TcpTransport, RefusedConnectionIsANetworkError)
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding keeps the port taken until the test ends, so no other program can start listening on
    // it in the meantime.
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // Bound but not listening: connections to the port are refused.
    TcpTransport transport;
    SmtpClient client(transport);
    try {
        client.open({u"127.0.0.1"_s, ntohs(address.sin_port), {}, {}}, kLocalName);
        FAIL() << "open succeeded";
    } catch (const NetworkError &e) {
        EXPECT_FALSE(e.message().isEmpty());
    }
    close(probe);
}
