#include "fake_operator.h"

#include <common/error.h>
#include <update/packages.h>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using update::PackageRow;

TEST(ExplodeToTable, TokensFromTheLastToTheFirst)
{
    const struct {
        QString text;
        QStringList rows;
    } cases[] = {
        {u"a;b;c"_s, {u"c"_s, u"b"_s, u"a"_s}},
        {u"a;;b"_s, {u"b"_s, u""_s, u"a"_s}},
        {u"a;b;"_s, {u"b"_s, u"a"_s}},
        {u";a"_s, {u"a"_s, u""_s}},
        {u";"_s, {u""_s}},
        {u";;"_s, {u""_s, u""_s}},
        {u""_s, {}},
        {u"no separator"_s, {u"no separator"_s}},
        {u"size=1; a b.zip"_s, {u" a b.zip"_s, u"size=1"_s}},
    };
    for (const auto &c : cases) {
        QStringList table{u"left over from the line before"_s};
        update::Explode_To_Table(u";"_s, c.text, table);
        EXPECT_EQ(table, c.rows) << c.text.toStdString();
    }

    // The token field holds 250 characters.
    QStringList table;
    update::Explode_To_Table(u";"_s, QString(300, u'x') + u";b"_s, table);
    ASSERT_EQ(table.size(), 2);
    EXPECT_EQ(table[1], QString(250, u'x'));
}

TEST(SomenteNumeros, KeepsOnlyTheDigitsZeroToNine)
{
    const QString cases[][2] = {
        {u"size=2048"_s, u"2048"_s},
        {u"a1b2c3"_s, u"123"_s},
        {u"modify=20261217055023"_s, u"20261217055023"_s},
        {u"type=file"_s, u""_s},
        {u""_s, u""_s},
        {u"-12.5e3"_s, u"1253"_s},
        {u"\u0661\u0662 ²"_s, u""_s}, // other scripts' digits are not digits here
    };
    for (const auto &c : cases)
        EXPECT_EQ(update::SomenteNumeros(c[0]), c[1]) << c[0].toStdString();
}

TEST(ListingLine, PackageRows)
{
    const struct {
        QString line;
        std::optional<PackageRow> row;
    } cases[] = {
        // Seven facts, the size second.
        {u"type=file;size=2048;modify=20261217055023;perm=r;unique=fe00g1;unix.mode=0644;unix.owner=ftp; contatos01.zip"_s,
         PackageRow{2048, u"contatos01.zip"_s, u"contatos01.txt"_s}},
        // Fewer than seven tokens: no size.
        {u"modify=20261217055023;perm=r;size=5;type=file;unique=x; a.zip"_s, PackageRow{std::nullopt, u"a.zip"_s, u"a.txt"_s}},
        // A ";" in the name: the name is what follows the last ";", and the facts shift by one.
        {u"type=file;size=2048;modify=20261217;perm=r;unique=u;unix.mode=0644;unix.owner=ftp; we;ird.zip"_s,
         PackageRow{20261217, u"ird.zip"_s, u"ird.txt"_s}},
        // Only a lower-case ".zip" becomes ".txt", and only the first.
        {u"type=file;size=7;a=1;b=2;c=3;d=4;e=5; PACOTE.ZIP"_s, PackageRow{7, u"PACOTE.ZIP"_s, u"PACOTE.ZIP"_s}},
        {u"type=file;size=7;a=1;b=2;c=3;d=4;e=5; x.zip.zip"_s, PackageRow{7, u"x.zip.zip"_s, u"x.txt.zip"_s}},
        {u"type=file;size=7;a=1;b=2;c=3;d=4;e=5; Misto.Zip"_s, PackageRow{7, u"Misto.Zip"_s, u"Misto.Zip"_s}},
        // Only the name counts: ".zip" inside a fact, or inside the name, makes no package.
        {u"type=file;size=7;x=.zip;b=2;c=3;d=4;e=5; leiame"_s, std::nullopt},
        {u"type=file;size=5;modify=1;perm=r;unique=x.zip;unix.mode=0644; Avisora"_s, std::nullopt},
        {u"type=file;size=5;modify=1;perm=r;unique=u;unix.mode=0644; a.zip.exe"_s, std::nullopt},
        // A LIST line is one token: the whole trimmed line is the name.
        {u"-rw-r--r--   1 owner    group        2048 Dec 17 05:00 a.zip\t"_s,
         PackageRow{std::nullopt, u"-rw-r--r--   1 owner    group        2048 Dec 17 05:00 a.zip"_s,
                    u"-rw-r--r--   1 owner    group        2048 Dec 17 05:00 a.txt"_s}},
        // The largest size, and leading zeros.
        {u"t;size=2147483647;a;b;c;d;e; big.zip"_s, PackageRow{2147483647, u"big.zip"_s, u"big.txt"_s}},
        {u"t;size=0000000000002048;a;b;c;d;e; z.zip"_s, PackageRow{2048, u"z.zip"_s, u"z.txt"_s}},
        // Not a package.
        {u"type=file;size=2048;modify=1;perm=r;unique=u;unix.mode=0644;unix.owner=ftp; leiame.txt"_s, std::nullopt},
        {u""_s, std::nullopt},
    };
    for (const auto &c : cases) {
        QStringList tokens;
        EXPECT_EQ(update::readListingLine(c.line, tokens), c.row) << c.line.toStdString();
    }

    // The name field holds 200 characters: a longer name, cut, is no package name any more.
    QStringList tokens;
    EXPECT_FALSE(update::readListingLine(u"size=1; "_s + QString(230, u'n') + u".zip"_s, tokens));
    const auto longest = update::readListingLine(u"size=1; "_s + QString(196, u'n') + u".zip"_s, tokens);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->Nome.size(), 200);
}

TEST(ListingLine, DigitsBeyondTheIntegerRangeAreAnError)
{
    const QString cases[] = {
        // A date and time in the seventh place from the end.
        u"type=file;modify=20261217055023;size=2048;perm=r;unique=u;unix.mode=0644;unix.owner=ftp; a.zip"_s,
        u"t;size=2147483648;a;b;c;d;e; big.zip"_s,
    };
    for (const QString &line : cases) {
        QStringList tokens;
        try {
            update::readListingLine(line, tokens);
            ADD_FAILURE() << "no error for " << line.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().endsWith(u"' is not a valid integer value"_s)) << e.message().toStdString();
        }
    }

    // The whole listing fails, whatever rows came before.
    const QStringList listing{u"t;size=1;a;b;c;d;e; ok.zip"_s, u"t;size=99999999999;a;b;c;d;e; bad.zip"_s};
    EXPECT_THROW(update::readListing(listing), common::Error);
}

TEST(SizeText, KilobytesWithTheLocalesSeparator)
{
    const QLocale comma(QLocale::Portuguese, QLocale::Brazil);
    const QLocale dot(QLocale::English, QLocale::UnitedStates);
    const struct {
        std::optional<qint32> bytes;
        QString comma, dot;
    } cases[] = {
        {2048, u"2"_s, u"2"_s},
        {1536, u"1,5"_s, u"1.5"_s},
        {1000, u"0,9766"_s, u"0.9766"_s},
        {32, u"0,0312"_s, u"0.0312"_s},  // 0.03125: the half goes to the even digit
        {96, u"0,0938"_s, u"0.0938"_s},  // 0.09375: the half goes to the even digit
        {48, u"0,0469"_s, u"0.0469"_s},  // 0.046875
        {0, u"0"_s, u"0"_s},
        {std::nullopt, u"0"_s, u"0"_s},
        {5 * 1024 * 1024, u"5120"_s, u"5120"_s}, // no thousands separator
        {2147483647, u"2097151,999"_s, u"2097151.999"_s},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(update::sizeText(c.bytes, comma), c.comma) << c.bytes.value_or(-1);
        EXPECT_EQ(update::sizeText(c.bytes, dot), c.dot) << c.bytes.value_or(-1);
    }
}

TEST(LocalName, NamesThatCannotBeALocalFile)
{
    const struct {
        QString name;
        bool unusable;
    } cases[] = {
        {u"pacote.zip"_s, false}, {u"PACOTE.ZIP"_s, false},  {u".oculto.zip"_s, false}, {u"a..zip"_s, false},
        {u"1:2.zip"_s, false},    {u""_s, true},             {u"."_s, true},           {u".."_s, true},
        {u"..."_s, true},         {u"a/b.zip"_s, true},      {u"a\\b.zip"_s, true},    {u"C:pacote.zip"_s, true},
        {u"c:\\x.zip"_s, true},   {u"a\rb.zip"_s, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(update::unusableLocalName(c.name), c.unusable) << c.name.toStdString();
}

TEST(ProgressEvents, TransferAndUnpacking)
{
    FakeBar bar;
    bar.setPosition(7);
    update::showTransferProgress(false, bar, 500);
    EXPECT_EQ(bar.position(), 7); // not downloading: the bar stays
    update::showTransferProgress(true, bar, 500);
    EXPECT_EQ(bar.position(), 500);

    const struct {
        qint64 done, total;
        int percent;
    } cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 10, 0}, {50, 200, 25}, {199, 200, 99}, {200, 200, 100}};
    for (const auto &c : cases) {
        bar.setMaximum(3);
        update::showUnpackProgress(bar, c.done, c.total);
        EXPECT_EQ(bar.maximum(), 100);
        EXPECT_EQ(bar.position(), c.percent) << c.done << '/' << c.total;
    }
}
