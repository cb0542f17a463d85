#include "uEnviarEmails.h"

#include "contactgrid.h"
#include "dateedit.h"
#include "filelist.h"
#include "filtercaptions.h"
#include "lookupcombo.h"
#include "termination.h"

#include <blocklist/blocklist.h>
#include <common/error.h>
#include <campaign/sendrun.h>
#include <statistics/import.h>
#include <store/filter.h>

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDate>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include <map>

using namespace Qt::StringLiterals;

namespace {

constexpr int kRowHeight = 17;
constexpr int kEditHeight = 21;

QLabel *caption(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFixedHeight(14);
    return label;
}

QFrame *panel(QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

QPlainTextEdit *memo(QWidget *parent, bool wrap, Qt::ScrollBarPolicy vertical, Qt::ScrollBarPolicy horizontal)
{
    auto *m = new QPlainTextEdit(parent);
    m->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    m->setVerticalScrollBarPolicy(vertical);
    m->setHorizontalScrollBarPolicy(horizontal);
    return m;
}

QComboBox *editableCombo(const QStringList &items, QWidget *parent)
{
    auto *c = new QComboBox(parent);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItems(items);
    return c;
}

// The width a column gets from its field's display width in characters (and its title).
int standardWidth(const QFontMetrics &fm, const QString &title, int characters)
{
    return std::max(characters * fm.horizontalAdvance(u'0'), fm.horizontalAdvance(title)) + 16;
}

} // namespace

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

TForm1::TForm1(const Settings &settings, common::Dialogs *dialogs, ErrorBox errorBox, QWidget *parent)
    : QMainWindow(parent),
      m_settings(settings),
      m_store(std::make_unique<store::ContactStore>()),
      IBDatabase1(m_store->IBDatabase1),
      iConsulta(m_store->iConsulta),
      icmpEmails(m_store->icmpEmails),
      iCmp_BlockList(m_store->iCmp_BlockList),
      ibCampanha(m_store->ibCampanha),
      m_errorBox(std::move(errorBox))
{
    setObjectName(u"Form1"_s);
    setWindowTitle(u"Torvel - Avisora"_s);
    QFont font;
    font.setFamilies({u"Tahoma"_s, u"DejaVu Sans"_s, u"Sans Serif"_s});
    font.setPixelSize(11);
    setFont(font);

    if (dialogs) {
        m_dialogs = dialogs;
    } else {
        m_ownDialogs = std::make_unique<QtDialogs>(this);
        m_dialogs = m_ownDialogs.get();
    }
    if (!m_errorBox)
        m_errorBox = [this](const QString &text) { showApplicationErrorBox(this, text); };

    PageControl1 = named(new QTabWidget(this), "PageControl1");
    setCentralWidget(PageControl1);
    PageControl1->addTab(buildTab1(), u"Envio de Emails"_s);
    PageControl1->addTab(buildTab2(), u"Atualizar Emails"_s);
    PageControl1->addTab(buildTab3(), u"Importar Estatísticas"_s);
    PageControl1->addTab(buildTab4(), u"Importar Block List CSV"_s);
    PageControl1->setCurrentIndex(0);

    m_io = std::make_unique<OperatorIo>(*this);
    for (QWidget *w : std::as_const(m_named))
        w->setAccessibleDescription(w->objectName());

    iConsulta.setCampaignSource([this] { return cbxCamapnha->currentText(); });
    bindHandlers();

    IBDatabase1.setParams(m_settings.databaseParams());
    try {
        IBDatabase1.open();
        IBDatabase1.startTransaction();
    } catch (...) {
        // The start-up handler tries again and reports what fails then.
    }
}

TForm1::~TForm1()
{
    m_gridModel->detach();
    m_store->close();
}

template <typename W>
W *TForm1::named(W *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    m_named << widget;
    return widget;
}

QWidget *TForm1::buildTab1()
{
    TabSheet1 = named(new QWidget, "TabSheet1");
    auto *tab = new QVBoxLayout(TabSheet1);
    tab->setContentsMargins(0, 0, 0, 0);
    tab->setSpacing(0);

    Panel1 = named(panel(TabSheet1), "Panel1");
    Panel1->setFixedHeight(121);
    auto *panelLayout = new QVBoxLayout(Panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);

    // First row: each field with its caption above it.
    auto *row1 = new QGridLayout;
    row1->setContentsMargins(6, 3, 6, 0);
    row1->setHorizontalSpacing(6);
    row1->setVerticalSpacing(1);
    int col = 0;
    auto addField = [&](QGridLayout *row, const QString &text, QWidget *control, int width) {
        control->setFixedSize(width, kEditHeight);
        if (!text.isEmpty())
            row->addWidget(caption(text, Panel1), 0, col);
        row->addWidget(control, 1, col++);
    };
    auto bang = [&](QGridLayout *row, const char *name) {
        auto *b = named(new QPushButton(u"!"_s, Panel1), name);
        b->setFixedSize(18, kEditHeight);
        row->addWidget(b, 1, col++);
        row->setColumnMinimumWidth(col - 1, 18);
        return b;
    };

    FT_CbxEnvio = named(editableCombo({u"Somente Enviados"_s, u"Somente Não Enviados"_s, u"Todos"_s}, Panel1),
                        "FT_CbxEnvio");
    FT_CbxEnvio->setCurrentIndex(-1);
    FT_CbxEnvio->setEditText(QString());
    addField(row1, u"Envio"_s, FT_CbxEnvio, 140);
    FT_DblCidades = named(new LookupCombo(Panel1), "FT_DblCidades");
    addField(row1, u"Cidade"_s, FT_DblCidades, 170);
    Button6 = bang(row1, "Button6");
    FT_DblEstado = named(new LookupCombo(Panel1), "FT_DblEstado");
    addField(row1, u"Estado"_s, FT_DblEstado, 60);
    Button7 = bang(row1, "Button7");
    FT_EdataUltEnvAte = named(new DateEdit(Panel1), "FT_EdataUltEnvAte");
    addField(row1, u"Data Ultimo Envio até..."_s, FT_EdataUltEnvAte, 130);
    FT_CidadeContendo = named(new QLineEdit(Panel1), "FT_CidadeContendo");
    addField(row1, u"Cidade contendo"_s, FT_CidadeContendo, 130);
    FT_CidadeComecando = named(new QLineEdit(Panel1), "FT_CidadeComecando");
    addField(row1, u"Cidade começando"_s, FT_CidadeComecando, 130);
    eNumEnvios = named(new QLineEdit(u"300"_s, Panel1), "eNumEnvios");
    addField(row1, u"Enviar até..."_s, eNumEnvios, 90);
    row1->setColumnStretch(col, 1);

    // Second row: the campaign, the four commands, the block choice and the address text.
    auto *row2 = new QGridLayout;
    row2->setContentsMargins(6, 2, 6, 0);
    row2->setHorizontalSpacing(6);
    row2->setVerticalSpacing(1);
    col = 0;
    cbxCamapnha = named(editableCombo({u"1 - Primeira Campanha (Out-2016)"_s}, Panel1), "cbxCamapnha");
    cbxCamapnha->setCurrentIndex(0);
    addField(row2, u"Campanha"_s, cbxCamapnha, 250);
    auto command = [&](const QString &text, const char *name, int width) {
        auto *b = named(new QPushButton(text, Panel1), name);
        b->setCursor(Qt::PointingHandCursor);
        addField(row2, QString(), b, width);
        return b;
    };
    Button3 = command(u"Filtrar"_s, "Button3", 90);
    Button5 = command(u"Zerar Contador"_s, "Button5", 110);
    Button9 = command(u"Editar email"_s, "Button9", 100);
    Button2 = command(u"Enviar Emails"_s, "Button2", 110);
    FT_CbxBlock = named(
        editableCombo({u"Todos"_s, u"Somente Bloqueados"_s, u"Somente não Bloqueados"_s}, Panel1), "FT_CbxBlock");
    FT_CbxBlock->setCurrentIndex(2);
    addField(row2, u"Bloqueio"_s, FT_CbxBlock, 185);
    FT_EmailContendo = named(new QLineEdit(Panel1), "FT_EmailContendo");
    addField(row2, u"Email Contendo"_s, FT_EmailContendo, 390);
    row2->setColumnStretch(col, 1);

    lStatusEnvEmail = named(new QLabel(u"...Aguardando comando do usuário..."_s, Panel1), "lStatusEnvEmail");
    lStatusEnvEmail->setFixedHeight(16);
    lStatusEnvEmail->setContentsMargins(6, 0, 6, 0);
    PB_EnvioEmails = named(new QProgressBar(Panel1), "PB_EnvioEmails");
    PB_EnvioEmails->setFixedHeight(16);

    panelLayout->addLayout(row1);
    panelLayout->addLayout(row2);
    panelLayout->addStretch(1);
    panelLayout->addWidget(lStatusEnvEmail);
    panelLayout->addWidget(PB_EnvioEmails);

    JvDBUltimGrid1 = named(new QTableView(TabSheet1), "JvDBUltimGrid1");
    m_gridModel = new ContactGridModel(&iConsulta, this);
    m_gridModel->setErrorHandler([this](std::exception_ptr error) {
        // Shown once the grid has finished the layout pass that asked for the rows.
        QMetaObject::invokeMethod(this, [this, error] { showError(error); }, Qt::QueuedConnection);
    });
    JvDBUltimGrid1->setModel(m_gridModel);
    JvDBUltimGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    JvDBUltimGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    JvDBUltimGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    JvDBUltimGrid1->setWordWrap(false);
    JvDBUltimGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    JvDBUltimGrid1->verticalHeader()->hide();
    JvDBUltimGrid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    JvDBUltimGrid1->verticalHeader()->setMinimumSectionSize(kRowHeight);
    JvDBUltimGrid1->verticalHeader()->setDefaultSectionSize(kRowHeight);
    JvDBUltimGrid1->horizontalHeader()->setFixedHeight(kRowHeight);
    JvDBUltimGrid1->horizontalHeader()->setHighlightSections(false);
    JvDBUltimGrid1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    {
        const QFontMetrics fm = JvDBUltimGrid1->fontMetrics();
        // Display widths in characters of the columns that keep their standard width.
        const std::map<QString, int> standard = {{u"CNPJ"_s, 14},
                                                 {u"ESTADO"_s, 2},
                                                 {u"DATA_CAD"_s, 10},
                                                 {u"DATA_ULT_ENV"_s, 10},
                                                 {u"DATA_MT"_s, 10}};
        const std::map<QString, int> fixed = {{u"EMAIL"_s, 202}, {u"NOME"_s, 180}, {u"FANTASIA"_s, 198},
                                              {u"CIDADE"_s, 123}, {u"FONE1"_s, 89},  {u"FONE2"_s, 90}};
        const QStringList &fields = ContactGridModel::columnFields();
        for (int i = 0; i < fields.size(); ++i) {
            const QString &f = fields.at(i);
            const int width = fixed.count(f) ? fixed.at(f) : standardWidth(fm, f, standard.at(f));
            JvDBUltimGrid1->setColumnWidth(i, width);
        }
    }

    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    BloquearSelecionado1 = PopupMenu1->addAction(u"Bloquear Selecionado"_s);
    BloquearSelecionado1->setObjectName(u"BloquearSelecionado1"_s);
    BloquearTodososSelecionados1 = PopupMenu1->addAction(u"Bloquear Todos os Selecionados"_s);
    BloquearTodososSelecionados1->setObjectName(u"BloquearTodososSelecionados1"_s);
    connect(JvDBUltimGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1->popup(JvDBUltimGrid1->viewport()->mapToGlobal(pos));
    });

    mLog = named(memo(TabSheet1, false, Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOff), "mLog");
    mLog->setFixedHeight(146);

    tab->addWidget(Panel1);
    tab->addWidget(JvDBUltimGrid1, 1);
    tab->addWidget(mLog);
    return TabSheet1;
}

QWidget *TForm1::buildTab2()
{
    TabSheet2 = named(new QWidget, "TabSheet2");
    auto *tab = new QHBoxLayout(TabSheet2);
    tab->setContentsMargins(0, 0, 0, 0);
    tab->setSpacing(0);

    Panel2 = named(panel(TabSheet2), "Panel2");
    Panel2->setFixedWidth(777);
    auto *left = new QVBoxLayout(Panel2);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);

    Panel3 = named(panel(Panel2), "Panel3");
    Panel3->setFixedHeight(178);
    auto *commands = new QVBoxLayout(Panel3);
    commands->setContentsMargins(8, 8, 8, 8);
    commands->setSpacing(3);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    Button1 = named(new QPushButton(u"Baixar Tabelas do FTP e Atualizar na Web"_s, Panel3), "Button1");
    Button4 = named(new QPushButton(u"Processar Arquivos Selecionados"_s, Panel3), "Button4");
    for (QPushButton *b : {Button1, Button4}) {
        b->setFixedHeight(27);
        b->setMinimumWidth(b->sizeHint().width() + 16);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    commands->addLayout(buttons);
    commands->addSpacing(6);
    lStatus = named(new QLabel(u"Aguardando comando de usuário..."_s, Panel3), "lStatus");
    commands->addWidget(lStatus);
    commands->addSpacing(6);
    commands->addWidget(caption(u"Progresso Geral"_s, Panel3));
    PB_Download1 = named(new QProgressBar(Panel3), "PB_Download1");
    commands->addWidget(PB_Download1);
    commands->addSpacing(4);
    commands->addWidget(caption(u"Progresso Individual"_s, Panel3));
    PB_Download2 = named(new QProgressBar(Panel3), "PB_Download2");
    commands->addWidget(PB_Download2);
    commands->addStretch(1);
    for (QProgressBar *b : {PB_Download1, PB_Download2})
        b->setFixedHeight(17);

    JvArqScript = named(new FileListBox(u"*.txt"_s, Panel2), "JvArqScript");
    left->addWidget(Panel3);
    left->addWidget(JvArqScript, 1);

    mLogErrosScript = named(memo(TabSheet2, true, Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOn), "mLogErrosScript");

    tab->addWidget(Panel2);
    tab->addWidget(mLogErrosScript, 1);
    return TabSheet2;
}

QWidget *TForm1::buildTab3()
{
    TabSheet3 = named(new QWidget, "TabSheet3");
    Button10 = named(new QPushButton(u"Importar Estatísticas"_s, TabSheet3), "Button10");
    Button10->setGeometry(8, 8, 160, 27);
    lContadorRegistrosEstatistica = named(new QLabel(u"Registros:"_s, TabSheet3), "lContadorRegistrosEstatistica");
    lContadorRegistrosEstatistica->setGeometry(178, 13, 244, 16);
    caption(u"Progresso Geral"_s, TabSheet3)->setGeometry(8, 42, 414, 14);
    PbEstat1 = named(new QProgressBar(TabSheet3), "PbEstat1");
    PbEstat1->setGeometry(8, 58, 414, 17);
    caption(u"Progresso Individual"_s, TabSheet3)->setGeometry(8, 80, 414, 14);
    PbEstat2 = named(new QProgressBar(TabSheet3), "PbEstat2");
    PbEstat2->setGeometry(8, 96, 414, 17);
    jvFliesEstatistica = named(new FileListBox(u"*.db"_s, TabSheet3), "jvFliesEstatistica");
    jvFliesEstatistica->setGeometry(8, 120, 414, 232);
    mScripts = named(memo(TabSheet3, false, Qt::ScrollBarAsNeeded, Qt::ScrollBarAsNeeded), "mScripts");
    mScripts->setGeometry(430, 58, 697, 294);
    return TabSheet3;
}

QWidget *TForm1::buildTab4()
{
    TabSheet4 = named(new QWidget, "TabSheet4");
    Button8 = named(new QPushButton(u"Importar CSV emails a bloquear"_s, TabSheet4), "Button8");
    Button8->setGeometry(8, 8, 210, 27);
    ProgressBar1 = named(new QProgressBar(TabSheet4), "ProgressBar1");
    ProgressBar1->setGeometry(226, 13, 399, 17);
    Memo1 = named(memo(TabSheet4, true, Qt::ScrollBarAlwaysOff, Qt::ScrollBarAlwaysOff), "Memo1");
    Memo1->setGeometry(8, 43, 617, 234);
    return TabSheet4;
}

void TForm1::bindHandlers()
{
    const std::pair<QPushButton *, void (TForm1::*)()> buttons[] = {
        {Button3, &TForm1::Button3Click}, {Button6, &TForm1::Button6Click},   {Button7, &TForm1::Button7Click},
        {Button2, &TForm1::Button2Click}, {Button5, &TForm1::Button5Click},   {Button9, &TForm1::Button9Click},
        {Button1, &TForm1::Button1Click}, {Button4, &TForm1::Button4Click},   {Button10, &TForm1::Button10Click},
        {Button8, &TForm1::Button8Click},
    };
    for (const auto &[button, handler] : buttons) {
        m_commands << button;
        connect(button, &QPushButton::clicked, this, [this, h = handler] { runOperation([this, h] { (this->*h)(); }); });
    }
    connect(BloquearSelecionado1, &QAction::triggered, this,
            [this] { runOperation([this] { BloquearSelecionado1Click(); }); });
    connect(BloquearTodososSelecionados1, &QAction::triggered, this,
            [this] { runOperation([this] { BloquearTodososSelecionados1Click(); }); });
    m_commands << jvFliesEstatistica;
    connect(jvFliesEstatistica, &FileListBox::clicked, this, [this] { runOperation([this] { jvFliesEstatisticaClick(); }); });

    connect(&iConsulta, &store::Listing::currentChanged, this, &TForm1::followListing);
    connect(m_gridModel, &QAbstractItemModel::modelReset, this, &TForm1::followListing);
    connect(JvDBUltimGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) { gridRowChosen(current.row()); });
}

void TForm1::runOperation(const std::function<void()> &work)
{
    if (m_running)
        return;
    m_running = true;
    setCommandsEnabled(false);
    try {
        work();
    } catch (const OperationAbandoned &) {
    } catch (...) {
        showError(std::current_exception());
    }
    setCommandsEnabled(true);
    m_running = false;
    followListing();
}

void TForm1::showError(std::exception_ptr error)
{
    m_errorBox(errorBoxText(exceptionMessage(error)));
}

void TForm1::setCommandsEnabled(bool enabled)
{
    for (QWidget *w : std::as_const(m_commands))
        w->setEnabled(enabled);
    BloquearSelecionado1->setEnabled(enabled);
    BloquearTodososSelecionados1->setEnabled(enabled);
}

// The grid's current row is the listing's current row. While an operation walks the listing, the grid
// catches up once at its end: moving the grid's row at every step costs time that grows with the rows.
void TForm1::followListing()
{
    if (m_running)
        return;
    const int row = iConsulta.isOpen() ? iConsulta.recNo() - 1 : -1;
    QItemSelectionModel *selection = JvDBUltimGrid1->selectionModel();
    if (row == selection->currentIndex().row() || row >= m_gridModel->rowCount())
        return;
    m_following = true;
    if (row < 0) {
        selection->clear();
    } else {
        const int column = std::max(0, selection->currentIndex().column());
        const QModelIndex index = m_gridModel->index(row, column);
        selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        JvDBUltimGrid1->scrollTo(index);
    }
    m_following = false;
}

void TForm1::gridRowChosen(int row)
{
    if (m_following || row < 0 || !iConsulta.isOpen() || row + 1 == iConsulta.recNo())
        return;
    runOperation([this, row] { iConsulta.moveTo(row + 1); });
}

void TForm1::FormCreate()
{
    H_Host = m_settings.H_Host;
    H_UserName = m_settings.H_UserName;
    H_Password = m_settings.H_Password;
    BaixandoPacotes = false;
    IBDatabase1.open();
    IBDatabase1.startTransaction();
    FT_DblCidades->setValues(store::distinctCities(IBDatabase1));
    FT_DblEstado->setValues(store::distinctStates(IBDatabase1));
    iEnviados = 0;
    jvFliesEstatistica->setDirectory(QCoreApplication::applicationDirPath());
}

void TForm1::Button3Click()
{
    // A day typed in part, or one that does not exist, would silently widen the listing.
    if (!FT_EdataUltEnvAte->isBlank() && !FT_EdataUltEnvAte->date().isValid()) {
        iConsulta.close();
        throw common::Error(u"'%1' is not a valid date"_s.arg(FT_EdataUltEnvAte->text()));
    }
    store::FilterValues v;
    v.envio = sendStateFromCaption(FT_CbxEnvio->currentText());
    v.estado = FT_DblEstado->text();
    v.cidade = FT_DblCidades->text();
    v.dataUltEnvAte = FT_EdataUltEnvAte->date();
    v.cidadeContendo = FT_CidadeContendo->text();
    v.emailContendo = FT_EmailContendo->text();
    v.cidadeComecando = FT_CidadeComecando->text();
    v.block = blockStateFromCaption(FT_CbxBlock->currentText());
    store::runFilter(store(), v, m_io->lStatusEnvEmail, m_io->PB_EnvioEmails, events());
}

void TForm1::Button6Click()
{
    FT_DblCidades->clearChoice();
}

void TForm1::Button7Click()
{
    FT_DblEstado->clearChoice();
}

void TForm1::Button2Click()
{
    campaign::SendRunContext c{store(), iEnviados, m_io->lStatusEnvEmail, m_io->PB_EnvioEmails, m_io->mLog,
                             dialogs(), events(), [this] { return eNumEnvios->text(); }, {}};
    c.settings.smtp = {m_settings.SmtpHost, m_settings.smtpPort(), m_settings.SmtpUserName, m_settings.SmtpPassword};
    c.settings.pop3 = {m_settings.Pop3Host, m_settings.pop3Port(), m_settings.pop3UserName(),
                       m_settings.pop3Password()};
    c.settings.senderName = m_settings.SenderName;
    campaign::runSend(c);
}

void TForm1::Button5Click()
{
    iEnviados = 0;
}

void TForm1::Button9Click()
{
    blocklist::editEmail(store(), dialogs());
}

void TForm1::BloquearSelecionado1Click()
{
    blocklist::blockSelected(store(), dialogs());
}

void TForm1::BloquearTodososSelecionados1Click()
{
    blocklist::blockAllListed(store(), dialogs(), m_io->PB_EnvioEmails);
}

void TForm1::Button1Click() {}

void TForm1::Button4Click() {}

void TForm1::Button10Click()
{
    statistics::TableList list{jvFliesEstatistica->directory(), jvFliesEstatistica->items(), {}};
    for (qsizetype i = 0; i < list.items.size(); ++i)
        list.selected << jvFliesEstatistica->isSelected(static_cast<int>(i));
    const statistics::ImportIo io{m_io->lStatus,  m_io->lContadorRegistrosEstatistica, m_io->PbEstat1, m_io->PbEstat2,
                                  m_io->mScripts, m_io->mLogErrosScript,               dialogs()};
    statistics::importTables(IBDatabase1, pendingBlock(), Table1, io, list, QDate::currentDate());
    jvFliesEstatistica->reread();
}

void TForm1::jvFliesEstatisticaClick()
{
    statistics::showRecordCount(Table1, jvFliesEstatistica->fileName(), m_io->lContadorRegistrosEstatistica);
}

void TForm1::Button8Click()
{
    blocklist::importFile(store(), dialogs(), m_io->Memo1, m_io->ProgressBar1);
}
