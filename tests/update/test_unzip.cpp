/*
 * Each test packs a small zip with fixtures::writeZip, runs update::unpackArchive on it and
 * compares the resulting tree, file contents and refusals. The fixture supplies a fresh temporary
 * directory holding both the archive and the target folder, so a member that escaped the folder
 * would show up in the listing of its parent. The cases cover name flattening and replacement,
 * refused names, limits on count, ratio and total size, damaged data and files that are no
 * archive. Limits are tried just past their bound and, for count and total size, exactly at it.
 */
#include "zip_maker.h"

#include <common/error.h>
#include <update/unzip.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using fixtures::ZipMember;

namespace {

// The marker text keeps a missing file apart from an empty one, so a comparison fails with a
// readable value.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Returns void because ASSERT_TRUE leaves the function with a plain return; it ends this helper,
// not the test that called it.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Everything below a folder, folders included, as relative paths.
QStringList tree(const QString &folder)
{
    QStringList out;
    const QDir base(folder);
    // Hidden and System entries are included so that a leftover dot file or a dangling link also
    // breaks a tree comparison.
    for (const QFileInfo &info : base.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        out << info.fileName();
        // A link to a folder is listed but not entered, so the recursion cannot leave the folder
        // or loop.
        if (info.isDir() && !info.isSymLink()) {
            for (const QString &inner : tree(info.filePath()))
                out << info.fileName() + u'/' + inner;
        }
    }
    // The order a folder is read in does not matter to the comparisons, but expected lists must be
    // written in sorted order.
    out.sort();
    return out;
}

// Bytes that do not compress.
QByteArray noise(int size)
{
    QByteArray out(size, Qt::Uninitialized);
    // The size is the seed, so a given size yields the same bytes on every run.
    QRandomGenerator random(size);
    for (char &c : out)
        c = char(random.bounded(256));
    return out;
}

struct UnzipTest : ::testing::Test {
    QTemporaryDir temp;
    QString folder; // the program's folder, one level below the temporary one
    QString archive;
    void SetUp() override
    {
        // Only the path is set here. Tests that need something in the folder beforehand create it;
        // the others rely on unpackArchive making it.
        folder = temp.filePath(u"programa"_s);
        archive = temp.filePath(u"pacote.zip"_s);
    }
};

} // namespace

TEST_F(UnzipTest, MembersLandFlatAndTheLaterOfTwoSameNamesRemains)
{
    fixtures::writeZip(archive, {
                                    {u"scripts/2026/um.txt"_s, "insert 1;"},
                                    {u"dois.txt"_s, "insert 2;"},
                                    {u"vazia/"_s, {}},
                                    {u"a/igual.txt"_s, "primeiro"},
                                    {u"b\\igual.txt"_s, "segundo"},
                                    {u"existente.txt"_s, "novo"},
                                });
    QDir().mkpath(folder);
    // The old text is longer than the new one, so writing over it without truncating would leave a
    // tail that the check on "novo" catches.
    writeFile(folder + u"/existente.txt"_s, "velho e mais longo");

    // Starting at -1 lets a first report of 0 bytes pass the check that progress never goes
    // backwards.
    qint64 lastDone = -1, lastTotal = -1;
    const update::RefusedMembers refused = update::unpackArchive(archive, folder, [&](qint64 done, qint64 total) {
        EXPECT_GE(done, lastDone);
        lastDone = done;
        lastTotal = total;
    });

    EXPECT_TRUE(refused.isEmpty()) << refused.join(u'\n').toStdString();
    EXPECT_EQ(tree(folder), (QStringList{u"dois.txt"_s, u"existente.txt"_s, u"igual.txt"_s, u"um.txt"_s}));
    EXPECT_EQ(readAll(folder + u"/um.txt"_s), "insert 1;");
    EXPECT_EQ(readAll(folder + u"/igual.txt"_s), "segundo");
    EXPECT_EQ(readAll(folder + u"/existente.txt"_s), "novo");
    // The sizes of "insert 1;", "insert 2;", "primeiro", "segundo" and "novo" make 37. Both
    // igual.txt members count although one of them remains, and the folder entry adds nothing.
    EXPECT_EQ(lastTotal, 9 + 9 + 8 + 7 + 4);
    EXPECT_EQ(lastDone, lastTotal);

    // A missing folder is made.
    const QString missing = temp.filePath(u"nova/pasta"_s);
    update::unpackArchive(archive, missing, {});
    EXPECT_TRUE(QFile::exists(missing + u"/dois.txt"_s));
}

TEST_F(UnzipTest, NamesThatWouldLeaveTheFolderAreNeverWritten)
{
    // The absolute path points inside the temporary directory, so a wrongly written file would
    // appear in the check of temp.path() below.
    const QString absolute = temp.filePath(u"fora/absoluto.txt"_s);
    fixtures::writeZip(archive, {
                                    {u"../x.txt"_s, "x"},
                                    {u"sub/../../y.txt"_s, "y"},
                                    {u"..\\w.txt"_s, "w"},
                                    {absolute, "abs"},
                                    {u"\\raiz.txt"_s, "r"},
                                    {u"C:/drive.txt"_s, "c"},
                                    {u"D:relativo.txt"_s, "d"},
                                    {u"ligacao.txt"_s, "/etc/passwd", false, true},
                                    {u"pontos/..."_s, "p"},
                                    {u"bom.txt"_s, "ok"},
                                });

    const update::RefusedMembers refused = update::unpackArchive(archive, folder, {});

    EXPECT_EQ(tree(folder), QStringList{u"bom.txt"_s});
    EXPECT_EQ(tree(temp.path()), (QStringList{u"pacote.zip"_s, u"programa"_s, u"programa/bom.txt"_s}));
    // Ten members go in and only bom.txt is accepted. The loop below looks up five of the nine
    // refusals by name; the other four are covered by this count.
    ASSERT_EQ(refused.size(), 9) << refused.join(u'\n').toStdString();
    for (const QString &name : {u"../x.txt"_s, u"sub/../../y.txt"_s, absolute, u"C:/drive.txt"_s, u"ligacao.txt"_s})
        EXPECT_TRUE(refused.filter(name).size() == 1) << name.toStdString();
}

// A member named like another archive of the same run (in any letter case) would take its place:
// it is refused, and the archive it would replace stays as it was.
TEST_F(UnzipTest, AMemberNamedLikeAnArchiveOfTheRunIsRefused)
{
    fixtures::writeZip(archive, {{u"sub/outro.zip"_s, "falso"}, {u"B.ZIP"_s, "falso"}, {u"bom.txt"_s, "ok"}});
    QDir().mkpath(folder);
    writeFile(folder + u"/outro.zip"_s, "verdadeiro");
    // The match ignores letter case and the folder part: B.ZIP meets b.zip, and sub/outro.zip
    // meets outro.zip. No member is called pacote.zip, so that entry causes no refusal.
    const update::RefusedMembers refused =
        update::unpackArchive(archive, folder, {}, {}, {u"outro.zip"_s, u"b.zip"_s, u"pacote.zip"_s});
    EXPECT_EQ(refused, (QStringList{u"membro recusado: tem o nome de um pacote desta execução: sub/outro.zip"_s,
                                    u"membro recusado: tem o nome de um pacote desta execução: B.ZIP"_s}));
    EXPECT_EQ(tree(folder), (QStringList{u"bom.txt"_s, u"outro.zip"_s}));
    EXPECT_EQ(readAll(folder + u"/outro.zip"_s), "verdadeiro");
}

// An archive listing more members than the bound is refused before anything is written.
TEST_F(UnzipTest, TooManyMembersRefuseTheArchive)
{
    QList<ZipMember> members;
    for (int i = 0; i < 6; ++i)
        members << ZipMember{u"m%1.txt"_s.arg(i), "x"};
    fixtures::writeZip(archive, members);
    update::UnpackLimits limits;
    limits.maxMembers = 5;
    try {
        update::unpackArchive(archive, folder, {}, limits);
        ADD_FAILURE() << "the archive was unpacked";
    } catch (const update::ArchiveRefused &e) {
        EXPECT_EQ(e.message(), u"pacote recusado: tem 6 membros, mais que o limite de 5"_s);
    }
    // A folder that was never created also gives an empty tree, so this holds whether or not the
    // folder was made.
    EXPECT_TRUE(tree(folder).isEmpty()) << tree(folder).join(u' ').toStdString();
    // The same six members pass with a limit of six: the bound itself is allowed.
    limits.maxMembers = 6;
    EXPECT_TRUE(update::unpackArchive(archive, folder, {}, limits).isEmpty());
    EXPECT_EQ(tree(folder).size(), 6);
}

TEST_F(UnzipTest, DamagedDataLeavesNoPartFileAndTheEarlierMembersStay)
{
    const QByteArray damaged = QByteArray("linha de script;\n").repeated(2000);
    fixtures::writeZip(archive, {
                                    {u"antes.txt"_s, "bom", true},
                                    {u"estragado.txt"_s, damaged, true},
                                    {u"depois.txt"_s, "nunca lido", true},
                                });
    fixtures::damageZip(archive, damaged);

    try {
        update::unpackArchive(archive, folder, {});
        FAIL() << "a damaged member unpacked without an error";
    } catch (const common::Error &e) {
        EXPECT_EQ(e.message(), u"CRC error"_s);
    }
    // antes.txt precedes the damaged member and stays. The listing would also show a partial
    // estragado.txt, a temporary file or depois.txt.
    EXPECT_EQ(tree(folder), QStringList{u"antes.txt"_s});
}

TEST_F(UnzipTest, ABombIsRefusedAsItIsWritten)
{
    // Members that unpack to more than 200 times their packed size are refused, each on its own.
    QList<ZipMember> bomb;
    // Forty members of 1 MiB make 40 MiB, far under the default total of 1 GiB, so it is the ratio
    // rule that refuses them.
    for (int i = 0; i < 40; ++i)
        bomb.append({u"zeros%1.txt"_s.arg(i), QByteArray(1 << 20, '\0')});
    // Noise hardly shrinks when packed, so its ratio stays near 1 and the member lands despite the
    // forty refusals before it.
    bomb.append({u"script.txt"_s, noise(3000)});
    fixtures::writeZip(archive, bomb);
    const update::RefusedMembers refused = update::unpackArchive(archive, folder, {});
    EXPECT_EQ(refused.size(), 40);
    EXPECT_TRUE(refused.first().contains(u"zeros0.txt"_s)) << refused.first().toStdString();
    EXPECT_EQ(tree(folder), QStringList{u"script.txt"_s});

    // An archive that writes more than its bound leaves nothing, not even the members within it, and a
    // file of a member's name stays as it was.
    const QString second = temp.filePath(u"grande.zip"_s);
    fixtures::writeZip(second, {{u"a.txt"_s, noise(4000), true}, {u"script.txt"_s, noise(4000), true},
                                {u"c.txt"_s, noise(4000), true}});
    update::UnpackLimits limits;
    // The members add up to 4000, 8000 and then 12000 bytes, so the bound is passed in the third,
    // when two members that fit have already been written aside.
    limits.totalBytes = 10000;
    const QByteArray before = readAll(folder + u"/script.txt"_s);
    EXPECT_THROW(update::unpackArchive(second, folder, {}, limits), update::ArchiveRefused);
    EXPECT_EQ(tree(folder), QStringList{u"script.txt"_s});
    EXPECT_EQ(readAll(folder + u"/script.txt"_s), before);

    // Within the bound every member lands, without an exec bit whatever the user's mask.
    limits.totalBytes = 12000;
    // With an empty mask nothing is taken off the mode of a new file, so the check below sees the
    // bits the unpacking itself chose. The mask is put back right after.
    const mode_t mask = ::umask(0);
    update::unpackArchive(second, folder, {}, limits);
    ::umask(mask);
    EXPECT_EQ(tree(folder), (QStringList{u"a.txt"_s, u"c.txt"_s, u"script.txt"_s}));
    // Qt reports the current user's rights beside the owner's, so mode 0644 appears as read and
    // write for both, plus read for group and others.
    EXPECT_EQ(QFile::permissions(folder + u"/c.txt"_s) & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser |
                  QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

TEST_F(UnzipTest, AFileThatIsNoArchiveIsAnError)
{
    writeFile(archive, "this is not a zip archive");
    EXPECT_THROW(update::unpackArchive(archive, folder, {}), common::Error);
    // The second case is an archive path with no file behind it, which must raise the same error
    // type as unreadable content.
    QFile::remove(archive);
    EXPECT_THROW(update::unpackArchive(archive, folder, {}), common::Error);
}
