#include "campaignsdialog.h"

#include "dialogkit.h"
#include "messagepreview.h"

#include <campaign/htmlimport.h>
#include <campaign/message.h>

#include <QCheckBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// Hands the same pointer back with its own type, so a widget can be created, named and assigned to
// its member in one expression.
template <typename T>
T *named(T *widget, const char *name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// Starting source for a new campaign: a greeting, an empty paragraph to write in and a closing
// line with the unsubscribe link. The {{...}} marks stay literal here, because they belong to the
// campaign's source and are not yet tied to a contact.
QString newCampaignHtml()
{
    return u"<html>\n<body>\n<p>Olá, {{NOME}}!</p>\n\n<p></p>\n\n"
           "<p style=\"font-size:small\">Para não receber mais nossas mensagens, "
           "<a href=\"{{DESCADASTRO}}\">descadastre-se</a>.</p>\n</body>\n</html>"_s;
}

} // namespace

// ---------------------------------------------------------------- the editor

CampaignEditor::CampaignEditor(store::Database &db, common::Dialogs &dialogs, campaign::Campaign campaign,
                               campaign::ContactFields sample, QWidget *parent)
    : QDialog(parent), m_db(db), m_dialogs(dialogs), m_campaign(std::move(campaign)), m_sample(std::move(sample))
{
    // From here on the campaign is read through m_campaign, since the constructor's parameter has
    // already been moved from.
    setObjectName(u"DlgCampanha"_s);
    setWindowTitle(u"Campanha %1"_s.arg(m_campaign.number));
    eNomeCampanha = named(new QLineEdit(m_campaign.name, this), "eNomeCampanha");
    eAssuntoCampanha = named(new QLineEdit(m_campaign.subject, this), "eAssuntoCampanha");
    eRemetenteCampanha = named(new QLineEdit(m_campaign.senderName, this), "eRemetenteCampanha");
    eRemetenteCampanha->setPlaceholderText(u"vazio: o nome do remetente das Configurações"_s);
    // The outer braces are added around the joined list and the inner ones come from the
    // separator: names A and B give "{{A}} {{B}}". The label is selectable so that a field can be
    // copied into the HTML.
    auto *fields = new QLabel(u"Campos pessoais: {{"_s + campaign::personalFieldNames().join(u"}} {{"_s) + u"}}"_s, this);
    fields->setTextInteractionFlags(Qt::TextSelectableByMouse);

    mHtmlCampanha = named(new QPlainTextEdit(m_campaign.html, this), "mHtmlCampanha");
    mHtmlCampanha->setLineWrapMode(QPlainTextEdit::NoWrap);
    tbPreviaCampanha = named(new MessageBrowser(this), "tbPreviaCampanha");
    tbPreviaCampanha->setPictures(m_campaign.pictures);
    auto *split = new QSplitter(Qt::Horizontal, this);
    split->addWidget(mHtmlCampanha);
    split->addWidget(tbPreviaCampanha);
    // QSplitter treats these as relative weights, so source and preview share the width equally.
    split->setSizes({1, 1});

    cbTextoDoHtml = named(new QCheckBox(u"Texto simples derivado do HTML"_s, this), "cbTextoDoHtml");
    // A blank text part stands for "derived from the HTML". edited() keeps to the same rule by
    // returning no text while the box is ticked, so the choice survives saving and reopening.
    cbTextoDoHtml->setChecked(m_campaign.text.trimmed().isEmpty());
    mTextoCampanha = named(new QPlainTextEdit(this), "mTextoCampanha");
    mTextoCampanha->setPlainText(cbTextoDoHtml->isChecked() ? campaign::plainTextOf(m_campaign.html) : m_campaign.text);
    // Read-only and the ticked box must always agree: the textChanged handler below uses the
    // read-only state to tell derived text from text written by hand.
    mTextoCampanha->setReadOnly(cbTextoDoHtml->isChecked());
    mTextoCampanha->setMaximumHeight(140);
    lAvisosCampanha = named(new QLabel(this), "lAvisosCampanha");
    lAvisosCampanha->setWordWrap(true);
    lAvisosCampanha->setTextInteractionFlags(Qt::TextSelectableByMouse);

    BtnSalvarCampanha = named(new QPushButton(u"Salvar"_s, this), "BtnSalvarCampanha");
    BtnCancelarCampanha = named(new QPushButton(u"Cancelar"_s, this), "BtnCancelarCampanha");

    auto *form = new QFormLayout;
    form->addRow(u"Nome:"_s, eNomeCampanha);
    form->addRow(u"Assunto:"_s, eAssuntoCampanha);
    form->addRow(u"Remetente:"_s, eRemetenteCampanha);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(BtnSalvarCampanha);
    buttons->addWidget(BtnCancelarCampanha);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(fields);
    layout->addWidget(split, 1);
    layout->addWidget(cbTextoDoHtml);
    layout->addWidget(mTextoCampanha);
    layout->addWidget(lAvisosCampanha);
    layout->addLayout(buttons);

    // The preview follows the typing without redrawing at every key.
    m_previewTimer = new QTimer(this);
    // Each change restarts the timer, so refresh runs once, 300 ms after the last one: keys at 0,
    // 100 and 200 ms lead to a single refresh at 500 ms.
    m_previewTimer->setSingleShot(true);
    m_previewTimer->setInterval(300);
    connect(m_previewTimer, &QTimer::timeout, this, &CampaignEditor::refresh);
    // Connected only after the widgets have received their first contents, so that loading a
    // campaign does not count as editing it.
    const auto changed = [this] {
        m_modified = true;
        m_previewTimer->start();
    };
    // textEdited reports typing by the user but not setText, so filling one of these fields from
    // code would neither mark the campaign modified nor start the timer.
    for (QLineEdit *e : {eNomeCampanha, eAssuntoCampanha, eRemetenteCampanha})
        connect(e, &QLineEdit::textEdited, this, changed);
    connect(mHtmlCampanha, &QPlainTextEdit::textChanged, this, changed);
    connect(mTextoCampanha, &QPlainTextEdit::textChanged, this, [this] {
        if (!mTextoCampanha->isReadOnly())
            m_modified = true;
    });
    // Unticking leaves the derived text in place as a start for manual editing. Ticking lets
    // refresh replace whatever was written by hand with text taken from the HTML, at once and
    // without waiting for the timer.
    connect(cbTextoDoHtml, &QCheckBox::toggled, this, [this](bool derived) {
        mTextoCampanha->setReadOnly(derived);
        m_modified = true;
        refresh();
    });
    // A failed save leaves the editor open with everything typed still in the fields.
    connect(BtnSalvarCampanha, &QPushButton::clicked, this, [this] {
        if (save())
            QDialog::done(Accepted);
    });
    // reject() ends in the virtual done(), so Cancel, Esc and the window's close button all pass
    // through the question about unsaved changes.
    connect(BtnCancelarCampanha, &QPushButton::clicked, this, &QDialog::reject);
    describeByName(this);
    resize(1100, 720);
    refresh();
    m_modified = false;
}

// Builds the campaign as the fields show it now. It starts from m_campaign so that what has no
// field here, such as the number, the pictures and the archived state, is carried over unchanged.
// Name, subject and sender are trimmed; the HTML and a handwritten text are taken as typed.
campaign::Campaign CampaignEditor::edited() const
{
    campaign::Campaign c = m_campaign;
    c.name = eNomeCampanha->text().trimmed();
    c.subject = eAssuntoCampanha->text().trimmed();
    const QString sender = eRemetenteCampanha->text().trimmed();
    c.senderName = sender.isEmpty() ? QString() : sender;
    c.html = mHtmlCampanha->toPlainText();
    c.text = cbTextoDoHtml->isChecked() ? QString() : mTextoCampanha->toPlainText();
    return c;
}

void CampaignEditor::refresh()
{
    const campaign::Campaign c = edited();
    campaign::CampaignMessage message(u"remetente@exemplo.com.br"_s, QString(), c);
    message.setContact(m_sample);
    tbPreviaCampanha->setHtml(message.htmlText());
    if (cbTextoDoHtml->isChecked()) {
        const QSignalBlocker quiet(mTextoCampanha);
        mTextoCampanha->setPlainText(campaign::plainTextOf(c.html));
    }
    QStringList notes;
    try {
        for (const QString &r : campaign::removalNotes(campaign::checkCampaign(c).removed))
            notes << u"Sai do HTML ao salvar: "_s + r;
    } catch (const common::Error &e) {
        notes << u"Não pode ser salva: "_s + e.message();
    }
    for (const QString &r : std::as_const(m_importNotes))
        notes << u"Removido do HTML importado: "_s + r;
    notes += campaign::campaignWarnings(c);
    lAvisosCampanha->setText(notes.join(u'\n'));
}

void CampaignEditor::setImportNotes(const QStringList &removed)
{
    m_importNotes = removed;
    refresh();
}

bool CampaignEditor::save()
{
    bool declined = false;
    const bool done = reportingErrors(m_dialogs, [this, &declined] {
        const campaign::Campaign c = edited();
        campaign::checkCampaign(c); // a refusal comes before the question
        const int sent = campaign::sentContactCount(m_db, c.number);
        if (sent > 0 && !m_dialogs.confirm(u"A campanha já foi enviada a %1; as próximas execuções usarão a nova "
                                           "revisão."_s.arg(common::plural(sent, u"contato"_s, u"contatos"_s)))) {
            declined = true;
            return;
        }
        m_campaign = campaign::saveCampaign(m_db, c);
        m_modified = false;
    });
    return done && !declined;
}

// Returning without calling the base class keeps the dialog open, which is how a declined
// confirmation cancels the closing.
void CampaignEditor::done(int result)
{
    if (result != Accepted && m_modified &&
        !m_dialogs.confirm(u"Descartar as alterações da campanha %1?"_s.arg(m_campaign.number)))
        return;
    QDialog::done(result);
}

// ---------------------------------------------------------------- the list

CampaignsDialog::CampaignsDialog(store::Database &db, common::Dialogs &dialogs, campaign::ContactFields sample,
                                 QString pictureDir, QWidget *parent)
    : QDialog(parent), m_db(db), m_dialogs(dialogs), m_sample(std::move(sample)), m_pictureDir(std::move(pictureDir))
{
    setObjectName(u"DlgCampanhas"_s);
    setWindowTitle(u"Campanhas"_s);
    GridCampanhas = named(new QTableWidget(0, 4, this), "GridCampanhas");
    // The order of these four headers must match the order of the cells built in reload().
    GridCampanhas->setHorizontalHeaderLabels({u"Número"_s, u"Nome"_s, u"Assunto"_s, u"Alterada em"_s});
    GridCampanhas->setSelectionBehavior(QAbstractItemView::SelectRows);
    GridCampanhas->setSelectionMode(QAbstractItemView::SingleSelection);
    // Cells cannot be edited in place, which leaves the double click free to open the editor.
    GridCampanhas->setEditTriggers(QAbstractItemView::NoEditTriggers);
    GridCampanhas->horizontalHeader()->setStretchLastSection(true);
    GridCampanhas->verticalHeader()->hide();

    auto *buttons = new QVBoxLayout;
    // Creates one command button, in the order it is to appear. The click handler copies the
    // member pointer, because the helper's own parameters are gone by the time of a click.
    const auto button = [&](const QString &text, const char *name, void (CampaignsDialog::*handler)()) {
        auto *b = named(new QPushButton(text, this), name);
        buttons->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, handler] { reportingErrors(m_dialogs, [this, handler] { (this->*handler)(); }); });
        return b;
    };
    BtnNovaCampanha = button(u"Nova"_s, "BtnNovaCampanha", &CampaignsDialog::newCampaign);
    BtnDuplicarCampanha = button(u"Duplicar"_s, "BtnDuplicarCampanha", &CampaignsDialog::duplicateSelected);
    BtnEditarCampanha = button(u"Editar"_s, "BtnEditarCampanha", &CampaignsDialog::editSelected);
    BtnArquivarCampanha = named(new QPushButton(u"Arquivar"_s, this), "BtnArquivarCampanha");
    BtnDesarquivarCampanha = named(new QPushButton(u"Desarquivar"_s, this), "BtnDesarquivarCampanha");
    // These two share setSelectedArchived, whose bool argument does not fit the helper's handler
    // type, so they are connected here with the value copied into each handler.
    for (auto [b, archive] : {std::pair{BtnArquivarCampanha, true}, std::pair{BtnDesarquivarCampanha, false}}) {
        buttons->addWidget(b);
        connect(b, &QPushButton::clicked, this, [this, a = archive] { reportingErrors(m_dialogs, [this, a] { setSelectedArchived(a); }); });
    }
    BtnImportarHtml = button(u"Importar HTML"_s, "BtnImportarHtml", &CampaignsDialog::importHtml);
    BtnExportarCampanha = button(u"Exportar"_s, "BtnExportarCampanha", &CampaignsDialog::exportSelected);
    buttons->addStretch(1);
    BtnFecharCampanhas = named(new QPushButton(u"Fechar"_s, this), "BtnFecharCampanhas");
    buttons->addWidget(BtnFecharCampanhas);
    connect(BtnFecharCampanhas, &QPushButton::clicked, this, &QDialog::accept);
    connect(GridCampanhas, &QTableWidget::cellDoubleClicked, this, [this] { reportingErrors(m_dialogs, [this] { editSelected(); }); });

    auto *layout = new QHBoxLayout(this);
    layout->addWidget(GridCampanhas, 1);
    layout->addLayout(buttons);
    describeByName(this);
    resize(760, 420);
    // Whatever replaces this must also leave a result in the editor, since edit() reads result()
    // as soon as the call returns.
    runEditor = [](CampaignEditor &editor) { editor.exec(); };
    reload();
}

// Fills the grid again from the database and tries to keep the same campaign selected, even if it
// has moved to another row. Row i of the grid must show m_campaigns[i], so the grid must not be
// sorted on its own.
void CampaignsDialog::reload()
{
    // Must come before m_campaigns is replaced: the selected row is translated to a number through
    // the old list, and the new one may hold another campaign at that row.
    const int keep = selectedNumber();
    m_campaigns = campaign::listCampaigns(m_db, true);
    GridCampanhas->setRowCount(int(m_campaigns.size()));
    for (int row = 0; row < m_campaigns.size(); ++row) {
        const campaign::CampaignSummary &c = m_campaigns[row];
        const QStringList cells{QString::number(c.number), c.archived ? c.name + u" (arquivada)"_s : c.name, c.subject,
                                c.changedAt.isValid() ? c.changedAt.toString(u"dd/MM/yyyy HH:mm"_s) : QString()};
        for (int col = 0; col < cells.size(); ++col) {
            auto *item = new QTableWidgetItem(cells[col]);
            // Grey is only a matter of looks; the row stays selectable so that the campaign can be
            // brought back.
            if (c.archived)
                item->setForeground(palette().color(QPalette::Disabled, QPalette::Text));
            // The grid owns its items and deletes the one it replaces.
            GridCampanhas->setItem(row, col, item);
        }
        if (c.number == keep)
            GridCampanhas->selectRow(row);
    }
    GridCampanhas->resizeColumnToContents(0);
    GridCampanhas->setColumnWidth(1, 220);
    // Covers the first filling, when there was no selection to keep.
    if (GridCampanhas->selectionModel()->selectedRows().isEmpty() && !m_campaigns.isEmpty())
        GridCampanhas->selectRow(0);
}

// Gives 0 when nothing is selected or the row lies beyond m_campaigns; the callers take 0 as "do
// nothing".
int CampaignsDialog::selectedNumber() const
{
    const QModelIndexList rows = GridCampanhas->selectionModel()->selectedRows();
    if (rows.isEmpty() || rows.first().row() >= m_campaigns.size())
        return 0;
    return m_campaigns[rows.first().row()].number;
}

// The built-in campaign is composed with its picture from m_pictureDir, the others are read from
// the database. One that has disappeared since the list was filled ends in an exception, which the
// calling command lets through.
campaign::Campaign CampaignsDialog::campaignForCopy(int number) const
{
    if (number == campaign::kBuiltInCampaign)
        return campaign::builtInCampaignCopy(m_pictureDir);
    std::optional<campaign::Campaign> c = campaign::loadCampaign(m_db, number);
    if (!c)
        throw common::Error(u"A campanha %1 não existe mais"_s.arg(number));
    return *c;
}

void CampaignsDialog::edit(campaign::Campaign c, const QStringList &importNotes)
{
    CampaignEditor editor(m_db, m_dialogs, std::move(c), m_sample, this);
    if (!importNotes.isEmpty())
        editor.setImportNotes(importNotes);
    runEditor(editor);
    if (editor.result() == QDialog::Accepted)
        m_changed = true;
    reload();
}

// The number is fetched before the editor opens because both the default name and the window title
// use it.
void CampaignsDialog::newCampaign()
{
    campaign::Campaign c;
    c.number = campaign::nextCampaignNumber(m_db);
    c.name = u"Campanha %1"_s.arg(c.number);
    c.html = newCampaignHtml();
    edit(std::move(c));
}

// Opens the copy as an unsaved campaign. With campaign 3 selected and 8 as the next number, the
// editor shows campaign 8, named "Cópia de" plus the old name, not archived even if campaign 3
// was, and without the original's dates.
void CampaignsDialog::duplicateSelected()
{
    const int number = selectedNumber();
    if (number == 0)
        return;
    campaign::Campaign c = campaignForCopy(number);
    c.number = campaign::nextCampaignNumber(m_db);
    c.name = u"Cópia de "_s + c.name;
    c.archived = false;
    c.createdAt = c.changedAt = QDateTime();
    edit(std::move(c));
}

void CampaignsDialog::editSelected()
{
    const int number = selectedNumber();
    if (number == 0)
        return;
    // Tested here because campaignForCopy would readily build a copy of the built-in campaign, and
    // the editor would then open on it.
    if (number == campaign::kBuiltInCampaign) {
        m_dialogs.information(u"A campanha 1 é a mensagem do próprio programa e não pode ser alterada. Use Duplicar "
                              "para começar uma campanha nova a partir dela."_s);
        return;
    }
    edit(campaignForCopy(number));
}

// If the database call throws, neither m_changed nor the grid is touched.
void CampaignsDialog::setSelectedArchived(bool archived)
{
    const int number = selectedNumber();
    if (number == 0)
        return;
    campaign::setCampaignArchived(m_db, number, archived);
    m_changed = true;
    reload();
}

void CampaignsDialog::importHtml()
{
    const QString path = m_dialogs.openFile();
    if (path.isEmpty())
        return;
    campaign::ImportedHtml imported = campaign::importCampaignHtml(path);
    imported.campaign.number = campaign::nextCampaignNumber(m_db);
    if (imported.campaign.subject.isEmpty())
        imported.campaign.subject = imported.campaign.name;
    edit(std::move(imported.campaign), imported.removed);
}

void CampaignsDialog::exportSelected()
{
    const int number = selectedNumber();
    if (number == 0)
        return;
    // Loaded before the folder is asked for, so a campaign that no longer exists is reported
    // first. The number is set explicitly so that the export carries the selected one however the
    // copy was made.
    const campaign::Campaign c = [&] {
        campaign::Campaign copy = campaignForCopy(number);
        copy.number = number;
        return copy;
    }();
    const QString folder = m_dialogs.chooseFolder();
    if (folder.isEmpty())
        return;
    const QString file = campaign::exportCampaign(c, folder);
    m_dialogs.information(u"Campanha %1 exportada para %2, com %3."_s.arg(number)
                              .arg(QDir::toNativeSeparators(file))
                              .arg(common::plural(c.pictures.size(), u"imagem"_s, u"imagens"_s)));
}
