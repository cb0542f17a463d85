#include "fake_operator.h"
#include "tempdb.h"

#include <blocklist/blocklist.h>
#include <store/filter.h>

#include <QFile>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

struct BlockTest : ::testing::Test {
    TempDatabase temp;
    store::ContactStore s;
    ScriptedDialogs dialogs;
    FakeBar bar;
    FakeStatus status;
    CountingEventPump events;

    void SetUp() override
    {
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@x.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'b@x.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('3', 'c@x.com')"_s,
            u"insert into CMP_EMAILS_BLOCKLIST values ('b@x.com')"_s,
        });
        s.IBDatabase1.setParams(temp.params());
        s.IBDatabase1.ensureConnection();
        s.iConsulta.setCampaignSource([] { return u"1"_s; });
    }
    void filter(const QString &extra = QString())
    {
        s.iConsulta.close();
        s.iConsulta.open(u" select * from CMP_EMAILS \n where EMAIL is not null "_s + extra +
                         u" order by EMAIL"_s);
        s.openLinkedViews();
    }
    QList<store::Row> rows(const QString &sql) { return s.IBDatabase1.queryAll(sql); }
    QStringList blocked()
    {
        QStringList out;
        for (const auto &r : rows(u"select EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST order by 1"_s))
            out << store::trimmed(r.at(0).toString());
        return out;
    }
    // Both tables as text, to tell whether a command changed anything at all.
    QString dump()
    {
        QString out;
        for (const char *sql : {"select * from CMP_EMAILS order by CNPJ, EMAIL",
                                "select * from CMP_EMAILS_BLOCKLIST order by 1"}) {
            for (const auto &r : rows(QString::fromLatin1(sql))) {
                for (const QVariant &v : r)
                    out += v.isNull() ? u"<null>"_s : v.toString() + u'|';
                out += u'\n';
            }
        }
        return out;
    }
    QString mark(const QString &email)
    {
        const auto r = rows(u"select BLOQUEIAENVIO, MOTIVOBLOQUEIO from CMP_EMAILS where EMAIL = '%1'"_s
                                .arg(email));
        return store::fieldText(r.at(0).at(0)) + QLatin1Char('/') + store::fieldText(r.at(0).at(1));
    }
};

} // namespace

TEST_F(BlockTest, BlockSelectedMarksAndListsTheContact)
{
    filter();
    dialogs.answers = {u"0"_s};
    EXPECT_TRUE(blocklist::blockSelected(s, dialogs));
    EXPECT_EQ(dialogs.inputs, QStringList{u"Motivo:|Motivo:|0"_s});
    EXPECT_EQ(mark(u"a@x.com"_s), u"S/0"_s);
    EXPECT_EQ(blocked(), (QStringList{u"a@x.com"_s, u"b@x.com"_s}));

    s.iConsulta.next(); // b@x.com is listed already: marked, no second row
    dialogs.answers = {u"7"_s};
    blocklist::blockSelected(s, dialogs);
    EXPECT_EQ(mark(u"b@x.com"_s), u"S/7"_s);
    EXPECT_EQ(blocked().size(), 2);
}

// The reasons are offered by name; what the operator types of their own is still a number.
TEST_F(BlockTest, ReasonIsPickedByNameOrTypedAsANumber)
{
    const struct {
        QString answer;
        QString mark;
    } cases[] = {
        {u"8 - descadastro"_s, u"S/8"_s}, {u"Queixa"_s, u"S/10"_s}, {u" 42 "_s, u"S/42"_s}, {u"0 - manual"_s, u"S/0"_s},
    };
    for (const auto &c : cases) {
        filter();
        dialogs.answers = {c.answer};
        EXPECT_TRUE(blocklist::blockSelected(s, dialogs));
        EXPECT_EQ(mark(u"a@x.com"_s), c.mark) << c.answer.toStdString();
    }
    EXPECT_EQ(blocklist::reasonName(9), u"retorno"_s);
    EXPECT_EQ(blocklist::reasonName(42), QString());
}

TEST_F(BlockTest, NonIntegerReasonStoresNothing)
{
    filter();
    dialogs.answers = {u"abc"_s};
    try {
        blocklist::blockSelected(s, dialogs);
        ADD_FAILURE() << "a reason that is no integer must fail";
    } catch (const common::Error &e) {
        EXPECT_EQ(e.message(), u"Motivo: \"abc\" não é um número inteiro"_s);
    }
    dialogs.answers = {u"1.5"_s};
    EXPECT_THROW(blocklist::blockAllListed(s, dialogs, bar), common::Error);
    EXPECT_EQ(mark(u"a@x.com"_s), u"/"_s);
    EXPECT_EQ(mark(u"c@x.com"_s), u"/"_s);
    EXPECT_EQ(blocked().size(), 1);
}

TEST_F(BlockTest, BlockAllWalksEveryListedRow)
{
    filter();
    s.iConsulta.next();
    dialogs.answers = {u"3"_s};
    blocklist::blockAllListed(s, dialogs, bar);
    EXPECT_EQ(bar.maximum(), 3);
    EXPECT_EQ(bar.position(), 3);
    for (const char *e : {"a@x.com", "b@x.com", "c@x.com"})
        EXPECT_EQ(mark(QString::fromLatin1(e)), u"S/3"_s) << e;
    EXPECT_EQ(blocked().size(), 3);
    EXPECT_TRUE(s.iConsulta.eof());
}

TEST_F(BlockTest, EmptyListingAndNoListing)
{
    dialogs.answers = {u"1"_s, u"1"_s, u"x@y.com"_s};
    EXPECT_THROW(blocklist::blockSelected(s, dialogs), common::Error) << "no filter run yet";
    EXPECT_THROW(blocklist::blockAllListed(s, dialogs, bar), common::Error);
    EXPECT_THROW(blocklist::editEmail(s, dialogs), common::Error);

    filter(u" and 1 = 0"_s);
    dialogs.answers = {u"1"_s};
    EXPECT_THROW(blocklist::blockSelected(s, dialogs), common::Error);
    EXPECT_THROW(blocklist::unblockSelected(s, dialogs), common::Error);
    dialogs.inputs.clear();
    blocklist::blockAllListed(s, dialogs, bar);
    EXPECT_EQ(bar.maximum(), 0);
    EXPECT_TRUE(dialogs.inputs.isEmpty() && dialogs.questions.isEmpty()) << "nothing to ask about";
    EXPECT_EQ(s.icmpEmails.state(), store::LinkedView::State::Browse) << "nothing stays pending";
    EXPECT_EQ(blocked().size(), 1);
}

TEST_F(BlockTest, EditEmailStoresTheTypedAddress)
{
    filter();
    dialogs.answers = {u" Novo@X.com "_s};
    blocklist::editEmail(s, dialogs);
    EXPECT_EQ(dialogs.inputs.last(), u"Informe email:|Email:|a@x.com"_s);
    EXPECT_EQ(rows(u"select CNPJ from CMP_EMAILS where EMAIL = 'Novo@X.com'"_s).size(), 1);
    EXPECT_EQ(s.iConsulta.text(u"EMAIL"_s), u"a@x.com"_s) << "the listing is not refreshed";

    // A refused change (the contact's CNPJ has a row with that address) is cancelled, so nothing of it
    // stays pending.
    s.IBDatabase1.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'outro@x.com')"_s);
    s.iConsulta.next();
    dialogs.answers = {u"outro@x.com"_s};
    EXPECT_THROW(blocklist::editEmail(s, dialogs), common::Error);
    EXPECT_EQ(s.icmpEmails.state(), store::LinkedView::State::Browse);
    EXPECT_EQ(s.icmpEmails.text(u"EMAIL"_s), u"b@x.com"_s);
}

TEST_F(BlockTest, EditEmailTakesOnlyAPlainAddress)
{
    filter();
    const QString before = dump();
    for (const QString &typed : {u"sem arroba"_s, QString(), u"a@b@c.com"_s, u"<a@x.com>"_s, u"a @x.com"_s,
                                 u"@x.com"_s, u"a@"_s, u"a@x.com\r\nRCPT TO:<b@y>"_s}) {
        dialogs.answers = {typed};
        try {
            blocklist::editEmail(s, dialogs);
            ADD_FAILURE() << typed.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().startsWith(u"Email: "_s)) << e.message().toStdString();
        }
    }
    EXPECT_EQ(dump(), before);
}

// Only an answer stores: Cancel (Esc answers the same) or "Não" leave the database as it was.
TEST_F(BlockTest, BlockCommandsStoreOnlyWhenAnswered)
{
    struct Case {
        const char *name;
        bool all;
        std::optional<bool> confirmation; // asked by the block-all command only
        std::optional<QString> reason;
        bool stores;
    };
    const Case cases[] = {
        {"selected, OK", false, {}, u"4"_s, true},
        {"selected, Cancel", false, {}, std::nullopt, false},
        {"all, Sim and OK", true, true, u"4"_s, true},
        {"all, Sim and Cancel", true, true, std::nullopt, false},
        {"all, Não", true, false, u"4"_s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        filter();
        const QString before = dump();
        dialogs.questions.clear();
        dialogs.answers = {c.reason};
        dialogs.confirmations = {};
        if (c.confirmation)
            dialogs.confirmations = {*c.confirmation};
        const bool done = c.all ? blocklist::blockAllListed(s, dialogs, bar) : blocklist::blockSelected(s, dialogs);
        EXPECT_EQ(done, c.stores);
        if (c.all)
            EXPECT_EQ(dialogs.questions, QStringList{u"Bloquear os 3 contato(s) listados?"_s});
        if (c.stores) {
            EXPECT_NE(dump(), before);
            EXPECT_EQ(mark(u"a@x.com"_s), u"S/4"_s);
            s.IBDatabase1.execute(u"update CMP_EMAILS set BLOQUEIAENVIO = null, MOTIVOBLOQUEIO = null"_s);
            s.IBDatabase1.execute(u"delete from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO <> 'b@x.com'"_s);
        } else {
            EXPECT_EQ(dump(), before);
        }
    }
}

TEST_F(BlockTest, UnblockClearsTheMarksAndTheListEntryOfTheAddress)
{
    for (const QString &sql :
         {u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = 8 where EMAIL = 'b@x.com'"_s,
          u"insert into CMP_EMAILS (CNPJ, EMAIL, BLOQUEIAENVIO, MOTIVOBLOQUEIO) values ('4', 'b@x.com', 'S', 0)"_s,
          u"insert into CMP_EMAILS_BLOCKLIST values ('B@x.com')"_s})
        s.IBDatabase1.execute(sql);
    filter(u" and CNPJ = '2'"_s);

    const QString before = dump();
    dialogs.confirmations = {false};
    EXPECT_FALSE(blocklist::unblockSelected(s, dialogs));
    EXPECT_EQ(dialogs.questions, QStringList{u"Desbloquear o contato b@x.com?"_s});
    EXPECT_EQ(dump(), before) << "Não changes nothing";

    EXPECT_TRUE(blocklist::unblockSelected(s, dialogs));
    EXPECT_EQ(mark(u"b@x.com"_s), u"/"_s);
    EXPECT_EQ(rows(u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO is not null"_s).at(0).at(0).toInt(), 0)
        << "every row of the address";
    EXPECT_EQ(blocked(), QStringList{u"B@x.com"_s}) << "another letter case is another entry";
    EXPECT_TRUE(s.iCmp_BlockList.isEmpty()) << "the linked view follows";
}

TEST(ReadTextLines, DetectsMarksAndLineEnds)
{
    struct Case {
        QByteArray bytes;
        QStringList lines;
    };
    const QStringList sao{u"são@x.com"_s, u"b"_s};
    const Case cases[] = {
        {QByteArray("\xEF\xBB\xBFs\xC3\xA3o@x.com\r\nb\r\n"), sao},
        {QByteArray("\xFF\xFEs\0\xE3\0o\0@\0x\0.\0c\0o\0m\0\n\0b\0", 24), sao},
        {QByteArray("\xFE\xFF\0s\0\xE3\0o\0@\0x\0.\0c\0o\0m\0\r\0b", 24), sao},
        {QByteArray("s\xE3o@x.com\rb"), sao},
        {QByteArray("a\n\nb\r\n"), {u"a"_s, QString(), u"b"_s}},
        {QByteArray(""), {}},
    };
    QTemporaryDir dir;
    store::CodePage cp;
    for (const Case &c : cases) {
        QFile f(dir.filePath(u"in.txt"_s));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        EXPECT_EQ(blocklist::readTextLines(f.fileName(), cp), c.lines) << c.bytes.toHex().toStdString();
    }
}

TEST_F(BlockTest, FileImportAddsWhatIsNotListedAndDiscardsTheRest)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"block list.csv"_s);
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
    blocklist::importFile(s, dialogs, memo, bar, events);
    EXPECT_EQ(memo.lines().size(), 10);
    EXPECT_EQ(memo.lines().first(), u"new@x.com"_s);
    EXPECT_EQ(bar.maximum(), 10);
    EXPECT_EQ(bar.position(), 10);
    QStringList got = blocked();
    got.sort();
    EXPECT_EQ(got, (QStringList{u"New@X.com"_s, u"a,b;c@x.com"_s,
                                      u"b@x.com"_s, u"conceição@x.com"_s,
                                      u"lead@x.com"_s, u"new@x.com"_s}));
    EXPECT_EQ(rows(u"select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO starting with '  lead'"_s)
                  .size(),
              1);

    // Cancelled dialog: nothing happens.
    dialogs.fileToOpen.clear();
    memo.clear();
    blocklist::importFile(s, dialogs, memo, bar, events);
    EXPECT_TRUE(memo.lines().isEmpty());
}

TEST_F(BlockTest, BlockCommandsCommitNothing)
{
    filter();
    dialogs.answers = {u"2"_s};
    blocklist::blockSelected(s, dialogs);
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(other.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 1);
}
