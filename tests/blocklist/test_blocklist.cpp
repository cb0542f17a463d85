#include "fake_operator.h"
#include "tempdb.h"

#include <blocklist/blocklist.h>
#include <store/filter.h>

#include <QFile>
#include <gtest/gtest.h>

namespace {

struct BlockTest : ::testing::Test {
    TempDatabase temp;
    store::ContactStore s;
    ScriptedDialogs dialogs;
    FakeBar bar;
    FakeStatus status;

    void SetUp() override
    {
        temp.exec({
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@x.com')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'b@x.com')"),
            QStringLiteral("insert into CMP_EMAILS (CNPJ, EMAIL) values ('3', 'c@x.com')"),
            QStringLiteral("insert into CMP_EMAILS_BLOCKLIST values ('b@x.com')"),
        });
        s.IBDatabase1.setParams(temp.params());
        s.IBDatabase1.ensureConnection();
        s.iConsulta.setCampaignSource([] { return QStringLiteral("1"); });
    }
    void filter(const QString &extra = QString())
    {
        s.iConsulta.close();
        s.iConsulta.open(QStringLiteral(" select * from CMP_EMAILS \n where EMAIL is not null ") + extra +
                         QStringLiteral(" order by EMAIL"));
        s.openLinkedViews();
    }
    QList<store::Row> rows(const QString &sql) { return s.IBDatabase1.queryAll(sql); }
    QStringList blocked()
    {
        QStringList out;
        for (const auto &r : rows(QStringLiteral("select EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST order by 1")))
            out << store::trimmed(r.at(0).toString());
        return out;
    }
    QString mark(const QString &email)
    {
        const auto r = rows(QStringLiteral("select BLOQUEIAENVIO, MOTIVOBLOQUEIO from CMP_EMAILS where EMAIL = '%1'")
                                .arg(email));
        return store::fieldText(r.at(0).at(0)) + QLatin1Char('/') + store::fieldText(r.at(0).at(1));
    }
};

} // namespace

TEST_F(BlockTest, BlockSelectedMarksAndListsTheContact)
{
    filter();
    dialogs.answers = {std::nullopt}; // Cancel proposes 0
    blocklist::blockSelected(s, dialogs);
    EXPECT_EQ(dialogs.inputs, QStringList{QStringLiteral("Motivo:|Motivo:|0")});
    EXPECT_EQ(mark(QStringLiteral("a@x.com")), QStringLiteral("S/0"));
    EXPECT_EQ(blocked(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@x.com")}));

    s.iConsulta.next(); // b@x.com is listed already: marked, no second row
    dialogs.answers = {QStringLiteral("7")};
    blocklist::blockSelected(s, dialogs);
    EXPECT_EQ(mark(QStringLiteral("b@x.com")), QStringLiteral("S/7"));
    EXPECT_EQ(blocked().size(), 2);
}

TEST_F(BlockTest, NonIntegerReasonStoresNothing)
{
    filter();
    for (auto cmd : {&blocklist::blockSelected}) {
        dialogs.answers = {QStringLiteral("abc")};
        EXPECT_THROW(cmd(s, dialogs), common::Error);
    }
    dialogs.answers = {QStringLiteral("1.5")};
    EXPECT_THROW(blocklist::blockAllListed(s, dialogs, bar), common::Error);
    EXPECT_EQ(mark(QStringLiteral("a@x.com")), QStringLiteral("/"));
    EXPECT_EQ(mark(QStringLiteral("c@x.com")), QStringLiteral("/"));
    EXPECT_EQ(blocked().size(), 1);
}

TEST_F(BlockTest, BlockAllWalksEveryListedRow)
{
    filter();
    s.iConsulta.next();
    dialogs.answers = {QStringLiteral("3")};
    blocklist::blockAllListed(s, dialogs, bar);
    EXPECT_EQ(bar.maximum(), 3);
    EXPECT_EQ(bar.position(), 3);
    for (const char *e : {"a@x.com", "b@x.com", "c@x.com"})
        EXPECT_EQ(mark(QString::fromLatin1(e)), QStringLiteral("S/3")) << e;
    EXPECT_EQ(blocked().size(), 3);
    EXPECT_TRUE(s.iConsulta.eof());
}

TEST_F(BlockTest, EmptyListingAndNoListing)
{
    dialogs.answers = {QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("x@y.com")};
    EXPECT_THROW(blocklist::blockSelected(s, dialogs), common::Error) << "no filter run yet";
    EXPECT_THROW(blocklist::blockAllListed(s, dialogs, bar), common::Error);
    EXPECT_THROW(blocklist::editEmail(s, dialogs), common::Error);

    filter(QStringLiteral(" and 1 = 0"));
    dialogs.answers = {QStringLiteral("1")};
    EXPECT_THROW(blocklist::blockSelected(s, dialogs), common::Error);
    dialogs.answers = {QStringLiteral("1")};
    blocklist::blockAllListed(s, dialogs, bar);
    EXPECT_EQ(bar.maximum(), 0);
    EXPECT_EQ(s.icmpEmails.state(), store::LinkedView::State::Browse) << "nothing stays pending";
    EXPECT_EQ(blocked().size(), 1);
}

TEST_F(BlockTest, EditEmailStoresTheAddressAsTyped)
{
    filter();
    dialogs.answers = {QStringLiteral(" Novo@X.com ")};
    blocklist::editEmail(s, dialogs);
    EXPECT_EQ(dialogs.inputs.last(), QStringLiteral("Informe email:|Email:|a@x.com"));
    EXPECT_EQ(rows(QStringLiteral("select CNPJ from CMP_EMAILS where EMAIL = ' Novo@X.com '")).size(), 1);
    EXPECT_EQ(s.iConsulta.text(QStringLiteral("EMAIL")), QStringLiteral("a@x.com")) << "the listing is not refreshed";

    // A refused change (empty address) is cancelled, so nothing of it stays pending.
    s.iConsulta.next();
    dialogs.answers = {QString()};
    EXPECT_THROW(blocklist::editEmail(s, dialogs), common::Error);
    EXPECT_EQ(s.icmpEmails.state(), store::LinkedView::State::Browse);
    EXPECT_EQ(s.icmpEmails.text(QStringLiteral("EMAIL")), QStringLiteral("b@x.com"));
}

TEST(ReadTextLines, DetectsMarksAndLineEnds)
{
    struct Case {
        QByteArray bytes;
        QStringList lines;
    };
    const QStringList sao{QStringLiteral("são@x.com"), QStringLiteral("b")};
    const Case cases[] = {
        {QByteArray("\xEF\xBB\xBFs\xC3\xA3o@x.com\r\nb\r\n"), sao},
        {QByteArray("\xFF\xFEs\0\xE3\0o\0@\0x\0.\0c\0o\0m\0\n\0b\0", 24), sao},
        {QByteArray("\xFE\xFF\0s\0\xE3\0o\0@\0x\0.\0c\0o\0m\0\r\0b", 24), sao},
        {QByteArray("s\xE3o@x.com\rb"), sao},
        {QByteArray("a\n\nb\r\n"), {QStringLiteral("a"), QString(), QStringLiteral("b")}},
        {QByteArray(""), {}},
    };
    QTemporaryDir dir;
    store::CodePage cp;
    for (const Case &c : cases) {
        QFile f(dir.filePath(QStringLiteral("in.txt")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        EXPECT_EQ(blocklist::readTextLines(f.fileName(), cp), c.lines) << c.bytes.toHex().toStdString();
    }
}

TEST_F(BlockTest, FileImportAddsWhatIsNotListedAndDiscardsTheRest)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("block list.csv"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QByteArray longLine = QByteArray(101, 'z');
    f.write("\xEF\xBB\xBF"
            "new@x.com\r\n"
            "b@x.com\n"             // listed already
            "b@x.com   \r"          // trailing blanks are not significant
            "\r\n"                  // empty middle line: discarded
            "New@X.com\n"           // other letter case: a new entry
            "new@x.com\n"           // duplicate in the file
            "  lead@x.com\n"        // leading blanks make another entry
            "a,b;c@x.com\n" +       // no separator is interpreted
            longLine + "\n"         // too long for the column: discarded
            "conceição@x.com\n");
    f.close();

    FakeLog memo;
    dialogs.fileToOpen = path;
    blocklist::importFile(s, dialogs, memo, bar);
    EXPECT_EQ(memo.lines().size(), 10);
    EXPECT_EQ(memo.lines().first(), QStringLiteral("new@x.com"));
    EXPECT_EQ(bar.maximum(), 10);
    EXPECT_EQ(bar.position(), 10);
    QStringList got = blocked();
    got.sort();
    EXPECT_EQ(got, (QStringList{QStringLiteral("New@X.com"), QStringLiteral("a,b;c@x.com"),
                                      QStringLiteral("b@x.com"), QStringLiteral("conceição@x.com"),
                                      QStringLiteral("lead@x.com"), QStringLiteral("new@x.com")}));
    EXPECT_EQ(rows(QStringLiteral("select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO starting with '  lead'"))
                  .size(),
              1);

    // Cancelled dialog: nothing happens.
    dialogs.fileToOpen.clear();
    memo.clear();
    blocklist::importFile(s, dialogs, memo, bar);
    EXPECT_TRUE(memo.lines().isEmpty());
}

TEST_F(BlockTest, BlockCommandsCommitNothing)
{
    filter();
    dialogs.answers = {QStringLiteral("2")};
    blocklist::blockSelected(s, dialogs);
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(other.queryValue(QStringLiteral("select count(*) from CMP_EMAILS_BLOCKLIST")).toInt(), 1);
}
