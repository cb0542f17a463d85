/*
 * Runs the commands that block, unblock and re-address contacts, and the import of an address
 * file, against a temporary database, then compares the tables with what each command should
 * leave. A test first opens a listing and its linked views, queues the operator's answers in the
 * scripted dialogs, calls the command and reads the result back. Reads through the store's own
 * connection see pending work, while a second connection sees just what was committed, and tests
 * of commits depend on that difference. The import tests go on to stop or kill an import partway
 * and check that a later one takes up at the recorded line.
 */
#include "child_start.h"
#include "fake_operator.h"
#include "tempdb.h"

#include <blocklist/blocklist.h>
#include <store/filter.h>

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <stop_token>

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
        // Seeded before the store connects, and through the temporary database rather than through
        // the store, so the store starts with no pending changes of its own.
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'a@x.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'b@x.com')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('3', 'c@x.com')"_s,
            u"insert into CMP_EMAILS_BLOCKLIST values ('b@x.com')"_s,
        });
        s.db.setParams(temp.params());
        s.db.ensureConnection();
        s.listing.setCampaignSource([] { return u"1"_s; });
    }
    void filter(const QString &extra = QString())
    {
        s.listing.close();
        s.listing.open(u" select * from CMP_EMAILS \n where EMAIL is not null "_s + extra +
                         u" order by EMAIL"_s);
        s.openLinkedViews();
    }
    QList<store::Row> rows(const QString &sql) { return s.db.queryAll(sql); }
    // Reads through the store's connection, so uncommitted entries are included. Trimming drops
    // blanks on both sides, which means an entry with leading blanks looks the same here as one
    // without.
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
                // A null comes out as "<null>" and an empty text as a bare bar, so a change from
                // one to the other shows up in a comparison.
                for (const QVariant &v : r)
                    out += v.isNull() ? u"<null>"_s : v.toString() + u'|';
                out += u'\n';
            }
        }
        return out;
    }
    // Gives the mark and the reason joined by a slash: "S/3" for a contact blocked with reason 3,
    // "/" for one with neither. It reads the first row found, so the address has to exist in the
    // contacts table; where several contacts share it, the others are not looked at.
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
    // The dialog records a prompt as title, label and offered value joined by bars, so this also
    // pins 0 as the reason offered by default.
    EXPECT_EQ(dialogs.inputs, QStringList{u"Motivo:|Motivo:|0"_s});
    // Reason 0 is a real value and must be stored as such; a null reason would read back as "S/".
    EXPECT_EQ(mark(u"a@x.com"_s), u"S/0"_s);
    EXPECT_EQ(blocked(), (QStringList{u"a@x.com"_s, u"b@x.com"_s}));

    s.listing.next(); // b@x.com is listed already: marked, no second row
    dialogs.answers = {u"7"_s};
    blocklist::blockSelected(s, dialogs);
    EXPECT_EQ(mark(u"b@x.com"_s), u"S/7"_s);
    EXPECT_EQ(blocked().size(), 2);
}

// The reasons are offered by name; what the operator types of their own is still a number.
TEST_F(BlockTest, ReasonIsPickedByNameOrTypedAsANumber)
{
    // The answers cover a number with its name, a name alone, a bare number with blanks around it
    // and the number 0 with a name. "Queixa" holds no digits, so its 10 can come only from looking
    // the name up.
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
    // A number without a name gives an empty text, not an error, since operators may type reasons
    // of their own.
    EXPECT_EQ(blocklist::reasonName(42), QString());
}

TEST_F(BlockTest, NonIntegerReasonStoresNothing)
{
    filter();
    dialogs.answers = {u"abc"_s};
    // Caught by hand because the message is compared too. ADD_FAILURE records the missing
    // exception and lets the rest of the test run.
    try {
        blocklist::blockSelected(s, dialogs);
        ADD_FAILURE() << "a reason that is no integer must fail";
    } catch (const common::Error &e) {
        EXPECT_EQ(e.message(), u"Motivo: \"abc\" não é um número inteiro"_s);
    }
    dialogs.answers = {u"1.5"_s};
    // No confirmation is queued here: the tests count on the scripted dialog answering yes in that
    // case, so the command gets as far as parsing the reason.
    EXPECT_THROW(blocklist::blockAllListed(s, dialogs, bar, events), common::Error);
    EXPECT_EQ(mark(u"a@x.com"_s), u"/"_s);
    // The last row is checked as well as the first, since the second command was to walk the whole
    // listing.
    EXPECT_EQ(mark(u"c@x.com"_s), u"/"_s);
    EXPECT_EQ(blocked().size(), 1);
}

TEST_F(BlockTest, BlockAllWalksEveryListedRow)
{
    filter();
    s.listing.next();
    dialogs.answers = {u"3"_s};
    blocklist::blockAllListed(s, dialogs, bar, events);
    EXPECT_EQ(bar.maximum(), 3);
    EXPECT_EQ(bar.position(), 3);
    for (const char *e : {"a@x.com", "b@x.com", "c@x.com"})
        EXPECT_EQ(mark(QString::fromLatin1(e)), u"S/3"_s) << e;
    EXPECT_EQ(blocked().size(), 3);
    EXPECT_TRUE(s.listing.eof());
}

// A stop ends it after the contact at hand; what was blocked stays.
TEST_F(BlockTest, BlockAllStopsAfterTheContactAtHand)
{
    filter();
    dialogs.answers = {u"3"_s};
    std::stop_source stop;
    events.setStopToken(stop.get_token());
    // Asks for the stop from inside the progress report for the first contact, which fixes the
    // moment without any timing. A local class cannot use the test's local variables, so the stop
    // source is handed in by reference.
    struct StoppingBar : FakeBar {
        std::stop_source &stop;
        explicit StoppingBar(std::stop_source &s) : stop(s) {}
        void setPosition(int position) override
        {
            FakeBar::setPosition(position);
            if (position == 1)
                stop.request_stop();
        }
    } stoppingBar(stop);
    const common::JobResult r = blocklist::blockAllListed(s, dialogs, stoppingBar, events);
    EXPECT_EQ(r.end, common::JobEnd::Stopped);
    // The count covers the contacts really blocked, one of three here, and not the size of the
    // listing.
    EXPECT_EQ(r.counts, (QList<std::pair<QString, qint64>>{{u"bloqueados"_s, 1}}));
    EXPECT_EQ(mark(u"a@x.com"_s), u"S/3"_s);
    EXPECT_EQ(mark(u"b@x.com"_s), u"/"_s);
}

namespace {

// A base of contacts spread over several groups of "Bloquear Todos": addresses shared within a
// group and across groups, addresses listed already (one in another letter case), a contact
// blocked before for another reason.
void seedContacts(const TempDatabase &temp, int contacts)
{
    QStringList rows;
    for (int i = 0; i < contacts; ++i)
        rows << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%2@x.com')"_s
                    .arg(i, 5, 10, QLatin1Char('0'))
                    .arg(i % 160);
    rows << u"insert into CMP_EMAILS_BLOCKLIST values ('c5@x.com')"_s
         << u"insert into CMP_EMAILS_BLOCKLIST values ('C7@X.COM')"_s
         << u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = 8 where CNPJ = '00011'"_s;
    temp.exec(rows);
}

// Everything a block can change: both tables, and the listed rows as the grid reads them again.
QString blockState(store::ContactStore &s)
{
    QString out;
    for (const char *sql : {"select CNPJ, EMAIL, BLOQUEIAENVIO, MOTIVOBLOQUEIO from CMP_EMAILS order by CNPJ, EMAIL",
                            "select EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST order by 1"}) {
        // Fields are taken with value(), which yields an empty one past the end of a row, so the
        // one-column block list goes through the same code as the four-column contacts.
        for (const store::Row &r : s.db.queryAll(QString::fromLatin1(sql)))
            out += store::fieldText(r.value(0)) + u'|' + store::fieldText(r.value(1)) + u'|' +
                   store::fieldText(r.value(2)) + u'|' + store::fieldText(r.value(3)) + u'\n';
    }
    // The listing still holds rows as they were first read. Reading the changed ones again here
    // brings out a difference in which rows a command reported as changed.
    s.listing.refreshChanged();
    const int mark = s.listing.fieldIndex(u"BLOQUEIAENVIO"_s);
    for (int i = 0; i < s.listing.recordCount(); ++i)
        out += store::fieldText(s.listing.rowAt(i).at(mark));
    // The cursor position, the end flag and the linked contact row belong to the state too,
    // because a command that leaves the listing elsewhere would differ for the operator even with
    // equal tables.
    out += u"\nat %1%2, %3"_s.arg(s.listing.recNo()).arg(s.listing.eof() ? u" eof"_s : QString(),
                                                         s.contactRow.text(u"BLOQUEIAENVIO"_s));
    return out;
}

} // namespace

// "Bloquear Todos" blocks a group of contacts at a time and must leave what blockContact, contact
// after contact, leaves: the same marks and list rows, the same rows shown changed, a contact whose
// row went away after the listing was read with only its address listed, and a contact it cannot
// list failing with the same error after the same contacts.
TEST(BlockAllListed, EndsAsBlockingEachContactWould)
{
    // Two full groups and a remainder of 50, so the run crosses group borders and also ends on a
    // group that is not full.
    constexpr int kContacts = 2 * store::ContactStore::kBlockGroup + 50;
    // In "rows gone", contact 00420 first gets an address of its own and is deleted after the
    // listing was read, so that address can reach the block list only from the listing. Contact
    // 00003 keeps its row but under a new address, which no longer matches the one listed.
    const struct {
        const char *name;
        QStringList seed;         // besides the contacts
        QStringList afterListing; // run on the listing's connection once the listing is read
        bool fails;
    } cases[] = {
        {"every contact", {}, {}, false},
        {"rows gone",
         {u"update CMP_EMAILS set EMAIL = 'unico@x.com' where CNPJ = '00420'"_s},
         {u"update CMP_EMAILS set EMAIL = 'novo@x.com' where CNPJ = '00003'"_s,
          u"delete from CMP_EMAILS where CNPJ in ('00210', '00211', '00420')"_s},
         false},
        {"an address that cannot be listed", {u"update CMP_EMAILS set EMAIL = '' where CNPJ = '00250'"_s}, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString states[2];
        QString errors[2];
        // The flag doubles as the array index: slot 0 holds the contact-by-contact run, which
        // serves as the reference, and slot 1 the grouped one. Both start from a database of their
        // own with the same seed, so neither sees the other's work.
        for (const bool grouped : {false, true}) {
            TempDatabase temp;
            seedContacts(temp, kContacts);
            temp.exec(c.seed);
            store::ContactStore s;
            s.db.setParams(temp.params());
            s.db.ensureConnection();
            s.listing.setCampaignSource([] { return u"1"_s; });
            s.listing.open(u"select * from CMP_EMAILS order by CNPJ"_s);
            s.openLinkedViews();
            // Goes to the end before the later statements run, so the listing holds rows that
            // those then change or delete. Both ways of blocking must therefore return to the
            // first row themselves.
            s.listing.last();
            for (const QString &sql : c.afterListing)
                s.db.execute(sql);
            try {
                if (grouped) {
                    ScriptedDialogs dialogs;
                    dialogs.answers = {u"3"_s};
                    FakeBar bar;
                    CountingEventPump events;
                    const common::JobResult r = blocklist::blockAllListed(s, dialogs, bar, events);
                    EXPECT_EQ(r.counts, (QList<std::pair<QString, qint64>>{{u"bloqueados"_s, kContacts}}));
                    EXPECT_EQ(bar.position(), kContacts);
                } else {
                    // blockContact works on the current row, so the listing has to be stepped for
                    // it.
                    for (s.listing.first(); !s.listing.eof(); s.listing.next())
                        s.blockContact(3);
                }
            } catch (const common::Error &e) {
                // The error is kept rather than reported, and the state is still taken afterwards:
                // a failing run has to leave the same contacts blocked in both ways. An empty text
                // stands for no error.
                errors[grouped] = e.message();
            }
            states[grouped] = blockState(s);
        }
        EXPECT_EQ(states[1], states[0]);
        EXPECT_EQ(errors[1], errors[0]);
        // Two runs that both failed, or both succeeded, would compare equal whatever was expected,
        // so the outcome is checked against the case as well.
        EXPECT_EQ(!errors[0].isEmpty(), c.fails) << errors[0].toStdString();
    }
}

TEST_F(BlockTest, EmptyListingAndNoListing)
{
    dialogs.answers = {u"1"_s, u"1"_s, u"x@y.com"_s};
    EXPECT_THROW(blocklist::blockSelected(s, dialogs), common::Error) << "no filter run yet";
    EXPECT_THROW(blocklist::blockAllListed(s, dialogs, bar, events), common::Error);
    EXPECT_THROW(blocklist::editEmail(s, dialogs), common::Error);

    // A condition that is never true gives an open listing without rows, which is a different
    // situation from the unopened one above.
    filter(u" and 1 = 0"_s);
    dialogs.answers = {u"1"_s};
    EXPECT_THROW(blocklist::blockSelected(s, dialogs), common::Error);
    EXPECT_THROW(blocklist::unblockSelected(s, dialogs), common::Error);
    // Earlier calls may have recorded prompts, so these are cleared. The questions are not, so the
    // check below also shows that none of the refused calls got as far as a yes/no question.
    dialogs.inputs.clear();
    // With no rows, blocking everything ends normally with a maximum of 0, whereas the commands
    // for a selected contact throw because they need a current row.
    blocklist::blockAllListed(s, dialogs, bar, events);
    EXPECT_EQ(bar.maximum(), 0);
    EXPECT_TRUE(dialogs.inputs.isEmpty() && dialogs.questions.isEmpty()) << "nothing to ask about";
    EXPECT_EQ(s.contactRow.state(), store::LinkedView::State::Browse) << "nothing stays pending";
    EXPECT_EQ(blocked().size(), 1);
}

TEST_F(BlockTest, EditEmailStoresTheTypedAddress)
{
    filter();
    dialogs.answers = {u" Novo@X.com "_s};
    blocklist::editEmail(s, dialogs);
    EXPECT_EQ(dialogs.inputs.last(), u"Informe email:|Email:|a@x.com"_s);
    EXPECT_EQ(rows(u"select CNPJ from CMP_EMAILS where EMAIL = 'Novo@X.com'"_s).size(), 1);
    EXPECT_EQ(s.listing.text(u"EMAIL"_s), u"a@x.com"_s) << "the listing is not refreshed";

    // A refused change (the contact's CNPJ has a row with that address) is cancelled, so nothing of it
    // stays pending.
    s.db.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'outro@x.com')"_s);
    s.listing.next();
    dialogs.answers = {u"outro@x.com"_s};
    EXPECT_THROW(blocklist::editEmail(s, dialogs), common::Error);
    EXPECT_EQ(s.contactRow.state(), store::LinkedView::State::Browse);
    // The linked row must show the old address again; if the refused edit stayed in it, a later
    // post could try to store it once more.
    EXPECT_EQ(s.contactRow.text(u"EMAIL"_s), u"b@x.com"_s);
}

TEST_F(BlockTest, EditEmailTakesOnlyAPlainAddress)
{
    filter();
    const QString before = dump();
    // Refused in turn: no at sign, nothing typed, two at signs, angle brackets, a blank inside,
    // nothing before the sign, nothing after it, and a line break followed by more text.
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
    // Compared once after the loop, which is enough because a change made by any of the inputs
    // would still be there.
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
    // The last case queues a reason although "Não" comes first, so a command that ignored the
    // refusal would find an answer ready and its change would show.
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
        // The dialog keeps adding to its record of questions, so it is emptied each round for the
        // exact comparison further down.
        dialogs.questions.clear();
        dialogs.answers = {c.reason};
        dialogs.confirmations = {};
        if (c.confirmation)
            dialogs.confirmations = {*c.confirmation};
        // The two commands report differently, one with a job result and the other with a bool;
        // this reduces both to whether the command went through.
        const bool done = c.all ? blocklist::blockAllListed(s, dialogs, bar, events).end == common::JobEnd::Completed
                               : blocklist::blockSelected(s, dialogs);
        EXPECT_EQ(done, c.stores);
        if (c.all) {
            EXPECT_EQ(dialogs.questions, QStringList{u"Bloquear os 3 contatos listados?"_s});
        }
        if (c.stores) {
            EXPECT_NE(dump(), before);
            EXPECT_EQ(mark(u"a@x.com"_s), u"S/4"_s);
            s.db.execute(u"update CMP_EMAILS set BLOQUEIAENVIO = null, MOTIVOBLOQUEIO = null"_s);
            s.db.execute(u"delete from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO <> 'b@x.com'"_s);
        } else {
            EXPECT_EQ(dump(), before);
        }
    }
}

TEST_F(BlockTest, UnblockClearsTheMarksAndTheListEntryOfTheAddress)
{
    // Gives the address a second contact, '4', and the block list a second entry that differs in
    // letter case alone.
    for (const QString &sql :
         {u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = 8 where EMAIL = 'b@x.com'"_s,
          u"insert into CMP_EMAILS (CNPJ, EMAIL, BLOQUEIAENVIO, MOTIVOBLOQUEIO) values ('4', 'b@x.com', 'S', 0)"_s,
          u"insert into CMP_EMAILS_BLOCKLIST values ('B@x.com')"_s})
        s.db.execute(sql);
    // Lists contact '2' alone, so contact '4' can be cleared only by a command that works on the
    // address and not on the listed rows.
    filter(u" and CNPJ = '2'"_s);

    const QString before = dump();
    dialogs.confirmations = {false};
    EXPECT_FALSE(blocklist::unblockSelected(s, dialogs));
    EXPECT_EQ(dialogs.questions, QStringList{u"Desbloquear o contato b@x.com?"_s});
    EXPECT_EQ(dump(), before) << "Não changes nothing";

    // The queued "no" was used up by the first call, so this one is answered yes.
    EXPECT_TRUE(blocklist::unblockSelected(s, dialogs));
    EXPECT_EQ(mark(u"b@x.com"_s), u"/"_s);
    EXPECT_EQ(rows(u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO is not null"_s).at(0).at(0).toInt(), 0)
        << "every row of the address";
    EXPECT_EQ(blocked(), QStringList{u"B@x.com"_s}) << "another letter case is another entry";
    EXPECT_TRUE(s.blockListRow.isEmpty()) << "the linked view follows";
}

TEST(ReadTextLines, DetectsMarksAndLineEnds)
{
    struct Case {
        QByteArray bytes;
        QStringList lines;
    };
    const QStringList sao{u"são@x.com"_s, u"b"_s};
    // The marked UTF-16 samples contain zero bytes, at which a QByteArray built without a length
    // would stop. Their length is 2 bytes of mark plus 11 characters of 2 bytes, 24 in all. The
    // sample without a mark is decoded through the code page. A final line end adds no empty line,
    // while an empty line in the middle is kept.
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
        // The same file serves all the cases, so it is truncated; a shorter sample would otherwise
        // keep the tail of a longer one.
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
    // The lone \r after the blanks ends its line, and the \r\n that follows then ends an empty
    // one, so the ten lines mix all three line ends.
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
    const blocklist::ImportResult result = blocklist::importFile(s, dialogs, memo, bar, events);
    EXPECT_EQ(memo.lines().size(), 11);
    EXPECT_EQ(memo.lines().first(), u"new@x.com"_s);
    EXPECT_EQ(memo.lines().last(), u"Importação concluída: 10 linhas lidas; 5 endereços incluídos na lista, 3 já estavam "
                                    u"na lista, 2 recusados; 1 contato da base está na lista"_s);
    EXPECT_EQ(result.added + result.listed + result.discarded, 10);
    EXPECT_EQ(bar.maximum(), 10);
    EXPECT_EQ(bar.position(), 10);
    // The query orders by the database's rules. Sorting again by QString comparison, where
    // capitals come before small letters, makes the expected order independent of them.
    QStringList got = blocked();
    got.sort();
    EXPECT_EQ(got, (QStringList{u"New@X.com"_s, u"a,b;c@x.com"_s,
                                      u"b@x.com"_s, u"conceição@x.com"_s,
                                      u"lead@x.com"_s, u"new@x.com"_s}));
    // blocked() trims its texts, so the leading blanks have to be looked for in the table itself.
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

namespace {

// A bar that lets a test act while the import stands on a given line.
class WatchingBar : public FakeBar {
public:
    std::function<void(int)> onPosition;
    void setPosition(int position) override
    {
        // The base stores the position before the callback runs, so a callback that asks the bar
        // sees the new value.
        FakeBar::setPosition(position);
        if (onPosition)
            onPosition(position);
    }
};

// Writes UTF-8 without a mark and hands back the path; the file is flushed and closed as f goes
// out of scope. EXPECT_TRUE is used because the fatal ASSERT macros work only in functions that
// return void. The directory must outlive the use of the path.
QString writeLines(const QTemporaryDir &dir, const QStringList &lines)
{
    const QString path = dir.filePath(u"bloquear.txt"_s);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const QString &l : lines)
        f.write(l.toUtf8() + "\r\n");
    return path;
}

// Connects afresh on each call, so the answer leaves out whatever the connection under test has
// not committed.
int committedCount(const store::ConnectionParams &params, const QString &sql)
{
    store::Database other;
    other.setParams(params);
    other.ensureConnection();
    return other.queryValue(sql).toInt();
}

} // namespace

// A line the server refuses is discarded alone, whatever else travels with it; a line listed twice
// counts as added once and then as listed.
TEST_F(BlockTest, ImportDiscardsARefusedLineAloneAndFindsItsOwnRepeats)
{
    s.db.execute(u"alter table CMP_EMAILS_BLOCKLIST add constraint CK_RECUSADO "
                 "check (EMAILBLOQUEADO not starting with 'recusado')"_s);
    // Commits the new constraint, so that it is in force before the import starts its own work.
    s.db.commitRetaining();
    const QStringList lines{u"ok1@x.com"_s, u"recusado@x.com"_s, u"ok2@x.com"_s,  u"recusado@x.com"_s,
                            u"ok1@x.com"_s, u"b@x.com"_s,        u"ok1@x.com  "_s, u"ok3@x.com"_s};
    const blocklist::ImportResult r = blocklist::importLines(s.db, lines, bar, events);
    EXPECT_EQ(r.added, 3);
    EXPECT_EQ(r.listed, 3);
    EXPECT_EQ(r.discarded, 2);
    EXPECT_EQ(blocked(), (QStringList{u"b@x.com"_s, u"ok1@x.com"_s, u"ok2@x.com"_s, u"ok3@x.com"_s}));
    EXPECT_EQ(committedCount(temp.params(), u"select count(*) from CMP_EMAILS_BLOCKLIST"_s), 4);
}

// The import commits every block of lines with how far the file is applied: a stopped import keeps
// what it did, and importing the same file again goes on after it, each line applied once.
TEST_F(BlockTest, FileImportCommitsInBlocksAndGoesOnWhereItStopped)
{
    QStringList lines;
    for (int i = 1; i <= 25; ++i)
        lines << (i == 5 ? u"b@x.com"_s : u"imp%1@x.com"_s.arg(i));
    QTemporaryDir dir;
    dialogs.fileToOpen = writeLines(dir, lines);
    const QString listed = u"select count(*) from CMP_EMAILS_BLOCKLIST"_s;

    std::stop_source stop;
    events.setStopToken(stop.get_token());
    WatchingBar watching;
    QList<int> seenAt12;
    watching.onPosition = [&](int position) {
        if (position == 12)
            seenAt12 << committedCount(temp.params(), listed);
        if (position == 15) {
            stop.request_stop();
            QThread::msleep(45); // the next line's stop point looks at the stop
        }
    };
    FakeLog memo;
    blocklist::ImportResult r = blocklist::importFile(s, dialogs, memo, watching, events, 10);
    EXPECT_EQ(seenAt12, QList<int>{1 + 9}) << "the first ten lines were committed as one block";
    EXPECT_TRUE(r.stopped);
    // All 25 file lines are in the memo although 15 were applied, followed by the summary and the
    // text about the stop.
    EXPECT_EQ(memo.lines().size(), 27);
    EXPECT_EQ(memo.lines().at(25), u"Importação interrompida na linha 15 de 25; 14 endereços incluídos na lista, 1 já "
                                    u"estava na lista, 0 recusados; 1 contato da base está na lista; importe o mesmo "
                                    u"arquivo de novo para continuar"_s);
    EXPECT_EQ(memo.lines().last(), common::stoppedByOperatorText());
    EXPECT_EQ(committedCount(temp.params(), listed), 1 + 14) << "a stop keeps what was done";

    // An empty token can never ask for a stop, so the same event pump serves the second run.
    events.setStopToken({});
    watching.onPosition = nullptr;
    memo.clear();
    r = blocklist::importFile(s, dialogs, memo, watching, events, 10);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(r.resumedAfter, 15);
    EXPECT_EQ(r.added, 10);
    EXPECT_EQ(r.listed, 0) << "no line is applied twice";
    // The bar counts lines of the file, skipped ones included, so it still ends at 25.
    EXPECT_EQ(watching.position(), 25);
    EXPECT_EQ(memo.lines().last(), u"Importação concluída: 25 linhas lidas; 10 endereços incluídos na lista, 0 já "
                                    u"estavam na lista, 0 recusados; 15 linhas já tinham sido aplicadas por uma "
                                    u"importação anterior deste arquivo; 1 contato da base está na lista"_s);
    EXPECT_EQ(committedCount(temp.params(), listed), 1 + 24);

    // A finished file is forgotten: imported again, it is read through from its first line.
    r = blocklist::importFile(s, dialogs, memo, watching, events, 10);
    EXPECT_EQ(r.resumedAfter, 0);
    EXPECT_EQ(r.listed, 25);
    EXPECT_EQ(r.added, 0);
    EXPECT_EQ(committedCount(temp.params(), u"select count(*) from CMP_ARQUIVOS_APLICADOS"_s), 0);
}

// The import process is killed at random instants; after each kill the committed block list holds
// exactly the lines the ledger counts as applied, never fewer than before, and a last import applies
// the rest: every line on the list once, none found listed by the import that finishes it.
TEST(BlockListImportKill, EveryLineOnceWhateverInstantTheImportDiesAt)
{
    // Long enough that every instant below falls inside the import, grouped as it is.
    constexpr int kLines = 100000;
    constexpr int kBlock = 500;
    TempDatabase temp;
    QTemporaryDir dir;
    QStringList lines;
    for (int i = 0; i < kLines; ++i)
        lines << u"k%1@x.com"_s.arg(i);
    const QString path = writeLines(dir, lines);
    // Takes both numbers over a new connection once the child is gone. The maximum over an empty
    // ledger is null and counts as 0, which is the case before the first commit and after a
    // finished import.
    auto state = [&temp] {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        const int listed = db.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt();
        const QVariant ledger = db.queryValue(u"select max(LINHAS) from CMP_ARQUIVOS_APLICADOS"_s);
        return std::pair<int, int>{listed, ledger.isNull() ? 0 : ledger.toInt()};
    };
    // A fixed seed makes the sequence of random draws the same in each run.
    QRandomGenerator random(20261217);
    int before = 0;
    int killed = 0;
    const QTemporaryDir locks;
    // Stopping at 2000 lines left keeps the range of the draw below positive: half of what is left
    // is then still more than one block.
    for (int round = 0; round < 12 && kLines - before > 4 * kBlock; ++round) {
        // Drawn from the work: past the next commit, at most halfway through what is left.
        const int target = before + kBlock + 1 + int(random.bounded((kLines - before) / 2 - kBlock));
        QProcess child;
        keepEngineLocksApart(child, locks);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(AVISORA_BIN_DIR "/avisora_blocklist_child"),
                    {temp.path(), path, QString::number(kBlock)});
        ASSERT_TRUE(child.waitForStarted(10000));
        ASSERT_TRUE(waitForPosition(child, target)) << "round " << round;
        // A child that has ended has process id 0, and kill() with 0 would signal the test's own
        // process group.
        if (child.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            ++killed;
        }
        // Waits for the process to be gone before the tables are read, so no commit can still
        // arrive between the two counts.
        ASSERT_TRUE(child.waitForFinished(20000));
        const auto [listed, applied] = state();
        SCOPED_TRACE(round);
        if (applied == 0 && listed == kLines)
            break; // it finished before the kill
        EXPECT_EQ(listed, applied) << "a line is committed exactly with its record";
        EXPECT_EQ(applied % kBlock, 0);
        EXPECT_GE(listed, before + (target - before - 1) / kBlock * kBlock) << "a block it went past is committed";
        before = listed;
    }
    // Guards against a run in which the child finished before the first kill, when the checks
    // above would have proved nothing.
    EXPECT_GT(killed, 0);
    EXPECT_GT(before, 0) << "a killed import keeps its committed blocks";

    const auto [listedBefore, appliedBefore] = state();
    store::ContactStore s;
    s.db.setParams(temp.params());
    ScriptedDialogs dialogs;
    dialogs.fileToOpen = path;
    FakeLog memo;
    FakeBar bar;
    CountingEventPump events;
    const blocklist::ImportResult r = blocklist::importFile(s, dialogs, memo, bar, events, kBlock);
    // If a child got through the whole file, its record is gone and this import finds every line
    // listed, so the checks on resuming apply only to an unfinished one.
    if (listedBefore < kLines) {
        EXPECT_EQ(r.resumedAfter, appliedBefore);
        EXPECT_EQ(r.added, kLines - appliedBefore);
        EXPECT_EQ(r.listed, 0) << "no line committed before was applied again";
    }
    EXPECT_EQ(s.db.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), kLines);
    // The total shows that no line is missing, and the distinct count that none was stored twice.
    EXPECT_EQ(s.db.queryValue(u"select count(distinct EMAILBLOQUEADO) from CMP_EMAILS_BLOCKLIST"_s).toInt(),
              kLines);
}
