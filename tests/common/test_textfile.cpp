#include <common/error.h>
#include <common/textfile.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Qt::StringLiterals;
using common::TextFileReader;

namespace {

// Latin-1 stands in for the database's single-byte code page.
QString latin1(const char *data, qsizetype size)
{
    return QString::fromLatin1(data, size);
}

struct FileTest : ::testing::Test {
    QTemporaryDir dir;
    QString write(const QByteArray &bytes)
    {
        QFile f(dir.filePath(u"in.txt"_s));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        return f.fileName();
    }
    // Reads line by line and checks that the counting pass agrees.
    QStringList read(const QString &path, qsizetype max = 0)
    {
        TextFileReader reader(path, latin1, max);
        const qint64 counted = reader.countLines();
        QStringList lines;
        QString line;
        while (reader.readLine(line))
            lines << line;
        EXPECT_EQ(counted, lines.size());
        return lines;
    }
};

QByteArray utf16(const QString &text, bool le)
{
    QByteArray out(le ? "\xFF\xFE" : "\xFE\xFF");
    for (QChar c : text) {
        const char lo = char(c.unicode() & 0xFF), hi = char(c.unicode() >> 8);
        out.append(le ? lo : hi).append(le ? hi : lo);
    }
    return out;
}

} // namespace

TEST_F(FileTest, MarksAndLineEnds)
{
    struct Case {
        QByteArray bytes;
        QStringList lines;
    };
    const QStringList sao{u"são"_s, u"b"_s};
    const Case cases[] = {
        {"\xEF\xBB\xBFs\xC3\xA3o\r\nb\r\n", sao},
        {utf16(u"são\nb"_s, true), sao},
        {utf16(u"são\r\nb\r"_s, false), sao},
        {"s\xE3o\rb", sao},                                   // no mark: the single-byte code page
        {"s\xC3\xA3o\nb\n", {u"sÃ£o"_s, u"b"_s}},            // UTF-8 without its mark is read the same way
        {"a\n\nb\r\n\r\n", {u"a"_s, u""_s, u"b"_s, u""_s}}, // one final break makes no extra line
        {"\r\n", {u""_s}},
        {"", {}},
        {"\xEF\xBB\xBF", {}},
        {utf16(u"𝄞\n"_s, true) + "x", {u"𝄞"_s}}, // a lone last byte is no character
    };
    for (const Case &c : cases)
        EXPECT_EQ(read(write(c.bytes)), c.lines) << c.bytes.toHex().toStdString();
}

TEST_F(FileTest, LongLinesAreCutAndChunkEdgesDoNotShow)
{
    const qint64 k = TextFileReader::kChunk;
    const QByteArray a5000(5000, 'a');
    EXPECT_EQ(read(write(a5000 + "\r\nnext"), 4096), (QStringList{QString(4096, u'a'), u"next"_s}));
    EXPECT_EQ(read(write(a5000 + "\r\nnext")), (QStringList{QString(5000, u'a'), u"next"_s}));

    // A CR LF and a UTF-8 sequence each cut by the end of a chunk (chunks start after the mark).
    const QByteArray x(k - 1, 'x');
    EXPECT_EQ(read(write("\xEF\xBB\xBF" + x + "\r\nz")), (QStringList{QString::fromLatin1(x), u"z"_s}));
    EXPECT_EQ(read(write("\xEF\xBB\xBF" + x + "\xC3\xA3\nz")), (QStringList{QString::fromLatin1(x) + u"ã"_s, u"z"_s}));
    const QString w(k / 2 - 1, u'w');
    EXPECT_EQ(read(write(utf16(w + u"\r\nz"_s, false))), (QStringList{w, u"z"_s}));
}

TEST_F(FileTest, OnlyARegularFileIsRead)
{
    EXPECT_THROW(TextFileReader(dir.filePath(u"gone.txt"_s), latin1), common::Error);
    EXPECT_THROW(TextFileReader(dir.path(), latin1), common::Error);
    // A FIFO, or a link to one, fails at once instead of waiting for a writer.
    const QString fifo = dir.filePath(u"fifo"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QFile::link(fifo, dir.filePath(u"x.txt"_s));
    for (const QString &path : {fifo, dir.filePath(u"x.txt"_s)}) {
        try {
            TextFileReader reader(path, latin1);
            ADD_FAILURE() << "opened " << path.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().contains(path)) << e.message().toStdString();
        }
    }
    // A link to a regular file reads as the file.
    QFile::link(write("a\nb"), dir.filePath(u"y.txt"_s));
    EXPECT_EQ(read(dir.filePath(u"y.txt"_s)), (QStringList{u"a"_s, u"b"_s}));
}
