/*
 * Drives whole package runs through update::runPackages against an FTP peer: connect, list
 * BkpEmail, download the archives, unpack them flat into the program folder and delete them. The
 * fixture owns a temporary folder, the client and fakes for status, bars, log, dialogs and events,
 * and context() lends them to the run. Once runShown returns or throws, the tests read the outcome
 * from those fakes, the folder and the peer's record of commands. The BaixandoPacotes flag is
 * shared as well: two tests use bars that read it to tell the download phase from the rest.
 */
#include "fake_operator.h"
#include "ftp_peer.h"
#include "zip_maker.h"

#include <common/error.h>
#include <update/packagerun.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using fixtures::FtpPeer;
using update::PackageRow;

namespace {

// A bar that keeps every maximum and position it was given.
class RecordingBar : public FakeBar {
public:
    void setMaximum(int maximum) override
    {
        // The base keeps maximum() and position() answering. A new maximum starts a new stretch of
        // the bar, so earlier positions are dropped while maxima keeps the whole history.
        FakeBar::setMaximum(maximum);
        maxima << maximum;
        positionsSinceMaximum.clear();
    }
    void setPosition(int position) override
    {
        FakeBar::setPosition(position);
        positionsSinceMaximum << position;
    }
    QList<int> maxima;
    QList<int> positionsSinceMaximum;
};

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // The marker makes an absent file differ from an empty one and shows up readably in a failed
    // comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // A failed open marks the test as failed but returns from this helper only; the test body goes
    // on.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// GoogleTest builds a new fixture for each test, so no folder, connection or recorded text carries
// over. The temporary folder is declared first and so is removed last, after the client is gone.
struct PackageRunTest : ::testing::Test {
    QTemporaryDir temp;
    QString programDir;
    FakeStatus status;
    RecordingBar pb1, pb2;
    FakeLog log;
    ScriptedDialogs dialogs;
    CountingEventPump events;
    // Lent to the run, which sets it for the download phase; an error thrown during a download
    // leaves it set.
    bool BaixandoPacotes = false;
    std::unique_ptr<update::Ftp> ftp = update::makeCurlFtp();
    QStringList scriptList; // what the window's script list shows after a re-read
    int rereads = 0;

    void SetUp() override
    {
        // The program folder sits one level below the temporary one, so a member that escapes
        // through ".." lands where a test can still see it.
        programDir = temp.filePath(u"programa"_s);
        QDir().mkpath(programDir);
    }

    // An empty password stands for the peer's own. The result refers to the fixture's members and
    // its callback captures this, so it must not outlive the test.
    update::PackageRunContext context(const FtpPeer &peer, const QString &password = {})
    {
        return {*ftp,
                {peer.host(), peer.options().user, password.isEmpty() ? peer.options().password : password},
                status,
                pb1,
                pb2,
                log,
                dialogs,
                events,
                BaixandoPacotes,
                programDir,
                [this] {
                    ++rereads;
                    // Read from disk at the moment of the call, so the list shows what the run had
                    // left in place by then.
                    scriptList = QDir(programDir).entryList({u"*.txt"_s}, QDir::Files, QDir::Name | QDir::IgnoreCase);
                }};
    }

    // Folders and hidden files are included, so comparing the whole list also catches leftovers
    // nobody named.
    QStringList programFiles() const { return QDir(programDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name); }
};

} // namespace

TEST_F(PackageRunTest, DownloadsUnpacksAndDeletesEveryPackage)
{
    FtpPeer peer;
    const QString pkg = peer.packageDir() + u'/';
    const QByteArray damaged = QByteArray("update CMP_EMAILS set X = 1;\n").repeated(500);
    QByteArray manyLines;
    // 100003 is prime and larger than the count, so all 100000 numbers differ and come in
    // scattered order: 0, 7919, 15838, and at i = 13, 102947 % 100003 = 2944. The largest product,
    // about 792 million, still fits an int.
    for (int i = 0; i < 100000; ++i)
        manyLines += "insert b " + QByteArray::number(i * 7919 % 100003) + ";\n";
    const QString absolute = temp.filePath(u"fora/absoluto.txt"_s);
    // Without their folders both dup.txt members have the same name; the later one in the archive
    // wins.
    fixtures::writeZip(pkg + u"pacote1.zip"_s, {{u"scripts/2026/a.txt"_s, "insert a;"},
                                                {u"x/dup.txt"_s, "primeiro"},
                                                {u"y/dup.txt"_s, "segundo"}});
    fixtures::writeZip(pkg + u"pacote2.zip"_s, {{u"fundo/mais/b.txt"_s, manyLines}});
    fixtures::writeZip(pkg + u"danificado.zip"_s, {{u"c.txt"_s, damaged, true}});
    fixtures::damageZip(pkg + u"danificado.zip"_s, damaged);
    // Two members point outside the program folder, one by "..", one by an absolute path. The
    // third is harmless and must still be unpacked, so a refusal concerns the member and not its
    // package.
    fixtures::writeZip(pkg + u"perigoso.zip"_s, {{u"../x.txt"_s, "x"}, {absolute, "abs"}, {u"seguro.txt"_s, "s"}});
    fixtures::writeZip(pkg + u"PACOTE.ZIP"_s, {{u"maiusculo.txt"_s, "M"}});
    fixtures::writeZip(pkg + u"C:drive.zip"_s, {{u"drive.txt"_s, "d"}});
    writeFile(pkg + u"leiame.txt"_s, "not a package");
    // Left from before: a same-named package is replaced, an old script is kept.
    writeFile(programDir + u"/pacote1.zip"_s, "an old, broken download");
    writeFile(programDir + u"/antigo.txt"_s, "old script");

    events.setEventInterval(std::chrono::milliseconds(0)); // each point where the window gets in is counted
    auto c = context(peer);
    const QList<PackageRow> table = runShown(c, update::runPackages).packages;

    // The package table: every line naming ".zip", with the true sizes.
    ASSERT_EQ(table.size(), 6);
    for (const PackageRow &row : table) {
        if (row.Nome == u"C:drive.zip"_s)
            continue;
        EXPECT_EQ(row.Tamanho, QFileInfo(pkg + row.Nome).size()) << row.Nome.toStdString();
        // The replacement is case-sensitive: pacote1.zip gives pacote1.txt, while PACOTE.ZIP has
        // no ".zip" to replace and keeps its name.
        EXPECT_EQ(row.NomeTxt, row.Nome == u"PACOTE.ZIP"_s ? row.Nome : QString(row.Nome).replace(u".zip"_s, u".txt"_s));
    }

    // Unpacked flat into the program's folder and nowhere else; the archives are gone.
    EXPECT_EQ(programFiles(), (QStringList{u"a.txt"_s, u"antigo.txt"_s, u"b.txt"_s, u"dup.txt"_s, u"maiusculo.txt"_s,
                                           u"seguro.txt"_s}));
    EXPECT_EQ(readAll(programDir + u"/dup.txt"_s), "segundo");
    EXPECT_EQ(readAll(programDir + u"/b.txt"_s), manyLines);
    // Written as named, ../x.txt would appear here as a file and the absolute member would bring a
    // folder "fora".
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"programa"_s});
    EXPECT_FALSE(QFile::exists(absolute));

    // The damaged package and the refused members are logged with their package's name.
    EXPECT_TRUE(log.lines().contains(u"CRC error - danificado.zip"_s)) << log.lines().join(u'\n').toStdString();
    EXPECT_EQ(log.lines().filter(u" - perigoso.zip"_s).size(), 2) << log.lines().join(u'\n').toStdString();
    // One line for the damaged package and two for the refused members; the packages that went
    // well log nothing.
    EXPECT_EQ(log.lines().size(), 3);

    // The name with a drive was never fetched, yet its two steps count.
    const QStringList commands = peer.commands();
    EXPECT_TRUE(commands.filter(u"drive"_s).isEmpty());
    // Six packages with two steps each, one for fetching and one for unpacking, give 12.
    EXPECT_EQ(pb1.maximum(), 12);
    EXPECT_EQ(pb1.position(), 12);

    // FEAT named MLST: the listing came with MLSD, from BkpEmail, and files came in binary.
    EXPECT_TRUE(commands.contains(u"FEAT"_s));
    EXPECT_TRUE(commands.contains(u"CWD BkpEmail"_s));
    EXPECT_TRUE(commands.contains(u"MLSD"_s));
    EXPECT_FALSE(commands.contains(u"LIST"_s));
    EXPECT_TRUE(commands.contains(u"TYPE I"_s));
    // Six table rows less the one with the drive leave five downloads.
    EXPECT_EQ(commands.filter(u"RETR "_s).size(), 5);
    EXPECT_TRUE(commands.filter(peer.options().password).isEmpty());

    // Texts, the closing box and the re-read script list.
    EXPECT_EQ(status.history.mid(0, 3),
              (QStringList{u"Conectando no FTP..."_s, u"Lendo FTP..."_s, u"Baixando arquivos do FTP..."_s}));
    EXPECT_EQ(status.history.filter(u"Baixando arquivo pacote2.zip Tamanho: "_s).size(), 1);
    EXPECT_TRUE(status.history.contains(u"Descompactando arquivos para leitura..."_s));
    EXPECT_TRUE(status.history.contains(u"Descompactando arquivos: PACOTE.ZIP"_s));
    EXPECT_EQ(status.history.mid(status.history.size() - 2),
              (QStringList{u"Ok, procedimento concluído!"_s, u"Aguardando comando do usuário..."_s}));
    EXPECT_EQ(dialogs.infos, QStringList{u"Ok, procedimento concluído!"_s});
    EXPECT_TRUE(dialogs.errors.isEmpty());
    // The script list is read again once for the whole run, not once for each package.
    EXPECT_EQ(rereads, 1);
    EXPECT_EQ(scriptList, (QStringList{u"a.txt"_s, u"antigo.txt"_s, u"b.txt"_s, u"dup.txt"_s, u"maiusculo.txt"_s,
                                       u"seguro.txt"_s}));
    EXPECT_FALSE(BaixandoPacotes);
    EXPECT_EQ(pb2.maximum(), 100);
    // The window handles its events while each archive is unpacked.
    EXPECT_GE(events.eventPasses, 5);
}

// A package holding a member named like another package of the run: the member is refused and
// logged, and the other package is unpacked as it came from the server.
TEST_F(PackageRunTest, AMemberNamedLikeAnotherPackageIsRefused)
{
    FtpPeer peer;
    const QString pkg = peer.packageDir() + u'/';
    // All archives lie in the program folder before unpacking starts. Written out, this member
    // would replace the fetched b.zip before its turn came, and y.txt would not appear.
    fixtures::writeZip(pkg + u"a.zip"_s, {{u"b.zip"_s, "forjado"}, {u"x.txt"_s, "de a"}});
    fixtures::writeZip(pkg + u"b.zip"_s, {{u"y.txt"_s, "genuino"}});
    auto c = context(peer);
    runShown(c, update::runPackages);
    EXPECT_EQ(programFiles(), (QStringList{u"x.txt"_s, u"y.txt"_s}));
    EXPECT_EQ(readAll(programDir + u"/y.txt"_s), "genuino");
    // The line gives the reason, then the member, then the package that held it.
    EXPECT_EQ(log.lines(), QStringList{u"membro recusado: tem o nome de um pacote desta execução: b.zip - a.zip"_s});
}

TEST_F(PackageRunTest, TheTransferBarFillsOncePerDownload)
{
    FtpPeer peer;
    const QByteArray big = QByteArray("0123456789abcdef").repeated(256 * 1024); // 4 MiB
    fixtures::writeZip(peer.packageDir() + u"/grande.zip"_s, {{u"grande.txt"_s, big, true}});
    const qint64 size = QFileInfo(peer.packageDir() + u"/grande.zip"_s).size();

    // The bar shows the package's size as its maximum, then only the download's byte counts up to it.
    QList<int> downloadPositions;
    // Positions count only while the download flag is set, so those set while unpacking stay out
    // of the list.
    class Watch : public RecordingBar {
    public:
        QList<int> *out = nullptr;
        bool *downloading = nullptr;
        void setPosition(int p) override
        {
            RecordingBar::setPosition(p);
            if (*downloading)
                *out << p;
        }
    } watch;
    watch.out = &downloadPositions;
    watch.downloading = &BaixandoPacotes;
    auto c = context(peer);
    // The values are positional and must follow the order of the struct's fields. Only the
    // transfer bar is swapped; the client, log, flag and callback remain the fixture's.
    update::PackageRunContext withWatch{c.ftp, c.settings, c.status, c.fileProgress, watch, c.errorLog,
                                        c.dialogs, c.events, c.downloading, c.programDir, c.rereadScriptList};
    runShown(withWatch, update::runPackages);

    // Taking the first or last element of an empty list is not allowed, so these size checks are
    // fatal and end the test before such a call.
    ASSERT_FALSE(watch.maxima.isEmpty());
    EXPECT_EQ(watch.maxima.first(), size);
    ASSERT_GE(downloadPositions.size(), 2);
    EXPECT_EQ(downloadPositions.first(), 0);
    EXPECT_EQ(downloadPositions.last(), size);
    // Equal neighbours count as sorted, so a repeated position passes and a step back does not.
    EXPECT_TRUE(std::is_sorted(downloadPositions.begin(), downloadPositions.end()));
    EXPECT_EQ(readAll(programDir + u"/grande.txt"_s), big);
}

TEST_F(PackageRunTest, AServerWithoutMlsdListsWithListAndTheWholeLineIsRefused)
{
    FtpPeer::Options options;
    // A LIST line holds permissions, owner, size and date before the name. It contains ".zip", so
    // it enters the table whole and is asked for as if it were a file name, which the server
    // answers with 550.
    options.listing = FtpPeer::Listing::List;
    FtpPeer peer(options);
    fixtures::writeZip(peer.packageDir() + u"/pacote1.zip"_s, {{u"a.txt"_s, "a"}});

    auto c = context(peer);
    try {
        runShown(c, update::runPackages);
        // FAIL returns from the test, so the checks after the catch run only when the expected
        // error came.
        FAIL() << "the run went through";
    } catch (const update::FtpError &e) {
        EXPECT_EQ(e.replyCode(), 550);
        EXPECT_TRUE(e.message().section(u'\n', 1).startsWith(u"550 "_s)) << e.message().toStdString();
        EXPECT_TRUE(e.command().startsWith(u"RETR -rw"_s)) << e.command().toStdString();
    }
    const QStringList commands = peer.commands();
    EXPECT_TRUE(commands.contains(u"LIST"_s));
    EXPECT_FALSE(commands.contains(u"MLSD"_s));
    EXPECT_TRUE(status.text().startsWith(u"Baixando arquivo -rw"_s)) << status.text().toStdString();
    EXPECT_TRUE(programFiles().isEmpty()) << programFiles().join(u' ').toStdString();
    EXPECT_TRUE(BaixandoPacotes); // stays set until a later download phase ends
    // The error leaves runPackages before it gets to re-reading the scripts.
    EXPECT_EQ(rereads, 0);
}

TEST_F(PackageRunTest, AFaultySizeEndsTheRunBeforeAnyDownload)
{
    FtpPeer::Options options;
    // With this listing the text taken as the size is not a number. The conversion throws a
    // common::Error while the table is being built, before the first transfer.
    options.listing = FtpPeer::Listing::DateFact;
    FtpPeer peer(options);
    fixtures::writeZip(peer.packageDir() + u"/pacote1.zip"_s, {{u"a.txt"_s, "a"}});

    auto c = context(peer);
    try {
        runShown(c, update::runPackages);
        FAIL() << "the run went through";
    } catch (const common::Error &e) {
        EXPECT_TRUE(e.message().endsWith(u"' is not a valid integer value"_s)) << e.message().toStdString();
    }
    EXPECT_TRUE(peer.commands().filter(u"RETR"_s).isEmpty());
    EXPECT_TRUE(programFiles().isEmpty());
    EXPECT_EQ(status.text(), u"Lendo FTP..."_s);
    // The flag is not yet set at this stage, unlike after a failed download.
    EXPECT_FALSE(BaixandoPacotes);
}

TEST_F(PackageRunTest, ARefusedLogInShowsTheServersText)
{
    FtpPeer peer;
    // A text found nowhere else, so the search in the error message below can only hit a leaked
    // password.
    const QString wrong = u"not-the-password"_s;
    auto c = context(peer, wrong);
    try {
        runShown(c, update::runPackages);
        FAIL() << "the run went through";
    } catch (const update::FtpError &e) {
        EXPECT_EQ(e.replyCode(), 530);
        EXPECT_EQ(e.message(), u"Servidor FTP %1: usuário ou senha recusados; confira H_UserName e H_Password em "
                               "Configurações\n530 Authentication failed."_s.arg(peer.host()));
        EXPECT_FALSE(e.message().contains(wrong));
    }
    // The status keeps the text of the step that failed, since the error ends the run there.
    EXPECT_EQ(status.text(), u"Conectando no FTP..."_s);
    EXPECT_FALSE(ftp->connected());
    EXPECT_FALSE(peer.commands().contains(u"CWD BkpEmail"_s));
}

TEST_F(PackageRunTest, TheConnectionStaysOpenAndTheNextRunReconnects)
{
    FtpPeer peer;
    fixtures::writeZip(peer.packageDir() + u"/pacote1.zip"_s, {{u"a.txt"_s, "a"}});
    auto c = context(peer);
    runShown(c, update::runPackages);
    // A finished run does not log out; the open session is left for the next run to deal with.
    EXPECT_TRUE(ftp->connected());
    EXPECT_FALSE(peer.commands().contains(u"QUIT"_s));

    // Same names, new content: "de novo" at the end proves that the package was fetched again and
    // the script replaced.
    fixtures::writeZip(peer.packageDir() + u"/pacote1.zip"_s, {{u"a.txt"_s, "de novo"}});
    runShown(c, update::runPackages);
    const QStringList commands = peer.commands();
    // The peer's record covers both runs. The second run closes the old session before logging in
    // again, which makes one QUIT and two USER commands.
    EXPECT_EQ(commands.count(u"QUIT"_s), 1);
    EXPECT_EQ(commands.filter(u"USER "_s).size(), 2);
    EXPECT_EQ(readAll(programDir + u"/a.txt"_s), "de novo");
}

namespace {

// A client that returns from connecting without a connection, and says what it was asked.
class UnconnectingFtp : public update::Ftp {
public:
    void connect(const update::FtpSettings &s) override { calls << u"connect "_s + s.host; }
    bool connected() const override { return wasConnected; }
    void disconnect() override
    {
        calls << u"disconnect"_s;
        wasConnected = false;
    }
    void changeDir(const QString &dir) override { calls << u"cwd "_s + dir; }
    QStringList list() override { return {}; }
    void retrieve(const QString &, const QString &, qint64) override {}
    bool wasConnected = true;
    QStringList calls;
};

} // namespace

TEST_F(PackageRunTest, NoConnectionAfterConnectingShowsTheErrorDialog)
{
    UnconnectingFtp unconnecting;
    update::PackageRunContext c{unconnecting, {u"ftp.exemplo.test"_s, u"u"_s, u"p"_s}, status, pb1, pb2, log, dialogs,
                                events, BaixandoPacotes, programDir, [this] { ++rereads; }};
    runShown(c, update::runPackages);
    // The old connection is closed before the new attempt, and the absence of a "cwd" entry shows
    // that the run went no further.
    EXPECT_EQ(unconnecting.calls, (QStringList{u"disconnect"_s, u"connect ftp.exemplo.test"_s}));
    EXPECT_EQ(dialogs.errors, QStringList{u"Erro :\r\rNão foi possível conectar ao servidor FTP"_s});
    EXPECT_TRUE(dialogs.infos.isEmpty());
    EXPECT_EQ(rereads, 0);
}

// Parar during a download ends that transfer: its partial file goes, a file of its name that was
// there stays as it was, and nothing is unpacked.
TEST_F(PackageRunTest, AStopDuringADownloadLeavesNoPartialFile)
{
    FtpPeer::Options options;
    options.trickleFile = u"lento.zip"_s;
    FtpPeer peer(options);
    writeFile(peer.packageDir() + u"/lento.zip"_s, QByteArray(4000, 'l'));
    writeFile(programDir + u"/lento.zip"_s, "an earlier file");

    // The stop comes once the slow transfer has moved its first bytes.
    class StoppingBar : public RecordingBar {
    public:
        std::stop_source stop;
        bool *downloading = nullptr;
        void setPosition(int p) override
        {
            RecordingBar::setPosition(p);
            // A download reports position 0 before data arrives; waiting for more than 0 makes
            // sure that a partial file has been started.
            if (*downloading && p > 0)
                stop.request_stop();
        }
    } bar;
    bar.downloading = &BaixandoPacotes;
    // The run learns of the stop through the event pump, so the token has to be in place before it
    // starts.
    events.setStopToken(bar.stop.get_token());
    auto c = context(peer);
    update::PackageRunContext stopping{c.ftp, c.settings, c.status, c.fileProgress, bar, c.errorLog,
                                       c.dialogs, c.events, c.downloading, c.programDir, c.rereadScriptList};
    runShown(stopping, update::runPackages);

    EXPECT_EQ(programFiles(), QStringList{u"lento.zip"_s});
    EXPECT_EQ(readAll(programDir + u"/lento.zip"_s), "an earlier file");
    // A stop is not treated as an error: the run ends with its usual texts and the operator's
    // interruption added to them.
    EXPECT_EQ(status.text(), u"Aguardando comando do usuário... - Interrompido pelo operador"_s);
    EXPECT_EQ(dialogs.infos, QStringList{u"Ok, procedimento concluído! - Interrompido pelo operador"_s});
    EXPECT_FALSE(status.history.contains(u"Descompactando arquivos para leitura..."_s));
    EXPECT_FALSE(BaixandoPacotes);
    EXPECT_TRUE(events.progress().isEmpty()); // the progress line is cleared at the end
}

// A listing entry that is not a package name is never fetched, so a file of that name in the work
// folder is neither overwritten nor deleted.
TEST_F(PackageRunTest, OnlyPackageNamesAreFetched)
{
    FtpPeer peer;
    // The server offers a file named like one in the program folder but without ".zip", so it must
    // not enter the package table.
    writeFile(peer.packageDir() + u"/Avisora"_s, "from the server");
    // This one has a package's name, so it is fetched, fails to unpack, is logged and is then
    // deleted.
    writeFile(peer.packageDir() + u"/falso.zip"_s, "not an archive");
    writeFile(programDir + u"/Avisora"_s, "the program");
    auto c = context(peer);
    runShown(c, update::runPackages);
    EXPECT_EQ(readAll(programDir + u"/Avisora"_s), "the program");
    EXPECT_TRUE(peer.commands().filter(u"Avisora"_s).isEmpty());
    // The failed unpacking deletes only the archive the run fetched.
    EXPECT_EQ(programFiles(), QStringList{u"Avisora"_s});
    // The single line belongs to falso.zip; the entry that was passed over leaves no trace in the
    // log.
    EXPECT_EQ(log.lines().size(), 1);
}
