/*
 * Checks Pop3Client against a ScriptedTransport, which plays a fixed server dialogue and records
 * what the client writes. A test joins the login exchanges to the commands it is about, opens the
 * client with the shared account and calls it. It then looks at the result, at the transport's log
 * and at how much of the script was used or left unread. A script has to follow the client's own
 * order: CAPA, USER and PASS come before the mailbox commands.
 */
#include "scripted_transport.h"

#include <mailer/pop3.h>

#include <gtest/gtest.h>

using namespace mailer;
using namespace Qt::Literals::StringLiterals;

namespace {

const Pop3Account kAccount{u"pop.provider.test"_s, 110, u"sender@avisora.test"_s, u"pop-secret"_s};
const QList<QByteArray> kGreeting{"+OK ready"};
// CAPA is refused here, so the client logs in knowing no capability: no UIDL and no grouped
// deletions. The order matters, because the deletion test takes entries 1 and 2 by index as USER
// and PASS.
const QList<Exchange> kLogIn{{"CAPA", {"-ERR"}}, {"USER sender@avisora.test", {"+OK"}}, {"PASS pop-secret", {"+OK"}}};

QList<Exchange> withLogIn(const QList<Exchange> &rest)
{
    return kLogIn + rest;
}

} // namespace

TEST(Pop3Mailbox, ListsRetrievesUnstuffedDeletesAndCommitsWithQuit)
{
    // The extra spaces around 4000 must not spoil the parsing of the listing. In the RETR reply
    // "..leading dot" loses its first dot, ".." becomes ".", and the lone "." ends the message
    // without being part of it.
    ScriptedTransport transport(kGreeting,
                                withLogIn({{"LIST", {"+OK 2 messages", "1 120", "2  4000 ", "."}},
                                           {"RETR 2", {"+OK", "Subject: x", "", "..leading dot", "..", "end", "."}},
                                           {"DELE 2", {"+OK marked"}},
                                           {"QUIT", {"+OK bye"}}}));
    Pop3Client client(transport);
    client.open(kAccount);
    const QList<Pop3MessageInfo> listing = client.list();
    ASSERT_EQ(listing.size(), 2);
    EXPECT_EQ(listing[0].number, 1);
    EXPECT_EQ(listing[0].size, 120);
    EXPECT_EQ(listing[1].number, 2);
    EXPECT_EQ(listing[1].size, 4000);
    EXPECT_EQ(client.retrieve(2, 1000), QByteArray("Subject: x\r\n\r\n.leading dot\r\n.\r\nend\r\n"));
    client.markDeleted(2);
    client.commitQuit();
    EXPECT_TRUE(transport.scriptDone());
    EXPECT_FALSE(client.isOpen());
}

// A message past the cap is not read on: a server could send one that never ends.
TEST(Pop3Mailbox, AMessageOverTheCapStopsTheReadingAndEndsTheSession)
{
    const QByteArray line(100, 'x');
    // With a cap of 250, lines of 102 bytes (line break included) pass it at the third one, 306,
    // which leaves the fourth line and the end mark unread. With 7 the first line is already too
    // much, while "small" and its line break fit exactly.
    for (const qsizetype cap : {qsizetype(250), qsizetype(7)}) {
        ScriptedTransport transport(kGreeting, withLogIn({{"RETR 1", {"+OK", "small", "."}},
                                                          {"RETR 2", {"+OK", line, line, line, line, "."}}}));
        Pop3Client client(transport);
        client.open(kAccount);
        // Exactly at the cap is still whole.
        EXPECT_EQ(client.retrieve(1, cap), QByteArray("small\r\n"));
        EXPECT_THROW(client.retrieve(2, cap), Pop3MessageTooLargeError);
        // The rest of the message is still waiting to be read and would be taken for the reply to
        // the next command, so the session cannot go on.
        EXPECT_FALSE(client.isOpen());
        EXPECT_EQ(transport.log.last(), u"<close>"_s);
        EXPECT_GE(transport.unreadReplies(), 2) << "read no further than the cap";
    }
}

TEST(Pop3Mailbox, RefusalsAndBadListingsAreErrors)
{
    struct Case {
        const char *name;
        QList<Exchange> script;
        std::function<void(Pop3Client &)> call;
    };
    // list(2) allows two entries, so the third line is the one too many. A refused QUIT has to be
    // reported as well, since POP3 removes the marked messages only at QUIT.
    const Case cases[] = {
        {"BadListLine", {{"LIST", {"+OK", "1 abc", "."}}}, [](Pop3Client &c) { c.list(); }},
        {"ListTooLong", {{"LIST", {"+OK", "1 1", "2 1", "3 1", "."}}}, [](Pop3Client &c) { c.list(2); }},
        {"RetrRefused", {{"RETR 9", {"-ERR no such message"}}}, [](Pop3Client &c) { c.retrieve(9, 100); }},
        {"DeleRefused", {{"DELE 1", {"-ERR message locked"}}}, [](Pop3Client &c) { c.markDeleted(1); }},
        {"QuitRefused", {{"QUIT", {"-ERR some deleted messages not removed"}}}, [](Pop3Client &c) { c.commitQuit(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTransport transport(kGreeting, withLogIn(c.script));
        Pop3Client client(transport);
        client.open(kAccount);
        EXPECT_THROW(c.call(client), Pop3ReplyError);
        EXPECT_TRUE(transport.scriptDone());
    }
}

TEST(Pop3Mailbox, DeletionsGoOutInGroupsOnlyWhenTheServerListsPipelining)
{
    QList<int> numbers;
    for (int n = 1; n <= 150; ++n)
        numbers << n;
    struct Case {
        const char *name;
        QList<QByteArray> capa;
        int refusedAt; // 0: none
        qsizetype deleWrites;
    };
    // deleWrites counts writes, not commands. With PIPELINING 150 deletions go out in two writes,
    // and a refusal at 120 still leaves both written. Without it each command waits for its reply,
    // so the same refusal stops the client after 120 writes.
    const Case cases[] = {
        {"Pipelining", {"+OK", "USER", "PIPELINING", "."}, 0, 2},
        {"PipeliningRefusalInTheSecondGroup", {"+OK", "PIPELINING", "."}, 120, 2},
        {"NoPipelining", {"+OK", "USER", "."}, 0, 150},
        {"NoPipeliningStopsAtTheRefusal", {"-ERR"}, 120, 120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<Exchange> script{{"CAPA", c.capa}, kLogIn[1], kLogIn[2]};
        for (const int n : numbers)
            script << Exchange{"DELE " + QByteArray::number(n), {n == c.refusedAt ? "-ERR message 120 locked" : "+OK"}};
        ScriptedTransport transport(kGreeting, script);
        Pop3Client client(transport);
        client.open(kAccount);
        if (c.refusedAt) {
            try {
                client.markDeleted(numbers);
                ADD_FAILURE() << "no error";
            } catch (const Pop3ReplyError &e) {
                EXPECT_EQ(e.message(), u"O servidor POP3 recusou DELE:\n-ERR message 120 locked"_s);
            }
        } else {
            client.markDeleted(numbers);
        }
        qsizetype deleWrites = 0;
        for (const QByteArray &w : transport.writes)
            deleWrites += w.startsWith("DELE ") ? 1 : 0;
        EXPECT_EQ(deleWrites, c.deleWrites);
        // The replies of a group are all read, so the session stays in step for the QUIT that follows.
        EXPECT_EQ(transport.unreadReplies(), 0);
        // Without pipelining a refusal at 120 leaves the exchanges for 121 to 150 unused, so a
        // finished script is asked for only when nothing is refused.
        if (!c.refusedAt) {
            EXPECT_TRUE(transport.scriptDone());
        }
    }
}

// UIDL: each message's id as the server keeps it across sessions; a line that is not "number id"
// with a printable id of at most 70 characters is refused rather than remembered.
TEST(Pop3Mailbox, UniqueIdsAreReadAndOddLinesRefused)
{
    const QList<Exchange> logIn{{"CAPA", {"+OK", "USER", "UIDL", "."}},
                                {"USER sender@avisora.test", {"+OK"}},
                                {"PASS pop-secret", {"+OK"}}};
    {
        ScriptedTransport transport(kGreeting, logIn + QList<Exchange>{{"UIDL", {"+OK", "1 whqtswO00WBw418f9t5JxYwZ", "2 x.y", "."}}});
        Pop3Client client(transport);
        client.open(kAccount);
        EXPECT_TRUE(client.hasUidl());
        const QList<Pop3UniqueId> ids = client.uniqueIds();
        ASSERT_EQ(ids.size(), 2);
        EXPECT_EQ(ids[0].number, 1);
        EXPECT_EQ(ids[0].id, QByteArray("whqtswO00WBw418f9t5JxYwZ"));
        EXPECT_EQ(ids[1].id, QByteArray("x.y"));
    }
    // In turn: no id, a third field, a message number below 1, an id of 71 characters, and a
    // control character in the id.
    for (const QByteArray &odd : {QByteArray("1"), QByteArray("1 a b"), QByteArray("0 a"), "1 " + QByteArray(71, 'a'),
                                  QByteArray("1 a\x01")}) {
        ScriptedTransport transport(kGreeting, logIn + QList<Exchange>{{"UIDL", {"+OK", odd, "."}}});
        Pop3Client client(transport);
        client.open(kAccount);
        EXPECT_THROW(client.uniqueIds(), Pop3ReplyError) << odd.toStdString();
    }
    ScriptedTransport plain(kGreeting, kLogIn);
    Pop3Client client(plain);
    client.open(kAccount);
    EXPECT_FALSE(client.hasUidl());
}
