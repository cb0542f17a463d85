// Layout of the tab "Envio de Emails": filter panel, contact grid, send log.
#include "formlayout.h"

#include "contactgrid.h"
#include "dateedit.h"
#include "filelist.h"
#include "lookupcombo.h"

#include <store/blockaddress.h>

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
#include <QTableView>
#include <QVBoxLayout>

#include <tuple>

using namespace Qt::StringLiterals;
using namespace formlayout;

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

    const QStringList envio = {u"Somente Enviados"_s, u"Somente Não Enviados"_s, u"Todos"_s};
    FT_CbxEnvio = named(editableCombo(envio, Panel1), "FT_CbxEnvio");
    FT_CbxEnvio->setCurrentIndex(-1);
    FT_CbxEnvio->setEditText(QString());
    addField(row1, u"Envio"_s, FT_CbxEnvio, comboWidth(envio));
    FT_DblCidades = named(new LookupCombo(Panel1), "FT_DblCidades");
    addField(row1, u"Cidade"_s, FT_DblCidades, 170);
    Button6 = bang(row1, "Button6");
    FT_DblEstado = named(new LookupCombo(Panel1), "FT_DblEstado");
    addField(row1, u"Estado"_s, FT_DblEstado, comboWidth({u"WW"_s}));
    Button7 = bang(row1, "Button7");
    FT_EdataUltEnvAte = named(new DateEdit(Panel1), "FT_EdataUltEnvAte");
    addField(row1, u"Data Ultimo Envio até..."_s, FT_EdataUltEnvAte, textWidth(u"00/00/0000"_s) + 24);
    FT_CidadeContendo = named(new QLineEdit(Panel1), "FT_CidadeContendo");
    addField(row1, u"Cidade contendo"_s, FT_CidadeContendo, 120);
    FT_CidadeComecando = named(new QLineEdit(Panel1), "FT_CidadeComecando");
    addField(row1, u"Cidade começando"_s, FT_CidadeComecando, 120);
    eNumEnvios = named(new QLineEdit(u"300"_s, Panel1), "eNumEnvios");
    addField(row1, u"Enviar até..."_s, eNumEnvios, textWidth(u"1000000"_s));
    // The message as it goes out, seen or sent to one address before the campaign.
    for (auto [button, text, name] : {std::tuple{&BtnVisualizar, u"Visualizar"_s, "BtnVisualizar"},
                                      std::tuple{&BtnEnviarTeste, u"Enviar teste"_s, "BtnEnviarTeste"}}) {
        *button = named(new QPushButton(text, Panel1), name);
        (*button)->setCursor(Qt::PointingHandCursor);
        addField(row1, QString(), *button, 100);
    }
    row1->setColumnStretch(col, 1);

    // Second row: the campaign, the commands, the block choice and the address text.
    auto *row2 = newRow(2);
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
    const QStringList bloqueio = {u"Todos"_s, u"Somente Bloqueados"_s, u"Somente não Bloqueados"_s,
                                  u"Na lista de bloqueio"_s};
    FT_CbxBlock = named(editableCombo(bloqueio, Panel1), "FT_CbxBlock");
    FT_CbxBlock->setCurrentIndex(2);
    addField(row2, u"Bloqueio"_s, FT_CbxBlock, comboWidth(bloqueio));
    FT_EmailContendo = named(new QLineEdit(Panel1), "FT_EmailContendo");
    addField(row2, u"Email Contendo"_s, FT_EmailContendo, 3 * FT_CidadeContendo->minimumWidth());
    // About three times as wide as the other texts where the screen has the room, less where not.
    FT_EmailContendo->setMinimumWidth(80);
    FT_EmailContendo->setMaximumWidth(3 * FT_CidadeContendo->minimumWidth() + 60);
    FT_EmailContendo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    row2->setColumnStretch(col - 1, 1);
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
    m_gridModel->setBlockListLookup(
        [this](const QStringList &addresses) { return store::listedKeysAmong(IBDatabase1, addresses); });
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
        const QFontMetrics gfm = JvDBUltimGrid1->fontMetrics();
        // Display widths in characters of the columns that keep their standard width.
        const std::map<QString, int> standard = {{u"CNPJ"_s, 14},
                                                 {u"ESTADO"_s, 2},
                                                 {u"DATA_CAD"_s, 10},
                                                 {u"DATA_ULT_ENV"_s, 10},
                                                 {u"DATA_MT"_s, 10}};
        const std::map<QString, int> fixed = {{u"EMAIL"_s, 202}, {u"NOME"_s, 180}, {u"FANTASIA"_s, 198},
                                              {u"CIDADE"_s, 123}};
        QList<int> widths;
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
