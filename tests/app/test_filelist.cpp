/*
 * Checks the file list box against real files in a temporary folder. The fixture fills the folder,
 * points a shown box at it and clicks rows through the viewport, so the tests go through the same
 * mouse and keyboard handling as an operator. They pin down which entries are listed and in what
 * order, what counts as the chosen file, and when the click signal is sent.
 */
#include "filelist.h"

#include "app_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

void touch(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

struct FileListTest : ::testing::Test {
    QTemporaryDir dir;
    std::unique_ptr<FileListBox> list;

    void SetUp() override
    {
        ensureApp();
        // Four names match *.txt whatever the case of the extension; "notes.txt.bak" and
        // "script.db" must be left out, and the accented name with spaces checks sorting and
        // encoding.
        for (const char *name : {"b.txt", "A.txt", "c.TXT", "notes.txt.bak", "script.db", "Ç com espaço.txt"})
            touch(dir.filePath(QString::fromUtf8(name)));
        // A folder whose own name matches the mask: neither it nor the file inside it may be
        // listed.
        QDir(dir.path()).mkdir(u"sub.txt"_s);
        touch(dir.filePath(u"sub.txt/inside.txt"_s));
        list = std::make_unique<FileListBox>(u"*.txt"_s);
        list->setDirectory(dir.path());
        list->resize(300, 200);
        list->show();
    }

    void click(int row, Qt::KeyboardModifiers modifiers = {})
    {
        const QRect r = list->visualItemRect(list->item(row));
        mouseClick(list->viewport(), r.center(), modifiers);
    }
};

} // namespace

TEST_F(FileListTest, ListsMatchingFilesOfOneFolderSortedWithoutRegardToCase)
{
    EXPECT_EQ(list->items(), (QStringList{u"A.txt"_s, u"b.txt"_s, u"c.TXT"_s, u"Ç com espaço.txt"_s}));

    touch(dir.filePath(u"a0.txt"_s));
    EXPECT_EQ(list->items().size(), 4) << "the list changes only when read again";
    list->reread();
    // "a0.txt" comes second because "." sorts before "0", so "A.txt" still leads.
    EXPECT_EQ(list->items().value(1), u"a0.txt"_s);

    // Regular files only: a link to one is listed, a FIFO and a link to a FIFO or to nothing are not.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(u"fifo.txt"_s)).constData(), 0600), 0);
    QFile::link(dir.filePath(u"fifo.txt"_s), dir.filePath(u"link-fifo.txt"_s));
    QFile::link(dir.filePath(u"b.txt"_s), dir.filePath(u"link-b.txt"_s));
    QFile::link(dir.filePath(u"gone"_s), dir.filePath(u"dangling.txt"_s));
    list->reread();
    EXPECT_EQ(list->items(), (QStringList{u"A.txt"_s, u"a0.txt"_s, u"b.txt"_s, u"c.TXT"_s, u"link-b.txt"_s,
                                          u"Ç com espaço.txt"_s}));

    QTemporaryDir other;
    touch(other.filePath(u"z.txt"_s));
    list->setDirectory(other.path());
    EXPECT_EQ(list->directory(), other.path());
    EXPECT_EQ(list->items(), QStringList{u"z.txt"_s});
}

TEST_F(FileListTest, FileNameIsTheFocusedItemOnlyWhileItIsSelected)
{
    EXPECT_EQ(list->fileName(), QString());

    click(1);
    EXPECT_EQ(list->fileName(), QDir(dir.path()).filePath(u"b.txt"_s));

    // Shift extends from row 1, the last one clicked, to row 3: rows 1 to 3 are selected, row 0 is
    // not, and the focus moves to row 3.
    click(3, Qt::ShiftModifier);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(list->isSelected(i), i >= 1) << i;
    EXPECT_EQ(list->fileName(), QDir(dir.path()).filePath(u"Ç com espaço.txt"_s));

    click(0, Qt::ControlModifier);
    EXPECT_TRUE(list->isSelected(0));
    EXPECT_TRUE(list->isSelected(2));

    // Ctrl-click on the focused item takes its selection away but leaves the focus on it.
    click(0, Qt::ControlModifier);
    EXPECT_FALSE(list->isSelected(0));
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(list->fileName(), QString());
    // A row outside the list answers false.
    EXPECT_FALSE(list->isSelected(99));
}

TEST_F(FileListTest, ClickAndKeyboardMoveSignalTheHandler)
{
    int clicked = 0;
    QObject::connect(list.get(), &FileListBox::clicked, [&] { ++clicked; });
    click(0);
    EXPECT_EQ(clicked, 1);
    keyClick(list.get(), Qt::Key_Down);
    EXPECT_EQ(clicked, 2);
    EXPECT_EQ(list->currentRow(), 1);
    // Shift alone moves no row, so the count stays at 2.
    keyClick(list.get(), Qt::Key_Shift);
    EXPECT_EQ(clicked, 2);
}

TEST(FileList, StartsInTheWorkingDirectory)
{
    ensureApp();
    FileListBox list(u"*.db"_s);
    EXPECT_EQ(list.directory(), QDir::currentPath());
}
