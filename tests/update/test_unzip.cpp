#include "zip_maker.h"

#include <common/error.h>
#include <update/unzip.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using fixtures::ZipMember;

namespace {

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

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
    for (const QFileInfo &info : base.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        out << info.fileName();
        if (info.isDir() && !info.isSymLink()) {
            for (const QString &inner : tree(info.filePath()))
                out << info.fileName() + u'/' + inner;
        }
    }
    out.sort();
    return out;
}

struct UnzipTest : ::testing::Test {
    QTemporaryDir temp;
    QString folder; // the program's folder, one level below the temporary one
    QString archive;
    void SetUp() override
    {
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
    writeFile(folder + u"/existente.txt"_s, "velho e mais longo");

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
    EXPECT_EQ(lastTotal, 9 + 9 + 8 + 7 + 4);
    EXPECT_EQ(lastDone, lastTotal);

    // A missing folder is made.
    const QString missing = temp.filePath(u"nova/pasta"_s);
    update::unpackArchive(archive, missing, {});
    EXPECT_TRUE(QFile::exists(missing + u"/dois.txt"_s));
}

TEST_F(UnzipTest, NamesThatWouldLeaveTheFolderAreNeverWritten)
{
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
    ASSERT_EQ(refused.size(), 9) << refused.join(u'\n').toStdString();
    for (const QString &name : {u"../x.txt"_s, u"sub/../../y.txt"_s, absolute, u"C:/drive.txt"_s, u"ligacao.txt"_s})
        EXPECT_TRUE(refused.filter(name).size() == 1) << name.toStdString();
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
    EXPECT_EQ(tree(folder), QStringList{u"antes.txt"_s});
}

TEST_F(UnzipTest, MembersOverTheSizeBoundAreRefused)
{
    fixtures::writeZip(archive, {{u"grande.txt"_s, QByteArray(5000, 'g')}, {u"pequeno.txt"_s, "p"}});
    update::UnpackLimits limits;
    limits.memberBytes = 4096;

    const update::RefusedMembers refused = update::unpackArchive(archive, folder, {}, limits);

    EXPECT_EQ(tree(folder), QStringList{u"pequeno.txt"_s});
    ASSERT_EQ(refused.size(), 1);
    EXPECT_TRUE(refused[0].contains(u"grande.txt"_s));
}

TEST_F(UnzipTest, AFileThatIsNoArchiveIsAnError)
{
    writeFile(archive, "this is not a zip archive");
    EXPECT_THROW(update::unpackArchive(archive, folder, {}), common::Error);
    QFile::remove(archive);
    EXPECT_THROW(update::unpackArchive(archive, folder, {}), common::Error);
}
