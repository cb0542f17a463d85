/*
 * Drives the campaigns dialog, its editor and the main window's campaign picker against a
 * temporary database. The fixture opens the connection and supplies scripted answers and a sample
 * contact, and each test builds its dialog or editor on them. The dialog hands its editor to a
 * hook, so a click on a button runs the whole edit before it returns. Results are checked twice:
 * in the widgets the operator sees, and in what the campaign functions read back from the
 * database.
 */
#include "app_fixture.h"

#include "campaignsdialog.h"
#include "messagepreview.h"

#include <campaign/campaigns.h>

#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QTextDocument>
#include <QUrl>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// The database connection is declared after the temporary database, so it is destroyed first and
// never outlives the base it is open on.
struct CampaignsDialogTest : ::testing::Test {
    TempDatabase temp;
    store::Database db;
    ScriptedDialogs dialogs;
    // The ampersand in the first value shows whether the preview treats a field as text: {{NOME}}
    // must come out as "Ana & Filhos", not as broken HTML.
    const campaign::ContactFields sample{u"Ana & Filhos"_s, u"Ana"_s, u"1"_s, u"Recife"_s, u"PE"_s, u"ana@x.test"_s};

    // The application must exist before a test builds its first widget, and the connection must be
    // open before a dialog reads its campaigns.
    void SetUp() override
    {
        ensureApp();
        db.setParams(temp.params());
        db.ensureConnection();
    }

    // Joins number and name of each grid row, as in "2 Natal". An archived campaign carries its
    // mark in the name cell, so the same strings show its state too.
    QStringList rows(const CampaignsDialog &d) const
    {
        QStringList out;
        for (int row = 0; row < d.GridCampanhas->rowCount(); ++row)
            out << d.GridCampanhas->item(row, 0)->text() + u" "_s + d.GridCampanhas->item(row, 1)->text();
        return out;
    }
};

} // namespace

// Campaign 1 is duplicated into campaign 2 with its picture; the editor's preview fills the fields
// from the sample contact, and the copy is stored, archived and brought back.
TEST_F(CampaignsDialogTest, DuplicatesCampaignOneEditsArchivesAndBringsBack)
{
    CampaignsDialog d(db, dialogs, sample, QStringLiteral(AVISORA_BIN_DIR));
    EXPECT_EQ(d.accessibleDescription(), u"DlgCampanhas"_s);
    EXPECT_EQ(rows(d), QStringList{u"1 Primeira Campanha (Out-2016)"_s});

    QString previewed;
    // Set before the click: the button calls this hook in place, so `previewed` is filled and the
    // copy saved when click() returns.
    d.runEditor = [&](CampaignEditor &e) {
        EXPECT_EQ(e.eNomeCampanha->text(), u"Cópia de Primeira Campanha (Out-2016)"_s);
        EXPECT_TRUE(e.mHtmlCampanha->toPlainText().contains(u"cid:MarketingOutubro2016.jpg"_s));
        // A picture that is not found would convert to a null image of width 0, which the check
        // below refuses.
        const QImage picture = e.tbPreviaCampanha->loadResource(QTextDocument::ImageResource,
                                                                QUrl(u"cid:MarketingOutubro2016.jpg"_s)).value<QImage>();
        EXPECT_GT(picture.width(), 1) << "the preview draws the campaign's picture";
        e.eNomeCampanha->setText(u"Natal"_s);
        e.mHtmlCampanha->setPlainText(e.mHtmlCampanha->toPlainText().replace(u"<HTML><BODY>"_s,
                                                                             u"<HTML><BODY>Olá {{NOME}}!"_s));
        // The preview follows the typing.
        processEventsUntil([&] { return e.tbPreviaCampanha->toPlainText().startsWith(u"Olá"_s); });
        // Taken before Salvar, so it is the preview of text not stored yet.
        previewed = e.tbPreviaCampanha->toPlainText();
        e.BtnSalvarCampanha->click();
    };
    d.GridCampanhas->selectRow(0);
    d.BtnDuplicarCampanha->click();
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join(u'\n').toStdString();
    EXPECT_TRUE(previewed.startsWith(u"Olá Ana & Filhos!"_s)) << previewed.toStdString();
    EXPECT_EQ(rows(d), (QStringList{u"1 Primeira Campanha (Out-2016)"_s, u"2 Natal"_s}));
    EXPECT_TRUE(d.changed());
    const std::optional<campaign::Campaign> two = campaign::loadCampaign(db, 2);
    ASSERT_TRUE(two);
    // An assertion that ends the test, because the next line indexes the first picture.
    ASSERT_EQ(two->pictures.size(), 1);
    EXPECT_EQ(two->pictures[0].cid, u"MarketingOutubro2016.jpg"_s);

    d.GridCampanhas->selectRow(1);
    d.BtnArquivarCampanha->click();
    EXPECT_EQ(rows(d).last(), u"2 Natal (arquivada)"_s);
    // With false the list leaves out archived campaigns: of the two stored, one remains here and
    // both are back after the second button.
    EXPECT_EQ(campaign::listCampaigns(db, false).size(), 1);
    d.GridCampanhas->selectRow(1);
    d.BtnDesarquivarCampanha->click();
    EXPECT_EQ(campaign::listCampaigns(db, false).size(), 2);

    // Campaign 1 is not edited: it is the program's own message.
    d.GridCampanhas->selectRow(0);
    d.runEditor = [](CampaignEditor &) { ADD_FAILURE() << "campaign 1 opened in the editor"; };
    d.BtnEditarCampanha->click();
    // The first information message of the whole test, so duplicating, archiving and bringing back
    // gave none.
    ASSERT_EQ(dialogs.infos.size(), 1);
    EXPECT_TRUE(dialogs.infos.first().contains(u"Duplicar"_s));
}

// A save refused for an unknown field keeps the editor open with nothing stored; leaving unsaved
// changes asks first, and No keeps the editor open.
TEST_F(CampaignsDialogTest, ARefusedSaveKeepsTheEditorAndLeavingAsksFirst)
{
    // Built in memory and never stored, so finding campaign 5 in the database later would mean
    // that a refused or abandoned edit was saved.
    campaign::Campaign c;
    c.number = 5;
    c.name = u"Nova"_s;
    c.subject = u"Assunto"_s;
    c.html = u"<p>oi</p>"_s;
    CampaignEditor e(db, dialogs, c, sample);
    e.show();
    e.mHtmlCampanha->setPlainText(u"<p>oi</p>\n<p>{{APELIDO}}</p>"_s);
    e.BtnSalvarCampanha->click();
    ASSERT_EQ(dialogs.errors.size(), 1);
    EXPECT_TRUE(dialogs.errors.first().contains(u"HTML, linha 2: o campo {{APELIDO}} não existe"_s))
        << dialogs.errors.first().toStdString();
    EXPECT_TRUE(e.isVisible());
    EXPECT_FALSE(campaign::loadCampaign(db, 5));

    dialogs.confirmations = {false};
    e.BtnCancelarCampanha->click();
    // The list holds this one question only, so the refused save asked nothing before it.
    EXPECT_EQ(dialogs.questions, QStringList{u"Descartar as alterações da campanha 5?"_s});
    EXPECT_TRUE(e.isVisible());
    dialogs.confirmations = {true};
    e.BtnCancelarCampanha->click();
    EXPECT_FALSE(e.isVisible());
    EXPECT_FALSE(campaign::loadCampaign(db, 5));
}

// Editing a campaign already sent says so before the save, and No stores nothing; the notes list
// what Salvar will cut out of the HTML, with its line.
TEST_F(CampaignsDialogTest, SavingACampaignAlreadySentAsksFirstAndTheNotesListWhatSaveCuts)
{
    campaign::Campaign c;
    c.number = 6;
    c.name = u"Oferta"_s;
    c.subject = u"Assunto"_s;
    c.html = u"<p>oi</p>"_s;
    c = campaign::saveCampaign(db, c);
    // These two rows are the "2 contatos" the question names below.
    db.execute(u"insert into CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL) values (6, 'a@x.test')"_s);
    db.execute(u"insert into CMP_EMAILS_CAMPANHAS (CAMAPNHA, EMAIL) values (6, 'b@x.test')"_s);
    CampaignEditor e(db, dialogs, c, sample);
    e.show();
    e.mHtmlCampanha->setPlainText(u"<p>oi</p>\n<iframe src=\"https://x.example\"></iframe>"_s);
    // The notes follow the typing through the event loop, not inside setPlainText. The loop gives
    // up after five seconds and leaves the check below to fail.
    QElapsedTimer waited;
    waited.start();
    while (!e.lAvisosCampanha->text().contains(u"iframe"_s) && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_TRUE(e.lAvisosCampanha->text().contains(u"Sai do HTML ao salvar: <iframe> (linha 2)"_s))
        << e.lAvisosCampanha->text().toStdString();

    const QString question = u"A campanha já foi enviada a 2 contatos; as próximas execuções usarão a nova revisão."_s;
    dialogs.confirmations = {false};
    EXPECT_FALSE(e.save());
    EXPECT_EQ(dialogs.questions, QStringList{question});
    EXPECT_EQ(campaign::loadCampaign(db, 6)->revision, 1);
    dialogs.confirmations = {true};
    EXPECT_TRUE(e.save());
    // Only the iframe is cut: the line break before it stays, and the accepted save takes the
    // revision from 1 to 2.
    const std::optional<campaign::Campaign> stored = campaign::loadCampaign(db, 6);
    EXPECT_EQ(stored->revision, 2);
    EXPECT_EQ(stored->html, u"<p>oi</p>\n"_s);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join(u'\n').toStdString();
}

// The picker lists every campaign not archived after campaign 1, and keeps its start-up text.
TEST(CampaignPicker, ListsTheCampaignsNotArchived)
{
    // The campaigns are stored and 13 is archived before the window starts, so that its picker
    // finds them when it is first filled.
    TempDatabase temp;
    {
        store::Database db;
        db.setParams(temp.params());
        db.ensureConnection();
        // 2 and 12 tell number order from text order, which would put "12" before "2".
        for (int n : {2, 12, 13}) {
            campaign::Campaign c;
            c.number = n;
            c.name = u"Campanha %1"_s.arg(n);
            c.subject = u"Assunto"_s;
            c.html = u"<p>oi</p>"_s;
            campaign::saveCampaign(db, c);
        }
        campaign::setCampaignArchived(db, 13, true);
        db.close();
    }
    StartedWindow w(settingsFor(temp.params()));
    // Looked up by object name, which the compiler cannot check: a renamed widget gives null and
    // ends the test here.
    auto *picker = w.form->findChild<QComboBox *>(u"cbxCamapnha"_s);
    ASSERT_TRUE(picker);
    QStringList items;
    for (int i = 0; i < picker->count(); ++i)
        items << picker->itemText(i);
    EXPECT_EQ(items, (QStringList{u"1 - Primeira Campanha (Out-2016)"_s, u"2 - Campanha 2"_s, u"12 - Campanha 12"_s}));
    EXPECT_EQ(picker->currentText(), u"1 - Primeira Campanha (Out-2016)"_s);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    auto *button = w.form->findChild<QPushButton *>(u"BtnCampanhas"_s);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), u"Campanhas…"_s);
    EXPECT_EQ(button->accessibleDescription(), u"BtnCampanhas"_s);
}
