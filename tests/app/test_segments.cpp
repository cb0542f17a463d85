/*
 * Opens two main windows on one temporary database and checks that a filter saved as a segment in
 * one can be chosen, renamed and deleted in the other. The fixture inserts the contacts before
 * each test, and its helpers read the segment list and choose from it. A test puts the answers to
 * a window's dialogs in place before the click that asks for them. It then compares the filter
 * controls, the recorded questions and the error boxes, which are kept apart for each window.
 */
#include "app_fixture.h"

#include "dateedit.h"
#include "lookupcombo.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

struct SegmentWindows : ::testing::Test {
    TempDatabase temp;
    void SetUp() override
    {
        // Contacts 1 and 2 share city and state and differ in the send date; contact 3 differs in
        // place. A filter for RS, not yet sent, thus matches contact 1 alone.
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('1', 'a@cliente.test', 'Canoas', 'RS')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO, DATA_ULT_ENV) values ('2', 'b@cliente.test', "
            "'Canoas', 'RS', '2016-10-10')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('3', 'c@cliente.test', 'Santos', 'SP')"_s,
        });
    }
    static QStringList items(QComboBox *c)
    {
        QStringList out;
        for (int i = 0; i < c->count(); ++i)
            out << c->itemText(i);
        return out;
    }
    // As the operator picks an item of the list.
    static void pick(TForm1 &f, const QString &item)
    {
        const int i = f.CbxSegmento->findText(item);
        // A failed ASSERT leaves only this helper, so the calling test goes on with its own
        // checks.
        ASSERT_GE(i, 0) << item.toStdString();
        f.CbxSegmento->setCurrentIndex(i);
        // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is emitted
        // by hand.
        emit f.CbxSegmento->activated(i);
        waitForCount(f);
    }
};

} // namespace

// Saved on one workstation, used on another: the controls come back as saved and the listing is
// made then, with a contact added after the save; the name is asked, and a taken one refused.
TEST_F(SegmentWindows, SavedOnOneWindowUsedOnAnother)
{
    StartedWindow a(settingsFor(temp.params()));
    TForm1 &f = *a.form;
    EXPECT_EQ(f.BtnSalvarSegmento->text(), u"Salvar filtro…"_s);
    EXPECT_EQ(f.BtnSalvarSegmento->accessibleDescription(), u"BtnSalvarSegmento"_s);
    EXPECT_EQ(f.CbxSegmento->accessibleDescription(), u"CbxSegmento"_s);
    f.FT_CbxEnvio->setCurrentText(u"Somente Não Enviados"_s);
    f.FT_DblEstado->setCurrentIndex(f.FT_DblEstado->findText(u"RS"_s));
    f.FT_CidadeContendo->setText(u"ano"_s);
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    // The second name differs from the first only in case, accented letter included, so the second
    // save must be refused. The error quotes the name as first stored.
    a.dialogs.answers = {u"Gaúchos a enviar"_s, u"GAÚCHOS A ENVIAR"_s};
    mouseClick(f.BtnSalvarSegmento);
    mouseClick(f.BtnSalvarSegmento);
    EXPECT_EQ(a.dialogs.inputs.first(), u"Salvar filtro|Nome do segmento:|"_s);
    EXPECT_EQ(a.errorBoxes.size(), 1);
    EXPECT_TRUE(a.errorBoxes.value(0).contains(u"Já existe um segmento chamado \"Gaúchos a enviar\"; escolha outro nome."_s))
        << a.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(f.CbxSegmento->currentText(), u"Gaúchos a enviar"_s);

    // Contact 4 fits the saved filter, as contact 1 does. The 2 emails expected below can
    // therefore come only from a listing made when the segment is used.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('4', 'd@cliente.test', 'Canoas', 'RS')"_s});
    StartedWindow b(settingsFor(temp.params()));
    TForm1 &g = *b.form;
    // A blank entry comes first, then the segments, an entry without text and the two commands.
    EXPECT_EQ(items(g.CbxSegmento), (QStringList{QString(), u"Gaúchos a enviar"_s, QString(), u"Renomear segmento…"_s,
                                                 u"Excluir segmento…"_s}));
    g.FT_CbxBlock->setCurrentText(u"Somente Bloqueados"_s);
    g.FT_EmailContendo->setText(u"nada"_s);
    pick(g, u"Gaúchos a enviar"_s);
    EXPECT_TRUE(b.errorBoxes.isEmpty()) << b.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(g.FT_CbxEnvio->currentText(), u"Somente Não Enviados"_s);
    EXPECT_EQ(g.FT_DblEstado->text(), u"RS"_s);
    EXPECT_EQ(g.FT_DblCidades->text(), QString());
    EXPECT_TRUE(g.FT_EdataUltEnvAte->isBlank());
    EXPECT_EQ(g.FT_CidadeContendo->text(), u"ano"_s);
    EXPECT_EQ(g.FT_EmailContendo->text(), QString());
    EXPECT_EQ(g.FT_CbxBlock->currentText(), u"Todos"_s);
    EXPECT_EQ(g.lStatusEnvEmail->text(), u"...Listando 2 email(s)"_s) << "a@ and d@, added after the save";
}

// Rename and delete act on the chosen segment from the same list; the other window's list follows
// when it is opened.
TEST_F(SegmentWindows, RenameAndDeleteFromTheList)
{
    StartedWindow a(settingsFor(temp.params()));
    TForm1 &f = *a.form;
    f.FT_DblCidades->setCurrentIndex(f.FT_DblCidades->findText(u"Santos"_s));
    a.dialogs.answers = {u"Santistas"_s};
    mouseClick(f.BtnSalvarSegmento);
    StartedWindow b(settingsFor(temp.params()));
    TForm1 &g = *b.form;
    pick(g, u"Santistas"_s);
    EXPECT_EQ(g.FT_DblCidades->text(), u"Santos"_s);

    b.dialogs.answers = {u"Baixada"_s};
    pick(g, u"Renomear segmento…"_s);
    EXPECT_EQ(b.dialogs.inputs.last(), u"Renomear segmento|Novo nome do segmento:|Santistas"_s);
    EXPECT_EQ(g.CbxSegmento->currentText(), u"Baixada"_s);
    // Opening the list is what makes this window read the names again; index 1 is the first
    // segment, after the blank entry.
    f.CbxSegmento->showPopup();
    f.CbxSegmento->hidePopup();
    EXPECT_EQ(f.CbxSegmento->itemText(1), u"Baixada"_s);

    // Used in order: the first delete is answered no, the second yes.
    b.dialogs.confirmations = {false, true};
    pick(g, u"Excluir segmento…"_s);
    EXPECT_EQ(items(g.CbxSegmento).size(), 5) << "kept when the question is answered no";
    pick(g, u"Excluir segmento…"_s);
    EXPECT_EQ(b.dialogs.questions.last(), u"Excluir o segmento \"Baixada\"? Os contatos não mudam."_s);
    // Without segments the two commands leave the list too, and only the blank entry remains.
    EXPECT_EQ(items(g.CbxSegmento), QStringList{QString()});
    // The first window still lists it until it opens the list: using it then says it is gone.
    pick(f, u"Baixada"_s);
    EXPECT_TRUE(a.errorBoxes.value(0).contains(u"O segmento \"Baixada\" não existe mais"_s))
        << a.errorBoxes.join(u'\n').toStdString();
    // The failed use also refreshed the list here, without the popup being opened.
    EXPECT_EQ(items(f.CbxSegmento), QStringList{QString()});
    EXPECT_TRUE(b.errorBoxes.isEmpty()) << b.errorBoxes.join(u'\n').toStdString();
}
