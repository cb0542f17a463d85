// The tab "Envio de Emails": filter panel, contact grid, send log, and the handlers of its commands.
#include "formlayout.h"

#include "campaignsdialog.h"
#include "checklistdialog.h"
#include "contactgrid.h"
#include "filtercaptions.h"
#include "messagepreview.h"
#include "pendingunsubscribes.h"
#include "sendreport.h"
#include "startup.h"
#include "dateedit.h"
#include "filelist.h"
#include "lookupcombo.h"

#include <blocklist/blocklist.h>
#include <returns/bounces.h>
#include <campaign/message.h>
#include <delivery/report.h>
#include <sending/sendrun.h>
#include <sending/testsend.h>
#include <returns/webunsubscribes.h>
#include <common/error.h>
#include <mailer/address.h>
#include <mailer/recipients.h>
#include <store/blockaddress.h>
#include <store/filter.h>
#include <store/lentcall.h>
#include <store/schema.h>
#include <store/segments.h>

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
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
#include <QScopeGuard>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

using namespace Qt::StringLiterals;
using namespace formlayout;

namespace {

// The segment list, read again as it opens: another workstation may have saved one since.
class SegmentCombo : public QComboBox {
public:
    SegmentCombo(QWidget *parent, std::function<void()> beforePopup) : QComboBox(parent), m_beforePopup(std::move(beforePopup)) {}
    // The callback rebuilds the items first, and only then does the base class show the popup. In
    // the other order the open list would be the one read before.
    void showPopup() override
    {
        m_beforePopup();
        QComboBox::showPopup();
    }

private:
    std::function<void()> m_beforePopup;
};

// What the list's items stand for besides the segments (whose items hold their id).
constexpr int kNoSegment = 0;
// Negative values, so neither meets kNoSegment. segmentPicked tells a command from a choice of
// segment by these numbers and not by position, because the position shifts with the number of
// segments.
constexpr int kRenameItem = -1;
constexpr int kDeleteItem = -2;

} // namespace

// Builds the page from top to bottom: filter panel, grid, log. The context menu is the one user
// signal connected here; the segment controls get theirs in bindSegmentHandlers. TabSheet1 is
// created without a parent, so whoever receives the returned widget has to place it in the window.
// The order of creation counts in places: FT_EmailContendo takes its width from FT_CidadeContendo,
// which must exist by then.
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

    // Two rows of captioned fields. Widths come from the texts they must show, so nothing is cut and
    // the window fits a 1280 pixels wide screen; the address text takes the room that is left.
    const QFontMetrics fm = Panel1->fontMetrics();
    auto textWidth = [&](const QString &text) { return fm.horizontalAdvance(text) + 12; };
    // Measures the widest item, so a caption added to the list widens the box by itself. If the
    // widest text takes 90 pixels, the box gets 120.
    auto comboWidth = [&](const QStringList &items) {
        int widest = 0;
        for (const QString &item : items)
            widest = std::max(widest, fm.horizontalAdvance(item));
        return widest + 30; // the drop-down button, padding and frame
    };
    auto newRow = [&](int top) {
        auto *row = new QGridLayout;
        row->setContentsMargins(6, top, 6, 0);
        row->setHorizontalSpacing(4);
        row->setVerticalSpacing(1);
        return row;
    };
    auto *row1 = newRow(3);
    int col = 0;
    // Puts the caption in grid row 0 and the control below it in row 1, then moves col on by one.
    // A caption wider than the asked width wins: 116 asked and a caption of 130 give 132. An empty
    // text leaves row 0 blank, which keeps the buttons level with the edits. col is captured by
    // reference and shared with bang, so the order of the calls is the order on the screen.
    auto addField = [&](QGridLayout *row, const QString &text, QWidget *control, int width) {
        control->setFixedHeight(kEditHeight);
        if (!text.isEmpty()) {
            row->addWidget(caption(text, Panel1, control), 0, col);
            width = std::max(width, fm.horizontalAdvance(text) + 2);
        }
        control->setMinimumWidth(width);
        control->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        control->setFixedWidth(width);
        row->addWidget(control, 1, col++);
    };
    auto bang = [&](QGridLayout *row, const char *name) {
        auto *b = named(new QPushButton(u"!"_s, Panel1), name);
        b->setFixedSize(18, kEditHeight);
        row->addWidget(b, 1, col++);
        return b;
    };

    const QStringList envio = sendStateCaptions();
    FT_CbxEnvio = named(editableCombo(envio, Panel1), "FT_CbxEnvio");
    // Starts with neither an item nor a text, so no send state is chosen. The text has to be
    // emptied as well, because filterValues reads the text of the box and not its index.
    FT_CbxEnvio->setCurrentIndex(-1);
    FT_CbxEnvio->setEditText(QString());
    addField(row1, u"Envio"_s, FT_CbxEnvio, comboWidth(envio));
    FT_DblCidades = named(new LookupCombo(Panel1), "FT_DblCidades");
    addField(row1, u"Cidade"_s, FT_DblCidades, 116);
    Button6 = bang(row1, "Button6");
    FT_DblEstado = named(new LookupCombo(Panel1), "FT_DblEstado");
    // Sized for two of the widest capital letters, so a two-letter state code fits whichever it
    // is.
    addField(row1, u"Estado"_s, FT_DblEstado, comboWidth({u"WW"_s}));
    Button7 = bang(row1, "Button7");
    FT_EdataUltEnvAte = named(new DateEdit(Panel1), "FT_EdataUltEnvAte");
    addField(row1, u"Data Ultimo Envio até..."_s, FT_EdataUltEnvAte, textWidth(u"00/00/0000"_s) + 24);
    FT_CidadeContendo = named(new QLineEdit(Panel1), "FT_CidadeContendo");
    addField(row1, u"Cidade contendo"_s, FT_CidadeContendo, 100);
    FT_CidadeComecando = named(new QLineEdit(Panel1), "FT_CidadeComecando");
    addField(row1, u"Cidade começando"_s, FT_CidadeComecando, 100);
    eNumEnvios = named(new QLineEdit(u"300"_s, Panel1), "eNumEnvios");
    addField(row1, u"Enviar até..."_s, eNumEnvios, textWidth(u"1000000"_s));
    // The message as it goes out, seen or sent to one address before the campaign.
    for (auto [button, text, name] : {std::tuple{&BtnVisualizar, u"Visualizar"_s, "BtnVisualizar"},
                                      std::tuple{&BtnEnviarTeste, u"Enviar teste"_s, "BtnEnviarTeste"}}) {
        *button = named(new QPushButton(text, Panel1), name);
        (*button)->setCursor(Qt::PointingHandCursor);
        // The loop goes over the addresses of the two member pointers, so the assignment through
        // *button fills BtnVisualizar and BtnEnviarTeste themselves. A copy of the pointers would
        // leave the members unset for the code that uses them later.
        addField(row1, QString(), *button, std::max(80, fm.horizontalAdvance(text) + 20));
    }
    // Saved filters, at the end of the filter's first row: the second has no room left.
    CbxSegmento = named(new SegmentCombo(Panel1, [this] { refreshSegments(); }), "CbxSegmento");
    addField(row1, u"Segmento"_s, CbxSegmento, 86);
    // The box is narrow; its list has the room a segment's name needs.
    CbxSegmento->view()->setMinimumWidth(260);
    BtnSalvarSegmento = named(new QPushButton(u"Salvar filtro…"_s, Panel1), "BtnSalvarSegmento");
    BtnSalvarSegmento->setCursor(Qt::PointingHandCursor);
    addField(row1, QString(), BtnSalvarSegmento, fm.horizontalAdvance(BtnSalvarSegmento->text()) + 24);
    // After the last addField col is one past the last control. That empty column takes the spare
    // width, so the fields stay packed to the left.
    row1->setColumnStretch(col, 1);

    // Second row: the campaign, the commands, the block choice and the address text.
    auto *row2 = newRow(2);
    // addField and command go on from the shared col. Without this reset the second row would
    // begin in the column where the first one ended.
    col = 0;
    const QString campaign = u"1 - Primeira Campanha (Out-2016)"_s;
    cbxCamapnha = named(editableCombo({campaign}, Panel1), "cbxCamapnha");
    cbxCamapnha->setCurrentIndex(0);
    addField(row2, u"Campanha"_s, cbxCamapnha, comboWidth({campaign}));
    auto command = [&](const QString &text, const char *name) {
        auto *b = named(new QPushButton(text, Panel1), name);
        b->setCursor(Qt::PointingHandCursor);
        addField(row2, QString(), b, std::max(70, fm.horizontalAdvance(text) + 24));
        return b;
    };
    BtnCampanhas = command(u"Campanhas…"_s, "BtnCampanhas");
    Button3 = command(u"Filtrar"_s, "Button3");
    Button5 = command(u"Zerar Contador"_s, "Button5");
    Button9 = command(u"Editar email"_s, "Button9");
    BtnDesbloquear = command(u"Desbloquear"_s, "BtnDesbloquear");
    Button2 = command(u"Enviar Emails"_s, "Button2");
    Button11 = command(u"Ler Retornos"_s, "Button11");
    const QStringList bloqueio = blockStateCaptions();
    FT_CbxBlock = named(editableCombo(bloqueio, Panel1), "FT_CbxBlock");
    // Selected by position, so the order of blockStateCaptions decides which block state the
    // window starts with. filterValues later maps the text back through blockStateFromCaption.
    FT_CbxBlock->setCurrentIndex(2);
    addField(row2, u"Bloqueio"_s, FT_CbxBlock, comboWidth(bloqueio));
    FT_EmailContendo = named(new QLineEdit(Panel1), "FT_EmailContendo");
    addField(row2, u"Email Contendo"_s, FT_EmailContendo, 3 * FT_CidadeContendo->minimumWidth());
    // About three times as wide as the other texts where the screen has the room, less where not.
    FT_EmailContendo->setMinimumWidth(80);
    // addField has just fixed the width, so the minimum, the maximum and the size policy are all
    // set again to let the field stretch. With FT_CidadeContendo at 100 pixels, the address text
    // may range from 80 to 360.
    FT_EmailContendo->setMaximumWidth(3 * FT_CidadeContendo->minimumWidth() + 60);
    FT_EmailContendo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // col - 1 is the column of the address text and col the empty one after it. Both stretch, so
    // once the text has reached its maximum the rest of the width goes to the empty column and not
    // between the commands.
    row2->setColumnStretch(col - 1, 1);
    row2->setColumnStretch(col, 1);

    lStatusEnvEmail = named(new QLabel(u"...Aguardando comando do usuário..."_s, Panel1), "lStatusEnvEmail");
    lStatusEnvEmail->setFixedHeight(16);
    lStatusEnvEmail->setContentsMargins(6, 0, 6, 0);
    PB_EnvioEmails = named(new QProgressBar(Panel1), "PB_EnvioEmails");
    PB_EnvioEmails->setFixedHeight(16);

    panelLayout->addLayout(row1);
    panelLayout->addLayout(row2);
    // The stretch takes the height the two rows leave, which holds the status line and the
    // progress bar at the bottom edge of the panel.
    panelLayout->addStretch(1);
    panelLayout->addWidget(lStatusEnvEmail);
    panelLayout->addWidget(PB_EnvioEmails);

    JvDBUltimGrid1 = named(new QTableView(TabSheet1), "JvDBUltimGrid1");
    m_gridModel = new ContactGridModel(&iConsulta, this);
    // The exception_ptr is copied into the queued call and keeps the exception alive after the
    // handler has returned. With this object as the context, Qt drops the call if the form is
    // destroyed first.
    m_gridModel->setErrorHandler([this](std::exception_ptr error) {
        // Shown once the grid has finished the layout pass that asked for the rows.
        QMetaObject::invokeMethod(this, [this, error] { showError(error); }, Qt::QueuedConnection);
    });
    // The lookup goes over the program's own connection, the same one that the count of a listing
    // may hold for a while.
    m_gridModel->setBlockListLookup(
        [this](const QStringList &addresses) { return store::listedKeysAmong(IBDatabase1, addresses); });
    JvDBUltimGrid1->setModel(m_gridModel);
    lContando = named(new CountingBadge(JvDBUltimGrid1), "lContando");
    JvDBUltimGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    JvDBUltimGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
    JvDBUltimGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    JvDBUltimGrid1->setWordWrap(false);
    // Without this policy the grid would not emit customContextMenuRequested, and PopupMenu1 would
    // not open.
    JvDBUltimGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
    JvDBUltimGrid1->verticalHeader()->hide();
    JvDBUltimGrid1->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    JvDBUltimGrid1->verticalHeader()->setMinimumSectionSize(kRowHeight);
    JvDBUltimGrid1->verticalHeader()->setDefaultSectionSize(kRowHeight);
    JvDBUltimGrid1->horizontalHeader()->setFixedHeight(kRowHeight);
    JvDBUltimGrid1->horizontalHeader()->setHighlightSections(false);
    JvDBUltimGrid1->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    {
        const QFontMetrics gfm = JvDBUltimGrid1->fontMetrics();
        // Display widths in characters of the columns that keep their standard width.
        const std::map<QString, int> standard = {{u"CNPJ"_s, 14},
                                                 {u"ESTADO"_s, 2},
                                                 {u"DATA_CAD"_s, 10},
                                                 {u"DATA_ULT_ENV"_s, 10},
                                                 {u"DATA_MT"_s, 10}};
        // Widths in pixels, unlike the map above, which counts characters that standardWidth turns
        // into pixels. A field found in both maps would take its width from this one.
        const std::map<QString, int> fixed = {{u"EMAIL"_s, 202}, {u"NOME"_s, 180}, {u"FANTASIA"_s, 198},
                                              {u"CIDADE"_s, 123}};
        QList<int> widths;
        // The widths are collected in the order of columnFields, so they match the model's columns
        // by position. A field that is neither the block column nor a phone has to be in one of
        // the two maps: standard.at throws std::out_of_range for an unknown name, so a column
        // added to the model needs its width here.
        for (const QString &f : ContactGridModel::columnFields()) {
            if (f == ContactGridModel::blockColumn())
                widths << gfm.horizontalAdvance(u"S - descadastro"_s) + 12;
            else if (f == u"FONE1" || f == u"FONE2") // a whole mobile number with its area code
                widths << std::max(gfm.horizontalAdvance(ContactGridModel::fullPhoneNumber()), gfm.horizontalAdvance(f)) + 16;
            else
                widths << (fixed.count(f) ? fixed.at(f) : standardWidth(gfm, f, standard.at(f)));
        }
        new GridColumnFitter(JvDBUltimGrid1, widths);
    }

    PopupMenu1 = named(new QMenu(this), "PopupMenu1");
    BloquearSelecionado1 = PopupMenu1->addAction(u"Bloquear Selecionado"_s);
    BloquearSelecionado1->setObjectName(u"BloquearSelecionado1"_s);
    BloquearTodososSelecionados1 = PopupMenu1->addAction(u"Bloquear Todos os Selecionados"_s);
    BloquearTodososSelecionados1->setObjectName(u"BloquearTodososSelecionados1"_s);
    PopupMenu1->addSeparator();
    Desbloquear1 = PopupMenu1->addAction(u"Desbloquear"_s);
    Desbloquear1->setObjectName(u"Desbloquear1"_s);
    // For a scroll area such as this table, Qt gives the position in the coordinates of the
    // viewport. Mapping it from the grid itself would shift the menu by the height of the header.
    connect(JvDBUltimGrid1, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
        PopupMenu1->popup(JvDBUltimGrid1->viewport()->mapToGlobal(pos));
    });

    mLog = named(memo(TabSheet1, false, Qt::ScrollBarAlwaysOn, Qt::ScrollBarAlwaysOff), "mLog");
    mLog->setFixedHeight(146);

    tab->addWidget(Panel1);
    // The grid is the one part with a stretch factor, so it takes the height that the fixed panel
    // and the fixed log leave.
    tab->addWidget(JvDBUltimGrid1, 1);
    tab->addWidget(mLog);
    return TabSheet1;
}

// The tab's handlers.

namespace {

// The same bound is written out in the error text below, and the width of eNumEnvios is measured
// for its seven digits. A change here has to reach both.
constexpr int kMaxSendLimit = 1000000;

// Turns the typed limit into a number or throws with the text as typed. 1 and 1000000 pass; 0 and
// 1000001 are refused just like a text that is no number. Button2Click and BtnReenviarClick call
// it before they send, so a bad limit ends the command early.
int sendLimitFrom(const QString &text)
{
    const std::optional<int> limit = campaign::parseSendLimit(text);
    if (!limit || *limit < 1 || *limit > kMaxSendLimit)
        throw common::Error(u"Enviar até...: \"%1\" não é um número inteiro de 1 a 1.000.000"_s.arg(text));
    return *limit;
}

} // namespace

// Gathers the filter controls into one value, for the listing and for a saved segment alike.
// setFilterControls is its reverse: a field added to one has to be added to the other, or a
// segment would come back without it. A blank date is accepted; a partly typed or impossible one
// throws.
store::FilterValues TForm1::filterValues() const
{
    // A day typed in part, or one that does not exist, would silently widen the listing.
    if (!FT_EdataUltEnvAte->isBlank() && !FT_EdataUltEnvAte->date().isValid())
        throw common::Error(u"Data Ultimo Envio até...: \"%1\" não é uma data válida"_s.arg(FT_EdataUltEnvAte->text()));
    store::FilterValues v;
    v.envio = sendStateFromCaption(FT_CbxEnvio->currentText());
    v.estado = FT_DblEstado->text();
    v.cidade = FT_DblCidades->text();
    v.dataUltEnvAte = FT_EdataUltEnvAte->date();
    v.cidadeContendo = FT_CidadeContendo->text();
    v.emailContendo = FT_EmailContendo->text();
    v.cidadeComecando = FT_CidadeComecando->text();
    v.block = blockStateFromCaption(FT_CbxBlock->currentText());
    return v;
}

void TForm1::Button3Click()
{
    store::FilterValues v;
    try {
        v = filterValues();
    } catch (const common::Error &) {
        // A refused filter also closes the listing. Otherwise the contacts of the previous filter
        // would stay on the screen and a send could go to them, though the controls say something
        // else.
        iConsulta.close();
        throw;
    }
    // Read before the count takes the connection.
    loadAddressVerdicts();
    // The count of the listing may still be under way after this. Commands that need its result or
    // the connection call listingCount.ensure first.
    store::startFilter(store(), v, m_io->lStatusEnvEmail, m_io->PB_EnvioEmails, events());
}

namespace {

// The short note the grid shows beside an address, empty when there is no problem. The switch has
// no default, so a compiler that checks enum switches can point out a newly added problem without
// a text.
QString addressNote(const addresscheck::FieldVerdict &v)
{
    switch (v.problem) {
    case addresscheck::AddressProblem::Invalid: return u"endereço inválido"_s;
    case addresscheck::AddressProblem::NoMailServer: return u"domínio sem servidor de e-mail"_s;
    case addresscheck::AddressProblem::Typo: return u"possível erro: %1?"_s.arg(v.suggestion);
    case addresscheck::AddressProblem::Role: return u"endereço de função"_s;
    case addresscheck::AddressProblem::CaseDuplicate: return u"repetido em outra caixa"_s;
    case addresscheck::AddressProblem::None: break;
    }
    return {};
}

} // namespace

// Reads the kept verdicts and replaces both the map and the grid's notes as a whole, so nothing of
// an earlier check lingers. The two share their keys: the grid shows the note, while Button9Click
// looks up the verdict itself for its suggestion.
void TForm1::loadAddressVerdicts()
{
    IBDatabase1.ensureConnection();
    m_addressVerdicts = addresscheck::keptVerdicts(IBDatabase1);
    QHash<QString, QString> notes;
    for (auto it = m_addressVerdicts.cbegin(); it != m_addressVerdicts.cend(); ++it)
        notes.insert(it.key(), addressNote(*it));
    // The notes are moved into the model, so the local map is not to be used after this.
    m_gridModel->setAddressNotes(std::move(notes));
}

// Checks the addresses of the open listing and then shows the new verdicts. A stop while the count
// is still running ends the command as Stopped before any address is checked.
common::JobResult TForm1::BtnVerificarEnderecosClick()
{
    if (!iConsulta.isOpen())
        throw common::Error(u"Verificar endereços: não há contatos listados; use Filtrar antes"_s);
    // The connection is the count's until it is in.
    if (!store().listingCount.ensure(events()))
        return common::JobResult{common::JobEnd::Stopped};
    addresscheck::AddressCheckContext c{IBDatabase1, m_io->lStatusEnvEmail, m_io->PB_EnvioEmails, dialogs(), events(),
                                        {m_settings.dnsServer()}, &iConsulta};
    common::JobResult ending = addresscheck::checkAddresses(c).ending;
    // Done whatever ending the check reports, so a check that was stopped also leaves the grid
    // with the verdicts the base holds by then.
    loadAddressVerdicts();
    return ending;
}

void TForm1::Button6Click()
{
    FT_DblCidades->clearChoice();
}

void TForm1::Button7Click()
{
    FT_DblEstado->clearChoice();
}

// Fills the controls from a saved filter and leaves the listing alone; the caller runs
// Button3Click to apply it. A caption that is not in its list makes findText return -1, which
// leaves that box without a choice.
void TForm1::setFilterControls(const store::FilterValues &v)
{
    FT_CbxEnvio->setCurrentIndex(FT_CbxEnvio->findText(sendStateCaption(v.envio)));
    FT_DblEstado->choose(v.estado);
    FT_DblCidades->choose(v.cidade);
    FT_EdataUltEnvAte->setDate(v.dataUltEnvAte);
    FT_CidadeContendo->setText(v.cidadeContendo);
    FT_EmailContendo->setText(v.emailContendo);
    FT_CidadeComecando->setText(v.cidadeComecando);
    FT_CbxBlock->setCurrentIndex(FT_CbxBlock->findText(blockStateCaption(v.block)));
}

void TForm1::refreshSegments()
{
    // Read on the program's connection, which the listing's count may hold: the list then stays as it is.
    if (IBDatabase1.isLent() || !IBDatabase1.isConnected())
        return;
    QList<store::Segment> segments;
    try {
        segments = store::listSegments(IBDatabase1);
    } catch (...) {
        // Shown here and not thrown, because the opening of the list calls this outside
        // runOperation. The rebuilding goes on with no segments: the box keeps the blank item
        // alone and the choice is dropped.
        showError(std::current_exception());
    }
    // Clearing and filling the box moves its current index. With the signals blocked, none of
    // these passing changes reaches a listener.
    const QSignalBlocker quiet(CbxSegmento);
    CbxSegmento->clear();
    CbxSegmento->addItem(QString(), kNoSegment);
    // Position 0 is the blank item, so 0 also means that the chosen segment is gone. The count
    // before an item is added is the position it will get: with ids 7 and 9 and 9 chosen, the
    // blank item is 0, id 7 is 1 and id 9 is 2, so chosen becomes 2.
    int chosen = 0;
    for (const store::Segment &s : std::as_const(segments)) {
        if (s.id == m_chosenSegment)
            chosen = CbxSegmento->count();
        CbxSegmento->addItem(s.name, s.id);
    }
    m_chosenSegment = chosen ? m_chosenSegment : kNoSegment;
    if (!segments.isEmpty()) {
        // The separator takes up a position of its own. This does no harm, as the two commands are
        // found by their data. With no segment to act on, neither the separator nor the commands
        // are added.
        CbxSegmento->insertSeparator(CbxSegmento->count());
        CbxSegmento->addItem(u"Renomear segmento…"_s, kRenameItem);
        CbxSegmento->addItem(u"Excluir segmento…"_s, kDeleteItem);
    }
    CbxSegmento->setCurrentIndex(chosen);
}

// Both controls join m_commands with the other commands. The box is connected through activated,
// which Qt emits for a choice by the user and not for setCurrentIndex, so restoring the selection
// in code does not start a filter. The box goes to segmentPicked without runOperation, since
// choosing the blank item starts no operation.
void TForm1::bindSegmentHandlers()
{
    m_commands << BtnSalvarSegmento << CbxSegmento;
    connect(BtnSalvarSegmento, &QPushButton::clicked, this, [this] { runOperation([this] { BtnSalvarSegmentoClick(); }); });
    connect(CbxSegmento, &QComboBox::activated, this, &TForm1::segmentPicked);
}

void TForm1::segmentPicked(int index)
{
    const int item = CbxSegmento->itemData(index).toInt();
    if (item == kRenameItem || item == kDeleteItem) {
        // The list goes back to the chosen segment; the command acts on it.
        const QSignalBlocker quiet(CbxSegmento);
        // The box would otherwise go on showing the command's text, and RenomearSegmento and
        // ExcluirSegmento read the segment's name from it. findData gives -1 when the id is not in
        // the list; max turns that into 0, the blank item.
        CbxSegmento->setCurrentIndex(std::max(0, CbxSegmento->findData(m_chosenSegment)));
        runOperation([this, item] { item == kRenameItem ? RenomearSegmento() : ExcluirSegmento(); });
    } else {
        // Stored before the operation starts, because CbxSegmentoChange looks the segment up by
        // this id. The blank item just forgets the segment: the filter controls and the listing
        // stay as they are.
        m_chosenSegment = item;
        if (item != kNoSegment)
            runOperation([this] { CbxSegmentoChange(); });
    }
}

void TForm1::BtnSalvarSegmentoClick()
{
    // Read before the name is asked for, so an invalid date is reported at once and not after the
    // operator has typed a name.
    const store::FilterValues values = filterValues();
    const std::optional<QString> name = dialogs().input(u"Salvar filtro"_s, u"Nome do segmento:"_s, QString());
    if (!name)
        return;
    // The id that saveSegment returns becomes the choice, and refreshSegments then selects the
    // item holding it. In the other order the list would be rebuilt around the earlier choice.
    m_chosenSegment = store::saveSegment(IBDatabase1, *name, values).id;
    refreshSegments();
    m_io->lStatusEnvEmail.setText(u"Filtro salvo como segmento \"%1\""_s.arg(store::trimmed(*name)));
}

// A segment is read from the base when it is used: what another workstation did to it since counts.
void TForm1::CbxSegmentoChange()
{
    // Kept for the error text: when the segment is gone, refreshSegments rebuilds the box and its
    // name is no longer there to read.
    const QString name = CbxSegmento->currentText();
    const QList<store::Segment> segments = store::listSegments(IBDatabase1);
    const auto s = std::find_if(segments.begin(), segments.end(),
                                [&](const store::Segment &x) { return x.id == m_chosenSegment; });
    if (s == segments.end()) {
        // The choice is cleared and the list read again before the throw, so once the message is
        // closed the box no longer offers the deleted segment.
        m_chosenSegment = kNoSegment;
        refreshSegments();
        throw common::Error(u"O segmento \"%1\" não existe mais: outra estação o excluiu"_s.arg(name));
    }
    setFilterControls(s->filter());
    // Runs the same path as the filter button, so the values of a segment pass the same checks as
    // typed ones.
    Button3Click();
}

void TForm1::RenomearSegmento()
{
    if (m_chosenSegment == kNoSegment) {
        dialogs().information(u"Escolha primeiro, na lista Segmento, o segmento a renomear."_s);
        return;
    }
    // Offered as the starting text of the input, so a small correction does not need the whole
    // name typed again.
    const QString old = CbxSegmento->currentText();
    const std::optional<QString> name = dialogs().input(u"Renomear segmento"_s, u"Novo nome do segmento:"_s, old);
    if (!name)
        return;
    // Renamed by id, so m_chosenSegment stays valid and refreshSegments finds the same segment
    // under its new name.
    store::renameSegment(IBDatabase1, m_chosenSegment, *name);
    refreshSegments();
}

void TForm1::ExcluirSegmento()
{
    if (m_chosenSegment == kNoSegment) {
        dialogs().information(u"Escolha primeiro, na lista Segmento, o segmento a excluir."_s);
        return;
    }
    if (!dialogs().confirm(u"Excluir o segmento \"%1\"? Os contatos não mudam."_s.arg(CbxSegmento->currentText())))
        return;
    store::deleteSegment(IBDatabase1, m_chosenSegment);
    // Cleared before the list is read again. The filter controls and the listing keep the values
    // they had; just the saved entry is gone.
    m_chosenSegment = kNoSegment;
    refreshSegments();
}

// Put together anew from m_settings at each call, so changed settings reach the next run and not
// one that already holds its copy. The nested braces fill the members by position: host, port,
// user and password have to keep the order of the structs, and two swapped texts would still
// compile.
campaign::SendSettings TForm1::sendSettings() const
{
    campaign::SendSettings s;
    s.smtp = {m_settings.SmtpHost, m_settings.smtpPort(), m_settings.SmtpUserName, m_settings.SmtpPassword};
    s.pop3 = {m_settings.Pop3Host, m_settings.pop3Port(), m_settings.pop3UserName(), m_settings.pop3Password()};
    s.senderName = m_settings.SenderName;
    s.unsubscribeAddress = m_settings.UnsubscribeAddress;
    s.unsubscribeUrl = m_settings.UnsubscribeUrl;
    s.tls = {m_settings.mailRequireTls(), m_settings.MailCaFile};
    s.connections = m_settings.smtpConnections();
    return s;
}

// The pace profile from the settings, with the pause in force at this moment for the sending user,
// if there is one. Reads the base, so the connection has to be free when this is called.
TForm1::PaceNow TForm1::paceNow()
{
    PaceNow pace{m_settings.paceProfile(), std::nullopt};
    pace.paused = campaign::pauseInForce(IBDatabase1, m_settings.SmtpUserName, pace.profile.pauseMinutes,
                                         QDateTime::currentDateTime());
    return pace;
}

// True when there is no pause or the operator accepts sending in spite of it. On a no the callers
// return an empty result before a message has gone out.
bool TForm1::goAheadDespitePause(const PaceNow &pace)
{
    const std::optional<campaign::PauseInForce> &paused = pace.paused;
    if (!paused)
        return true;
    return dialogs().confirm(
        u"O envio por %1 está pausado até %2: o provedor adiou %3 na última execução (PausaEmAdiamentos).\n\n"
        "Enviar mesmo assim, antes do fim da pausa?"_s.arg(m_settings.SmtpUserName.trimmed(),
                                                             paused->until.toString(u"dd/MM/yyyy HH:mm"_s),
                                                             common::plural(paused->deferred, u"mensagem"_s, u"mensagens"_s)));
}

common::JobResult TForm1::withDeferredContacts(common::JobResult ending, int number)
{
    // Counted on the server beside the window: the ledger may hold millions of messages.
    campaign::DeferredReport report;
    store::runBeside(IBDatabase1, events(), [&] { report = campaign::deferredReport(IBDatabase1, number); });
    const QString deferred = campaign::deferredText(report.counts);
    if (!deferred.isEmpty()) {
        // The deferred text goes in front of the closing hint to the report. With the hint at
        // position 40 it is inserted at 40; without it, at the end of the summary. lastIndexOf is
        // used because the hint is expected to be the last part.
        const qsizetype at = ending.summary.lastIndexOf(campaign::seeTheReportText());
        ending.summary.insert(at < 0 ? ending.summary.size() : at, u" - "_s + deferred);
    }
    return ending;
}

QString TForm1::pictureFolder() const
{
    return campaignPictureFolder(m_settings);
}

// Reads the campaigns again without disturbing what the operator has in the box. On the same base
// the text is put back as it was, even if no item matches it, since the box is editable. On a new
// base an item is chosen by number, as the old text may belong to another campaign there.
void TForm1::refreshCampaignPicker(bool newBase)
{
    const QString current = cbxCamapnha->currentText();
    std::optional<int> number;
    try {
        // A text without a campaign number is allowed while typing. The number then stays empty,
        // no item compares equal to it, and same keeps 0.
        number = store::campaignNumber(current);
    } catch (const common::Error &) {
    }
    QStringList items;
    int same = 0; // the item of the current number, or campaign 1's
    for (const campaign::CampaignSummary &c : campaign::listCampaigns(IBDatabase1, false)) {
        // The size before the item is added is its position: with campaigns 1, 4 and 7 and number
        // 4, same becomes 1.
        if (number == c.number)
            same = int(items.size());
        items << campaign::pickerText(c.number, c.name);
    }
    const QSignalBlocker quiet(cbxCamapnha);
    cbxCamapnha->clear();
    cbxCamapnha->addItems(items);
    // The old base's text would send under a number this base gives to another campaign, or to none.
    if (newBase)
        cbxCamapnha->setCurrentIndex(same);
    else
        cbxCamapnha->setCurrentText(current);
}

// Reads the campaign named in the picker, with its pictures. An empty result is not an error: it
// means the base holds no such campaign, and Button2Click then warns that the message of campaign
// 1 will go out. A number that cannot be read from the text throws.
std::optional<campaign::Campaign> TForm1::pickedCampaign()
{
    // A campaign of thousands of pictures takes the server a while: it is read and made ready a page of
    // pictures at a time beside the window, the count on the progress line.
    const int number = store::campaignNumber(cbxCamapnha->currentText());
    // The total starts at 0 because the number of pictures is not known before the first page has
    // been read; the callback then sets it along with the count.
    common::ProgressLine line(events(), u"Preparando a campanha %1 (imagens)"_s.arg(number), 0);
    campaign::CampaignLoad load =
        campaign::loadCampaignToSend(IBDatabase1, number, events(), [&](qsizetype read, qsizetype total) {
            line.setTotal(total);
            line.update(read);
        });
    // A stop has to throw. An empty result would look like a campaign that does not exist, and the
    // caller would go on with the message of campaign 1.
    if (load.stopped)
        throw common::Error(u"A leitura da campanha %1 foi interrompida; nada foi enviado."_s.arg(number));
    // The explicit move is needed: a member of a local object is not moved by return on its own,
    // and the pictures would be copied.
    return std::move(load.campaign);
}

// The contact whose data fills the message in previews and tests: the current one of the listing,
// or an invented company with the sender's address when nothing is listed. Both branches fill
// ContactFields by position, so name, trade name, CNPJ, city, state and address have to keep this
// order.
campaign::ContactFields TForm1::sampleContact() const
{
    if (iConsulta.isEmpty())
        return {u"Empresa Exemplo Ltda"_s, u"Exemplo"_s, u"00000000000191"_s, u"São Paulo"_s, u"SP"_s,
                m_settings.SmtpUserName.trimmed()};
    return {iConsulta.text(u"NOME"_s), iConsulta.text(u"FANTASIA"_s), iConsulta.text(u"CNPJ"_s),
            iConsulta.text(u"CIDADE"_s), iConsulta.text(u"ESTADO"_s), iConsulta.text(u"EMAIL"_s)};
}

// The send proper. Limit, listing, count, pause, campaign, question and checks come in this order,
// and each of them can end the command before runSend, the first step that sends. A stop returns
// JobEnd::Stopped; a no from the operator returns an empty result.
common::JobResult TForm1::Button2Click()
{
    // What was typed is checked, and the operator asked, before the first message or write.
    const int limit = sendLimitFrom(eNumEnvios->text());
    campaign::SendSettings settings = sendSettings();
    QString pictures = pictureFolder();
    QString returnKeyPath = m_settings.returnKeyPath();
    if (!iConsulta.isOpen())
        throw store::DbError(store::closedDataSetMessage());
    // The run counts against the listing's size, which the count gives.
    if (!store().listingCount.ensure(events()))
        return common::JobResult{common::JobEnd::Stopped};
    const PaceNow pace = paceNow();
    if (!goAheadDespitePause(pace))
        return {};
    const int number = store::campaignNumber(cbxCamapnha->currentText());
    // The run is the picked campaign's, whatever campaign the listing was read for: its linked views,
    // the question's counts and every record of the run say the same number.
    iConsulta.setCampaign(number);
    // The limit goes in as a function that reads the box when it is called, so the run sees the
    // text as it stands then and not the value parsed above. pickedCampaign is read while the plan
    // is built and throws if stopped. The letter marks the kind of run: 'N' here, 'R' in
    // BtnReenviarClick and 'T' for a test.
    campaign::SendRunContext c{store(), iEnviados, m_io->lStatusEnvEmail, m_io->PB_EnvioEmails, m_io->mLog,
                               dialogs(), events(),
                               campaign::RunPlan{[this] { return eNumEnvios->text(); }, std::move(settings),
                                                 pickedCampaign(), number, 'N', pace.profile, std::move(pictures),
                                                 std::move(returnKeyPath)}};
    // settings, pictures and returnKeyPath have been moved into the plan, so from here on they are
    // read through it and no longer from the locals.
    const campaign::RunPlan &plan = c.plan;
    // The question says what the run will do: those listed that have not received this campaign, up to
    // what the limit leaves of its count.
    const std::optional<int> notYetSent = notYetSentCount(number);
    if (!notYetSent)
        return common::JobResult{common::JobEnd::Stopped};
    const int waiting = *notYetSent;
    // What this run can still send, never below zero. With 500 waiting, a limit of 300 and 120
    // already counted, min(500, 180) gives 180. With 300 or more already counted the result is 0.
    const int reach = std::max(0, std::min(waiting, limit - iEnviados));
    const QString sessions =
        plan.settings.connections > 1 ? u" em até %1 conexões"_s.arg(plan.settings.connections) : QString();
    QString question =
        u"Enviar a campanha %1 para até %2 por %3:%4%5?\n\nListados: %6; ainda sem esta campanha: %7; \"Enviar até...\" "
        "permite mais %8."_s.arg(cbxCamapnha->currentText(), common::plural(reach, u"contato"_s, u"contatos"_s),
                                 m_settings.SmtpHost, QString::number(plan.settings.smtp.port), sessions)
            .arg(c.bar.maximum())
            .arg(waiting)
            .arg(std::max(0, limit - iEnviados));
    // A campaign found in the base brings its own warnings. One that is missing gets the notice
    // about campaign 1's message, unless it is the built-in number itself, for which that message
    // is the right one.
    if (plan.campaign) {
        const QStringList warnings = campaign::campaignWarnings(*plan.campaign);
        if (!warnings.isEmpty())
            question += u"\n\n"_s + warnings.join(u'\n');
    } else if (number != campaign::kBuiltInCampaign) {
        question += u"\n\nAtenção: não há campanha %1; sairá a mensagem da campanha 1, registrada como campanha %1."_s
                        .arg(number);
    }
    {
        // Lookups still under way end with the question: the run does not wait for them. The checks
        // compose and render a campaign of thousands of pictures, a while: the window takes its events first.
        events().keepGoing();
        const std::unique_ptr<campaign::PreSendChecks> checks = preSendChecks(reach, plan.campaign, pace);
        // Parar while the address findings were counted.
        if (events().stopRequested())
            return common::JobResult{common::JobEnd::Stopped};
        if (!dialogs().confirmWithChecks(question, *checks))
            return {};
    }
    // The deferred contacts are added after the run, so the counts include what this run has just
    // recorded.
    return withDeferredContacts(campaign::runSend(c).ending, number);
}

// How many listed contacts have not received the campaign yet; empty when the operator stopped the
// count. Callers have to tell this from 0, which is a valid answer and leads to a question about
// no contacts.
std::optional<int> TForm1::notYetSentCount(int campaign)
{
    // On a large base this takes a while: the window stays live and says what it waits for. The
    // connection is the count's meanwhile, so the grid reads no further rows until it is in.
    events().showProgress(u"Contando os listados que ainda não receberam a campanha… (Parar interrompe)"_s);
    countingChanged(true);
    // Restores the display on each way out, exceptions included. It asks whether the listing's own
    // count is running and does not simply pass false, since that count shares the same indicator.
    const auto done = qScopeGuard([this] {
        countingChanged(m_store->listingCount.isRunning());
        events().showProgress({});
    });
    return store::notYetSentCount(IBDatabase1, iConsulta.sql(), campaign, events());
}

// Composes the message as a send would and gathers the checks on it, on the addresses and on the
// domain of the sender. A negative toSend means there is no listing to judge, and the address
// findings are then left out; with 0 they are still gathered.
std::unique_ptr<campaign::PreSendChecks> TForm1::preSendChecks(int toSend, const std::optional<campaign::Campaign> &picked,
                                                               const PaceNow &pace)
{
    const QString selector = m_settings.dkimSelector();
    const std::unique_ptr<campaign::CampaignMessage> message =
        campaign::composeMessage(sendSettings(), picked, pictureFolder());
    const QString sender = m_settings.SmtpUserName.trimmed();
    // The sender serves as the recipient, so the message can be checked as a whole without using a
    // contact's address. A user name that is not a plain address is skipped, and the message stays
    // without recipients.
    if (mailer::isPlainAddress(sender))
        message->setRecipients(mailer::parseAddressList(sender));
    campaign::OfflineCheckInput in;
    in.campaign = store::campaignNumber(cbxCamapnha->currentText());
    in.toSend = toSend;
    in.pacingText = campaign::paceProfileText(pace.profile);
    if (pace.paused)
        in.pausedUntil = pace.paused->until;
    if (toSend >= 0)
        in.addresses = addresscheck::listedProblems(IBDatabase1, iConsulta.sql(), events());
    QList<campaign::CheckLine> offline = campaign::offlineChecks(IBDatabase1, *message, in);
    auto checks = std::make_unique<campaign::PreSendChecks>(std::move(offline), m_makeResolver(), sender, selector);
    addOneClickCheck(*checks);
    return checks;
}

void TForm1::addOneClickCheck(campaign::PreSendChecks &checks)
{
    campaign::OneClickInput in;
    in.unsubscribeUrl = m_settings.UnsubscribeUrl;
    in.serviceUrl = m_settings.UnsubscribeServiceUrl;
    // Decided from the two addresses set just above, so they have to be filled in first. The base
    // is asked for the last journal read just when the probe is going to need it.
    if (campaign::needsHealthProbe(in))
        in.lastJournalRead = campaign::lastWebJournalRead(IBDatabase1);
    checks.addOneClickCheck(in, std::make_unique<campaign::QtHealthProbe>());
}

// Shows the checks without sending. It parses the limit with parseSendLimit and not with
// sendLimitFrom, so a text that is no number does not throw here: toSend stays -1 and the checks
// that need no listing are still shown. A parsed limit of 0 gives 0, not -1.
void TForm1::BtnVerificarClick()
{
    // What a send would reach now; nothing listed when there is no listing or no usable limit.
    int toSend = -1;
    const std::optional<int> limit = campaign::parseSendLimit(eNumEnvios->text());
    if (iConsulta.isOpen() && limit) {
        const int number = store::campaignNumber(cbxCamapnha->currentText());
        const std::optional<int> waiting = notYetSentCount(number);
        if (!waiting)
            return;
        // The same sum as in Button2Click, so the list of checks and the question before a send
        // speak of the same number of contacts.
        toSend = std::max(0, std::min(*waiting, *limit - iEnviados));
    }
    const std::unique_ptr<campaign::PreSendChecks> checks = preSendChecks(toSend, pickedCampaign(), paceNow());
    // checks is declared before the dialog and so is destroyed after it, which keeps the reference
    // handed over here valid while the dialog exists.
    CheckListDialog dialog(*checks, this);
    dialog.exec();
}

// Renders the message for one sample contact and shows it; nothing is sent. Contact and recipient
// are set before render, because the result depends on both.
void TForm1::BtnVisualizarClick()
{
    const std::unique_ptr<campaign::CampaignMessage> composed =
        campaign::composeMessage(sendSettings(), pickedCampaign(), pictureFolder());
    campaign::CampaignMessage &message = *composed;
    message.setContact(sampleContact());
    // The listing's current contact as the sample, or the sender's own address without one.
    QString sample = m_settings.SmtpUserName.trimmed();
    // Two forms of the same recipient: sample is the bare address that goes into the message, to
    // is the text shown to the operator, with the contact's name in front when there is a listing.
    // When EMAIL holds several addresses, just the first is used.
    QString to = sample;
    if (!iConsulta.isEmpty()) {
        const mailer::MailAddressList listed = mailer::parseAddressList(iConsulta.text(u"EMAIL"_s));
        if (!listed.isEmpty()) {
            sample = listed.first().address;
            to = u"%1 <%2>"_s.arg(iConsulta.text(u"NOME"_s).trimmed(), sample);
        }
    }
    // A sample that is not a plain address is not parsed as a recipient. The preview still opens,
    // with a message that has none.
    if (mailer::isPlainAddress(sample))
        message.setRecipients(mailer::parseAddressList(sample));
    message.checkPicture();
    const QByteArray wire = message.render();
    showMessagePreview(this, message, wire.size(), to);
}

// Sends the message to the addresses the operator types, filled with the sample contact. iEnviados
// is not handed to this run, so a test takes nothing from the limit. An empty answer counts as
// cancelled.
common::JobResult TForm1::BtnEnviarTesteClick()
{
    const std::optional<QString> answer = dialogs().input(
        u"Enviar teste"_s, u"Enviar a mensagem de teste para:"_s, m_settings.SmtpUserName.trimmed());
    if (!answer || answer->trimmed().isEmpty())
        return {};
    // Every address is checked before anything goes out.
    const QStringList addresses = campaign::testAddresses(*answer);
    const QString list = addresses.join(u"; "_s);
    campaign::SendSettings settings = sendSettings();
    QString pictures = pictureFolder();
    std::optional<campaign::Campaign> picked = pickedCampaign();
    const int number = store::campaignNumber(cbxCamapnha->currentText());
    // The function for the limit and the pace profile are left empty, since the number of typed
    // addresses already bounds a test. The moved locals are not to be used after this.
    campaign::TestSendContext c{campaign::RunPlan{{}, std::move(settings), std::move(picked), number, 'T', {},
                                                  std::move(pictures), m_settings.returnKeyPath()},
                                events()};
    c.db = &IBDatabase1;
    c.contact = sampleContact();
    m_io->lStatusEnvEmail.setText(u"...Enviando mensagem de teste para "_s + list);
    // sendTestMessage follows directly, so the status text is painted now; otherwise it might not
    // show until the sending is over.
    events().repaint();
    const qsizetype size = campaign::sendTestMessage(c, list);
    common::JobResult result;
    result.status = &m_io->lStatusEnvEmail;
    // Two forms of the text: one address is named alone, several come with their number in front.
    // The number and the list are filled in by one arg call and the size by the next, which takes
    // the placeholder that is left.
    result.statusAfterBox =
        addresses.size() == 1
            ? u"Mensagem de teste enviada para %1 (%2 bytes)"_s.arg(list).arg(size)
            : u"Mensagem de teste enviada para %1: %2 (%3 bytes)"_s
                  .arg(common::plural(addresses.size(), u"endereço"_s, u"endereços"_s), list)
                  .arg(size);
    result.counts = {{u"bytes"_s, size}, {u"endereços"_s, addresses.size()}};
    return result;
}

common::JobResult TForm1::Button11Click()
{
    const quint16 port = m_settings.pop3Port();
    // Port 0 is a valid setting that stands for having no mailbox, so it is refused here, where a
    // mailbox is needed, and not when the settings are read.
    if (port == 0)
        throw common::Error(u"Configuração Pop3Port: 0 quer dizer sem caixa POP3, e sem ela não há retornos a "
                            "ler; informe Pop3Host e Pop3Port"_s);
    campaign::ReturnRunContext c{store().db, m_io->lStatusEnvEmail, m_io->PB_EnvioEmails, m_io->mLog,
                                 dialogs(), events(),
                                 {m_settings.Pop3Host, port, m_settings.pop3UserName(), m_settings.pop3Password(),
                                  {m_settings.mailRequireTls(), m_settings.MailCaFile}},
                                 m_settings.unsubscribeAddress(), m_settings.returnKeyPath()};
    // The journal of the unsubscribe service is fetched in the same run when its address is set.
    // With a blank address webJournal stays as it was built, and the run works from the mailbox.
    if (!m_settings.UnsubscribeServiceUrl.trimmed().isEmpty())
        c.webJournal = campaign::httpJournalFetch(m_settings.UnsubscribeServiceUrl, m_settings.UnsubscribeServiceSecret,
                                                  events());
    // Returns mark contacts by address, wherever they stand in the listing.
    iConsulta.markAllChanged();
    // The listing has been marked before this call, so its rows are read again even if the run is
    // stopped or throws after it has changed some contacts.
    return campaign::readReturns(c).ending;
}

void TForm1::BtnCampanhasClick()
{
    CampaignsDialog dialog(IBDatabase1, dialogs(), sampleContact(), pictureFolder(), this);
    dialog.exec();
    // The picker is read again just when the dialog changed something. This spares a query and
    // leaves the box untouched after a mere look.
    if (dialog.changed())
        refreshCampaignPicker();
}

void TForm1::BtnDescadastrosPendentesClick()
{
    // Modal, so applied() is read once the operator has finished. With nothing applied the listing
    // keeps the rows it has.
    PendingUnsubscribesDialog dialog(store().db, dialogs(), this);
    dialog.exec();
    // The blocks mark contacts by address, wherever they stand in the listing.
    if (dialog.applied() > 0)
        iConsulta.markAllChanged();
}

void TForm1::BtnRelatorioClick()
{
    SendReportDialog dialog(IBDatabase1, dialogs(), store::campaignNumber(cbxCamapnha->currentText()), this);
    dialog.exec();
    // Contacts can be blocked from within the report too, and the grid shows the block state of
    // its rows, so they have to be read again.
    if (dialog.blocked() > 0)
        iConsulta.markAllChanged();
}

// Sends a campaign again to the contacts whose last result was a deferral, a cancellation or a
// refusal. Builds a listing of just those contacts and gives it to the same runSend as
// Button2Click, with the same limit and counter.
common::JobResult TForm1::BtnReenviarClick()
{
    const int number = store::campaignNumber(cbxCamapnha->currentText());
    const QList<campaign::LastResult> last = campaign::lastResults(IBDatabase1, number);
    // Two selections from the same results: without and with the permanent refusals. The second
    // decides whether there is anything to resend, so a campaign with nothing but permanent
    // refusals still reaches the question, where they can be included.
    const QList<campaign::LastResult> failed = campaign::contactsToResend(last, false);
    const QList<campaign::LastResult> withNonexistent = campaign::contactsToResend(last, true);
    if (withNonexistent.isEmpty()) {
        dialogs().information(u"Nenhum contato da campanha %1 para reenviar: nenhum envio registrado foi adiado, "
                              "cancelado ou recusado por último."_s.arg(number));
        return {};
    }
    const int limit = sendLimitFrom(eNumEnvios->text());
    const PaceNow pace = paceNow();
    if (!goAheadDespitePause(pace))
        return {};
    bool includeNonexistent = false;
    const QString question =
        u"Reenviar a campanha %1 por %2:%3 a %4 cujo último envio foi adiado, cancelado ou recusado?\n\n"
        "Quem o servidor aceitou ou deixou sem confirmação não recebe de novo. \"Enviar até...\" permite mais %5."_s
            .arg(cbxCamapnha->currentText(), m_settings.SmtpHost, QString::number(sendSettings().smtp.port),
                 common::plural(failed.size(), u"contato"_s, u"contatos"_s))
            .arg(std::max(0, limit - iEnviados));
    // The difference is what the option would add: with 12 contacts in the wider selection and 9
    // in the narrower one, it offers 3 more.
    const QString option = u"incluir recusas definitivas (caixa ou domínio inexistente, 5.1.x): mais %1"_s.arg(
        withNonexistent.size() - failed.size());
    if (!dialogs().confirmWithOption(question, option, includeNonexistent))
        return {};
    QList<campaign::LastResult> chosen = includeNonexistent ? withNonexistent : failed;
    // The provider keeps deferring these: the operator decides apart whether to try them again now.
    const qsizetype repeated = std::count_if(chosen.cbegin(), chosen.cend(),
                                             [](const campaign::LastResult &r) { return r.repeatedlyDeferred(); });
    if (repeated > 0 &&
        !dialogs().confirm(u"%1 (5 vezes ou mais, em 5 dias ou mais): o provedor continua a recusá-los por enquanto.\n\n"
                           "Incluí-los neste reenvio? Não: os outros %2 são reenviados."_s
                               .arg(common::plural(repeated, u"contato foi adiado repetidamente"_s,
                                                   u"contatos foram adiados repetidamente"_s))
                               .arg(chosen.size() - repeated))) {
        // Chosen anew from the full results with the repeated deferrals left out. Of 40 chosen
        // with 6 repeated, a no leaves 34. If all of them were repeated nothing is left, and the
        // command ends here.
        chosen = campaign::contactsToResend(last, includeNonexistent, false);
        if (chosen.isEmpty())
            return {};
    }
    // Replaces the current listing with the chosen contacts, because the run works through
    // whatever is listed. The filter's listing is gone afterwards and Filtrar brings it back.
    // False means the operator stopped the reading.
    if (!store::runListing(store(), campaign::resendListingCondition(IBDatabase1, chosen), m_io->lStatusEnvEmail,
                           m_io->PB_EnvioEmails, events()))
        return common::JobResult{common::JobEnd::Stopped};
    campaign::SendSettings settings = sendSettings();
    QString pictures = pictureFolder();
    QString returnKeyPath = m_settings.returnKeyPath();
    // The plan is the one of Button2Click but for 'R', which sets a resend apart in the records.
    // The settings are read again here, after the questions.
    campaign::SendRunContext c{store(), iEnviados, m_io->lStatusEnvEmail, m_io->PB_EnvioEmails, m_io->mLog,
                               dialogs(), events(),
                               campaign::RunPlan{[this] { return eNumEnvios->text(); }, std::move(settings),
                                                 pickedCampaign(), number, 'R', pace.profile, std::move(pictures),
                                                 std::move(returnKeyPath)}};
    return withDeferredContacts(campaign::runSend(c).ending, number);
}

void TForm1::Button5Click()
{
    // The counter is what the limit is measured against. After 300 sent with a limit of 300
    // nothing more goes out; at zero the full 300 are free again. The records of what was sent do
    // not change.
    iEnviados = 0;
    m_io->lStatusEnvEmail.setText(u"Contador zerado"_s);
}

void TForm1::Button9Click()
{
    // The address with the provider's domain the check suggests, when it suggested one.
    QString suggested;
    if (!iConsulta.isEmpty()) {
        const QString email = iConsulta.text(u"EMAIL"_s);
        const addresscheck::FieldVerdict v = m_addressVerdicts.value(email);
        // A field with a comma or a semicolon holds several addresses, and the suggested domain
        // could belong to either of them, so no suggestion is made. Otherwise the part up to the
        // last @ is kept: with the @ at index 4, left(5) gives the name and the @, and the
        // suggested domain follows.
        if (v.problem == addresscheck::AddressProblem::Typo && !email.contains(u',') && !email.contains(u';'))
            suggested = email.left(email.lastIndexOf(u'@') + 1).trimmed() + v.suggestion;
    }
    // With suggested empty the editing starts without a proposal. With a text in it the operator
    // still decides, since it is just handed over.
    blocklist::editEmail(store(), dialogs(), suggested);
}

void TForm1::BloquearSelecionado1Click()
{
    blocklist::blockSelected(store(), dialogs());
}

common::JobResult TForm1::BloquearTodososSelecionados1Click()
{
    // Works through the whole listing, which can be long, so unlike the block of a single contact
    // it gets the progress bar and the events and returns how it ended.
    return blocklist::blockAllListed(store(), dialogs(), m_io->PB_EnvioEmails, events());
}

void TForm1::BtnDesbloquearClick()
{
    blocklist::unblockSelected(store(), dialogs());
}
