// The production transport and both dialogues against servers that send what no mail server sends.
#include "raw_peer.h"

#include <mailer/pop3.h>
#include <mailer/smtp.h>

#include <gtest/gtest.h>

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
    }
    EXPECT_FALSE(transport.isOpen());
    EXPECT_EQ(peer.received(), c.clientLines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostilePeer,
    testing::Values(
        HostileCase{"SmtpGreetingLineTooLong", Protocol::Smtp,
                    [](RawPeer::Connection &c) { c.send("220 " + kLongLine + "\r\n"); }, u"longer than 4096 bytes"_s, {}},
        HostileCase{"SmtpEndlessLineWithoutBreak", Protocol::Smtp,
                    [](RawPeer::Connection &c) {
                        c.send("220 ");
                        for (int i = 0; i < 64; ++i)
                            c.send(QByteArray(4096, 'x'));
                        c.pause(300);
                    },
                    u"longer than 4096 bytes"_s, {}},
        HostileCase{"SmtpEhloReplyTooLong", Protocol::Smtp,
                    smtpEhloAnswer([](RawPeer::Connection &c) { c.send(overSizedReply("250-")); }),
                    u"longer than 65536 bytes"_s, {"EHLO ws.test"}},
        // Each line comes well within the time-out; the reply as a whole does not.
        HostileCase{"SmtpEhloReplyTrickles", Protocol::Smtp,
                    smtpEhloAnswer([](RawPeer::Connection &c) { trickle(c, "250-SIZE 1000\r\n"); }),
                    u"in time"_s, {"EHLO ws.test"}},
        // A man in the middle adds a capability list and more after "220 Ready": none of it may be
        // taken as coming through TLS.
        HostileCase{"SmtpBytesBehindStartTlsReady", Protocol::Smtp,
                    smtpEhloAnswer([](RawPeer::Connection &c) {
                        c.send("250-mail.provider.test\r\n250 STARTTLS\r\n");
                        c.readLine();
                        c.send("220 Ready to start TLS\r\n250-mail.provider.test\r\n250 AUTH LOGIN\r\n");
                        c.pause(300);
                    }),
                    u"before the TLS handshake"_s, {"EHLO ws.test", "STARTTLS"}},
        HostileCase{"Pop3CapaLineTooLong", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) { c.send("+OK\r\n" + kLongLine + "\r\n.\r\n"); }),
                    u"longer than 4096 bytes"_s, {"CAPA"}},
        HostileCase{"Pop3CapaListingTooLong", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) { c.send("+OK\r\n" + overSizedReply("X-")); }),
                    u"longer than 65536 bytes"_s, {"CAPA"}},
        HostileCase{"Pop3CapaListingTrickles", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) {
                        c.send("+OK\r\n");
                        trickle(c, "TOP\r\n");
                    }),
                    u"in time"_s, {"CAPA"}},
        HostileCase{"Pop3BytesBehindStlsOk", Protocol::Pop3,
                    pop3CapaAnswer([](RawPeer::Connection &c) {
                        c.send("+OK\r\nSTLS\r\nUSER\r\n.\r\n");
                        c.readLine();
                        c.send("+OK Begin TLS\r\n+OK\r\nUSER\r\n.\r\n");
                        c.pause(300);
                    }),
                    u"before the TLS handshake"_s, {"CAPA", "STLS"}}),
    [](const auto &info) { return std::string(info.param.name); });
