#include "app_fixture.h"
#include "smtp_peer.h"

#include "contactgrid.h"
#include "filelist.h"
#include "lookupcombo.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTableView>
#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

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
    QVariant scalar(TForm1 &form, const QString &sql) { return form.IBDatabase1.queryValue(sql); }
};

} // namespace

TEST_F(HandlerTest, FilterThenSendThroughTheWindow)
{
    fixtures::SmtpPeer peer;
    Settings settings = settingsFor(temp.params());
    settings.SmtpHost = u"127.0.0.1"_s;
    settings.SmtpPort = peer.port();
    settings.SmtpUserName = peer.options().user;
    settings.SmtpPassword = peer.options().password;
    StartedWindow w(settings);
    TForm1 &f = *w.form;

    // Sending before any filter: one application error box, nothing connected.
    mouseClick(f.Button2);
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_TRUE(w.errorBoxes.first().endsWith(u'.'));
    EXPECT_TRUE(peer.messages().isEmpty());

    f.FT_DblEstado->setCurrentIndex(f.FT_DblEstado->findText(u"RS"_s));
    mouseClick(f.Button3);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"...Listando 2 email(s)"_s);
    EXPECT_EQ(f.io().PB_EnvioEmails.maximum(), 2);

    mouseClick(f.Button2);
    EXPECT_EQ(w.errorBoxes.size(), 1) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(w.dialogs.infos, QStringList{u"Envio concluído!"_s});
    EXPECT_EQ(peer.messages().size(), 2);
    EXPECT_EQ(f.iEnviados, 2);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"...Aguardando comando do usuário..."_s);
    EXPECT_TRUE(f.mLog->toPlainText().isEmpty());
    EXPECT_TRUE(f.Button2->isEnabled()) << "commands are released after the run";

    mouseClick(f.Button5);
    EXPECT_EQ(f.iEnviados, 0);
}

TEST_F(HandlerTest, BlockEditAndImportThroughTheWindow)
{
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    f.FT_CbxBlock->setCurrentText(u"Todos"_s);
    mouseClick(f.Button3);

    w.dialogs.answers = {u"4"_s};
    f.BloquearSelecionado1->trigger();
    EXPECT_EQ(scalar(f, u"select max(MOTIVOBLOQUEIO) from CMP_EMAILS where BLOQUEIAENVIO = 'S'"_s).toInt(), 4);

    w.dialogs.answers = {u"não é número"_s};
    f.BloquearTodososSelecionados1->trigger();
    ASSERT_EQ(w.errorBoxes.size(), 1);
    EXPECT_EQ(w.errorBoxes.first(), u"'não é número' is not a valid integer value."_s);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS where BLOQUEIAENVIO = 'S'"_s).toInt(), 1);

    w.dialogs.answers = {u"novo@cliente.test"_s};
    mouseClick(f.Button9);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS where EMAIL = 'novo@cliente.test'"_s).toInt(), 1);

    QTemporaryDir dir;
    QFile file(dir.filePath(u"bloquear.txt"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x@cliente.test\r\ny@cliente.test\r\n");
    file.close();
    w.dialogs.fileToOpen = file.fileName();
    mouseClick(f.Button8);
    EXPECT_EQ(f.Memo1->toPlainText(), u"x@cliente.test\ny@cliente.test"_s);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt(), 3);
    EXPECT_EQ(w.errorBoxes.size(), 1);
}

TEST_F(HandlerTest, ScriptRunThroughTheWindow)
{
    StartedWindow w(settingsFor(temp.params()));
    TForm1 &f = *w.form;
    // Script files lie beside the program, where packages are unpacked.
    const QString programDir = QCoreApplication::applicationDirPath();
    auto script = [&](const QByteArray &lines) {
        auto file = std::make_unique<QTemporaryFile>(programDir + u"/avisora-test-XXXXXX.txt"_s);
        EXPECT_TRUE(file->open());
        file->write(lines);
        file->close();
        file->setAutoRemove(false);
        return QFileInfo(file->fileName()).fileName();
    };
    auto select = [&](const QStringList &names) {
        f.JvArqScript->reread();
        for (const QString &name : names)
            f.JvArqScript->item(static_cast<int>(f.JvArqScript->items().indexOf(name)))->setSelected(true);
    };
    const QString good = script("insert into CMP_EMAILS (CNPJ, EMAIL) values ('8', 'h@cliente.test');\r\n"
                                "insert into CMP_EMAILS (CNPJ, EMAIL) values ('9', 'i@cliente.test');\r\n");
    select({good});
    mouseClick(f.Button4);
    EXPECT_EQ(scalar(f, u"select count(*) from CMP_EMAILS"_s).toInt(), 5);
    EXPECT_FALSE(QFile::exists(QDir(programDir).filePath(good)));
    EXPECT_EQ(f.lStatus->text(), u"Gerando Scripts - "_s + good + u" com 2 registro(s)"_s);
    EXPECT_TRUE(w.errorBoxes.isEmpty());

    // A refused block is logged and shown in a dialog, the closing flush's error reaches the
    // application error box, and the file stays.
    QStringList lines;
    for (int i = 0; i < 75; ++i)
        lines << u"insert into NO_SUCH_TABLE values (%1);"_s.arg(i);
    const QString bad = script(lines.join(u"\n"_s).toLatin1());
    select({bad});
    mouseClick(f.Button4);
    EXPECT_EQ(f.mLogErrosScript->toPlainText().count(u"NO_SUCH_TABLE"_s), 1 + 75);
    ASSERT_EQ(w.dialogs.errors.size(), 1);
    EXPECT_TRUE(w.dialogs.errors.first().startsWith(u"Erro ao rodar script de ATUALIZAÇÃO... \r"_s));
    EXPECT_EQ(w.errorBoxes.size(), 1);
    EXPECT_TRUE(QFile::remove(QDir(programDir).filePath(bad)));
}
