#include "app_fixture.h"
#include "smtp_peer.h"

#include "contactgrid.h"
#include "dateedit.h"
#include "filelist.h"
#include "lookupcombo.h"
#include "termination.h"

#include <store/filter.h>

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTableView>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

using namespace Qt::Literals::StringLiterals;

namespace {

// GoogleTest builds a new fixture for each test, so each starts from a database of its own holding
// these three contacts, two in RS and one in SP. The totals in the tests count from there.
struct HandlerTest : ::testing::Test {
    TempDatabase temp;
    void SetUp() override
    {
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('1', 'a@cliente.test', 'Canoas', 'RS')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('2', 'b@cliente.test', 'Canoas', 'RS')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('3', 'c@cliente.test', 'Santos', 'SP')"_s,
        });
    }
    // Asks through the window's own connection, so a check does not depend on a second connection
    // seeing what the window wrote.
    QVariant scalar(TForm1 &form, const QString &sql) { return form.IBDatabase1.queryValue(sql); }
};

} // namespace

TEST_F(HandlerTest, FilterThenSendThroughTheWindow)
{
    // Declared before the window so that it is destroyed after it; the server is there for as long
    // as the window may talk to it.
    fixtures::SmtpPeer peer;
    Settings settings = settingsFor(temp.params(), peer);
    StartedWindow w(settings);
    TForm1 &f = *w.form;

    // Sending before any filter: one application error box, nothing connected.
    mouseClick(f.Button2);
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_TRUE(w.errorBoxes.first().endsWith(u'.'));
    EXPECT_TRUE(peer.messages().isEmpty());

    // Two of the three contacts are in RS, which gives the 2 in the status text, in the bar's
    // maximum and in the question.
    f.FT_DblEstado->setCurrentIndex(f.FT_DblEstado->findText(u"RS"_s));
    filtrar(f);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"...Listando 2 email(s)"_s);
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), 2);

    mouseClick(f.Button2);
    // Still the one box from the click before filtering; the run itself added none.
    EXPECT_EQ(w.errorBoxes.size(), 1) << w.errorBoxes.join(u'\n').toStdString();
    // The number offered is the smaller of the contacts still without the campaign and what the
    // limit leaves: 2 against 300 gives 2. No answer is queued here, and the scripted dialogs then
    // say yes.
    EXPECT_EQ(w.dialogs.questions,
              QStringList{u"Enviar a campanha 1 - Primeira Campanha (Out-2016) para até 2 contatos por 127.0.0.1:%1?\n\n"
                          "Listados: 2; ainda sem esta campanha: 2; \"Enviar até...\" permite mais 300."_s.arg(peer.port())});
    EXPECT_EQ(w.dialogs.infos, QStringList{u"Envio concluído!"_s});
    EXPECT_EQ(peer.messages().size(), 2);
    EXPECT_EQ(f.iEnviados, 2);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"...Aguardando comando do usuário..."_s);
    EXPECT_TRUE(f.mLog->toPlainText().isEmpty());
    EXPECT_TRUE(f.Button2->isEnabled()) << "commands are released after the run";

    // A second run over the same listing: the question says nobody is left, and the limit's count
    // carries over until "Zerar Contador".
    w.dialogs.confirmations = {false};
    mouseClick(f.Button2);
    // Both contacts already have the campaign, so none remain, and the 2 sent earlier are taken
    // off the limit: 300 - 2 = 298.
    EXPECT_TRUE(w.dialogs.questions.value(1).contains(u"para até 0 contatos"_s)) << w.dialogs.questions.value(1).toStdString();
    EXPECT_TRUE(w.dialogs.questions.value(1).endsWith(u"ainda sem esta campanha: 0; \"Enviar até...\" permite mais 298."_s))
        << w.dialogs.questions.value(1).toStdString();

    mouseClick(f.Button5);
    EXPECT_EQ(f.iEnviados, 0);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"Contador zerado"_s);

    // A typed number without a campaign sends campaign 1's message under that number, and says so.
    f.findChild<QComboBox *>(u"cbxCamapnha"_s)->setCurrentText(u"7 - Teste"_s);
    w.dialogs.confirmations = {false};
    mouseClick(f.Button2);
    EXPECT_TRUE(w.dialogs.questions.value(2).endsWith(
        u"Atenção: não há campanha 7; sairá a mensagem da campanha 1, registrada como campanha 7."_s))
        << w.dialogs.questions.value(2).toStdString();
    // The answer was no, so the two messages of the first run are still the only ones.
    EXPECT_EQ(peer.messages().size(), 2);
}

// Nothing goes out, and nothing is recorded, before what was typed is checked and the operator said
// "Sim".
TEST_F(HandlerTest, SendAsksFirstAndChecksTheLimit)
{
    fixtures::SmtpPeer peer;
    Settings settings = settingsFor(temp.params(), peer);
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    filtrar(f);
    ASSERT_EQ(f.io().PB_EnvioEmails.maximum(), 3);
    // Adds up both traces a send leaves, the campaign records and the contacts with a last sending
    // date. The sum is 0 only when neither exists.
    auto recorded = [&] {
        return scalar(f, u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt() +
               scalar(f, u"select count(*) from CMP_EMAILS where DATA_ULT_ENV is not null"_s).toInt();
    };

    // Text that is no number, values below 1, one above the accepted range and an empty field:
    // each must end in a box naming the field, five in all, before a question is asked.
    for (const QString &typed : {u"abc"_s, u"0"_s, u"-1"_s, u"1000001"_s, QString()}) {
        f.eNumEnvios->setText(typed);
        mouseClick(f.Button2);
        ASSERT_FALSE(w.errorBoxes.isEmpty()) << typed.toStdString();
        EXPECT_TRUE(w.errorBoxes.last().startsWith(u"Enviar até...: "_s)) << w.errorBoxes.last().toStdString();
    }
    EXPECT_EQ(w.errorBoxes.size(), 5);
    EXPECT_TRUE(w.dialogs.questions.isEmpty()) << "asked nothing about a limit that is wrong";

    // Three contacts are listed and the limit is 2, so the question must offer 2.
    f.eNumEnvios->setText(u"2"_s);
    w.dialogs.confirmations = {false};
    mouseClick(f.Button2);
    EXPECT_EQ(w.dialogs.questions.size(), 1);
    EXPECT_TRUE(w.dialogs.questions.last().contains(u"para até 2 contatos"_s)) << "the smaller of rows and limit";
    EXPECT_TRUE(peer.messages().isEmpty());
    EXPECT_EQ(recorded(), 0);
    EXPECT_TRUE(f.mLog->toPlainText().isEmpty());
    // Saying no is an ordinary end of the command and adds no error box.
    EXPECT_EQ(w.errorBoxes.size(), 5);
}

// MailRequireTls reaches the send run: a server without STARTTLS gets no password and no message.
TEST_F(HandlerTest, RequiredTlsRefusesAPlainServerFromTheWindow)
{
    fixtures::SmtpPeer peer;
    Settings settings = settingsFor(temp.params(), peer);
    settings.MailRequireTls = u"1"_s;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    filtrar(f);
    mouseClick(f.Button2);
    ASSERT_EQ(w.errorBoxes.size(), 1);
    // The box must name the setting, so that the operator can tell which choice stopped the run.
    EXPECT_TRUE(w.errorBoxes.first().contains(u"MailRequireTls"_s)) << w.errorBoxes.first().toStdString();
    EXPECT_TRUE(peer.messages().isEmpty());
    EXPECT_EQ(f.iEnviados, 0);
}

TEST_F(HandlerTest, BlockEditAndImportThroughTheWindow)
{
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    filtrar(f);

    // The queued text answers the reason box. Only the current contact is blocked, as the count of
    // 1 further down shows.
    w.dialogs.answers = {u"4"_s};
    f.BloquearSelecionado1->trigger();
    EXPECT_EQ(scalar(f, u"select max(MOTIVOBLOQUEIO) from CMP_EMAILS where BLOQUEIAENVIO = 'S'"_s).toInt(), 4);

    w.dialogs.answers = {u"não é número"_s};
    // This command would block the whole listing, but the reason is checked first: the text is
    // refused and the number of blocked contacts stays at 1.
    f.BloquearTodososSelecionados1->trigger();
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_EQ(w.errorBoxes.first(), u"Motivo: \"não é número\" não é um número inteiro."_s);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO = 'S'"_s).toInt(), 1);

    w.dialogs.answers = {u"novo@cliente.test"_s};
    mouseClick(f.Button9);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS where EMAIL = 'novo@cliente.test'"_s).toInt(), 1);
    // An address without "@" is refused with a box that quotes it, and no contact is added.
    w.dialogs.answers = {u"sem arroba"_s};
    mouseClick(f.Button9);
    ASSERT_EQ(w.errorBoxes.size(), 2);
    EXPECT_TRUE(w.errorBoxes.last().startsWith(u"Email: \"sem arroba\""_s)) << w.errorBoxes.last().toStdString();
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS where EMAIL = 'sem arroba'"_s).toInt(), 0);

    QTemporaryDir dir;
    QFile file(dir.filePath(u"bloquear.txt"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The lines end in CR LF, yet the memo and the list must hold the bare addresses.
    file.write("x@cliente.test\r\ny@cliente.test\r\n");
    file.close();
    w.dialogs.fileToOpen = file.fileName();
    mouseClick(f.Button8);
    EXPECT_TRUE(f.Memo1->toPlainText().startsWith(u"x@cliente.test\ny@cliente.test\nImportação concluída: 2 linhas lidas; "
                                                  u"2 endereços incluídos na lista, 0 já estavam na lista, 0 recusados; "_s))
        << f.Memo1->toPlainText().toStdString();
    EXPECT_EQ(f.lProgresso->text(), f.Memo1->toPlainText().section(u'\n', -1)) << "the summary stays in view";
    // One entry from the contact blocked at the start, since blocking also puts the address on the
    // list, and two from the file.
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 3);
    EXPECT_EQ(w.errorBoxes.size(), 2);
}

// An unblocked contact is mailed by the next run, and the grid tells blocked contacts apart.
TEST_F(HandlerTest, UnblockThenSendMailsTheContact)
{
    fixtures::SmtpPeer peer;
    Settings settings = settingsFor(temp.params(), peer);
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    f.FT_EmailContendo->setText(u"a@"_s);
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    filtrar(f);
    w.dialogs.answers = {u"8"_s};
    f.BloquearSelecionado1->trigger();
    // Filtering again reads the row anew, now with the block; reason 8 shows as "descadastro".
    filtrar(f);
    const int blockColumn = static_cast<int>(ContactGridModel::columnFields().indexOf(u"BLOQUEIO"_s));
    EXPECT_EQ(f.JvDBUltimGrid1->model()->index(0, blockColumn).data().toString(), u"S - descadastro"_s);
    EXPECT_EQ(f.BtnDesbloquear->accessibleDescription(), u"BtnDesbloquear"_s);

    // One "no" is queued. The first click uses it up and changes nothing; the second finds the
    // queue empty, gets a yes and unblocks the contact.
    w.dialogs.confirmations = {false};
    mouseClick(f.BtnDesbloquear);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 1) << "Não unblocks nothing";
    mouseClick(f.BtnDesbloquear);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 0);
    EXPECT_EQ(w.dialogs.questions.last(), u"Desbloquear o contato a@cliente.test?"_s);
    EXPECT_EQ(f.JvDBUltimGrid1->model()->index(0, blockColumn).data().toString(), QString()) << "the grid shows it";

    f.FT_CbxBlock->setCurrentText(u"Somente não Bloqueados"_s);
    filtrar(f);
    EXPECT_EQ(f.JvDBUltimGrid1->model()->index(0, blockColumn).data().toString(), QString());
    mouseClick(f.Button2);
    EXPECT_EQ(peer.messages().size(), 1);
    // Unblocking must clear the contact's mark as well as its list entry. Had the entry stayed,
    // the run could have found the address on the list and marked the contact again.
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO is not null"_s).toInt(), 0)
        << "the run found no block to mark again";
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
}

TEST_F(HandlerTest, ScriptRunThroughTheWindow)
{
    // Script files lie in the work folder, where packages are unpacked.
    QTemporaryDir work;
    const QString programDir = work.path();
    Settings settings = settingsFor(temp.params());
    settings.WorkFolder = programDir;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    // Writes a script into the work folder and returns its bare name, which is what the list box
    // shows. Automatic removal is switched off because the file object ends here while the file
    // must stay until the run takes it.
    auto script = [&](const QByteArray &lines) {
        auto file = std::make_unique<QTemporaryFile>(programDir + u"/avisora-test-XXXXXX.txt"_s);
        EXPECT_TRUE(file->open());
        file->write(lines);
        file->close();
        file->setAutoRemove(false);
        return QFileInfo(file->fileName()).fileName();
    };
    // The list has to be read again first, as the script was written after the window opened. Each
    // name must be in the list: a missing one would give index -1 and no item to select.
    auto select = [&](const QStringList &names) {
        f.JvArqScript->reread();
        for (const QString &name : names)
            f.JvArqScript->item(static_cast<int>(f.JvArqScript->items().indexOf(name)))->setSelected(true);
    };
    const QString good = script("insert into CMP_EMAILS (CNPJ, EMAIL) values ('8', 'h@cliente.test');\r\n"
                                "insert into CMP_EMAILS (CNPJ, EMAIL) values ('9', 'i@cliente.test');\r\n");
    select({good});
    mouseClick(f.Button4);
    // The three contacts of the fixture plus the two inserted by the script.
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS"_s).toInt(), 5);
    // A script that was applied in full is removed from the folder, so it cannot be picked and run
    // a second time.
    EXPECT_FALSE(QFile::exists(QDir(programDir).filePath(good)));
    EXPECT_EQ(f.lStatus->text(), u"Gerando Scripts - "_s + good + u" com 2 registro(s)"_s);
    EXPECT_TRUE(w.errorBoxes.isEmpty());

    // A refused block is logged and shown in a dialog, the closing flush's error reaches the
    // application error box, and the file stays.
    QStringList lines;
    // The table does not exist, so the server refuses the statements whatever their number.
    for (int i = 0; i < 75; ++i)
        lines << u"insert into NO_SUCH_TABLE values (%1);"_s.arg(i);
    const QString bad = script(lines.join(u"\n"_s).toLatin1());
    select({bad});
    mouseClick(f.Button4);
    // The error names the statement and the server names the table; the pending block follows.
    EXPECT_EQ(f.mLogErrosScript->toPlainText().count(u"NO_SUCH_TABLE"_s), 2 + 75);
    EXPECT_TRUE(f.mLogErrosScript->toPlainText().startsWith(u"Arquivo "_s + bad + u", linha 1: "_s));
    EXPECT_TRUE(f.lStatus->text().startsWith(u"Falhou: arquivo "_s + bad + u", linha 1;"_s)) << f.lStatus->text().toStdString();
    // Two separate channels: the handler's own error dialog reports the refused block, and the
    // application's error box gets what is thrown when the run closes. One message is expected in
    // each.
    ASSERT_EQ(w.dialogs.errors.size(), 1);
    EXPECT_TRUE(w.dialogs.errors.first().startsWith(u"Erro ao rodar script de ATUALIZAÇÃO... \r"_s));
    EXPECT_EQ(w.errorBoxes.size(), 1);
    // Removing succeeds only if the file is still there, which proves that a failed script is
    // kept.
    EXPECT_TRUE(QFile::remove(QDir(programDir).filePath(bad)));
}

// Files another user could have placed are never applied: the script run and the statistics import
// refuse a work folder others may write into, naming the setting, and leave its files alone.
TEST_F(HandlerTest, NoFileIsTakenFromAWorkFolderOthersMayWriteInto)
{
    QTemporaryDir base;
    const QString open = base.filePath(u"aberta"_s);
    ASSERT_TRUE(QDir().mkdir(open));
    // The mode is set separately because the one given to a new folder is cut down by the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
    const QString planted = QDir(open).filePath(u"plantado.txt"_s);
    {
        QFile file(planted);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("insert into CMP_EMAILS_BLOCKLIST values ('plantado@x.test');\r\n");
    }
    Settings settings = settingsFor(temp.params());
    settings.WorkFolder = open;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    // The file is listed like any other; the refusal comes when a command is about to use it, so
    // showing the folder is not enough to apply anything.
    f.JvArqScript->reread();
    ASSERT_EQ(f.JvArqScript->items(), QStringList{u"plantado.txt"_s});
    f.JvArqScript->item(0)->setSelected(true);
    mouseClick(f.Button4);
    mouseClick(f.Button10);
    // One box for the script run and one for the statistics import, each naming WorkFolder.
    ASSERT_EQ(w.errorBoxes.size(), 2);
    for (const QString &e : std::as_const(w.errorBoxes))
        EXPECT_TRUE(e.contains(u"WorkFolder"_s)) << e.toStdString();
    // The statement was not run, and the next check shows that the file was neither moved nor
    // deleted.
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = 'plantado@x.test'"_s).toInt(), 0);
    EXPECT_TRUE(QFile::exists(planted));
}

// The send run, the test send and the preview read the campaign picture from the work folder: one
// that others may write into is refused before anything is read or sent.
TEST_F(HandlerTest, NoPictureIsTakenFromAWorkFolderOthersMayWriteInto)
{
    fixtures::SmtpPeer peer;
    QTemporaryDir base;
    const QString open = base.filePath(u"aberta"_s);
    ASSERT_TRUE(QDir().mkdir(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 01777), 0);
    {
        QFile planted(QDir(open).filePath(u"MarketingOutubro2016.jpg"_s));
        ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
        planted.write("\xFF\xD8 plantado \xFF\xD9");
    }
    for (const QString &folder : {open, u"/tmp"_s}) {
        SCOPED_TRACE(folder.toStdString());
        Settings settings = settingsFor(temp.params(), peer);
        settings.WorkFolder = folder;
        StartedWindow w(settings);
        TForm1 &f = *w.form;
        filtrar(f);
        mouseClick(f.Button2);
        w.dialogs.answers.push_back(u"operador@cliente.test"_s);
        mouseClick(f.BtnEnviarTeste);
        mouseClick(f.BtnVisualizar);
        ASSERT_EQ(w.errorBoxes.size(), 3) << w.errorBoxes.join(u'\n').toStdString();
        for (const QString &e : std::as_const(w.errorBoxes))
            EXPECT_TRUE(e.startsWith(u"Configuração WorkFolder: a pasta \""_s + folder)) << e.toStdString();
        EXPECT_TRUE(w.dialogs.questions.isEmpty());
        EXPECT_EQ(f.findChild<QDialog *>(u"DlgVisualizar"_s), nullptr);
        EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_CAMPANHAS"_s).toInt(), 0);
    }
    EXPECT_TRUE(peer.messages().isEmpty());
}

// The picker changed after "Filtrar": the run is the picked campaign's. The contact that already has
// campaign 7 is left out of the question's count and of the run, and what goes out is logged as 7.
TEST_F(HandlerTest, ACampaignPickedAfterFiltrarIsTheOneSentAndLogged)
{
    temp.exec({u"insert into CMP_EMAILS_CAMPANHAS values (7, 'a@cliente.test', '2016-10-14')"_s});
    fixtures::SmtpPeer peer;
    StartedWindow w(settingsFor(temp.params(), peer));
    TForm1 &f = *w.form;
    filtrar(f);
    f.findChild<QComboBox *>(u"cbxCamapnha"_s)->setCurrentText(u"7 - Teste"_s);
    mouseClick(f.Button2);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    ASSERT_EQ(w.dialogs.questions.size(), 1);
    EXPECT_TRUE(w.dialogs.questions[0].startsWith(u"Enviar a campanha 7 - Teste para até 2 contatos"_s))
        << w.dialogs.questions[0].toStdString();
    EXPECT_TRUE(w.dialogs.questions[0].contains(u"Listados: 3; ainda sem esta campanha: 2;"_s));
    ASSERT_TRUE(peer.waitForMessages(2, 10000));
    EXPECT_EQ(peer.messages().size(), 2);
    for (const auto &m : peer.messages())
        EXPECT_NE(m.recipients, QStringList{u"a@cliente.test"_s});
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA = 7"_s).toInt(), 3);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_CAMPANHAS where CAMAPNHA <> 7"_s).toInt(), 0);
    EXPECT_EQ(scalar(f, u"select CAMPANHA from CMP_ENVIO_EXECUCOES"_s).toInt(), 7);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_ENVIOS where CAMPANHA = 7"_s).toInt(), 2);

    // Back to campaign 1 on the same listing: its own log, so everyone is due.
    f.findChild<QComboBox *>(u"cbxCamapnha"_s)->setCurrentIndex(0);
    w.dialogs.confirmations = {false};
    mouseClick(f.Button2);
    EXPECT_TRUE(w.dialogs.questions.value(1).contains(u"ainda sem esta campanha: 3;"_s)) << w.dialogs.questions.value(1).toStdString();
}

// An unknown code page is a failed database setting: one application error box at start-up that
// names the key, and a usable window.
TEST_F(HandlerTest, AnUnknownCodePageIsReportedAndTheWindowOpens)
{
    Settings settings = settingsFor(temp.params());
    settings.DatabaseCodePage = u"no-such-code-page"_s;
    StartedWindow w(settings);
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_TRUE(w.errorBoxes.first().contains(u"DatabaseCodePage"_s)) << w.errorBoxes.first().toStdString();
    // "Filtrar" can still be pressed, so the failed setting did not leave the window locked.
    EXPECT_TRUE(w.form->Button3->isEnabled());
}

// A termination signal while the reason box is open abandons the command: nothing is blocked, not even
// with the reason a Cancel would give.
TEST_F(HandlerTest, ASignalWhileTheReasonBoxIsOpenBlocksNothing)
{
    ensureApp();
    // Declared before the form because the error callback holds a reference to it and must not
    // outlive it.
    QStringList boxes;
    // Built directly and not through StartedWindow, whose scripted answers would close the reason
    // box at once; here the box has to stay open until the signal comes.
    auto form = createMainWindow(settingsFor(temp.params()), nullptr, [&](const QString &t) { boxes << t; });
    form->FT_CbxBlock->setCurrentText(u"Todos"_s);
    filtrar(*form);
    ASSERT_GT(form->io().PB_EnvioEmails.maximum(), 0);

    // The returned object is kept to the end of the test, so the handler is in place when the
    // signal is raised.
    const auto termination = TerminationSignals::install(requestTermination);
    // trigger() does not return while the reason box is open. The timer is set beforehand and
    // fires inside the box's event loop, 300 ms later.
    QTimer::singleShot(300, [] { ::raise(SIGTERM); });
    form->BloquearTodososSelecionados1->trigger();

    EXPECT_TRUE(terminationRequested());
    // Being told to end is no failure, so no error box may appear.
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(u'\n').toStdString();
    // Both places a block is recorded are checked: the mark on the contact and the block list.
    EXPECT_EQ(scalar(*form, u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO is not null"_s).toInt(), 0);
    EXPECT_EQ(scalar(*form, u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 0);
}

// A day typed in part, or one that does not exist, ends "Filtrar" with an error instead of listing
// more contacts than asked for.
TEST_F(HandlerTest, AnIncompleteOrImpossibleDateEndsTheFilter)
{
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    filtrar(f);
    ASSERT_TRUE(f.iConsulta.isOpen());
    // The first text has blanks where digits are wanted, the second names a day February does not
    // have. Both are put into the line edit as typed text, since setDate() takes a QDate and could
    // not carry them.
    for (const QString &typed : {u"1 /1 /2016"_s, u"31/02/2016"_s}) {
        f.FT_EdataUltEnvAte->lineEdit()->setText(typed);
        filtrar(f);
        ASSERT_FALSE(w.errorBoxes.isEmpty()) << typed.toStdString();
        EXPECT_TRUE(w.errorBoxes.last().startsWith(u"Data Ultimo Envio até...: "_s)) << w.errorBoxes.last().toStdString();
        // The listing opened before must be closed too; otherwise the old rows would stay on view
        // as if they answered the new filter.
        EXPECT_FALSE(f.iConsulta.isOpen()) << "nothing listed";
    }
    EXPECT_EQ(w.errorBoxes.size(), 2);
    // A real date makes the same field usable again: the listing opens and the number of boxes
    // stays at 2.
    f.FT_EdataUltEnvAte->setDate(QDate(2030, 1, 1));
    filtrar(f);
    EXPECT_EQ(w.errorBoxes.size(), 2);
    EXPECT_TRUE(f.iConsulta.isOpen());
}

// "Ler Retornos" against a loopback POP3 mailbox: two reports of permanent failures and two plain replies.
TEST_F(HandlerTest, ReadReturnsThroughTheWindow)
{
    {
        // First without POP3 settings: the command must stop with a box naming the missing one.
        // The block ends this window before the mailbox is set up.
        StartedWindow w(settingsFor(temp.params()));
        mouseClick(w.form->Button11);
        ASSERT_EQ(w.errorBoxes.size(), 1);
        EXPECT_TRUE(w.errorBoxes.first().contains(u"Pop3Port"_s)) << w.errorBoxes.first().toStdString();
    }

    // The reports are about contacts, and quote the Message-IDs our messages to them carried, tagged
    // with the key beside the settings file.
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('10', 'C0@Cliente.test')"_s,
               u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('12', 'c2@cliente.test')"_s});
    Settings settings = settingsFor(temp.params());
    // The same key goes to the file the program reads and to the server's command line. Reports
    // are tagged with it, so the two must agree for them to be taken as answers to our messages.
    const QByteArray secret(32, 's');
    {
        QDir().mkpath(QFileInfo(settings.returnKeyPath()).absolutePath());
        QFile key(settings.returnKeyPath());
        ASSERT_TRUE(key.open(QIODevice::WriteOnly));
        key.write(secret.toHex() + '\n');
    }
    QProcess server;
    server.start(u"/usr/bin/python3"_s, {QStringLiteral(AVISORA_PEERS_DIR "/pop3_server.py"), u"4"_s, u"--key"_s,
                                         QString::fromLatin1(secret.toHex())});
    // The server prints one line once it is listening. Waiting for it gives the port and also
    // makes sure that the window does not connect too early.
    ASSERT_TRUE(server.waitForReadyRead(20000));
    // The port is what remains of that line after its first five characters.
    const QString port = QString::fromLatin1(server.readLine()).trimmed().mid(5);
    settings.Pop3Host = u"127.0.0.1"_s;
    settings.Pop3Port = port;
    settings.Pop3UserName = u"sender@avisora.test"_s;
    settings.Pop3Password = u"secret"_s;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    mouseClick(f.Button11);
    // The click returns only when the run is over, so the server is no longer needed.
    server.kill();
    server.waitForFinished();

    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(f.mLog->toPlainText(), u"Retorno: c0@cliente.test - 5.1.1\nRetorno: c2@cliente.test - 5.1.1"_s);
    // The two plain replies appear in none of the three figures, but the bar below counts all 4
    // messages.
    EXPECT_EQ(w.dialogs.infos, QStringList{u"Retornos lidos: 2 bloqueados, 0 descadastros, 0 ignorados"_s});
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), 4);
    EXPECT_EQ(f.io().PB_EnvioEmails.position(), 4);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO in ('C0@Cliente.test', 'c2@cliente.test')"_s).toInt(), 2);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO = 'S'"_s).toInt(), 2);
    EXPECT_TRUE(f.Button11->isEnabled());
}

namespace {

// Two thousand contacts, and two that a condition of the test's own takes ages to count.
struct CountTest : ::testing::Test {
    TempDatabase temp;
    // A member and not a local of startSlowCount(), because the count is still running when that
    // function returns.
    CountingEventPump slowPump;
    // The 2000 contacts of the loop and the two slow ones; the contacts of HandlerTest are not
    // here.
    static constexpr int kContacts = 2002;

    void SetUp() override
    {
        temp.exec({u"execute block as declare i int = 0; begin while (i < 2000) do begin "
                   "insert into CMP_EMAILS (CNPJ, EMAIL) values ('m' || :i, 'm' || :i || '@cliente.test'); "
                   "i = i + 1; end end"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('s1', 'slow1@cliente.test')"_s,
                   u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('s2', 'slow2@cliente.test')"_s});
    }
    // A listing whose first screen comes at once and whose count only a cancel ends.
    void startSlowCount(TForm1 &f)
    {
        // Contacts that do not start with "slow" pass the first half of the condition at once and
        // fill the first screen. For the other two the server must count over three copies of the
        // table, about 2002 x 2002 x 2002 or eight billion combinations. A count is not below 0,
        // so those two would not be listed in the end, but the total cannot be known before they
        // are tested.
        store::startListing(f.store(),
                            u" where EMAIL is not null and (EMAIL not starting with 'slow' or (select count(*) from "
                            "CMP_EMAILS A, CMP_EMAILS B, CMP_EMAILS C where A.EMAIL <> CMP_EMAILS.EMAIL) < 0)"_s,
                            f.io().lStatusEnvEmail, f.io().PB_EnvioEmails, slowPump);
        // Time for the first rows to arrive. The check after it makes sure that the count is
        // really under way, or the tests that interrupt it would prove nothing.
        settle(300);
        ASSERT_TRUE(f.store().listingCount.isRunning());
    }
    // Runs the window's events for a set time and not until some state is reached, for checks that
    // something does not happen. The short sleep keeps the loop from taking a whole processor.
    static void settle(int ms)
    {
        const QDeadlineTimer until(ms);
        while (!until.hasExpired()) {
            QCoreApplication::processEvents();
            QThread::msleep(1);
        }
    }
};

} // namespace

// "Filtrar" shows the first screen at once and counts after it, seeing what the program wrote and has
// not committed; the grid says so meanwhile and reads no further until the count is in.
TEST_F(CountTest, FiltrarShowsTheRowsFirstThenTheCount)
{
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    f.resize(1000, 700);
    f.show();
    QAbstractItemModel *grid = f.JvDBUltimGrid1->model();
    // Written through the window's connection and not committed, so the count has to include it:
    // 2002 + 1 = 2003.
    f.IBDatabase1.execute(u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('p', 'pendente@cliente.test')"_s);
    // A value no listing here produces. Finding 7 still in place after the click shows that the
    // maximum is left alone until the count is in.
    f.io().PB_EnvioEmails.setMaximum(7);

    mouseClick(f.Button3);
    // Looked at right after the click, with no events run in between, so the rows came from the
    // command itself and the count is still open.
    EXPECT_EQ(grid->rowCount(), store::Listing::kFirstRows);
    EXPECT_TRUE(f.lContando->isVisible());
    EXPECT_EQ(f.lContando->text(), u"contando…"_s);
    EXPECT_EQ(f.lContando->accessibleDescription(), u"lContando"_s);
    EXPECT_TRUE(f.BtnParar->isEnabled()) << "Parar cancels the count";
    EXPECT_TRUE(f.Button3->isEnabled());
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"...Obtendo emails"_s);
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), 7);

    waitForCount(f);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"...Listando %1 email(s)"_s.arg(kContacts + 1));
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), kContacts + 1);
    EXPECT_EQ(f.io().PB_EnvioEmails.position(), 0);
    EXPECT_FALSE(f.lContando->isVisible());
    EXPECT_FALSE(f.BtnParar->isEnabled());

    // Scrolling to the end while a count runs reads nothing until it has ended.
    startSlowCount(f);
    EXPECT_TRUE(f.lContando->isVisible());
    // The number of rows before scrolling; a grid that read on during the count would show more.
    const int firstScreen = grid->rowCount();
    ASSERT_GE(firstScreen, store::Listing::kFirstRows);
    f.JvDBUltimGrid1->scrollToBottom();
    settle(100);
    EXPECT_EQ(grid->rowCount(), firstScreen);
    mouseClick(f.BtnParar);
    waitForCount(f);
    settle(50);
    // The scroll made during the count was held back, not dropped: once the count is cancelled,
    // the rows it asked for are read without a second scroll.
    EXPECT_GT(grid->rowCount(), firstScreen);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
}

// The count of the listed contacts a campaign has not reached runs beside the window too: the grid reads
// no rows meanwhile, and Parar ends it and the command with it.
TEST_F(CountTest, NotYetSentCountHoldsTheGridAndPararEndsIt)
{
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    f.resize(1000, 700);
    f.show();
    // Starts the slow listing and cancels its count, which leaves the rows open. The count made by
    // BtnVerificar covers the same listing and is therefore just as slow.
    startSlowCount(f);
    mouseClick(f.BtnParar);
    waitForCount(f);
    QAbstractItemModel *grid = f.JvDBUltimGrid1->model();
    const int firstScreen = grid->rowCount();
    bool badge = false;
    // Starts at -1 so that the comparison fails if the timer never ran.
    int rowsMeanwhile = -1;
    // The click on BtnVerificar returns only when its count has ended, so whatever is to be seen
    // meanwhile has to be taken by a timer set before it. The timer also presses Parar, without
    // which the click would go on waiting.
    QTimer::singleShot(300, &f, [&] {
        badge = f.lContando->isVisible();
        f.JvDBUltimGrid1->scrollToBottom();
        settle(100);
        rowsMeanwhile = grid->rowCount();
        mouseClick(f.BtnParar);
    });
    mouseClick(f.BtnVerificar);
    EXPECT_TRUE(badge);
    EXPECT_EQ(rowsMeanwhile, firstScreen);
    settle(50);
    EXPECT_GT(grid->rowCount(), firstScreen) << "the rows asked for meanwhile are read once it ends";
    EXPECT_FALSE(f.lContando->isVisible());
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
}

// "Filtrar" again and Parar end a running count; a cancelled count is no error.
TEST_F(CountTest, FiltrarAgainAndPararCancelTheCount)
{
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    f.show();

    startSlowCount(f);
    // The new listing replaces the slow one, count included. The total must be that of all 2002
    // contacts, with nothing left over from the cancelled count.
    filtrar(f);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"...Listando %1 email(s)"_s.arg(kContacts));
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), kContacts);

    startSlowCount(f);
    ASSERT_TRUE(f.BtnParar->isEnabled());
    mouseClick(f.BtnParar);
    waitForCount(f);
    EXPECT_EQ(f.lStatusEnvEmail->text(), store::ListingCount::cancelledText());
    // The 2002 comes from the listing made by "Filtrar" above, as the slow one did not get to set
    // a maximum.
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), kContacts) << "the bar keeps the last count";
    EXPECT_TRUE(f.iConsulta.isOpen()) << "the rows stay";
    EXPECT_FALSE(f.BtnParar->isEnabled());
    EXPECT_FALSE(f.lContando->isVisible());
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
}

// Commands that need the listing's size wait for its count through the window's events; Parar during
// the wait cancels the count and the command with it.
TEST_F(CountTest, CommandsThatNeedTheCountWaitForIt)
{
    fixtures::SmtpPeer peer;
    StartedWindow w(settingsFor(temp.params(), peer));
    TForm1 &f = *w.form;
    f.show();

    // A command with the part of its question that states the size of the listing. That text can
    // be right only if the command waited for the count.
    struct Case {
        const char *name;
        std::function<void()> command;
        QString asked;
    };
    const Case cases[] = {
        {"Enviar Emails", [&] { mouseClick(f.Button2); }, u"Listados: %1;"_s.arg(kContacts)},
        {"Bloquear Todos", [&] { f.BloquearTodososSelecionados1->trigger(); },
         u"Bloquear os %1 contatos listados?"_s.arg(kContacts)},
    };
    for (const Case &c : cases) {
        w.dialogs.questions.clear();
        // With "no" as the answer neither command changes a contact, so the second case starts
        // from the same 2002 as the first.
        w.dialogs.confirmations = {false};
        mouseClick(f.Button3); // the command comes right after, with the count still to be taken in
        c.command();
        ASSERT_EQ(w.dialogs.questions.size(), 1) << c.name;
        EXPECT_TRUE(w.dialogs.questions.first().contains(c.asked)) << w.dialogs.questions.first().toStdString();
        EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), kContacts) << c.name;
    }

    startSlowCount(f);
    w.dialogs.questions.clear();
    bool waited = false;
    // Set before the click, which does not return until the wait is over. At 200 ms the command
    // must be running with Parar enabled and "Filtrar" held off, the count still going and no
    // question asked yet; then Parar is pressed.
    QTimer::singleShot(200, &f, [&] {
        waited = f.isRunning() && f.BtnParar->isEnabled() && !f.Button3->isEnabled() && w.dialogs.questions.isEmpty() &&
                 f.store().listingCount.isRunning();
        mouseClick(f.BtnParar);
    });
    mouseClick(f.Button2);
    EXPECT_TRUE(waited) << "Enviar Emails waited for the count with the window taking its events";
    // Going on after Parar would have meant asking about a listing whose size is not known.
    EXPECT_TRUE(w.dialogs.questions.isEmpty()) << "stopped before its question";
    EXPECT_FALSE(f.store().listingCount.isRunning());
    EXPECT_TRUE(peer.messages().isEmpty());
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
}
