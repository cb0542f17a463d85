/*
 * Tests the dialog that lists unsubscribe requests waiting for a decision, first alone with
 * scripted answers and then opened from the main window. The fixture fills a temporary database
 * with two held requests and one already decided. Each test selects rows, presses the dialog's
 * buttons and then queries the tables, so both the screen and the stored result are checked.
 */
#include "app_fixture.h"

#include "pendingunsubscribes.h"

#include <returns/bounces.h>

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <gtest/gtest.h>

#include <tuple>

using namespace Qt::StringLiterals;

namespace {

struct PendingDialogTest : ::testing::Test {
    TempDatabase temp;
    // Declared after the temporary database, so the connection is destroyed before the database it
    // points to.
    store::Database db;
    ScriptedDialogs dialogs;

    void SetUp() override
    {
        ensureApp();
        temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'ana@cliente.test')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('2', 'bia@cliente.test')"_s});
        db.setParams(temp.params());
        db.ensureConnection();
        const std::tuple<const char *, const char *, const char *> requests[] = {
            {"u1", "ana@cliente.test", "P"}, {"u2", "bia@cliente.test", "P"}, {"u3", "caio@cliente.test", "I"}};
        for (const auto &[uidl, address, result] : requests)
            db.execute(u"insert into CMP_RETORNOS_VISTOS (CONTA, UIDL, RESULTADO, VISTO_EM, ENDERECO) "
                       "values ('vendas@pop.test', ?, ?, current_timestamp, ?)"_s,
                       {QString::fromLatin1(uidl), QString::fromLatin1(result), QString::fromLatin1(address)});
        // Only u1 gets a subject and an excerpt, as UTF-8 bytes. u2 keeps nulls in both, which the
        // list has to show as an empty cell.
        db.execute(u"update CMP_RETORNOS_VISTOS set ASSUNTO = ?, TRECHO = ? where UIDL = 'u1'"_s,
                   {u"Re: Oferta de Verão - descadastrar"_s.toUtf8(), u"Não quero mais <b>receber</b>."_s.toUtf8()});
        // Without the commit, the separate connection the main window opens in the second test
        // would not see these rows.
        db.commitRetaining();
    }

    QStringList shown(const PendingUnsubscribesDialog &d) const
    {
        QStringList out;
        for (int row = 0; row < d.GridDescadastros->rowCount(); ++row)
            out << d.GridDescadastros->item(row, 0)->text();
        return out;
    }
    // Reads a single value as text. Trimming keeps blank padding from the database out of the
    // comparisons, and a null comes back as an empty string.
    QString scalar(const QString &sql) { return db.queryValue(sql).toString().trimmed(); }
};

} // namespace

// Only held requests are listed; the selected ones are blocked or let go after a question, and No
// changes nothing.
TEST_F(PendingDialogTest, AppliesOrDismissesTheSelectedRequestsAfterAQuestion)
{
    PendingUnsubscribesDialog d(db, dialogs);
    EXPECT_EQ(d.objectName(), u"DlgDescadastrosPendentes"_s);
    EXPECT_EQ(d.accessibleDescription(), u"DlgDescadastrosPendentes"_s);
    EXPECT_EQ(shown(d), QStringList({u"ana@cliente.test"_s, u"bia@cliente.test"_s}));
    EXPECT_FALSE(d.BtnAplicarDescadastros->isEnabled()) << "nothing selected";
    EXPECT_EQ(d.GridDescadastros->item(0, 1)->text(), u"Re: Oferta de Verão - descadastrar"_s);
    EXPECT_EQ(d.GridDescadastros->item(1, 1)->text(), QString());
    d.GridDescadastros->setCurrentCell(0, 0);
    // The tags come back as typed: as plain text they are shown literally and not turned into
    // bold.
    EXPECT_EQ(d.lTextoDescadastro->text(), u"Não quero mais <b>receber</b>."_s);
    EXPECT_EQ(d.lTextoDescadastro->textFormat(), Qt::PlainText) << "anyone may have written it";
    EXPECT_EQ(d.lTextoDescadastro->accessibleDescription(), u"lTextoDescadastro"_s);
    EXPECT_TRUE(d.lResultadoDescadastros->text().isEmpty());

    d.GridDescadastros->selectRow(0);
    // One No is scripted for the next question. The later clicks script nothing and are expected
    // to go through.
    dialogs.confirmations = {false};
    d.BtnAplicarDescadastros->click();
    EXPECT_EQ(dialogs.questions.size(), 1);
    EXPECT_EQ(shown(d).size(), 2);
    // After the No, both rows are still listed and the block list is still empty.
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s), u"0"_s);

    d.GridDescadastros->selectRow(0);
    d.BtnAplicarDescadastros->click();
    EXPECT_EQ(shown(d), QStringList{u"bia@cliente.test"_s});
    EXPECT_EQ(d.applied(), 1);
    EXPECT_EQ(scalar(u"select EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST"_s), u"ana@cliente.test"_s);
    // Joins the two block columns so that one query checks both: S for the flag and 8 for the
    // reason give S8.
    EXPECT_EQ(scalar(u"select BLOQUEIAENVIO || MOTIVOBLOQUEIO from CMP_EMAILS where CNPJ = '1'"_s), u"S8"_s);
    EXPECT_EQ(scalar(u"select RESULTADO from CMP_RETORNOS_VISTOS where UIDL = 'u1'"_s), u"T"_s)
        << "the next reading deletes it";
    EXPECT_EQ(d.lResultadoDescadastros->text(), u"1 endereço bloqueado por descadastro: ana@cliente.test"_s);
    // coalesce() returns its first non-null argument, so 'nada' comes back only when subject and
    // excerpt have both been cleared.
    EXPECT_EQ(scalar(u"select coalesce(ASSUNTO, TRECHO, 'nada') from CMP_RETORNOS_VISTOS where UIDL = 'u1'"_s),
              u"nada"_s)
        << "the request's words go once it is decided";

    // Row 0 is now bia's request, since ana's left the list when it was applied.
    d.GridDescadastros->selectRow(0);
    d.BtnDescartarDescadastros->click();
    EXPECT_TRUE(shown(d).isEmpty());
    EXPECT_EQ(scalar(u"select RESULTADO from CMP_RETORNOS_VISTOS where UIDL = 'u2'"_s), u"I"_s);
    EXPECT_EQ(d.lResultadoDescadastros->text(), u"1 pedido descartado sem bloquear ninguém: bia@cliente.test"_s);
    EXPECT_TRUE(d.lTextoDescadastro->text().isEmpty());
    // Still the one entry from ana: letting bia's request go added nothing to the block list.
    EXPECT_EQ(scalar(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s), u"1"_s);
    EXPECT_TRUE(dialogs.errors.isEmpty()) << dialogs.errors.join(u'\n').toStdString();
}

// "Descadastros a confirmar" opens the list of held requests; what it blocks shows in the grid.
TEST_F(PendingDialogTest, TheWindowsButtonOpensTheList)
{
    // The window works through its own connection, so the fixture's is closed first.
    db.close();
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    QStringList seen;
    // Set before the click, which does not return while the dialog is open. The local variables
    // captured by reference therefore outlive the callback.
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<PendingUnsubscribesDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // Copied before anything is applied, because applying takes rows out of the grid.
        seen = shown(*dialog);
        dialog->GridDescadastros->selectRow(1);
        dialog->BtnAplicarDescadastros->click();
        dialog->BtnFecharDescadastros->click();
    });
    mouseClick(f.BtnDescadastrosPendentes);
    EXPECT_EQ(seen, QStringList({u"ana@cliente.test"_s, u"bia@cliente.test"_s}));
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    // Asked through the window's own connection, the one the dialog was opened from.
    EXPECT_EQ(f.store().db.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = "
                                      "'bia@cliente.test'"_s).toInt(), 1);
    EXPECT_TRUE(f.BtnDescadastrosPendentes->isEnabled());
}
