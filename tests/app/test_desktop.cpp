#include "app_fixture.h"

#include "lookupcombo.h"
#include "settingsdialog.h"
#include "singleinstance.h"

#include <campaign/message.h>

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// Runs `onDialog` on the next modal dialog, then clicks what it returns.
void whenModal(QObject *context, const std::function<QPushButton *(QWidget *)> &onDialog, bool &seen)
{
    QTimer::singleShot(0, context, [onDialog, &seen] {
        QWidget *modal = QApplication::activeModalWidget();
        ASSERT_NE(modal, nullptr);
        seen = true;
        if (QPushButton *b = onDialog(modal))
            b->click();
    });
}

bool waitFor(const std::function<bool()> &done, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

// A first start (no database named) opens the window without an error box; the settings dialog comes
// up with what must be filled marked, and a good "Salvar" connects the base at once.
TEST(Desktop, FirstStartAsksForTheBaseAndConnectsWithoutARestart)
{
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE) values ('1', 'a@cliente.test', 'Santos')"_s});
    QTemporaryDir config;
    ensureApp();
    StartedWindow w{Settings{}};
    TForm1 &f = *w.form;
    f.setSettingsFile(config.filePath(u"Avisora.ini"_s));
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_TRUE(f.needsSetup());
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"Configure a base e o servidor em Configurações (Ctrl+,)"_s);

    bool seen = false;
    QStringList marked;
    QString description;
    whenModal(&f, [&](QWidget *modal) -> QPushButton * {
        auto *d = qobject_cast<SettingsDialog *>(modal);
        marked = d->highlightedKeys();
        description = d->accessibleDescription();
        d->findChild<QLineEdit *>(u"DatabaseName"_s)->setText(temp.params().databaseName);
        d->findChild<QLineEdit *>(u"DatabaseUserName"_s)->setText(temp.params().userName);
        EXPECT_FALSE(d->highlightedKeys().contains(u"DatabaseName"_s)) << "a filled field is no longer wanting";
        return d->BtnSalvar;
    }, seen);
    f.BtnConfiguracoesClick();
    ASSERT_TRUE(seen);
    EXPECT_EQ(marked, (QStringList{u"DatabaseName"_s, u"SmtpHost"_s, u"SmtpUserName"_s}));
    EXPECT_EQ(description, u"DlgConfiguracoes"_s);
    EXPECT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"Base conectada. Pressione Filtrar."_s);
    EXPECT_TRUE(f.IBDatabase1.isConnected() && f.IBDatabase1.inTransaction());
    f.finishPickerLists();
    EXPECT_EQ(f.FT_DblCidades->count(), 1) << "the pickers come from the base just named";
}

// Every named window the program shows, whoever built it, carries its name as its description, and
// so do its named controls.
TEST(Desktop, NamedWindowsAreDescribedByNameWhenShown)
{
    StartedWindow w{Settings{}};
    QMessageBox box(QMessageBox::Question, u"Avisora"_s, u"Parar e sair?"_s, QMessageBox::Yes | QMessageBox::No);
    box.setObjectName(u"DlgPararESair"_s);
    box.button(QMessageBox::Yes)->setObjectName(u"BtnSim"_s);
    box.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(box.accessibleDescription(), u"DlgPararESair"_s);
    EXPECT_EQ(box.button(QMessageBox::Yes)->accessibleDescription(), u"BtnSim"_s);
}

// A window is moved, and shrunk where it must, to lie inside the screen's free area.
TEST(Desktop, KeptInsideTheAvailableArea)
{
    const QRect screen(0, 0, 1280, 760);
    const struct {
        QRect frame;
        QRect kept;
    } cases[] = {
        {{10, 30, 1260, 700}, {10, 30, 1260, 700}},  // inside: as it was
        {{0, 20, 1280, 760}, {0, 0, 1280, 760}},     // a start without a window manager placed it lower
        {{300, 100, 1200, 700}, {80, 60, 1200, 700}}, // a smaller screen since
        {{-50, -30, 1400, 900}, {0, 0, 1280, 760}},   // larger than the screen
        {{1500, 900, 400, 300}, {880, 460, 400, 300}}, // on a screen that is gone
    };
    for (const auto &c : cases)
        EXPECT_EQ(keptInside(c.frame, screen), c.kept) << c.frame.x() << "," << c.frame.y();
}

// The window comes back as the operator left it; the first time it is maximized.
TEST(Desktop, GeometryIsRestored)
{
    TempDatabase temp;
    const Settings s = settingsFor(temp.params());
    {
        StartedWindow w{s};
        QFile::remove(w.form->windowStateFile());
        w.form->showRemembered();
        EXPECT_TRUE(w.form->isMaximized() || w.form->windowState() & Qt::WindowMaximized);
        w.form->showNormal();
        EXPECT_LE(w.form->minimumSizeHint().width(), 1280) << "the window fits a 1280 pixels wide screen";
        w.form->setGeometry(10, 30, 1260, 700);
        ASSERT_TRUE(w.form->close());
    }
    StartedWindow again{s};
    again.form->showRemembered();
    EXPECT_FALSE(again.form->isMaximized());
    EXPECT_EQ(again.form->geometry(), QRect(10, 30, 1260, 700));
    // A place that ran off the screen (a start without a window manager put it 20 pixels lower)
    // comes back inside it, Parar in reach.
    const QRect available = again.form->screen()->availableGeometry();
    again.form->setGeometry(available.adjusted(0, 20, 0, 20));
    ASSERT_TRUE(again.form->close());
    StartedWindow third{s};
    third.form->showRemembered();
    EXPECT_TRUE(available.contains(third.form->frameGeometry())) << third.form->frameGeometry().y();
    TForm1 &f = *third.form;
    EXPECT_TRUE(available.contains(QRect(f.BtnParar->mapToGlobal(QPoint(0, 0)), f.BtnParar->size())));
    third.form->close();
}

// One window per user: a second start finds the first, asks it to come forward and gets nothing.
TEST(Desktop, SecondInstanceIsRefusedAndTheFirstComesForward)
{
    ensureApp();
    QTemporaryDir runtime;
    std::unique_ptr<SingleInstance> first = SingleInstance::acquire(runtime.path());
    ASSERT_NE(first, nullptr);
    int asked = 0;
    QObject::connect(first.get(), &SingleInstance::activationRequested, [&] { ++asked; });
    EXPECT_EQ(SingleInstance::acquire(runtime.path()), nullptr);
    EXPECT_TRUE(waitFor([&] { return asked == 1; }));
    first.reset();
    EXPECT_NE(SingleInstance::acquire(runtime.path()), nullptr) << "the lock goes with the first instance";
}

// The menu runs the buttons' commands and is held off with them; F1 opens the manual; every button and
// field says what it does and has a name a screen reader reads.
TEST(Desktop, MenuManualAndHelpTexts)
{
    TempDatabase temp;
    StartedWindow w{settingsFor(temp.params())};
    TForm1 &f = *w.form;
    QStringList menus;
    for (QAction *a : f.menuBar()->actions())
        menus << a->text().remove(u'&');
    EXPECT_EQ(menus, (QStringList{u"Arquivo"_s, u"Envio"_s, u"Atualização"_s, u"Ajuda"_s}));

    auto *testSend = f.findChild<QAction *>(u"MnuEnviarTeste"_s);
    ASSERT_NE(testSend, nullptr);
    f.runOperation([&] { EXPECT_FALSE(testSend->isEnabled()) << "held off during a run"; });
    EXPECT_TRUE(testSend->isEnabled());

    f.PageControl1->setCurrentIndex(0);
    f.findChild<QAction *>(u"MnuProcessarArquivos"_s)->trigger();
    EXPECT_EQ(f.PageControl1->currentWidget(), f.TabSheet2) << "the command's tab comes to the front";

    f.showManual();
    auto *manual = f.findChild<QDialog *>(u"DlgManual"_s);
    ASSERT_NE(manual, nullptr);
    const QString text = manual->findChild<QTextBrowser *>(u"tbManual"_s)->toPlainText();
    EXPECT_TRUE(text.contains(u"Por onde começar"_s)) << text.left(200).toStdString();
    EXPECT_TRUE(text.contains(u"descadastro"_s));
    manual->close();
    EXPECT_EQ(f.findChild<QAction *>(u"MnuManual"_s)->shortcut(), QKeySequence(Qt::Key_F1));

    // F1 reaches the manual over a modal dialog too, and the manual is the dialog's, so it takes input.
    f.show();
    QDialog modal(&f);
    QDialog *seenManual = nullptr;
    QTimer::singleShot(0, &modal, [&] {
        keyClick(&modal, Qt::Key_F1);
        QCoreApplication::processEvents();
        for (auto *d : modal.findChildren<QDialog *>()) {
            if (d->objectName() == u"DlgManual")
                seenManual = d;
        }
        if (seenManual)
            seenManual->close();
        modal.reject();
    });
    modal.exec();
    EXPECT_NE(seenManual, nullptr) << "F1 in a modal dialog opened no manual over it";

    QStringList silent;
    for (QWidget *widget : f.findChildren<QWidget *>()) {
        const bool control = qobject_cast<QPushButton *>(widget) || qobject_cast<QLineEdit *>(widget) ||
                             qobject_cast<QComboBox *>(widget) || qobject_cast<QAbstractItemView *>(widget) ||
                             qobject_cast<QPlainTextEdit *>(widget);
        if (!control || widget->accessibleDescription().isEmpty())
            continue; // only the window's own named controls
        if (widget->toolTip().isEmpty() || (widget->accessibleName().isEmpty() && !qobject_cast<QPushButton *>(widget)))
            silent << widget->objectName();
    }
    EXPECT_TRUE(silent.isEmpty()) << silent.join(u' ').toStdString();
    EXPECT_EQ(f.eNumEnvios->accessibleName(), u"Enviar até..."_s);

    mouseClick(f.Button5);
    EXPECT_EQ(f.lStatusEnvEmail->text(), u"Contador zerado"_s);
}

// "Visualizar" draws the campaign picture from its part and names a listed contact as the recipient.
TEST(Desktop, PreviewResolvesThePictureAndShowsTheRecipient)
{
    TempDatabase temp;
    temp.exec({u"insert into CMP_EMAILS (CNPJ, EMAIL, NOME) values ('1', 'ana@cliente.test', 'Ana Lima')"_s});
    Settings s = settingsFor(temp.params());
    s.SmtpUserName = u"envio@torvel.test"_s;
    StartedWindow w{s};
    TForm1 &f = *w.form;
    filtrar(f);
    mouseClick(f.BtnVisualizar);
    ASSERT_TRUE(w.errorBoxes.isEmpty()) << w.errorBoxes.join(u'\n').toStdString();
    auto *preview = f.findChild<QDialog *>(u"DlgVisualizar"_s);
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->findChild<QLabel *>(u"lPara"_s)->text(), u"Ana Lima <ana@cliente.test>"_s);
    auto *body = preview->findChild<QTextBrowser *>(u"tbMensagem"_s);
    const QImage picture =
        body->loadResource(QTextDocument::ImageResource, QUrl(u"cid:"_s + campaign::campaignPictureFileName())).value<QImage>();
    EXPECT_GT(picture.width(), 1) << "the campaign picture, not a stand-in";
    const QImage blank = body->loadResource(QTextDocument::ImageResource, QUrl()).value<QImage>();
    EXPECT_EQ(blank.size(), QSize(1, 1)) << "an <img> without a source draws nothing";
    preview->close();
}

// In the settings dialog a test's result goes once the values it tried change, and the standard
// shortcuts work in every field, the passwords included.
TEST(Desktop, SettingsDialogResultsFollowTheirFieldsAndShortcutsWork)
{
    ensureApp();
    QTemporaryDir dir;
    SettingsDialog d(Settings{}, dir.filePath(u"Avisora.ini"_s));
    d.show();
    auto *password = d.findChild<QLineEdit *>(u"SmtpPassword"_s);
    password->setText(u"segredo"_s);
    password->deselect();
    keyClick(password, Qt::Key_A, Qt::ControlModifier);
    EXPECT_TRUE(password->hasSelectedText()) << "Ctrl+A selects in a password field";

    for (QLabel *result : {d.lTesteBase, d.lTesteSmtp, d.lTestePop3, d.lTesteFtp})
        result->setText(u"OK - resposta longa do servidor"_s);
    d.findChild<QLineEdit *>(u"SmtpHost"_s)->setText(u"smtp.outro.test"_s);
    EXPECT_EQ(d.lTesteSmtp->text(), QString());
    EXPECT_EQ(d.lTestePop3->text(), QString()) << "the POP3 test reads the SMTP account too";
    EXPECT_FALSE(d.lTesteBase->text().isEmpty());
    EXPECT_FALSE(d.lTesteFtp->text().isEmpty());
    d.findChild<QLineEdit *>(u"H_Host"_s)->setText(u"ftp.outro.test"_s);
    EXPECT_EQ(d.lTesteFtp->text(), QString());
    EXPECT_TRUE(d.lTesteFtp->wordWrap());
}
