/*
 * Checks the lines shown before a campaign is sent, both in the verification dialog and in the
 * send confirmation. DNS answers come from a scripted table, so the expected texts are fixed and
 * no network is asked. The dialogs are modal: a click or call that opens one returns after it
 * closes, so a zero timer queued beforehand inspects it and presses its button from within the
 * dialog's own event loop. The results are copied into local variables and compared afterwards.
 */
#include "app_fixture.h"
#include "checklistdialog.h"
#include "scripted_dns.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using fixtures::ScriptedDnsResolver;

namespace {

// Maps a record type and name to its answers. There is no entry for the DKIM name, so that check
// has to end in Falha while the SPF and MX ones end in OK.
const ScriptedDnsResolver::Table kPublished{
    {u"TXT torvel-exemplo.com.br"_s, {u"v=spf1 include:_spf.provedor.test ~all"_s}},
    {u"TXT _dmarc.torvel-exemplo.com.br"_s, {u"v=DMARC1; p=none"_s}},
    {u"MX torvel-exemplo.com.br"_s, {u"mx1.provedor.test"_s}},
};

QStringList itemTexts(const QListWidget *list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Takes events until the list shows no pending line, as the operator would wait.
QStringList settledLines(const QListWidget *list)
{
    // After ten seconds the lines are returned as they stand, so a lookup that does not finish
    // shows up as a failed comparison and not as a hang.
    QDeadlineTimer deadline(10000);
    while (itemTexts(list).join(u'\n').contains(u"verificando…"_s) && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return itemTexts(list);
}

} // namespace

// "Verificar antes de enviar" opens DlgVerificar with the lines, the DNS ones filled as they come;
// the send confirmation carries the same lines below its question.
TEST(CheckWindow, VerifyDialogAndTheSendConfirmationShowTheChecks)
{
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('1', 'ana@cliente.test')"_s});
    Settings settings = settingsFor(temp.params());
    settings.SmtpHost = u"127.0.0.1"_s;
    // The domain after the @ is the one the checks look up. Together with the selector below it
    // gives the DKIM name s1._domainkey.torvel-exemplo.com.br.
    settings.SmtpUserName = u"vendas@torvel-exemplo.com.br"_s;
    settings.DkimSeletor = u"s1"_s;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    // Replaces the factory with the empty table that StartedWindow installed. This has to happen
    // before the click on BtnVerificar, which starts the lookups.
    f.setDnsResolverFactory([] { return std::make_unique<ScriptedDnsResolver>(kPublished); });
    ASSERT_NE(f.findChild<QAction *>(u"MnuVerificar"_s), nullptr);
    EXPECT_EQ(f.BtnVerificar->accessibleDescription(), u"BtnVerificar"_s);
    EXPECT_FALSE(f.BtnVerificar->toolTip().isEmpty());

    QStringList shown;
    QString description;
    // Has to be queued before the click, which does not return while the dialog is open. The timer
    // fires once the dialog's event loop runs, and closing the dialog there lets the test go on.
    QTimer::singleShot(0, [&] {
        auto *d = qobject_cast<CheckListDialog *>(QApplication::activeModalWidget());
        ASSERT_NE(d, nullptr);
        description = d->accessibleDescription();
        shown = settledLines(d->ListaVerificacao);
        d->BtnFecharVerificacao->click();
    });
    mouseClick(f.BtnVerificar);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(description, u"DlgVerificar"_s);
    // The contact is in the database, but "Filtrar" has not been pressed yet, so nothing is listed
    // and the line is a warning. After filtrar below, the same line reads OK with 1 contato.
    EXPECT_TRUE(shown.contains(u"Contatos a enviar: Atenção — nada listado: use \"Filtrar\" antes de enviar"_s))
        << shown.join(u'\n').toStdString();
    // Takes the last four lines, which are the DNS ones in the fixed order SPF, DMARC, DKIM, MX.
    // The lines before them depend on the settings and are not compared here.
    EXPECT_EQ(shown.mid(shown.size() - 4),
              (QStringList{u"SPF de torvel-exemplo.com.br: OK — v=spf1 include:_spf.provedor.test ~all"_s,
                           u"DMARC de torvel-exemplo.com.br: Atenção — p=none: os provedores não tratam imitações do "
                           "domínio; passe a p=quarantine quando SPF e DKIM estiverem certos"_s,
                           u"DKIM (s1._domainkey.torvel-exemplo.com.br): Falha — nenhuma chave em "
                           "s1._domainkey.torvel-exemplo.com.br: publique a do provedor ou corrija DkimSeletor nas "
                           "configurações"_s,
                           u"MX de torvel-exemplo.com.br: OK — mx1.provedor.test"_s}))
        << shown.join(u'\n').toStdString();

    // The confirmation: the question as it was, the lines below it; Não sends nothing.
    filtrar(f);
    w.dialogs.confirmations = {false};
    mouseClick(f.Button2);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    ASSERT_EQ(w.dialogs.questions.size(), 1);
    EXPECT_TRUE(w.dialogs.questions.first().startsWith(u"Enviar a campanha "_s));
    EXPECT_FALSE(w.dialogs.questions.first().contains(u"SPF"_s)) << "the lines stay out of the question";
    ASSERT_EQ(w.dialogs.checkLines.size(), 1);
    const QStringList asked = w.dialogs.checkLines.first();
    EXPECT_TRUE(asked.contains(u"Contatos a enviar: OK — 1 contato"_s)) << asked.join(u'\n').toStdString();
    // The recorded lines are those present when the question was asked, so the SPF one is still
    // pending even though its answer is in the table.
    EXPECT_TRUE(asked.contains(u"SPF de torvel-exemplo.com.br: verificando…"_s))
        << "the question does not wait for the DNS: " << asked.join(u'\n').toStdString();
    // An empty campaign log confirms that the refused question led to no recorded send.
    EXPECT_EQ(f.IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt(), 0);
}

// The Qt confirmation fills its DNS lines while it waits for the answer, and Não is the default.
TEST(CheckWindow, ConfirmationFillsTheLinesWhileItWaits)
{
    ensureApp();
    QWidget window;
    QtDialogs dialogs(&window);
    // Starts with one finished line, so Ritmo is at index 0 and the DNS lines follow it: SPF at 1
    // and MX at 4, the positions compared at the end.
    campaign::PreSendChecks checks({{u"Ritmo"_s, campaign::CheckLine::Ok, u"sem limites"_s}},
                                   std::make_unique<ScriptedDnsResolver>(kPublished, true, 200),
                                   u"vendas@torvel-exemplo.com.br"_s,
                                   QString());
    QStringList before, after;
    QString question;
    bool noIsDefault = false;
    QTimer::singleShot(0, [&] {
        QWidget *box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->accessibleDescription(), u"DlgConfirmar"_s);
        question = box->findChild<QLabel *>(u"lPergunta"_s)->text();
        auto *list = box->findChild<QListWidget *>(u"ListaVerificacao"_s);
        // Read before settledLines processes further events, so it still holds the pending text.
        // Swapping the two calls would lose the state that before is meant to capture.
        before = itemTexts(list);
        after = settledLines(list);
        auto *no = box->findChild<QPushButton *>(u"BtnNao"_s);
        noIsDefault = no->isDefault();
        no->click();
    });
    EXPECT_FALSE(dialogs.confirmWithChecks(u"Enviar a campanha 1?"_s, checks));
    EXPECT_EQ(question, u"Enviar a campanha 1?"_s);
    EXPECT_TRUE(noIsDefault);
    EXPECT_EQ(before.value(0), u"Ritmo: OK — sem limites"_s);
    EXPECT_EQ(before.value(1), u"SPF de torvel-exemplo.com.br: verificando…"_s);
    EXPECT_EQ(after.value(1), u"SPF de torvel-exemplo.com.br: OK — v=spf1 include:_spf.provedor.test ~all"_s);
    EXPECT_EQ(after.value(4), u"MX de torvel-exemplo.com.br: OK — mx1.provedor.test"_s);
}
