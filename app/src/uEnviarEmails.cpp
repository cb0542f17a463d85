/*
 * Builds the main window, binds its controls to commands, and carries the window from start-up to
 * closing. A bound command goes through runOperation to runJob, which lets one operation run at a
 * time, waits for a listing count still under way, runs the work, then refreshes the grid and
 * re-enables the controls. The listing's current record and the grid's current row are kept equal
 * in both directions, with m_following breaking the loop. Closing during a run only asks it to
 * stop, and the window closes once runJob has finished. FormCreate must follow construction,
 * because it fills the pickers and reports connection errors.
 */
#include "uEnviarEmails.h"

#include "formlayout.h"

#include "contactgrid.h"
#include "dialogkit.h"
#include "dateedit.h"
#include "filelist.h"
#include "lookupcombo.h"
#include "schemacli.h"
#include "settingsdialog.h"
#include "startup.h"
#include "termination.h"

#include <common/error.h>
#include <store/blockaddress.h>

#include <QAction>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMessageBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScreen>
#include <QSettings>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

// Hands the widget pointers over as they are at this moment, so it must run after the tabs have
// created those widgets; before that the pointers are null.
TForm1::OperatorIo::OperatorIo(TForm1 &f)
    : lStatusEnvEmail(f.lStatusEnvEmail),
      lStatus(f.lStatus),
      lContadorRegistrosEstatistica(f.lContadorRegistrosEstatistica),
      PB_EnvioEmails(f.PB_EnvioEmails),
      PB_Download1(f.PB_Download1),
      PB_Download2(f.PB_Download2),
      PbEstat1(f.PbEstat1),
      PbEstat2(f.PbEstat2),
      ProgressBar1(f.ProgressBar1),
      mLog(f.mLog),
      mLogErrosScript(f.mLogErrosScript),
      mScripts(f.mScripts),
      Memo1(f.Memo1)
{
}

// The database and view references are bound to parts of m_store. This works because the header
// declares m_store ahead of them, and members are initialised in declaration order, not in the
// order written here.
TForm1::TForm1(const Settings &settings, common::Dialogs *dialogs, ErrorBox errorBox, QWidget *parent)
    : QMainWindow(parent),
      m_settings(settings),
      m_store(std::make_unique<store::ContactStore>()),
      IBDatabase1(m_store->db),
      iConsulta(m_store->listing),
      icmpEmails(m_store->contactRow),
      iCmp_BlockList(m_store->blockListRow),
      ibCampanha(m_store->campaignLog),
      m_errorBox(std::move(errorBox))
{
    setObjectName(u"Form1"_s);
    setWindowTitle(u"Torvel - Avisora"_s);
    QFont font;
    font.setFamilies({u"Tahoma"_s, u"DejaVu Sans"_s, u"Sans Serif"_s});
    font.setPixelSize(11);
    setFont(font);

    // Dialogs passed in by the caller stay the caller's and must outlive the window; the window
    // owns only the ones it makes for itself.
    if (dialogs) {
        m_dialogs = dialogs;
    } else {
        // The callback is asked later, at each use, so the dialogs learn of a close that was
        // requested after they were built.
        m_ownDialogs = std::make_unique<QtDialogs>(this, [this] { return isClosing(); });
        m_dialogs = m_ownDialogs.get();
    }
    if (!m_errorBox)
        m_errorBox = [this](const QString &text) { showApplicationErrorBox(this, text); };

    auto *central = new QWidget(this);
    auto *centralLayout = new QVBoxLayout(central);
    centralLayout->setContentsMargins(0, 0, 0, 0);
    centralLayout->setSpacing(0);
    PageControl1 = named(new QTabWidget(central), "PageControl1");
    centralLayout->addWidget(PageControl1, 1);
    centralLayout->addWidget(buildCommandBar());
    setCentralWidget(central);
    PageControl1->addTab(buildTab1(), u"Envio de Emails"_s);
    PageControl1->addTab(buildTab2(), u"Atualizar Emails"_s);
    PageControl1->addTab(buildTab3(), u"Importar Estatísticas"_s);
    PageControl1->addTab(buildTab4(), u"Importar Block List CSV"_s);
    PageControl1->setCurrentIndex(0);

    buildMenuBar();
    applyHelpTexts();

    // Comes after the tabs and the command bar are built, since the wrappers take their widgets
    // from the form's fields.
    m_io = std::make_unique<OperatorIo>(*this);
    for (QWidget *w : std::as_const(m_named))
        w->setAccessibleDescription(w->objectName());
    describeNamedWindowsWhenShown();

    // The picker's text is read when the listing asks for it, so a later choice counts without
    // setting the source again.
    iConsulta.setCampaignSource([this] { return cbxCamapnha->currentText(); });
    bindHandlers();
    // Whatever holds the connection beside the window, the grid reads no rows meanwhile.
    IBDatabase1.setLendWatcher([this](bool lent) { m_gridModel->setCounting(lent); });
    // The start and the end of a count both go through countingChanged, which keeps the grid, the
    // badge and Parar in step.
    store::ListingCount &count = m_store->listingCount;
    connect(&count, &store::ListingCount::started, this, [this] { countingChanged(true); });
    connect(&count, &store::ListingCount::ended, this, [this] { countingChanged(false); });
    // The error is passed as an exception_ptr and shown from the event loop, so no modal box opens
    // inside the count's own call. With the window as context, Qt drops the queued call if the
    // window is destroyed first.
    count.setFailureHandler([this](std::exception_ptr error) {
        QMetaObject::invokeMethod(this, [this, error] { showError(error); }, Qt::QueuedConnection);
    });
    connect(&m_pickerLists, &store::PickerLists::loaded, this,
            [this](const QList<QVariant> &cities, const QList<QVariant> &states) {
                // Cleared while the lists are empty: a combo box losing its placeholder picks its first item.
                for (LookupCombo *picker : {FT_DblCidades, FT_DblEstado})
                    picker->setPlaceholderText({});
                FT_DblCidades->setValues(cities);
                FT_DblEstado->setValues(states);
            });
    connect(&m_pickerLists, &store::PickerLists::failed, this, [this](std::exception_ptr error) {
        // The loading text must go on failure too, or the pickers would seem to be loading for
        // good.
        for (LookupCombo *picker : {FT_DblCidades, FT_DblEstado})
            picker->setPlaceholderText({});
        showError(error);
    });

    // This attempt runs before the window is shown and stays silent. FormCreate opens again,
    // outside any catch, so a lasting failure reaches its caller.
    IBDatabase1.setParams(m_settings.databaseParams());
    try {
        IBDatabase1.open();
        IBDatabase1.startTransaction();
    } catch (...) {
        // The start-up handler tries again and reports what fails then.
    }
}

// Whatever could call back into the window or read through the connection is let go first: the
// picker lists, the lend watcher and the grid model. The store closes last, when nothing here uses
// it any more.
TForm1::~TForm1()
{
    m_pickerLists.stop();
    IBDatabase1.setLendWatcher(nullptr);
    m_gridModel->detach();
    m_store->close();
}

// Connects controls to handlers in three ways: through runOperation for commands, directly for
// what must work outside an operation, and by the event filter for Enter in the filter fields.
void TForm1::bindHandlers()
{
    // A handler is a command (void) or a job (returning how it ended); either runs as one operation.
    const auto bind = [this](auto *control, auto signal, auto handler) {
        // The handler's result is returned as it is, so runOperation can tell a void command from
        // a job by its type at compile time.
        connect(control, signal, this, [this, handler] { runOperation([this, handler] { return (this->*handler)(); }); });
    };
    const auto button = [&](QPushButton *b, auto handler) {
        // Being in m_commands is what greys a button out during a run; a button bound without it
        // would stay clickable, and its click would be dropped.
        m_commands << b;
        bind(b, &QPushButton::clicked, handler);
    };
    // "Filtrar" again makes the running count useless: it is cancelled at once, not waited for.
    connect(Button3, &QPushButton::clicked, this, [this] { m_store->listingCount.cancelQuietly(); });
    // Must stay after the cancelling connection above: Qt calls slots in the order they were
    // connected, and runJob would otherwise wait for the very count that is to be thrown away.
    button(Button3, &TForm1::Button3Click);
    button(Button6, &TForm1::Button6Click);
    button(Button7, &TForm1::Button7Click);
    button(Button2, &TForm1::Button2Click);
    button(Button5, &TForm1::Button5Click);
    button(Button9, &TForm1::Button9Click);
    button(Button1, &TForm1::Button1Click);
    button(Button4, &TForm1::Button4Click);
    button(Button10, &TForm1::Button10Click);
    button(Button8, &TForm1::Button8Click);
    button(Button11, &TForm1::Button11Click);
    button(BtnDescadastrosPendentes, &TForm1::BtnDescadastrosPendentesClick);
    button(BtnRelatorio, &TForm1::BtnRelatorioClick);
    button(BtnVerificar, &TForm1::BtnVerificarClick);
    button(BtnVerificarEnderecos, &TForm1::BtnVerificarEnderecosClick);
    button(BtnReenviar, &TForm1::BtnReenviarClick);
    button(BtnDesbloquear, &TForm1::BtnDesbloquearClick);
    button(BtnVisualizar, &TForm1::BtnVisualizarClick);
    button(BtnEnviarTeste, &TForm1::BtnEnviarTesteClick);
    button(BtnCampanhas, &TForm1::BtnCampanhasClick);
    bindSegmentHandlers();
    // The popup actions are not in m_commands; setCommandsEnabled switches these three by name.
    bind(BloquearSelecionado1, &QAction::triggered, &TForm1::BloquearSelecionado1Click);
    bind(BloquearTodososSelecionados1, &QAction::triggered, &TForm1::BloquearTodososSelecionados1Click);
    bind(Desbloquear1, &QAction::triggered, &TForm1::BtnDesbloquearClick);
    // Enter in any filter field runs the filter.
    for (QWidget *field : std::initializer_list<QWidget *>{
             FT_CbxEnvio, FT_DblCidades, FT_DblEstado, FT_EdataUltEnvAte, FT_CidadeContendo, FT_CidadeComecando,
             eNumEnvios, cbxCamapnha, FT_CbxBlock, FT_EmailContendo})
        field->installEventFilter(this);
    // The dialog is not an operation: it is modal, and a run must not be under way while it is open.
    m_commands << BtnConfiguracoes;
    // Connected directly, so the handler checks m_running itself.
    connect(BtnConfiguracoes, &QPushButton::clicked, this, &TForm1::BtnConfiguracoesClick);
    // These two buttons are neither operations nor in m_commands, so the folder can be opened
    // while a run is under way.
    for (QPushButton *b : {BtnAbrirPasta2, BtnAbrirPasta3})
        connect(b, &QPushButton::clicked, this, &TForm1::openWorkFolder);
    m_commands << jvFliesEstatistica;
    bind(jvFliesEstatistica, &FileListBox::clicked, &TForm1::jvFliesEstatisticaClick);

    // A moved record and a reset model both lead to followListing, because a reset clears the
    // view's current row even when the record stayed the same.
    connect(&iConsulta, &store::Listing::currentChanged, this, &TForm1::followListing);
    connect(m_gridModel, &QAbstractItemModel::modelReset, this, &TForm1::followListing);
    // The selection model belongs to the model set on the view. Setting another model on the grid
    // would create a new one, and this connection would no longer hear the row changes.
    connect(JvDBUltimGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) { gridRowChosen(current.row()); });
}

// Builds the progress line and the row of buttons under the tabs, and gives the line to the event
// pump, through which running jobs show their progress.
QWidget *TForm1::buildCommandBar()
{
    m_commandBar = new QWidget(this);
    m_commandBar->setObjectName(u"BarraComandos"_s);
    auto *rows = new QVBoxLayout(m_commandBar);
    rows->setContentsMargins(6, 3, 6, 3);
    rows->setSpacing(2);
    lProgresso = named(new QLabel(m_commandBar), "lProgresso");
    lProgresso->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The line has the bar's whole width, above the buttons, and room for two lines of it, so an
    // ending is read whole and a new text never moves the window's contents. A long ending must not
    // widen the window past the screen either, where Parar would be out of reach.
    lProgresso->setWordWrap(true);
    lProgresso->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Ignored makes the layout disregard the text's own width, so a long ending cannot push the
    // window wider.
    lProgresso->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // With a line spacing of 14 pixels this gives 2 * 14 + 2 = 30 pixels.
    lProgresso->setFixedHeight(2 * lProgresso->fontMetrics().lineSpacing() + 2);
    rows->addWidget(lProgresso);
    m_commandBarLayout = new QHBoxLayout;
    m_commandBarLayout->setContentsMargins(0, 0, 0, 0);
    rows->addLayout(m_commandBarLayout);
    BtnParar = named(new QPushButton(u"Parar"_s, m_commandBar), "BtnParar");
    BtnParar->setShortcut(QKeySequence(Qt::Key_Escape));
    // Enabled only while there is something to stop: runJob and countingChanged switch it.
    BtnParar->setEnabled(false);
    BtnParar->setCursor(Qt::PointingHandCursor);
    // Bypasses runOperation, which ignores calls during a run, exactly when this button is needed.
    connect(BtnParar, &QPushButton::clicked, this, &TForm1::requestStop);
    BtnConfiguracoes = named(new QPushButton(u"Configurações"_s, m_commandBar), "BtnConfiguracoes");
    BtnConfiguracoes->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    BtnConfiguracoes->setToolTip(u"Configurações (Ctrl+,)"_s);
    BtnConfiguracoes->setCursor(Qt::PointingHandCursor);
    // Unsubscribe requests that "Ler Retornos" held for the operator; the tabs have no room left.
    BtnDescadastrosPendentes = named(new QPushButton(u"Descadastros a confirmar"_s, m_commandBar), "BtnDescadastrosPendentes");
    BtnDescadastrosPendentes->setCursor(Qt::PointingHandCursor);
    BtnRelatorio = named(new QPushButton(u"Relatório de envios"_s, m_commandBar), "BtnRelatorio");
    BtnRelatorio->setCursor(Qt::PointingHandCursor);
    BtnReenviar = named(new QPushButton(u"Reenviar aos que falharam"_s, m_commandBar), "BtnReenviar");
    BtnVerificar = named(new QPushButton(u"Verificar antes de enviar"_s, m_commandBar), "BtnVerificar");
    BtnVerificar->setCursor(Qt::PointingHandCursor);
    BtnVerificarEnderecos = named(new QPushButton(u"Verificar endereços"_s, m_commandBar), "BtnVerificarEnderecos");
    BtnVerificarEnderecos->setCursor(Qt::PointingHandCursor);
    BtnReenviar->setCursor(Qt::PointingHandCursor);
    // The stretch comes first and takes the spare width, so the buttons sit at the right edge.
    m_commandBarLayout->addStretch(1);
    m_commandBarLayout->addWidget(BtnVerificar);
    m_commandBarLayout->addWidget(BtnVerificarEnderecos);
    m_commandBarLayout->addWidget(BtnRelatorio);
    m_commandBarLayout->addWidget(BtnReenviar);
    m_commandBarLayout->addWidget(BtnDescadastrosPendentes);
    m_commandBarLayout->addWidget(BtnConfiguracoes);
    m_commandBarLayout->addWidget(BtnParar);
    m_events.setProgressLabel(lProgresso);
    return m_commandBar;
}

// The frame around every operation. The flags and the stop token are set before the work and reset
// after it, and errors are caught in between, so a failed job still leaves the window usable.
void TForm1::runJob(const std::function<common::JobResult()> &job)
{
    // A job lets the event loop run while it works, so a second command can arrive here; it is
    // dropped, not queued.
    if (m_running)
        return;
    m_running = true;
    // A stop request cannot be taken back from a stop_source, so each run needs a new one; with
    // the old one, a run after Parar would count as stopped from its start.
    m_stop = std::stop_source();
    m_events.setStopToken(m_stop.get_token());
    setCommandsEnabled(false);
    BtnParar->setEnabled(true);
    try {
        common::JobContext context{dialogs(), m_events};
        common::runJob(context, [this, &job] {
            // The connection is the count's while it runs; Parar cancels it.
            store::ListingCount &count = m_store->listingCount;
            // Waiting inside the job context lets Parar and the error handling below cover the
            // wait as well.
            count.wait(m_events);
            // A count that failed ends the operation here, before the job has done anything.
            if (std::exception_ptr refused = count.takeFailure())
                std::rethrow_exception(refused);
            return job();
        });
    } catch (const OperationAbandoned &) {
    } catch (...) {
        // Once the window is to close after the run, the error is dropped, so no box holds up the
        // exit.
        if (!m_closeAfterRun)
            showError(std::current_exception());
    }
    // The grid shows what the operation wrote to the listed contacts.
    try {
        // Has its own try block, so an error here cannot skip the lines below that hand the
        // controls back.
        iConsulta.refreshChanged([this] { m_events.keepGoing(); });
    } catch (...) {
        if (!m_closeAfterRun)
            showError(std::current_exception());
    }
    // Any job may have changed the block list (an import, returns, a block command).
    m_gridModel->forgetBlockList();
    // The job may have left a new count running, and Parar must stay available to cancel it.
    BtnParar->setEnabled(m_store->listingCount.isRunning());
    m_events.setStopToken({});
    // The progress line keeps how the job ended (a send run's counts) until the next job shows its own.
    setCommandsEnabled(true);
    // Cleared before followListing, which returns at once while an operation runs.
    m_running = false;
    followListing();
    // A close asked for during the run happens now that the run has reached its stop point.
    if (m_closeAfterRun)
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
}

// During a run the request goes to the job, which ends at its next stop point; otherwise it can
// only mean the count.
void TForm1::requestStop()
{
    if (m_running)
        m_stop.request_stop();
    else
        m_store->listingCount.cancel();
}

void TForm1::countingChanged(bool counting)
{
    m_gridModel->setCounting(counting);
    lContando->setVisible(counting);
    // A count can end while an operation goes on, and Parar must then stay enabled for the
    // operation.
    BtnParar->setEnabled(m_running || counting);
}

// During a run the window cannot close yet: the close is noted and runJob carries it out at its
// end. When idle it closes at once.
void TForm1::terminate()
{
    m_terminating = true;
    if (m_running) {
        m_closeAfterRun = true;
        m_stop.request_stop();
        return;
    }
    close();
}

// Accepts the close when idle. During a run it refuses this event, asks the operator unless the
// program is being terminated, and leaves the real close to the end of runJob.
void TForm1::closeEvent(QCloseEvent *event)
{
    if (!m_running) {
        saveWindowState();
        event->accept();
        return;
    }
    event->ignore();
    // The stop has already been requested, so further clicks on the close button do not ask again.
    if (m_closeAfterRun)
        return;
    if (!m_terminating && !terminationRequested()) {
        QMessageBox box(QMessageBox::Question, applicationTitle(), u"Uma operação está em andamento. Parar e sair?"_s,
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setObjectName(u"DlgPararESair"_s);
        box.setDefaultButton(QMessageBox::No);
        if (box.exec() != QMessageBox::Yes)
            return;
        // The box runs its own event loop, so the job can finish before the answer comes. Without
        // this check m_closeAfterRun would be set with no run left to act on it.
        if (!m_running) {
            // The run ended while the question was open.
            QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
            return;
        }
    }
    m_closeAfterRun = true;
    m_stop.request_stop();
}

void TForm1::showError(std::exception_ptr error)
{
    m_errorBox(errorBoxText(common::errorMessage(error)));
}

void TForm1::setCommandsEnabled(bool enabled)
{
    for (QWidget *w : std::as_const(m_commands))
        w->setEnabled(enabled);
    for (QAction *a : std::as_const(m_commandActions))
        a->setEnabled(enabled);
    BloquearSelecionado1->setEnabled(enabled);
    BloquearTodososSelecionados1->setEnabled(enabled);
    Desbloquear1->setEnabled(enabled);
}

// Sees the keys of the filter fields before they do. Enter counts only while Button3 is enabled,
// so during a run it goes on to the field as usual; otherwise it is consumed, and the click takes
// the same path as the mouse.
bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && Button3->isEnabled()) {
            Button3->click();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// The grid's current row is the listing's current row. While an operation walks the listing, the grid
// catches up once at its end: moving the grid's row at every step costs time that grows with the rows.
void TForm1::followListing()
{
    if (m_running)
        return;
    m_gridModel->showFetchedRows();
    // recNo counts from 1 and grid rows from 0, so record 5 is row 4; a closed listing gives -1,
    // which clears the selection below.
    const int row = iConsulta.isOpen() ? iConsulta.recNo() - 1 : -1;
    QItemSelectionModel *selection = JvDBUltimGrid1->selectionModel();
    // Nothing to do when the grid is already there, and a row the model does not hold yet cannot
    // be selected.
    if (row == selection->currentIndex().row() || row >= m_gridModel->rowCount())
        return;
    // setCurrentIndex emits currentRowChanged at once, which calls gridRowChosen; the flag tells
    // it that this move came from the listing, not from the operator.
    m_following = true;
    if (row < 0) {
        selection->clear();
    } else {
        // Keeps the operator's column; with no current cell the column is -1 and becomes 0.
        const int column = std::max(0, selection->currentIndex().column());
        const QModelIndex index = m_gridModel->index(row, column);
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        JvDBUltimGrid1->scrollTo(index);
    }
    m_following = false;
}

// The other direction: a row picked in the grid moves the listing. A row that already matches is
// ignored, so row 4 does nothing when recNo is 5.
void TForm1::gridRowChosen(int row)
{
    if (m_following || row < 0 || !iConsulta.isOpen() || row + 1 == iConsulta.recNo())
        return;
    // If a run is under way the move is dropped, and followListing puts the grid back on the
    // listing's row when the run ends.
    runOperation([this, row] { iConsulta.moveTo(row + 1); });
}

void TForm1::showWorkFolder()
{
    const QString folder = m_settings.workFolder();
    for (QLabel *l : {lPastaTrabalho2, lPastaTrabalho3}) {
        l->setText(u"Pasta de trabalho: "_s + QDir::toNativeSeparators(folder));
        l->setToolTip(folder);
    }
    JvArqScript->setDirectory(folder);
    jvFliesEstatistica->setDirectory(folder);
}

void TForm1::openWorkFolder()
{
    const QString folder = m_settings.ensureWorkFolder();
    QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}

// A name made only of spaces counts as missing.
bool TForm1::needsSetup() const
{
    return m_settings.DatabaseName.trimmed().isEmpty();
}

QString TForm1::windowStateFile() const
{
    return QDir(m_settings.workFolder()).filePath(u"janela.ini"_s);
}

// Shrinks first and moves after, so the moves always have room. On an area 1920 wide from 0, a
// frame 400 wide at 1800 ends at 2199; its right edge moves to 1919, which puts its left at 1520.
QRect keptInside(const QRect &frame, const QRect &available)
{
    QRect fitted(frame.topLeft(), frame.size().boundedTo(available.size()));
    if (fitted.right() > available.right())
        fitted.moveRight(available.right());
    if (fitted.bottom() > available.bottom())
        fitted.moveBottom(available.bottom());
    if (fitted.left() < available.left())
        fitted.moveLeft(available.left());
    if (fitted.top() < available.top())
        fitted.moveTop(available.top());
    return fitted;
}

// Fits the outer frame with title bar and borders, not just the contents, to the screen's
// available area.
void TForm1::keepInsideScreen()
{
    const QScreen *screen = this->screen();
    if (!screen)
        return;
    const QRect frame = frameGeometry();
    const QRect fitted = keptInside(frame, screen->availableGeometry());
    if (fitted == frame)
        return;
    const QRect inner = geometry();
    // setGeometry takes the area inside the frame, so the frame's margins are taken off again:
    // with a title bar 30 pixels high, the contents start 30 below the fitted top.
    setGeometry(fitted.marginsRemoved({inner.left() - frame.left(), inner.top() - frame.top(),
                                       frame.right() - inner.right(), frame.bottom() - inner.bottom()}));
}

void TForm1::showRemembered()
{
    QSettings state(windowStateFile(), QSettings::IniFormat);
    // With no saved state the value is an empty array, restoreGeometry returns false, and the
    // window opens maximized.
    if (restoreGeometry(state.value(u"geometria"_s).toByteArray())) {
        // Without a window manager the frame Qt allows for is not there, and each start would place
        // the window lower, with Parar below the screen's edge; a smaller screen since does the same.
        keepInsideScreen();
        show();
        // Repeated after show, because the real frame margins are often known only once the window
        // is on the screen.
        keepInsideScreen();
        return;
    }
    // Set before maximizing, so the window still fills the free area if the maximize request has
    // no effect.
    if (const QScreen *screen = this->screen())
        setGeometry(screen->availableGeometry());
    showMaximized();
}

// Called from closeEvent when the close is accepted, while the window still has its geometry.
void TForm1::saveWindowState()
{
    try {
        m_settings.ensureWorkFolder();
    } catch (const common::Error &) {
        return; // No usable work folder: the next start opens maximized again.
    }
    QSettings state(windowStateFile(), QSettings::IniFormat);
    state.setValue(u"geometria"_s, saveGeometry());
}

void TForm1::bringForward()
{
    // show alone leaves a minimized window minimized, so it is restored first.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

// Start-up work after construction: the folder lists first, as they need no database, then the
// connection, the table upgrade and the pickers that read from it.
void TForm1::FormCreate()
{
    // Packages are unpacked into the work folder, so both lists show it whatever the working
    // directory, and before the database is reached.
    try {
        m_settings.ensureWorkFolder();
    } catch (const common::Error &) {
        // Said, naming the setting, by the first command that needs the folder.
    }
    showWorkFolder();
    H_Host = m_settings.H_Host;
    H_UserName = m_settings.H_UserName;
    H_Password = m_settings.H_Password;
    BaixandoPacotes = false;
    iEnviados = 0;
    // Without a database name the rest is skipped; applySettings later does the same connection
    // steps once the settings name a base.
    if (needsSetup()) {
        m_io->lStatusEnvEmail.setText(u"Configure a base e o servidor em Configurações (Ctrl+,)"_s);
        return;
    }
    IBDatabase1.open();
    logSchemaProblems();
    IBDatabase1.startTransaction();
    loadPickerLists();
    refreshCampaignPicker();
    refreshSegments();
}

// The program's own tables are made before the program's transaction starts, so it sees them.
void TForm1::logSchemaProblems()
{
    // Given the connection's parameters, not the open connection; each line it returns goes to the
    // operator's log.
    for (const QString &line : upgradeAtConnection(IBDatabase1.params()))
        m_io->mLog.append(line);
}

// Empties both pickers and returns without waiting. The loaded and failed handlers set in the
// constructor fill them or report the error, and both remove the placeholder.
void TForm1::loadPickerLists()
{
    for (LookupCombo *picker : {FT_DblCidades, FT_DblEstado})
        picker->setValues({});
    // The state picker is two letters wide.
    FT_DblCidades->setPlaceholderText(u"carregando…"_s);
    FT_DblEstado->setPlaceholderText(u"…"_s);
    m_pickerLists.start(IBDatabase1.params());
}

void TForm1::BtnConfiguracoesClick()
{
    if (m_running)
        return;
    SettingsDialog dialog(m_settings, m_settingsFile, this);
    // On a first start the dialog points out which of the fields named here are still empty.
    if (needsSetup())
        dialog.highlightEmpty({u"DatabaseName"_s, u"SmtpHost"_s, u"SmtpUserName"_s});
    if (dialog.exec() != QDialog::Accepted)
        return;
    applySettings(dialog.values());
}

// Stores the new values, then compares the old and new connection keys; a change to the mail or
// folder settings alone leaves the connection and its transaction untouched.
void TForm1::applySettings(const Settings &settings)
{
    const Settings old = std::exchange(m_settings, settings);
    H_Host = m_settings.H_Host;
    H_UserName = m_settings.H_UserName;
    H_Password = m_settings.H_Password;
    try {
        m_settings.ensureWorkFolder();
    } catch (const common::Error &) {
    }
    showWorkFolder();
    const store::ConnectionParams before = old.databaseParams();
    const store::ConnectionParams after = m_settings.databaseParams();
    if (before.databaseName == after.databaseName && before.userName == after.userName &&
        before.password == after.password && before.codePage == after.codePage)
        return;
    // Run as an operation so that a count still using the connection ends first, other commands
    // are held off, and a failed connection shows the error box.
    runOperation([this] {
        // The old base is closed before the parameters change, so pending work is settled where it
        // belongs.
        m_store->close();
        IBDatabase1.setParams(m_settings.databaseParams());
        IBDatabase1.open();
        logSchemaProblems();
        IBDatabase1.startTransaction();
        loadPickerLists();
        refreshCampaignPicker(true);
        // The number belongs to a segment of the old base and could match a different one in the
        // new base, so it is reset before the list is read.
        m_chosenSegment = 0;
        refreshSegments();
        m_io->lStatusEnvEmail.setText(u"Base conectada. Pressione Filtrar."_s);
    });
}

