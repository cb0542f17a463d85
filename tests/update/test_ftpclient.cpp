/*
 * Runs the curl-based FTP client against servers started by the tests and checks both ends of the
 * conversation. The usual path is to start a peer with some options, put files in its package
 * folder, build settings from the peer, then connect, change to BkpEmail and list or retrieve.
 * Failures arrive as update::FtpError, whose message, command and reply code are compared, while
 * the peer's record of commands shows what was really sent. The allocation test swaps libcurl's
 * allocator for counting functions, which works only if nothing has initialised libcurl in the
 * process before it.
 */
#include "ftp_peer.h"
#include "raw_peer.h"

#include <update/ftp.h>

#include <curl/curl.h>

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <cstring>

using namespace Qt::Literals::StringLiterals;
using fixtures::FtpPeer;

namespace {

update::FtpSettings settingsFor(const FtpPeer &peer)
{
    // Only the address and the log-in are filled in; limits, times and TLS fields keep their
    // defaults, so a test sets just the fields it is about.
    update::FtpSettings s;
    s.host = peer.host();
    s.userName = peer.options().user;
    s.password = peer.options().password;
    return s;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // A fatal assertion returns from this helper only: the test is marked failed but its body goes
    // on. The file is closed, and so flushed, when f leaves scope, before the caller connects.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace

TEST(FtpClient, HostWithOptionalPort)
{
    // A port, once a colon is given, must be plain digits from 1 to 65535, so nothing, 0, 65536, a
    // sign and a trailing letter are refused. A scheme, a user part, a path and a second colon do
    // not belong in a host either.
    const QString invalid[] = {u""_s, u"127.0.0.1:"_s, u"127.0.0.1:0"_s, u"127.0.0.1:65536"_s, u"127.0.0.1:+21"_s,
                               u"127.0.0.1:2a"_s, u"ftp://127.0.0.1"_s, u"user@127.0.0.1"_s, u"127.0.0.1/x"_s,
                               u"a:1:2"_s};
    for (const QString &host : invalid) {
        auto ftp = update::makeCurlFtp();
        try {
            ftp->connect({host, u"u"_s, u"p"_s});
            ADD_FAILURE() << "accepted " << host.toStdString();
        } catch (const update::FtpError &e) {
            // The prefix tells a refused setting from a network failure, whose message starts with
            // "Servidor FTP" instead.
            EXPECT_TRUE(e.message().startsWith(u"Configuração H_Host: "_s)) << e.message().toStdString();
        }
        EXPECT_FALSE(ftp->connected());
    }

    // Without a port the client goes to port 21 (where nothing listens on this machine).
    auto ftp = update::makeCurlFtp();
    try {
        ftp->connect({u"127.0.0.1"_s, u"u"_s, u"p"_s});
        ADD_FAILURE() << "something answered on port 21";
    } catch (const update::FtpError &e) {
        // The port in the message shows which default was applied, and reply code 0 says that no
        // server reply was behind the error.
        EXPECT_TRUE(e.message().contains(u"port 21"_s)) << e.message().toStdString();
        EXPECT_EQ(e.replyCode(), 0);
    }
}

TEST(FtpClient, LineBreaksInTheCredentialsNeverReachTheServer)
{
    FtpPeer peer;
    auto ftp = update::makeCurlFtp();
    update::FtpSettings s = settingsFor(peer);
    // Sent as it is, this password would end its own command line and put DELE on the control
    // connection as a second command. The empty record below shows that the client refuses before
    // sending even the user name.
    s.password += u"\r\nDELE x"_s;
    EXPECT_THROW(ftp->connect(s), update::FtpError);
    EXPECT_TRUE(peer.commands().isEmpty());
}

TEST(FtpClient, ExplicitTlsWithTheCertificateChecked)
{
    QTemporaryDir certDir;
    FtpPeer::Options options;
    // The client connects by address, so the certificate has to carry that address as an IP entry
    // for the host check to pass.
    options.tls = fixtures::makeSelfSignedCertificate(certDir.path(), u"IP:127.0.0.1"_s);
    FtpPeer peer(options); // refuses anything but TLS on both connections
    writeFile(peer.packageDir() + u"/pacote.zip"_s, "PK");
    QTemporaryDir local;

    // The peer's certificate is not trusted: the session ends before the user name is sent.
    auto untrusting = update::makeCurlFtp();
    try {
        untrusting->connect(settingsFor(peer));
        ADD_FAILURE() << "connected to an untrusted server";
    } catch (const update::FtpError &e) {
        EXPECT_EQ(e.replyCode(), 0);
        EXPECT_FALSE(e.message().isEmpty());
    }
    // AUTH TLS is sent in clear to start the handshake; the failed check must stop everything
    // after it.
    EXPECT_EQ(peer.commands(), QStringList{u"AUTH TLS"_s});

    // Trusted: log-in, listing and download all go through TLS.
    update::FtpSettings s = settingsFor(peer);
    // A self-signed certificate is its own issuer, so naming it as the CA file is enough for the
    // chain to verify.
    s.caFile = options.tls.certificate;
    auto ftp = update::makeCurlFtp();
    ftp->connect(s);
    ftp->changeDir(u"BkpEmail"_s);
    // In an MLSD line the facts end with a semicolon and a space, then comes the name, so this
    // matches the name field.
    EXPECT_EQ(ftp->list().filter(u"; pacote.zip"_s).size(), 1);
    ftp->retrieve(u"pacote.zip"_s, local.filePath(u"pacote.zip"_s));
    QFile got(local.filePath(u"pacote.zip"_s));
    ASSERT_TRUE(got.open(QIODevice::ReadOnly));
    EXPECT_EQ(got.readAll(), "PK");
    const QStringList commands = peer.commands();
    // The peer keeps one record for both sessions. Index 0 is the AUTH TLS of the untrusting
    // client, so the trusted session starts at index 1.
    EXPECT_EQ(commands.mid(1, 2), (QStringList{u"AUTH TLS"_s, u"USER avisora"_s}));
    // PROT P extends the protection to the data connections; AUTH TLS alone covers just the
    // control connection.
    EXPECT_TRUE(commands.contains(u"PROT P"_s));
}

TEST(FtpClient, AStalledDownloadEndsWithAnError)
{
    FtpPeer::Options options;
    options.stallFile = u"parado.zip"_s;
    FtpPeer peer(options);
    writeFile(peer.packageDir() + u"/parado.zip"_s, QByteArray(1024 * 1024, 'z'));
    QTemporaryDir local;

    update::FtpSettings s = settingsFor(peer);
    s.lowSpeedTime = std::chrono::seconds(2);
    auto ftp = update::makeCurlFtp();
    QList<qint64> work;
    int waits = 0;
    ftp->onWork = [&](qint64 n) { work << n; };
    ftp->onWait = [&] { ++waits; };
    ftp->connect(s);
    ftp->changeDir(u"BkpEmail"_s);
    // Connecting and changing folder may call the hooks too; clearing here makes the counts below
    // belong to the transfer alone.
    work.clear();
    waits = 0;
    try {
        ftp->retrieve(u"parado.zip"_s, local.filePath(u"parado.zip"_s));
        ADD_FAILURE() << "the stalled download came back as done";
    } catch (const update::FtpError &e) {
        EXPECT_EQ(e.command(), u"RETR parado.zip"_s);
        EXPECT_EQ(e.message(), u"Servidor FTP %1: o arquivo parado.zip ficou abaixo de 1 KiB/s por 2 s"_s.arg(peer.host()));
    }
    // The first bytes moved the progress, and the window could paint all through the stall; the
    // half-fetched file is gone.
    ASSERT_FALSE(work.isEmpty());
    EXPECT_GT(work.first(), 0);
    // Four calls in a two-second stall come to one every half second on average.
    EXPECT_GE(waits, 4);
    // Hidden entries are looked for as well, so a partial file under a dotted name would also be
    // found.
    EXPECT_TRUE(QDir(local.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
}

// A server that trickles: a transfer below the floor rate for the window, a file that takes longer
// than its listed size allows, and a listing that takes too long each end with an error naming the
// server and what was under way; a file already there stays as it was.
TEST(FtpClient, ATricklingServerIsLeft)
{
    FtpPeer::Options options;
    options.trickleFile = u"lento.zip"_s;
    FtpPeer peer(options);
    writeFile(peer.packageDir() + u"/lento.zip"_s, QByteArray(4000, 'l'));
    QTemporaryDir local;
    writeFile(local.filePath(u"lento.zip"_s), "kept");

    // At 10 bytes a second the 4000 bytes would need 400 s, so neither case can end by finishing.
    // In the first, the size would allow 1 s + 4000 / 1024 s, about 4.9 s, so the 1.5 s window
    // runs out first.
    const struct {
        const char *name;
        qint64 lowSpeedBytes;
        qint64 listedSize;
        QString error;
    } cases[] = {
        {"below the floor", 1024, 4000, u"o arquivo lento.zip ficou abaixo de 1 KiB/s por 1.5 s"_s},
        // 10 bytes a second pass a floor of 4, but the listing said 8 bytes: 1 s + 8 / 4 s at most.
        {"longer than its size allows", 4, 8, u"o arquivo lento.zip passou de 3 s sem terminar"_s},
    };
    for (const auto &c : cases) {
        update::FtpSettings s = settingsFor(peer);
        s.lowSpeedBytes = c.lowSpeedBytes;
        s.lowSpeedTime = std::chrono::milliseconds(1500);
        s.fileTimeBase = std::chrono::seconds(1);
        auto ftp = update::makeCurlFtp();
        ftp->connect(s);
        ftp->changeDir(u"BkpEmail"_s);
        try {
            ftp->retrieve(u"lento.zip"_s, local.filePath(u"lento.zip"_s), c.listedSize);
            ADD_FAILURE() << c.name << ": the download came back as done";
        } catch (const update::FtpError &e) {
            EXPECT_EQ(e.message(), u"Servidor FTP "_s + peer.host() + u": "_s + c.error) << c.name;
        }
        // The old content must survive each case, which also gives the second case the same
        // starting point as the first.
        QFile kept(local.filePath(u"lento.zip"_s));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), "kept") << c.name;
        EXPECT_EQ(QDir(local.path()).entryList(QDir::Files | QDir::Hidden), QStringList{u"lento.zip"_s}) << c.name;
    }

    FtpPeer::Options slowListing;
    slowListing.trickleListing = true;
    FtpPeer listingPeer(slowListing);
    for (int i = 0; i < 5; ++i)
        writeFile(listingPeer.packageDir() + u"/pacote%1.zip"_s.arg(i), "PK");
    update::FtpSettings s = settingsFor(listingPeer);
    // No rate is below a floor of zero, so the listing time is the one limit left to end this.
    s.lowSpeedBytes = 0;
    s.listingTime = std::chrono::seconds(2);
    auto ftp = update::makeCurlFtp();
    ftp->connect(s);
    ftp->changeDir(u"BkpEmail"_s);
    try {
        ftp->list();
        ADD_FAILURE() << "the listing came back as done";
    } catch (const update::FtpError &e) {
        EXPECT_EQ(e.message(), u"Servidor FTP %1: a listagem de BkpEmail passou de 2 s sem terminar"_s.arg(listingPeer.host()));
    }
}

// With TLS required, a refused AUTH TLS ends the session: no user name, no password, nothing else.
TEST(FtpClient, RequiredTlsRefusedSendsNothingMore)
{
    FtpPeer::Options options;
    options.refuseTls = true;
    FtpPeer peer(options);
    update::FtpSettings s = settingsFor(peer);
    s.requireTls = true;
    auto ftp = update::makeCurlFtp();
    try {
        ftp->connect(s);
        ADD_FAILURE() << "connected without TLS";
    } catch (const update::FtpError &e) {
        EXPECT_TRUE(e.message().contains(u"FtpRequireTls"_s)) << e.message().toStdString();
        // The message has to carry the server's own reply code, 534, beside the name of the
        // setting.
        EXPECT_TRUE(e.message().contains(u"534"_s)) << e.message().toStdString();
    }
    EXPECT_FALSE(ftp->connected());
    EXPECT_EQ(peer.commands(), QStringList{u"AUTH TLS"_s});

    // Not required: the same server is used in clear, as before.
    s.requireTls = false;
    // The same client object is used again, so a failed connect must leave it able to start a new
    // session.
    ftp->connect(s);
    EXPECT_TRUE(ftp->connected());
    EXPECT_TRUE(peer.commands().contains(u"USER avisora"_s));
}

TEST(FtpClient, ListingsAreBounded)
{
    FtpPeer peer;
    for (int i = 0; i < 20; ++i)
        writeFile(peer.packageDir() + u"/pacote%1.zip"_s.arg(i), "PK");

    // The first number bounds the whole listing, the second a single line. Twenty entries pass
    // 1000 bytes once they average over 50 bytes each; in the second case the total may reach 1
    // MiB, so only the 60-byte line bound can trip.
    const struct {
        update::FtpLimits limits;
        QString error;
    } cases[] = {
        {{1000, 8192}, u": a listagem passa de 1000 bytes"_s},
        {{1 << 20, 60}, u": uma linha da listagem passa de 60 bytes"_s},
    };
    for (const auto &c : cases) {
        auto ftp = update::makeCurlFtp(c.limits);
        ftp->connect(settingsFor(peer));
        ftp->changeDir(u"BkpEmail"_s);
        try {
            ftp->list();
            ADD_FAILURE() << "no error for " << c.error.toStdString();
        } catch (const update::FtpError &e) {
            EXPECT_EQ(e.message(), u"Servidor FTP %1"_s.arg(peer.host()) + c.error);
        }
    }
    // Within the bounds: one raw line for each entry.
    auto ftp = update::makeCurlFtp();
    ftp->connect(settingsFor(peer));
    ftp->changeDir(u"BkpEmail"_s);
    EXPECT_EQ(ftp->list().size(), 20);
}

TEST(FtpClient, AMissingFolderIsTheServersRefusal)
{
    FtpPeer peer;
    auto ftp = update::makeCurlFtp();
    ftp->connect(settingsFor(peer));
    try {
        ftp->changeDir(u"NaoExiste"_s);
        ADD_FAILURE() << "changed into a missing folder";
    } catch (const update::FtpError &e) {
        EXPECT_EQ(e.replyCode(), 550);
        EXPECT_EQ(e.command(), u"CWD NaoExiste"_s);
        // Section 1 onwards is everything after the first line, which is the client's own text.
        EXPECT_TRUE(e.message().section(u'\n', 1).startsWith(u"550 "_s)) << "the server's refusal follows: "
                                                                         << e.message().toStdString();
    }
}

namespace {

// libcurl's own allocations, counted: those made and those not yet given back.
std::atomic<long> g_curlAllocations{0};
// Atomic because libcurl may resolve names on a thread of its own.
std::atomic<long> g_curlLive{0};

void *countedMalloc(size_t size)
{
    void *p = std::malloc(size);
    if (p) {
        ++g_curlAllocations;
        ++g_curlLive;
    }
    return p;
}
void countedFree(void *p)
{
    // Freeing null is allowed and must not lower the count.
    if (p)
        --g_curlLive;
    std::free(p);
}
void *countedRealloc(void *p, size_t size)
{
    void *q = std::realloc(p, size);
    // Reallocating null is a new allocation; resizing or moving an existing block leaves the
    // number of live blocks as it was.
    if (!p && q) {
        ++g_curlAllocations;
        ++g_curlLive;
    }
    return q;
}
char *countedStrdup(const char *text)
{
    // Counted inside countedMalloc, so it must not be counted again here; the extra byte holds the
    // terminator.
    char *p = static_cast<char *>(countedMalloc(std::strlen(text) + 1));
    if (p)
        std::strcpy(p, text);
    return p;
}
void *countedCalloc(size_t n, size_t size)
{
    void *p = std::calloc(n, size);
    if (p) {
        ++g_curlAllocations;
        ++g_curlLive;
    }
    return p;
}

} // namespace

// A stop while the client logs in (an exception from onWait) leaves nothing of the attempt behind
// once the client is closed.
TEST(FtpClient, AStopWhileLoggingInLeavesNothingBehind)
{
    // libcurl takes these functions only at its first initialisation in the process and ignores
    // them later. A count still at zero after the first attempt is how the test notices that and
    // skips.
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, countedMalloc, countedFree, countedRealloc, countedStrdup, countedCalloc);
    struct Stop {};
    const auto stoppedLogIn = [] {
        // The peer accepts but sends no greeting, so the client has to wait and calls onWait,
        // which throws. Stop is not an FtpError, so it must pass through connect unchanged.
        fixtures::RawPeer silent([](fixtures::RawPeer::Connection &c) { c.pause(200); });
        auto ftp = update::makeCurlFtp();
        ftp->onWait = [] { throw Stop{}; };
        EXPECT_THROW(ftp->connect({u"127.0.0.1:%1"_s.arg(silent.port()), u"u"_s, u"p"_s}), Stop);
        ftp->disconnect();
    };
    stoppedLogIn(); // whatever libcurl keeps for good is made now
    if (g_curlAllocations == 0)
        GTEST_SKIP() << "libcurl was set up before this test; its allocations cannot be counted";
    // Measured after one full attempt, so the second has to give back exactly as many blocks as it
    // takes.
    const long before = g_curlLive;
    stoppedLogIn();
    EXPECT_EQ(g_curlLive - before, 0);
}

// Each failure the operator can meet starts with a Portuguese line naming the server and what to try;
// the server's or the library's own text follows.
TEST(FtpClient, FailuresSayWhereAndWhatToTry)
{
    FtpPeer peer;
    QTcpServer closed;
    // Listening on a port picked by the system and closing again gives a port number where nobody
    // answers.
    closed.listen(QHostAddress::LocalHost);
    const quint16 nobody = closed.serverPort();
    closed.close();

    // Each step fails at a different stage: connecting, logging in, changing folder, and reading
    // the host setting. The last fails before any network use, so no peer text and no line break
    // follow.
    const struct {
        std::function<void(update::Ftp &)> step;
        QString start; // the first line, from its start
        bool peerTextFollows;
    } cases[] = {
        {[&](update::Ftp &ftp) {
             update::FtpSettings s = settingsFor(peer);
             s.host = u"127.0.0.1:%1"_s.arg(nobody);
             ftp.connect(s);
         },
         u"Servidor FTP 127.0.0.1:%1: o servidor não aceitou a conexão; confira H_Host"_s.arg(nobody), true},
        {[&](update::Ftp &ftp) {
             update::FtpSettings s = settingsFor(peer);
             s.password = u"errada"_s;
             ftp.connect(s);
         },
         u"Servidor FTP %1: usuário ou senha recusados; confira H_UserName e H_Password"_s.arg(peer.host()), true},
        {[&](update::Ftp &ftp) {
             ftp.connect(settingsFor(peer));
             ftp.changeDir(u"NaoExiste"_s);
         },
         u"Servidor FTP %1, comando CWD NaoExiste: a pasta ou o arquivo não existe"_s.arg(peer.host()), true},
        {[&](update::Ftp &ftp) {
             update::FtpSettings s = settingsFor(peer);
             s.host = u"servidor ftp"_s;
             ftp.connect(s);
         },
         u"Configuração H_Host: \"servidor ftp\" não é um servidor FTP"_s, false},
    };
    for (const auto &c : cases) {
        auto ftp = update::makeCurlFtp();
        try {
            c.step(*ftp);
            ADD_FAILURE() << "no error for " << c.start.toStdString();
        } catch (const update::FtpError &e) {
            EXPECT_TRUE(e.message().startsWith(c.start)) << e.message().toStdString();
            EXPECT_EQ(e.message().contains(u'\n'), c.peerTextFollows) << e.message().toStdString();
        }
    }
}
