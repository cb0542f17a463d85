/*
 * Checks that filter settings survive the trip to key=value text and back, that text with an
 * unknown key or value is refused, and that named filters kept in a database look the same from
 * several connections. The SegmentText tests call segmentText and segmentFilter alone, with no
 * database. The SegmentStore tests share a temporary database: the fixture's db does the saving,
 * and further Database objects opened with the same parameters play the other workstations, so
 * they see only what was committed.
 */
#include "fake_operator.h"
#include "tempdb.h"

#include <store/contactstore.h>
#include <store/filter.h>
#include <store/segments.h>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

using store::BlockState;
using store::FilterValues;
using store::SendState;

// Every value comes back as it was set, whatever it holds: the separator, line breaks, the escape
// character itself, accents and quotes.
TEST(SegmentText, EveryControlComesBackAsSet)
{
    // The fifth text holds a backslash followed by the letter n, two characters that must not come
    // back as a line break. The sixth ends in a backslash, which must not swallow the break that
    // ends its line.
    const QString awkward[] = {u"a=b"_s, u"=começa"_s, u"duas\nlinhas"_s, u"fim\r\n"_s, u"barra \\n não é quebra"_s,
                               u"termina em \\"_s, u"São José d'Oeste"_s, u"日本"_s, u" espaços "_s};
    for (const QString &text : awkward) {
        // Each field gets its own ending, so a value read back under the wrong key shows up as a
        // difference; estado keeps the bare text, so a trailing \r\n or backslash really stands
        // last.
        FilterValues v;
        v.estado = text;
        v.cidade = text + u"1"_s;
        v.cidadeContendo = text + u"2"_s;
        v.emailContendo = text + u"3"_s;
        v.cidadeComecando = text + u"4"_s;
        EXPECT_EQ(store::segmentFilter(store::segmentText(v)), v) << text.toStdString();
    }
    // 3 send states by 5 block states by 2 dates make 30 round trips; the null date must come back
    // null.
    for (SendState s : {SendState::Any, SendState::SentOnly, SendState::NotSentOnly})
        for (BlockState b : {BlockState::Any, BlockState::BlockedOnly, BlockState::NotBlockedOnly,
                             BlockState::OnListOnly, BlockState::ProblemsOnly})
            for (QDate day : {QDate(), QDate(2016, 10, 4)}) {
                const FilterValues v{.envio = s, .dataUltEnvAte = day, .block = b};
                EXPECT_EQ(store::segmentFilter(store::segmentText(v)), v);
            }
    const QByteArray text = store::segmentText({.cidade = u"Ação=1"_s, .block = BlockState::NotBlockedOnly});
    EXPECT_TRUE(text.contains("cidade=Ação=1\n")) << "UTF-8 key=value lines, one a key";
    EXPECT_TRUE(text.contains("bloqueio=nao_bloqueados\n"));
}

// A saved filter this program cannot read whole would list more contacts than the one saved.
TEST(SegmentText, WhatItDoesNotKnowIsRefusedByName)
{
    // The first case follows a readable line with an unknown key, and the error names the key. The
    // other two have an unreadable value, and the error names the value.
    const std::pair<QByteArray, QString> cases[] = {
        {"envio=todos\nfaixa=1\n", u"faixa"_s},
        {"bloqueio=descadastrados\n", u"descadastrados"_s},
        {"data_ult_env_ate=04/10/2016\n", u"04/10/2016"_s},
    };
    for (const auto &[text, named] : cases) {
        try {
            store::segmentFilter(text);
            ADD_FAILURE() << text.toStdString();
        } catch (const common::Error &e) {
            EXPECT_TRUE(e.message().contains(named)) << e.message().toStdString();
        }
    }
}

namespace {

struct SegmentStore : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    void SetUp() override
    {
        temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('1', 'a@x.com', 'Ijuí', 'RS')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('2', 'b@x.com', 'Osório', 'RS')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('3', 'c@x.com', 'Ijuí', 'SC')"_s});
        db.setParams(temp.params());
        db.ensureConnection();
    }
    QStringList names(store::Database &on)
    {
        QStringList out;
        for (const store::Segment &s : store::listSegments(on))
            out << s.name;
        return out;
    }
    // Gives the message of the common::Error that f throws, or an empty string when f succeeds, so
    // a call wrongly accepted fails the comparison with the expected text.
    QString refusal(const std::function<void()> &f)
    {
        try {
            f();
        } catch (const common::Error &e) {
            return e.message();
        }
        return {};
    }
};

} // namespace

// Kept in the base for every workstation; the contacts are chosen when it is used, not when saved.
TEST_F(SegmentStore, SavedOnOneWorkstationListsTodaysContactsOnAnother)
{
    store::Database early; // connected before the save: its transaction's snapshot lacks the row
    early.setParams(temp.params());
    early.ensureConnection();
    EXPECT_TRUE(names(early).isEmpty());
    const FilterValues ijui{.estado = u"RS"_s, .cidadeContendo = u"juí"_s, .block = BlockState::NotBlockedOnly};
    store::saveSegment(db, u"  Clientes de Ijuí  "_s, ijui);
    // The name comes back without its outer blanks, and early sees it although it had read the
    // empty list before the save.
    EXPECT_EQ(names(early), QStringList{u"Clientes de Ijuí"_s});
    // Added after the save, so a segment that stored its contacts rather than its filter would
    // miss this one.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('4', 'd@x.com', 'Ijuí', 'RS')"_s});

    store::ContactStore other;
    other.db.setParams(temp.params());
    other.listing.setCampaignSource([] { return u"1"_s; });
    // The lookup ignores letter case but needs the whole name: "Clientes" alone finds nothing
    // further down.
    const std::optional<store::Segment> found = store::findSegment(other.db, u"clientes de ijuí"_s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, u"Clientes de Ijuí"_s);
    EXPECT_EQ(found->filter(), ijui);
    EXPECT_TRUE(found->createdAt.isValid());
    FakeStatus status;
    FakeBar bar;
    CountingEventPump window;
    store::runFilter(other, found->filter(), status, bar, window);
    QStringList listed;
    for (other.listing.first(); !other.listing.eof(); other.listing.next())
        listed << other.listing.value(u"EMAIL"_s).toString().trimmed();
    // Sorted because the test does not depend on the order of the listing.
    listed.sort();
    EXPECT_EQ(listed, (QStringList{u"a@x.com"_s, u"d@x.com"_s}));
    EXPECT_FALSE(store::findSegment(other.db, u"Clientes"_s));
}

TEST_F(SegmentStore, NamesAreUniqueInAnyLetterCaseAndRenameAndDeleteReachEveryWorkstation)
{
    const store::Segment a = store::saveSegment(db, u"Ação RS"_s, {.estado = u"RS"_s});
    const store::Segment b = store::saveSegment(db, u"Santa Catarina"_s, {.estado = u"SC"_s});
    // Ç and Ã must fold as well as the ASCII letters, and the message quotes the name as stored,
    // not as typed.
    EXPECT_EQ(refusal([&] { store::saveSegment(db, u"AÇÃO rs"_s, {}); }),
              u"Já existe um segmento chamado \"Ação RS\"; escolha outro nome."_s);
    EXPECT_EQ(refusal([&] { store::renameSegment(db, b.id, u"ação rs"_s); }),
              u"Já existe um segmento chamado \"Ação RS\"; escolha outro nome."_s);
    EXPECT_EQ(refusal([&] { store::saveSegment(db, u"   "_s, {}); }), u"O segmento precisa de um nome"_s);
    // None of the three refused calls left a new row or a changed name.
    EXPECT_EQ(names(db), (QStringList{u"Ação RS"_s, u"Santa Catarina"_s}));

    store::renameSegment(db, a.id, u"Ação rs"_s); // its own name in other letters is no clash
    store::renameSegment(db, b.id, u"Catarinenses"_s);
    store::Database other;
    other.setParams(temp.params());
    other.ensureConnection();
    EXPECT_EQ(names(other), (QStringList{u"Ação rs"_s, u"Catarinenses"_s}));
    EXPECT_EQ(store::findSegment(other, u"Catarinenses"_s)->filter().estado, u"SC"_s);

    store::deleteSegment(other, b.id); // db's transaction began before
    EXPECT_EQ(names(db), (QStringList{u"Ação rs"_s}));
    // Renaming an id that is gone must raise an error, not pass silently with no row changed.
    EXPECT_EQ(refusal([&] { store::renameSegment(db, b.id, u"Outro"_s); }),
              u"O segmento não existe mais: outra estação o excluiu"_s);
    // There is no expectation here: a refusal would throw and fail the test.
    store::saveSegment(db, u"Catarinenses"_s, {}); // the name is free again
}
