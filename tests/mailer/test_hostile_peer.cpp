// The production transport and both dialogues against servers that send what no mail server sends.
#include "raw_peer.h"

#include <mailer/pop3.h>
#include <mailer/smtp.h>

#include <QTcpServer>

#include <gtest/gtest.h>

#include <atomic>

using namespace mailer;
using namespace Qt::Literals::StringLiterals;
using fixtures::RawPeer;

namespace {

enum class Protocol { Smtp, Pop3 };

struct HostileCase {
    const char *name;
    Protocol protocol;
    std::function<void(RawPeer::Connection &)> script;
    QString error;                     // part of the NetworkError's text
    QList<QByteArray> clientLines;     // everything the client sent
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

const QByteArray kLongLine(kMaxReplyLineBytes + 1, 'x');

// An SMTP server that greets and answers EHLO with the given bytes.
std::function<void(RawPeer::Connection &)> smtpEhloAnswer(std::function<void(RawPeer::Connection &)> answer)
{
    return [answer](RawPeer::Connection &c) {
        c.send("220 mail.provider.test ESMTP\r\n");
        c.readLine();
        answer(c);
    };
}

// A POP3 server that greets and answers CAPA with the given bytes.
std::function<void(RawPeer::Connection &)> pop3CapaAnswer(std::function<void(RawPeer::Connection &)> answer)
{
    return [answer](RawPeer::Connection &c) {
        c.send("+OK ready\r\n");
        c.readLine();
        answer(c);
    };
}

// Lines of the given size, each ending a multi-line reply's line, until more than 64 KiB went out.
QByteArray overSizedReply(const QByteArray &prefix)
{
    QByteArray out;
    while (out.size() <= kMaxReplyBytes)
        out += prefix + QByteArray(1000, 'c') + "\r\n";
    return out;
}

// A line every 50 ms, for much longer than the reply's deadline.
void trickle(RawPeer::Connection &c, const QByteArray &line)
{
    for (int i = 0; i < 40 && !c.closed(); ++i) {
        c.send(line);
        c.pause(50);
    }
}

} // namespace

class HostilePeer : public testing::TestWithParam<HostileCase> {};

// Each case ends the session with a NetworkError before any password goes out.
TEST_P(HostilePeer, EndsTheSessionWithANetworkError)
{
    const HostileCase &c = GetParam();
    RawPeer peer(c.script);
    TcpTransport transport;
    try {
        if (c.protocol == Protocol::Smtp) {
            SmtpTimeouts timeouts;
            timeouts.greeting = timeouts.other = std::chrono::milliseconds(600);
            SmtpClient client(transport, timeouts);
            client.open({u"127.0.0.1"_s, peer.port(), u"sender@avisora.test"_s, u"s3cr3t"_s}, u"ws.test"_s);
        } else {
            Pop3Client client(transport, std::chrono::milliseconds(600));
            client.open({u"127.0.0.1"_s, peer.port(), u"sender@avisora.test"_s, u"s3cr3t"_s});
        }
        ADD_FAILURE() << "open succeeded";
    } catch (const NetworkError &e) {
        EXPECT_TRUE(e.message().contains(c.error)) << e.message().toStdString();
        EXPECT_TRUE(e.message().contains(u"127.0.0.1:%1"_s.arg(peer.port()))) << e.message().toStdString();
    }
    EXPECT_FALSE(transport.isOpen());
    EXPECT_EQ(peer.received(), c.clientLines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeer,
    testing::Values(
        HostileCase{"SmtpGreetingLineTooLong", Protocol::Smtp,
                    [](RawPeer::Connection &c) { c.send("220 " + kLongLine + "\r\n"); }, u"mais de 4096 bytes"_s, {}},
        HostileCase{"SmtpEndlessLineWithoutBreak", Protocol::Smtp,
                    [](RawPeer::Connection &c) {
                        c.send("220 ");
                        for (int i = 0; i < 64; ++i)
                            c.send(QByteArray(4096, 'x'));
                        c.pause(300);
                    },
                    u"mais de 4096 bytes"_s, {}},
        HostileCase{"SmtpEhloReplyTooLong", Protocol::Smtp,
                    smtpEhloAnswer([](RawPeer::Connection &c) { c.send(overSizedReply("250-")); }),
                    u"mais de 65536 bytes"_s, {"EHLO ws.test"}},
        // Each line comes well within the time-out; the reply as a whole does not.
        HostileCase{"SmtpEhloReplyTrickles", Protocol::Smtp,
                    smtpEhloAnswer([](RawPeer::Connection &c) { trickle(c, "250-SIZE 1000\r\n"); }),
                    u"não respondeu a tempo"_s, {"EHLO ws.test"}},
        // A man in the middle adds a capability list and more after "220 Ready": none of it may be
        // taken as coming through TLS.
        HostileCase{"SmtpBytesBehindStartTlsReady", Protocol::Smtp,
                    smtpEhloAnswer([](RawPeer::Connection &c) {
                        c.send("250-mail.provider.test\r\n250 STARTTLS\r\n");
                        c.readLine();
                        c.send("220 Ready to start TLS\r\n250-mail.provider.test\r\n250 AUTH LOGIN\r\n");
                        c.pause(300);
                    }),
                    u"antes do início da negociação TLS"_s, {"EHLO ws.test", "STARTTLS"}},
        HostileCase{"Pop3CapaLineTooLong", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) { c.send("+OK\r\n" + kLongLine + "\r\n.\r\n"); }),
                    u"mais de 4096 bytes"_s, {"CAPA"}},
        HostileCase{"Pop3CapaListingTooLong", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) { c.send("+OK\r\n" + overSizedReply("X-")); }),
                    u"mais de 65536 bytes"_s, {"CAPA"}},
        HostileCase{"Pop3CapaListingTrickles", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) {
                        c.send("+OK\r\n");
                        trickle(c, "TOP\r\n");
                    }),
                    u"não respondeu a tempo"_s, {"CAPA"}},
        HostileCase{"Pop3BytesBehindStlsOk", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) {
                        c.send("+OK\r\nSTLS\r\nUSER\r\n.\r\n");
                        c.readLine();
                        c.send("+OK Begin TLS\r\n+OK\r\nUSER\r\n.\r\n");
                        c.pause(300);
                    }),
                    u"antes do início da negociação TLS"_s, {"CAPA", "STLS"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A received message may hold lines longer than a reply line: they are read, within the message's
// own cap.
TEST(Pop3Mailbox, LongMessageLinesAreReadWithinTheMessagesCap)
{
    const QByteArray longLine(10000, 'm');
    RawPeer peer([&](RawPeer::Connection &c) {
        c.send("+OK ready\r\n");
        c.readLine(); // CAPA
        c.send("+OK\r\nUSER\r\n.\r\n");
        c.readLine(); // USER
        c.send("+OK\r\n");
        c.readLine(); // PASS
        c.send("+OK\r\n");
        c.readLine(); // RETR 1
        c.send("+OK\r\nSubject: x\r\n\r\n" + longLine + "\r\n.\r\n");
        c.readLine(); // QUIT
        c.send("+OK\r\n");
    });
    TcpTransport transport;
    Pop3Client client(transport, std::chrono::seconds(10));
    client.open({u"127.0.0.1"_s, peer.port(), u"u"_s, u"p"_s});
    const QByteArray message = client.retrieve(1, 1 << 20);
    EXPECT_TRUE(message.contains(longLine));
    client.commitQuit();
    EXPECT_EQ(peer.received().value(3), "RETR 1");
}

// A message that never ends, in lines or as one endless line: the reading stops at the cap and the
// session ends, instead of reading on for as long as the server sends.
TEST(Pop3Mailbox, AMessageThatNeverEndsIsCutAtTheCap)
{
    constexpr qsizetype kCap = 1 << 20;
    for (const QByteArray &chunk : {QByteArray("Subject: x\r\n") + QByteArray(60, 'y') + "\r\n", QByteArray(4096, 'z')}) {
        std::atomic<qint64> sent{0};
        RawPeer peer([&](RawPeer::Connection &c) {
            c.send("+OK ready\r\n");
            c.readLine(); // CAPA
            c.send("+OK\r\nUSER\r\n.\r\n");
            c.readLine(); // USER
            c.send("+OK\r\n");
            c.readLine(); // PASS
            c.send("+OK\r\n");
            c.readLine(); // RETR 1
            c.send("+OK\r\n");
            const QByteArray block = chunk.repeated(64);
            // 1 GiB, unless the client hangs up first.
            for (int i = 0; i < (1 << 30) / block.size() && !c.closed(); ++i) {
                c.send(block);
                sent += block.size();
            }
        });
        TcpTransport transport;
        Pop3Client client(transport, std::chrono::seconds(30));
        client.open({u"127.0.0.1"_s, peer.port(), u"u"_s, u"p"_s});
        EXPECT_THROW(client.retrieve(1, kCap), Pop3MessageTooLargeError);
        EXPECT_FALSE(client.isOpen());
        peer.received();
        // The cap, and what the sockets' buffers held when the client hung up.
        EXPECT_LT(sent.load(), 64 * kCap);
    }
}

// A socket failure names the server as host:port, in the operator's language.
TEST(TcpTransport, SocketFailuresNameTheServer)
{
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
        closedPort = probe.serverPort();
    }
    try {
        TcpTransport transport;
        transport.connectToHost(u"127.0.0.1"_s, closedPort, std::chrono::seconds(5));
        ADD_FAILURE() << "connected to a closed port";
    } catch (const NetworkError &e) {
        EXPECT_EQ(e.message(), u"Servidor 127.0.0.1:%1 recusou a conexão"_s.arg(closedPort));
    }

    struct Case {
        const char *name;
        std::function<void(RawPeer::Connection &)> script;
        QString error; // %1: the peer's port
    };
    const Case cases[] = {
        {"HangsUp", [](RawPeer::Connection &) {}, u"Servidor 127.0.0.1:%1 encerrou a conexão"_s},
        {"StaysSilent", [](RawPeer::Connection &c) { c.pause(800); }, u"Servidor 127.0.0.1:%1 não respondeu a tempo"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer(c.script);
        TcpTransport transport;
        transport.connectToHost(u"127.0.0.1"_s, peer.port(), std::chrono::seconds(5));
        try {
            transport.readLine(QDeadlineTimer(300));
            ADD_FAILURE() << "a line was read";
        } catch (const NetworkError &e) {
            EXPECT_EQ(e.message(), c.error.arg(peer.port()));
        }
        EXPECT_FALSE(transport.isOpen());
        peer.received();
    }

    TcpTransport never;
    EXPECT_THROW(
        {
            try {
                never.writeLine("NOOP", std::chrono::seconds(1));
            } catch (const NetworkError &e) {
                EXPECT_EQ(e.message(), u"Sem conexão com o servidor"_s);
                throw;
            }
        },
        NetworkError);
}
