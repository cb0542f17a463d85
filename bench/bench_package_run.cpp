// Package run: download and unpack 20 packages of about 5 MB (8.9 MB of scripts each) from the
// loopback FTP peer. The program's run (listing, downloads, unpacking, deleting) against the `curl`
// tool fetching the same files followed by `unzip` unpacking them, alternating in one process run;
// the best of five rounds of each. MB/s counts the packages' bytes on the server.
// TMPDIR=/dev/shm keeps a busy disk out of the figures (the peer's folder and the outputs go there).
#include "fake_operator.h"
#include "ftp_peer.h"
#include "zip_maker.h"

#include <update/packagerun.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

constexpr int kPackages = 20;

// Script lines whose values vary enough that a package is about 5 MB once deflated.
QByteArray scriptText(quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray text;
    text.reserve(9 * 1024 * 1024);
    QByteArray value(192, 0);
    while (text.size() < 8700 * 1024) {
        for (char &c : value)
            c = char(random.bounded(256));
        text += "UPDATE OR INSERT into CMP_EMAILS (CNPJ,EMAIL,OBS) values ('";
        text += QByteArray::number(random.generate64() % 100000000000000ULL);
        text += "','c";
        text += QByteArray::number(random.generate(), 36);
        text += "@cliente.test','";
        text += value.toBase64();
        text += "') MATCHING (CNPJ,EMAIL) ;\r\n";
    }
    return text;
}

void clearFolder(const QString &path)
{
    QDir(path).removeRecursively();
    QDir().mkpath(path);
}

// Notes when the download phase ended, to show the time of each phase.
class PhaseStatus : public FakeStatus {
public:
    void setText(const QString &text) override
    {
        FakeStatus::setText(text);
        if (text == u"Descompactando arquivos para leitura..."_s)
            downloadEnd = clock.nsecsElapsed() / 1e9;
    }
    QElapsedTimer clock;
    double downloadEnd = 0;
};

double runProgram(const fixtures::FtpPeer &peer, const QString &programDir)
{
    clearFolder(programDir);
    PhaseStatus status;
    FakeBar pb1, pb2;
    FakeLog log;
    ScriptedDialogs dialogs;
    CountingEventPump events;
    bool baixando = false;
    auto ftp = update::makeCurlFtp();
    update::PackageRunContext c{*ftp,
                                {peer.host(), peer.options().user, peer.options().password},
                                status,
                                pb1,
                                pb2,
                                log,
                                dialogs,
                                events,
                                baixando,
                                programDir,
                                {}};
    QElapsedTimer t;
    t.start();
    status.clock.start();
    const auto table = runShown(c, update::runPackages).packages;
    const double seconds = t.nsecsElapsed() / 1e9;
    std::printf("  program: download %.3f s, unpack %.3f s\n", status.downloadEnd, seconds - status.downloadEnd);
    if (table.size() != kPackages || !log.lines().isEmpty() || QDir(programDir).entryList(QDir::Files).size() != kPackages)
        std::fprintf(stderr, "program run went wrong\n");
    return seconds;
}

// curl fetches the files either over one connection (as the program does) or with one run per file:
// curl 7.88 over one connection often waits a second before a file's first byte comes.
double runTools(const fixtures::FtpPeer &peer, const QString &downloadDir, const QString &outDir, bool oneConnection)
{
    clearFolder(downloadDir);
    clearFolder(outDir);
    const QStringList login{u"-s"_s, u"-S"_s, u"--user"_s,
                            peer.options().user + u':' + peer.options().password};
    QList<QStringList> curlRuns;
    for (int i = 1; i <= kPackages; ++i) {
        const QString name = u"pacote%1.zip"_s.arg(i, 2, 10, QLatin1Char('0'));
        if (curlRuns.isEmpty() || !oneConnection)
            curlRuns << login;
        curlRuns.last() << u"ftp://%1/BkpEmail/%2"_s.arg(peer.host(), name) << u"-o"_s
                        << QDir(downloadDir).filePath(name);
    }
    QElapsedTimer t;
    t.start();
    for (const QStringList &args : curlRuns) {
        if (QProcess::execute(u"curl"_s, args) != 0)
            std::fprintf(stderr, "curl failed\n");
    }
    const double downloaded = t.nsecsElapsed() / 1e9;
    for (const QString &archive : QDir(downloadDir).entryList({u"*.zip"_s}, QDir::Files, QDir::Name)) {
        const QString path = QDir(downloadDir).filePath(archive);
        if (QProcess::execute(u"unzip"_s, {u"-o"_s, u"-j"_s, u"-q"_s,
                                                        path, u"-d"_s, outDir}) != 0)
            std::fprintf(stderr, "unzip failed\n");
        QFile::remove(path);
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    std::printf("  curl (%s) + unzip: download %.3f s, unpack %.3f s\n",
                oneConnection ? "one connection" : "one run per file", downloaded, seconds - downloaded);
    if (QDir(outDir).entryList(QDir::Files).size() != kPackages)
        std::fprintf(stderr, "tool run went wrong\n");
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    fixtures::FtpPeer peer;
    qint64 packageBytes = 0, unpackedBytes = 0;
    for (int i = 1; i <= kPackages; ++i) {
        const QString path = peer.packageDir() + u"/pacote%1.zip"_s.arg(i, 2, 10, QLatin1Char('0'));
        const QByteArray text = scriptText(quint32(i));
        fixtures::writeZip(path, {{u"scripts/atualizacao%1.txt"_s.arg(i), text}});
        packageBytes += QFileInfo(path).size();
        unpackedBytes += text.size();
    }
    const double mb = packageBytes / 1e6;
    std::printf("%d packages, %.1f MB on the server (%.1f MB unpacked)\n", kPackages, mb, unpackedBytes / 1e6);

    QTemporaryDir work;
    const QString programDir = work.filePath(u"programa"_s);
    const QString downloadDir = work.filePath(u"baixados"_s);
    const QString outDir = work.filePath(u"saida"_s);

    double bestProgram = 1e9, bestShared = 1e9, bestSeparate = 1e9;
    for (int round = 1; round <= 5; ++round) {
        const double p = runProgram(peer, programDir);
        const double shared = runTools(peer, downloadDir, outDir, true);
        const double separate = runTools(peer, downloadDir, outDir, false);
        bestProgram = std::min(bestProgram, p);
        bestShared = std::min(bestShared, shared);
        bestSeparate = std::min(bestSeparate, separate);
        std::printf("round %d: program %.1f MB/s   curl one connection + unzip %.1f MB/s   curl per file + unzip "
                    "%.1f MB/s\n",
                    round, mb / p, mb / shared, mb / separate);
    }
    const double bestTools = std::min(bestShared, bestSeparate);
    std::printf("best: program %.1f MB/s, curl + unzip %.1f MB/s (the faster way), ratio %.2f (goal >= 0.8)\n",
                mb / bestProgram, mb / bestTools, bestTools / bestProgram);
    return 0;
}
