#include "dateedit.h"
#include "filelist.h"
#include "lookupcombo.h"

#include "app_fixture.h"

#include <common/error.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <set>

using namespace Qt::StringLiterals;

namespace {

// The text a control shows, whatever its kind.
QString shownText(QWidget *w)
{
    // The project's own classes are tried first: qobject_cast also succeeds for a base class, so a
    // general branch placed earlier could answer for a special control.
    if (auto *d = qobject_cast<DateEdit *>(w))
        return d->text();
    if (auto *l = qobject_cast<LookupCombo *>(w))
        return l->text();
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<QPushButton *>(w))
        return b->text();
    if (auto *m = qobject_cast<QPlainTextEdit *>(w))
        return m->toPlainText();
    // This records a failure without ending the test, and the empty text returned lets the caller
    // go on to the next control.
    ADD_FAILURE() << "no text for " << w->objectName().toStdString();
    return {};
}

// Gives the items in list order, for comparisons where the order matters.
QStringList comboItems(QComboBox *c)
{
    QStringList out;
    for (int i = 0; i < c->count(); ++i)
        out << c->itemText(i);
    return out;
}

// A multiset ignores the order of the items but still counts them, so an entry offered twice makes
// the comparison fail.
std::multiset<QString> itemSet(QComboBox *c)
{
    const QStringList items = comboItems(c);
    return {items.begin(), items.end()};
}

// Opens the database without a window and returns the error text, or an empty text when the
// opening succeeds. The window's error box is compared with this, so the test need not spell out
// the database's own wording.
QString databaseMessage(const store::ConnectionParams &params)
{
    store::Database db;
    db.setParams(params);
    try {
        db.open();
    } catch (const common::Error &e) {
        return e.message();
    }
    return {};
}

// Runs the body with the process in another working directory.
struct WorkingDirectory {
    // Member initializers run before the constructor body, so this holds the directory from before
    // the change.
    QString saved = QDir::currentPath();
    explicit WorkingDirectory(const QString &dir) { QDir::setCurrent(dir); }
    ~WorkingDirectory() { QDir::setCurrent(saved); }
};

// Five contacts with a repeated city, a repeated state, a city with an apostrophe and one contact
// with neither city nor state. The pickers must make three cities and three states of them.
struct SeededDatabase {
    TempDatabase temp;
    SeededDatabase()
    {
        temp.exec({
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('1', 'a@example.com', 'Campinas', 'SP')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('2', 'b@example.com', 'São Paulo', 'SP')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('3', 'c@example.com', 'Campinas', 'RJ')"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('4', 'd@example.com', null, null)"_s,
            u"insert into CMP_EMAILS (CNPJ, EMAIL, CIDADE, ESTADO) values ('5', 'e@example.com', 'D''Ávila', 'MG')"_s,
        });
    }
};

// Where a widget lies in an ancestor: a status label sits in a holder of its own.
QRect placeIn(const QWidget *w, const QWidget *ancestor)
{
    // geometry() is relative to the direct parent only; mapping the widget's origin gives its
    // place in an ancestor further up.
    return {w->mapTo(ancestor, QPoint()), w->size()};
}

} // namespace

TEST(MainWindow, StartUpValuesAndNamedControls)
{
    StartedWindow w(Settings{});
    TForm1 &f = *w.form;

    const struct {
        const char *name;
        QString text;
    } values[] = {
        {"eNumEnvios", u"300"_s},
        {"FT_CbxBlock", u"Somente não Bloqueados"_s},
        {"cbxCamapnha", u"1 - Primeira Campanha (Out-2016)"_s},
        {"FT_CbxEnvio", QString()},
        {"FT_DblCidades", QString()},
        {"FT_DblEstado", QString()},
        {"FT_EdataUltEnvAte", u"  /  /    "_s},
        {"FT_CidadeContendo", QString()},
        {"FT_CidadeComecando", QString()},
        {"FT_EmailContendo", QString()},
        // No base named yet: the first start says where to begin instead of failing.
        {"lStatusEnvEmail", u"Configure a base e o servidor em Configurações (Ctrl+,)"_s},
        {"lStatus", u"Aguardando comando de usuário..."_s},
        {"lContadorRegistrosEstatistica", u"Registros:"_s},
        {"Button3", u"Filtrar"_s},
        {"Button5", u"Zerar Contador"_s},
        {"Button9", u"Editar email"_s},
        {"BtnDesbloquear", u"Desbloquear"_s},
        {"Button2", u"Enviar Emails"_s},
        {"Button11", u"Ler Retornos"_s},
        {"BtnDescadastrosPendentes", u"Descadastros a confirmar"_s},
        {"Button6", u"!"_s},
        {"Button7", u"!"_s},
        {"Button1", u"Baixar Tabelas do FTP e Atualizar na Web"_s},
        {"Button4", u"Processar Arquivos Selecionados"_s},
        {"Button10", u"Importar Estatísticas"_s},
        {"Button8", u"Importar CSV emails a bloquear"_s},
        {"mLog", QString()},
        {"mLogErrosScript", QString()},
        {"mScripts", QString()},
        {"Memo1", QString()},
    };
    for (const auto &v : values) {
        auto *widget = f.findChild<QWidget *>(QString::fromLatin1(v.name));
        ASSERT_NE(widget, nullptr) << v.name;
        EXPECT_EQ(shownText(widget), v.text) << v.name;
    }

    EXPECT_EQ(comboItems(f.FT_CbxEnvio), (QStringList{u"Somente Enviados"_s, u"Somente Não Enviados"_s, u"Todos"_s}));
    EXPECT_EQ(comboItems(f.FT_CbxBlock),
              (QStringList{u"Todos"_s, u"Somente Bloqueados"_s, u"Somente não Bloqueados"_s, u"Na lista de bloqueio"_s,
                           u"Endereços com problema"_s}));
    EXPECT_EQ(comboItems(f.cbxCamapnha), QStringList{u"1 - Primeira Campanha (Out-2016)"_s});
    EXPECT_TRUE(f.FT_CbxEnvio->isEditable());
    EXPECT_TRUE(f.FT_CbxBlock->isEditable());
    EXPECT_TRUE(f.cbxCamapnha->isEditable());
    EXPECT_FALSE(f.FT_EdataUltEnvAte->date().isValid());

    EXPECT_EQ(f.iEnviados, 0);
    EXPECT_FALSE(f.BaixandoPacotes);
    EXPECT_EQ(f.windowTitle(), u"Torvel - Avisora"_s);
    EXPECT_EQ(f.objectName(), u"Form1"_s);
    EXPECT_EQ(f.PageControl1->currentIndex(), 0);
    EXPECT_EQ(f.PageControl1->count(), 4);
    const QStringList tabs = {u"Envio de Emails"_s, u"Atualizar Emails"_s, u"Importar Estatísticas"_s,
                              u"Importar Block List CSV"_s};
    for (int i = 0; i < tabs.size(); ++i)
        EXPECT_EQ(f.PageControl1->tabText(i), tabs.at(i));
    EXPECT_EQ(f.JvArqScript->mask(), u"*.txt"_s);
    EXPECT_EQ(f.jvFliesEstatistica->mask(), u"*.db"_s);
    for (FileListBox *list : {f.JvArqScript, f.jvFliesEstatistica})
        EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);

    const char *const named[] = {
        "PageControl1", "TabSheet1", "TabSheet2", "TabSheet3", "TabSheet4", "Panel1", "FT_CbxEnvio",
        "FT_DblCidades", "Button6", "FT_DblEstado", "Button7", "FT_EdataUltEnvAte", "FT_CidadeContendo",
        "FT_CidadeComecando", "eNumEnvios", "cbxCamapnha", "Button3", "Button5", "Button9", "BtnDesbloquear",
        "Button2", "Button11", "BtnDescadastrosPendentes",
        "FT_CbxBlock", "FT_EmailContendo", "lStatusEnvEmail", "PB_EnvioEmails", "JvDBUltimGrid1", "mLog",
        "PopupMenu1", "Panel2", "Panel3", "Button1", "Button4", "lStatus", "PB_Download1", "PB_Download2",
        "JvArqScript", "mLogErrosScript", "Button10", "lContadorRegistrosEstatistica", "PbEstat1", "PbEstat2",
        "jvFliesEstatistica", "mScripts", "Button8", "ProgressBar1", "Memo1",
    };
    for (const char *name : named) {
        const QList<QWidget *> found = f.findChildren<QWidget *>(QString::fromLatin1(name));
        ASSERT_EQ(found.size(), 1) << name;
        EXPECT_EQ(found.first()->accessibleDescription(), QString::fromLatin1(name)) << name;
    }
    const QList<QAction *> menu = f.PopupMenu1->actions();
    ASSERT_EQ(menu.size(), 4);
    EXPECT_TRUE(menu.at(2)->isSeparator());
    EXPECT_EQ(menu.at(3)->text(), u"Desbloquear"_s);
    EXPECT_EQ(menu.at(0)->objectName(), u"BloquearSelecionado1"_s);
    EXPECT_EQ(menu.at(0)->text(), u"Bloquear Selecionado"_s);
    EXPECT_EQ(menu.at(1)->objectName(), u"BloquearTodososSelecionados1"_s);
    EXPECT_EQ(menu.at(1)->text(), u"Bloquear Todos os Selecionados"_s);
}

// The database file lies in a folder that does not exist, so the first connection fails while the
// window starts.
TEST(MainWindow, UnreachableDatabaseGivesOneErrorBoxAndAUsableWindow)
{
    QTemporaryDir dir;
    store::ConnectionParams missingFile;
    missingFile.databaseName = dir.filePath(u"nowhere/contacts.fdb"_s);
    missingFile.userName = u"SYSDBA"_s;
    // A base not named at all is the first start instead: no error box (see the desktop tests).
    for (const store::ConnectionParams &params : {missingFile}) {
        SCOPED_TRACE(params.databaseName.toStdString());
        // The expected text is fetched first, by a direct attempt with the same parameters.
        const QString message = databaseMessage(params);
        ASSERT_FALSE(message.isEmpty());

        StartedWindow w(settingsFor(params));
        TForm1 &f = *w.form;
        ASSERT_EQ(w.errorBoxes.size(), 1);
        EXPECT_EQ(w.errorBoxes.first(), errorBoxText(message));
        // The start-up failure goes to the window's error boxes and not through the scripted
        // dialogs.
        EXPECT_TRUE(w.dialogs.errors.isEmpty());
        EXPECT_FALSE(f.IBDatabase1.isConnected());
        EXPECT_EQ(f.FT_DblCidades->count(), 0);
        EXPECT_EQ(f.FT_DblEstado->count(), 0);
        EXPECT_EQ(f.jvFliesEstatistica->directory(), f.settings().workFolder())
            << "both lists show the work folder before the database is reached";

        // The window goes on: commands run, and a later failure is boxed the same way.
        f.iEnviados = 12;
        // The counter going from 12 to 0 shows that a command without need of the database still
        // works.
        mouseClick(f.Button5);
        EXPECT_EQ(f.iEnviados, 0);
        // The exception from ensureConnection is caught by runOperation and becomes the second
        // box.
        f.runOperation([&] { f.IBDatabase1.ensureConnection(); });
        EXPECT_EQ(w.errorBoxes.size(), 2);
    }
}

// With a database at hand the start fills both pickers but selects nothing, so a filter begins
// without a city or state.
TEST(MainWindow, ReachableDatabaseFillsThePickersAndChoosesNothing)
{
    SeededDatabase db;
    StartedWindow w(settingsFor(db.temp.params()));
    TForm1 &f = *w.form;

    EXPECT_TRUE(w.errorBoxes.isEmpty());
    EXPECT_TRUE(f.IBDatabase1.isConnected());
    // The connection is left inside a transaction, which is why later changes stay pending until
    // something commits them.
    EXPECT_TRUE(f.IBDatabase1.inTransaction());
    // Campinas stands in two contacts and appears once; with the empty entry that makes four
    // items.
    EXPECT_EQ(itemSet(f.FT_DblCidades),
              (std::multiset<QString>{QString(), u"Campinas"_s, u"São Paulo"_s, u"D'Ávila"_s}));
    EXPECT_EQ(itemSet(f.FT_DblEstado), (std::multiset<QString>{QString(), u"SP"_s, u"RJ"_s, u"MG"_s}));
    for (LookupCombo *picker : {f.FT_DblCidades, f.FT_DblEstado}) {
        // Index -1 means that nothing is selected, which is different from selecting the empty
        // entry.
        EXPECT_EQ(picker->currentIndex(), -1);
        EXPECT_EQ(picker->text(), QString());
    }

    // "!" clears a choice; the list stays.
    f.FT_DblCidades->setCurrentIndex(f.FT_DblCidades->findText(u"Campinas"_s));
    f.FT_DblEstado->setCurrentIndex(f.FT_DblEstado->findText(u"SP"_s));
    EXPECT_EQ(f.FT_DblCidades->text(), u"Campinas"_s);
    // Button6 belongs to the city picker and Button7 to the state picker; the state still reads SP
    // after the first click, so each clears its own picker alone.
    mouseClick(f.Button6);
    EXPECT_EQ(f.FT_DblCidades->text(), QString());
    EXPECT_EQ(f.FT_DblEstado->text(), u"SP"_s);
    mouseClick(f.Button7);
    EXPECT_EQ(f.FT_DblEstado->text(), QString());
    EXPECT_EQ(f.FT_DblCidades->count(), 4);
}

TEST(MainWindow, FileListsShowTheWorkFolder)
{
    // Packages are unpacked into the work folder: both lists show it, not the working directory.
    SeededDatabase db;
    // These two files match the masks of the lists but lie in the working directory, so they turn
    // up only if a list reads the wrong folder.
    QTemporaryDir cwd;
    for (const char *name : {"pacote.txt", "tabela.db"}) {
        QFile file(QDir(cwd.path()).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ensureApp();
    QTemporaryDir work;
    const QString programDir = work.path();
    // QTemporaryFile replaces the XXXXXX and keeps the ending, so the name still matches the mask
    // *.db.
    QTemporaryFile table(programDir + u"/avisora-test-XXXXXX.db"_s);
    ASSERT_TRUE(table.open());
    // The final name exists only after open(), so it has to be read here and not earlier.
    const QString tableName = QFileInfo(table.fileName()).fileName();
    QTemporaryFile script(programDir + u"/avisora-test-XXXXXX.txt"_s);
    ASSERT_TRUE(script.open());
    const QString scriptName = QFileInfo(script.fileName()).fileName();

    // Declared after cwd and therefore destroyed before it: the process leaves the folder before
    // the folder is deleted.
    WorkingDirectory inside(cwd.path());
    Settings settings = settingsFor(db.temp.params());
    // WorkFolder must be set before the window is built, since the lists take their folder at the
    // start.
    settings.WorkFolder = programDir;
    StartedWindow w(settings);
    TForm1 &f = *w.form;
    EXPECT_EQ(f.JvArqScript->directory(), programDir);
    EXPECT_TRUE(f.JvArqScript->items().contains(scriptName));
    EXPECT_FALSE(f.JvArqScript->items().contains(u"pacote.txt"_s));
    EXPECT_EQ(f.jvFliesEstatistica->directory(), programDir);
    EXPECT_TRUE(f.jvFliesEstatistica->items().contains(tableName));
    EXPECT_FALSE(f.jvFliesEstatistica->items().contains(u"tabela.db"_s));
}

// Closing the window commits the open transaction. The inner block makes sure that the window is
// gone before the result is read.
TEST(MainWindow, ClosingCommitsPendingWork)
{
    TempDatabase temp;
    const QString count = u"select count(*) from CMP_EMAILS_BLOCKLIST"_s;
    {
        StartedWindow w(settingsFor(temp.params()));
        ASSERT_TRUE(w.errorBoxes.isEmpty());
        w.form->IBDatabase1.execute(u"insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values ('x@example.com')"_s);

        // A second connection sees committed rows only, so 0 here and 1 at the end place the
        // commit at the closing.
        store::Database other;
        other.setParams(temp.params());
        other.ensureConnection();
        EXPECT_EQ(other.queryValue(count).toInt(), 0) << "still pending before the end";
        other.close();

        w.form->close();
    }
    store::Database after;
    after.setParams(temp.params());
    after.ensureConnection();
    EXPECT_EQ(after.queryValue(count).toInt(), 1);
}

// runOperation is the one gate for commands: while a body runs the controls are off and a nested
// call is dropped, and whatever the body throws ends in an error box with the controls on again.
TEST(MainWindow, OperationHoldsOtherCommandsOffAndBoxesWhatEscapes)
{
    StartedWindow w(Settings{});
    TForm1 &f = *w.form;
    // Start-up boxes are dropped, so the comparisons below see just the errors thrown here.
    w.errorBoxes.clear();
    const QList<QPushButton *> buttons = {f.Button1, f.Button2, f.Button3, f.Button4, f.Button5,
                                          f.Button6, f.Button7, f.Button8, f.Button9, f.Button10, f.Button11};

    bool nestedRan = false;
    f.runOperation([&] {
        EXPECT_TRUE(f.isRunning());
        for (QPushButton *b : buttons)
            EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
        EXPECT_FALSE(f.BloquearSelecionado1->isEnabled());
        EXPECT_FALSE(f.BloquearTodososSelecionados1->isEnabled());
        EXPECT_FALSE(f.jvFliesEstatistica->isEnabled());
        f.iEnviados = 9;
        // A click that got through would set the counter to 0; it must stay at 9.
        mouseClick(f.Button5);
        EXPECT_EQ(f.iEnviados, 9);
        // The nested call returns without running its body: it is neither queued nor reported as
        // an error.
        f.runOperation([&] { nestedRan = true; });
        // Leaving by an exception checks that the controls are enabled again on the failure path
        // too.
        throw common::Error(u"Field 'CNPJ' must have a value"_s);
    });
    EXPECT_FALSE(nestedRan);
    EXPECT_FALSE(f.isRunning());
    for (QPushButton *b : buttons)
        EXPECT_TRUE(b->isEnabled()) << b->objectName().toStdString();
    EXPECT_TRUE(f.BloquearSelecionado1->isEnabled());
    EXPECT_EQ(w.errorBoxes, QStringList{u"Field 'CNPJ' must have a value."_s});

    // Standard exceptions are boxed like the program's own errors.
    f.runOperation([] { throw std::runtime_error("Stream read error"); });
    f.runOperation([] { throw common::Error(u"linha 1\nlinha 2\n"_s); });
    // A full stop is added to "Stream read error", while the text that ends in a line break is
    // shown unchanged. mid(1) skips the box already checked above.
    EXPECT_EQ(w.errorBoxes.mid(1), (QStringList{u"Stream read error."_s, u"linha 1\nlinha 2\n"_s}));
}

// Fixes the layout at 1366×768, page by page. Where an exact number stands the size is meant to be
// fixed; the inequalities leave room for fonts and styles.
TEST(MainWindow, Arrangement)
{
    StartedWindow w(Settings{});
    TForm1 &f = *w.form;
    f.resize(1366, 768);
    f.show();
    // Layouts are applied while events are processed; without this the positions read below could
    // be stale.
    QCoreApplication::processEvents();

    EXPECT_EQ(f.Panel1->height(), 121);
    EXPECT_EQ(f.Panel1->width(), f.TabSheet1->width());
    EXPECT_EQ(f.PB_EnvioEmails->height(), 16);
    // QRect::bottom() is y + height - 1: a bar 16 high in a panel 121 high starts at 105 and has
    // its bottom at 120.
    EXPECT_EQ(f.PB_EnvioEmails->geometry().bottom(), f.Panel1->height() - 1) << "bar at the panel's bottom edge";
    EXPECT_EQ(f.PB_EnvioEmails->width(), f.Panel1->width());
    EXPECT_LT(placeIn(f.lStatusEnvEmail, f.Panel1).bottom(), f.PB_EnvioEmails->y());
    EXPECT_EQ(f.mLog->height(), 146);
    EXPECT_EQ(f.mLog->geometry().bottom(), f.TabSheet1->height() - 1);
    EXPECT_EQ(f.JvDBUltimGrid1->y(), f.Panel1->height());
    // One more than the grid's bottom is the first free row of pixels, so the log follows without
    // gap or overlap.
    EXPECT_EQ(f.JvDBUltimGrid1->geometry().bottom() + 1, f.mLog->y());

    // Caption labels sit above their fields; the second row is below the first.
    for (QWidget *field : {static_cast<QWidget *>(f.FT_CbxEnvio), static_cast<QWidget *>(f.eNumEnvios),
                           static_cast<QWidget *>(f.cbxCamapnha), static_cast<QWidget *>(f.FT_EmailContendo)}) {
        const QRect r = field->geometry();
        // Probes a point 2 pixels right of the field's left edge and 6 above its top, where the
        // caption must be. Field geometry and childAt share coordinates only as long as the fields
        // are direct children of Panel1.
        const QWidget *label = f.Panel1->childAt(r.left() + 2, r.top() - 6);
        ASSERT_TRUE(qobject_cast<const QLabel *>(label)) << field->objectName().toStdString();
    }
    EXPECT_GT(f.Button3->y(), f.FT_CbxEnvio->geometry().bottom());
    for (QPushButton *b : {f.Button3, f.Button5, f.Button9, f.Button2, f.Button11})
        EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor) << b->objectName().toStdString();

    QTableView *grid = f.JvDBUltimGrid1;
    const QStringList columns = {u"CNPJ"_s,  u"EMAIL"_s,    u"NOME"_s,         u"FANTASIA"_s, u"CIDADE"_s,
                                 u"ESTADO"_s, u"FONE1"_s,  u"FONE2"_s,        u"DATA_CAD"_s, u"DATA_ULT_ENV"_s,
                                 u"DATA_MT"_s, u"BLOQUEIO"_s};
    // ASSERT, because the loop below compares the headers by index.
    ASSERT_EQ(grid->model()->columnCount(), columns.size());
    for (int i = 0; i < columns.size(); ++i)
        EXPECT_EQ(grid->model()->headerData(i, Qt::Horizontal).toString(), columns.at(i));
    const QFontMetrics fm = grid->fontMetrics();
    // Widths are measured with the grid's own font, so the check holds whatever font the machine
    // has.
    EXPECT_GE(grid->columnWidth(0), fm.horizontalAdvance(u"00000000000000"_s)) << "CNPJ shows its 14 characters";
    EXPECT_GE(grid->columnWidth(8), fm.horizontalAdvance(u"00/00/0000"_s));
    EXPECT_EQ(grid->verticalHeader()->defaultSectionSize(), 17);
    EXPECT_EQ(grid->horizontalHeader()->height(), 17);
    EXPECT_EQ(grid->contextMenuPolicy(), Qt::CustomContextMenu);

    EXPECT_EQ(f.mLog->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(f.mLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(f.mLogErrosScript->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(f.mLogErrosScript->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(f.mLogErrosScript->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(f.mScripts->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(f.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(f.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(f.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    f.PageControl1->setCurrentIndex(1);
    // A page that was hidden gets its layout once it is shown, so events are processed after each
    // change of tab.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.Panel2->width(), 777);
    EXPECT_EQ(f.Panel2->height(), f.TabSheet2->height());
    EXPECT_EQ(f.Panel3->height(), 178);
    EXPECT_EQ(f.JvArqScript->y(), 178);
    EXPECT_EQ(f.JvArqScript->geometry().bottom(), f.Panel2->height() - 1);
    // The error log begins where Panel2, 777 wide, ends, and takes the rest of the tab.
    EXPECT_EQ(f.mLogErrosScript->x(), 777);
    EXPECT_EQ(f.mLogErrosScript->geometry().right(), f.TabSheet2->width() - 1);
    EXPECT_EQ(f.Button1->y(), f.Button4->y());
    EXPECT_LT(f.Button1->x(), f.Button4->x());
    EXPECT_LT(placeIn(f.lStatus, f.PB_Download1->parentWidget()).y(), f.PB_Download1->y());
    EXPECT_LT(f.PB_Download1->y(), f.PB_Download2->y());

    f.PageControl1->setCurrentIndex(2);
    QCoreApplication::processEvents();
    EXPECT_GT(f.mScripts->width(), f.jvFliesEstatistica->width()) << "the statements take the wider side";
    // Up to 12 pixels of margin are accepted between a pane and the edge of the tab.
    EXPECT_GE(f.mScripts->geometry().right(), f.TabSheet3->width() - 12) << "panes fill the tab";
    EXPECT_GE(f.BtnAbrirPasta3->geometry().bottom(), f.TabSheet3->height() - 12) << "the list fills the tab";
    EXPECT_LT(f.jvFliesEstatistica->geometry().bottom(), f.lPastaTrabalho3->y()) << "the folder row is below the list";
    EXPECT_GT(f.mScripts->x(), f.jvFliesEstatistica->geometry().right());
    EXPECT_GT(f.mScripts->x(), f.PbEstat1->geometry().right());
    // The label sits in a holder, so its own x() would not be comparable with the button's;
    // placeIn gives both the same origin.
    EXPECT_GT(placeIn(f.lContadorRegistrosEstatistica, f.Button10->parentWidget()).x(), f.Button10->geometry().right());
    EXPECT_LT(f.PbEstat1->y(), f.PbEstat2->y());
    EXPECT_LT(f.PbEstat2->y(), f.jvFliesEstatistica->y());
    f.PageControl1->setCurrentIndex(3);
    QCoreApplication::processEvents();
    EXPECT_GE(f.Memo1->geometry().bottom(), f.TabSheet4->height() - 12);
    EXPECT_GE(f.Memo1->geometry().right(), f.TabSheet4->width() - 12);
    EXPECT_GT(f.ProgressBar1->x(), f.Button8->geometry().right());
    EXPECT_GT(f.Memo1->y(), f.Button8->geometry().bottom());
}

// The window works on a 1280×800 screen, and on a wide one the grid's columns fill it with the room
// going to EMAIL and NOME.
TEST(MainWindow, FitsTheScreen)
{
    StartedWindow w(Settings{});
    TForm1 &f = *w.form;
    const QSize minimum = f.minimumSizeHint().expandedTo(f.minimumSize());
    EXPECT_LE(minimum.width(), 1280) << minimum.width();
    EXPECT_LE(minimum.height(), 800 - 40) << minimum.height();

    QTableView *grid = f.JvDBUltimGrid1;
    const int email = 1, nome = 2;
    auto columnsWidth = [&] {
        int total = 0;
        for (int i = 0; i < grid->model()->columnCount(); ++i)
            total += grid->columnWidth(i);
        return total;
    };
    struct Screen {
        QSize size;
    };
    for (const QSize size : {QSize(1280, 760), QSize(1920, 1040)}) {
        f.resize(size);
        f.show();
        QCoreApplication::processEvents();
        const std::string at = std::to_string(size.width());
        EXPECT_LE(f.width(), size.width()) << at;
        // Nothing of the filter panel is cut: its last field ends inside the window.
        EXPECT_LE(f.FT_EmailContendo->mapTo(&f, QPoint(f.FT_EmailContendo->width(), 0)).x(), f.width()) << at;
        EXPECT_LE(f.eNumEnvios->mapTo(&f, QPoint(f.eNumEnvios->width(), 0)).x(), f.width()) << at;
        EXPECT_LE(f.BtnSalvarSegmento->mapTo(&f, QPoint(f.BtnSalvarSegmento->width(), 0)).x(), f.width()) << at;
        // The combos show their longest item.
        const QFontMetrics fm = f.FT_CbxEnvio->fontMetrics();
        EXPECT_GT(f.FT_CbxEnvio->width(), fm.horizontalAdvance(u"Somente Não Enviados"_s) + 20) << at;
        EXPECT_GT(f.FT_CbxBlock->width(), fm.horizontalAdvance(u"Somente não Bloqueados"_s) + 20) << at;
        EXPECT_GT(f.cbxCamapnha->width(), fm.horizontalAdvance(u"1 - Primeira Campanha (Out-2016)"_s) + 20) << at;
        EXPECT_LE(columnsWidth(), grid->viewport()->width()) << at << ": every column fits, no sideways scrolling";
        EXPECT_GE(columnsWidth(), grid->viewport()->width() - 2) << at << ": the columns fill the grid";
        EXPECT_GE(grid->columnWidth(email), 160) << at;
    }
    EXPECT_GT(grid->columnWidth(email), 400);
    EXPECT_GT(grid->columnWidth(nome), 300);
    EXPECT_EQ(grid->columnWidth(3), 198) << "FANTASIA keeps its width where there is room";
    EXPECT_GE(f.FT_EmailContendo->width(), 3 * f.FT_CidadeContendo->width() - 10) << "address text three times as wide";
}

// The progress line below the tabs has the bar's whole width, above its buttons: a run's ending is
// read whole on a 1280×800 screen, up to two lines of it, and a new text moves nothing.
TEST(MainWindow, TheProgressLineIsReadWhole)
{
    StartedWindow w(Settings{});
    TForm1 &f = *w.form;
    f.resize(1280, 760);
    f.show();
    QCoreApplication::processEvents();
    const QRect before = f.lProgresso->geometry();
    const QString ending = u"Concluído: 3988 enviados, 12 recusados, 3 adiados, 9 bloqueados em 1 h 2 min · 3 contatos "
                           "adiados agora, desde 04/01/2027 10:00 - ver Relatório de envios"_s;
    const QString longer = ending + u" · "_s + ending;
    for (const QString &text : {ending, longer}) {
        f.lProgresso->setText(text); // as the pump of a job puts it
        QCoreApplication::processEvents();
        EXPECT_EQ(f.lProgresso->text(), text);
        EXPECT_EQ(f.lProgresso->geometry(), before) << "the line moved";
        const QRect needed = f.lProgresso->fontMetrics().boundingRect(
            QRect(0, 0, f.lProgresso->contentsRect().width(), 1 << 20), Qt::TextWordWrap, text);
        EXPECT_LE(needed.height(), f.lProgresso->contentsRect().height()) << text.toStdString();
    }
    EXPECT_LE(f.lProgresso->fontMetrics().horizontalAdvance(ending), f.lProgresso->contentsRect().width())
        << "one line at 1280 pixels";
    const QRect line(f.lProgresso->mapTo(&f, QPoint(0, 0)), f.lProgresso->size());
    for (QPushButton *b : {f.BtnVerificar, f.BtnRelatorio, f.BtnReenviar, f.BtnDescadastrosPendentes,
                           f.BtnConfiguracoes, f.BtnParar}) {
        EXPECT_FALSE(line.intersects(QRect(b->mapTo(&f, QPoint(0, 0)), b->size()))) << b->objectName().toStdString();
        EXPECT_LE(b->mapTo(&f, QPoint(b->width(), b->height())).y(), f.height()) << b->objectName().toStdString();
    }
}

// Enter in a filter field runs "Filtrar".
TEST(MainWindow, EnterInAFilterFieldFilters)
{
    StartedWindow w(Settings{});
    TForm1 &f = *w.form;
    // For FT_CbxEnvio the key goes to the line edit inside the combo, which is where typed keys
    // arrive.
    for (QWidget *field : {static_cast<QWidget *>(f.FT_CidadeContendo), static_cast<QWidget *>(f.FT_EmailContendo),
                           static_cast<QWidget *>(f.FT_CbxEnvio->lineEdit()),
                           static_cast<QWidget *>(f.FT_DblCidades)}) {
        const qsizetype before = w.errorBoxes.size();
        // The count must grow by exactly one, so an Enter that ran the filter twice would fail as
        // well.
        keyClick(field, Qt::Key_Return);
        // Without a database the filter ends in the error box: the sign that it ran.
        EXPECT_EQ(w.errorBoxes.size(), before + 1) << field->objectName().toStdString() << field->metaObject()->className();
    }
}

