/*
 * Lists the held unsubscribe requests and lets the operator block or discard the selected ones.
 * Grid row n stands for m_requests[n], and both the text panel and the decisions rest on that
 * match, so the grid is never sorted on its own. Either decision copies the selected requests,
 * asks for confirmation, changes the database, reads the list again and then tells the result.
 * Blocking goes through the job line with its progress and may stop halfway; discarding is one
 * direct call.
 */
#include "pendingunsubscribes.h"

#include "dialogjob.h"
#include "dialogkit.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

using namespace Qt::StringLiterals;

// Builds all the widgets and their connections before the closing reload(), which already writes
// to the grid, the text panel and both decision buttons.
PendingUnsubscribesDialog::PendingUnsubscribesDialog(store::Database &db, common::Dialogs &dialogs, QWidget *parent)
    : QDialog(parent), m_db(db), m_dialogs(dialogs)
{
    setObjectName(u"DlgDescadastrosPendentes"_s);
    setWindowTitle(u"Descadastros a confirmar"_s);
    auto *layout = new QVBoxLayout(this);
    auto *note = new QLabel(u"Pedidos de descadastro que não trazem o token da mensagem enviada: qualquer um pode "
                            "escrever o remetente. Bloqueie só os que reconhece."_s,
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);
    GridDescadastros = new QTableWidget(0, 4, this);
    GridDescadastros->setObjectName(u"GridDescadastros"_s);
    GridDescadastros->setHorizontalHeaderLabels({u"Endereço"_s, u"Assunto"_s, u"Recebido em"_s, u"Conta"_s});
    GridDescadastros->setSelectionBehavior(QAbstractItemView::SelectRows);
    GridDescadastros->setSelectionMode(QAbstractItemView::ExtendedSelection);
    GridDescadastros->setEditTriggers(QAbstractItemView::NoEditTriggers);
    GridDescadastros->horizontalHeader()->setStretchLastSection(true);
    GridDescadastros->verticalHeader()->hide();
    layout->addWidget(GridDescadastros, 1);
    m_job = new DialogJob(dialogs, u"BtnPararDescadastros"_s, this);
    layout->addWidget(m_job);
    // Anyone may have written these words: shown as plain text, never as markup.
    lTextoDescadastro = new QLabel(this);
    lTextoDescadastro->setObjectName(u"lTextoDescadastro"_s);
    lTextoDescadastro->setTextFormat(Qt::PlainText);
    lTextoDescadastro->setWordWrap(true);
    lTextoDescadastro->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lTextoDescadastro->setFrameShape(QFrame::StyledPanel);
    lTextoDescadastro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Six lines of height are kept even for an empty excerpt, so short texts do not collapse the
    // panel.
    lTextoDescadastro->setMinimumHeight(lTextoDescadastro->fontMetrics().lineSpacing() * 6);
    layout->addWidget(lTextoDescadastro);
    lResultadoDescadastros = new QLabel(this);
    lResultadoDescadastros->setObjectName(u"lResultadoDescadastros"_s);
    lResultadoDescadastros->setTextFormat(Qt::PlainText);
    lResultadoDescadastros->setWordWrap(true);
    layout->addWidget(lResultadoDescadastros);
    auto *buttons = new QHBoxLayout;
    BtnAplicarDescadastros = new QPushButton(u"Bloquear selecionados"_s, this);
    BtnAplicarDescadastros->setObjectName(u"BtnAplicarDescadastros"_s);
    BtnDescartarDescadastros = new QPushButton(u"Descartar selecionados"_s, this);
    BtnDescartarDescadastros->setObjectName(u"BtnDescartarDescadastros"_s);
    BtnFecharDescadastros = new QPushButton(u"Fechar"_s, this);
    BtnFecharDescadastros->setObjectName(u"BtnFecharDescadastros"_s);
    buttons->addWidget(BtnAplicarDescadastros);
    buttons->addWidget(BtnDescartarDescadastros);
    buttons->addStretch(1);
    buttons->addWidget(BtnFecharDescadastros);
    layout->addLayout(buttons);
    connect(BtnAplicarDescadastros, &QPushButton::clicked, this, [this] { reportingErrors(m_dialogs, [this] { applySelected(); }); });
    connect(BtnDescartarDescadastros, &QPushButton::clicked, this, [this] { reportingErrors(m_dialogs, [this] { dismissSelected(); }); });
    connect(BtnFecharDescadastros, &QPushButton::clicked, this, &QDialog::accept);
    // A decision needs at least one selected row; both buttons follow the selection as it changes.
    connect(GridDescadastros, &QTableWidget::itemSelectionChanged, this, [this] {
        const bool any = !GridDescadastros->selectionModel()->selectedRows().isEmpty();
        BtnAplicarDescadastros->setEnabled(any);
        BtnDescartarDescadastros->setEnabled(any);
    });
    // The text follows the current cell, not the selection: with several rows selected, it is the
    // current row's request that can be read.
    connect(GridDescadastros, &QTableWidget::currentCellChanged, this, [this] { showCurrentText(); });
    describeByName(this);
    resize(720, 480);
    reload();
}

// Ends with nothing selected, because after a decision the same row numbers may stand for other
// requests.
void PendingUnsubscribesDialog::reload()
{
    // The list is replaced before the grid is resized: removing rows can move the current cell,
    // which calls showCurrentText() at once, and that must already read the new list.
    m_requests = campaign::pendingUnsubscribes(m_db);
    GridDescadastros->setRowCount(int(m_requests.size()));
    for (int row = 0; row < m_requests.size(); ++row) {
        const campaign::PendingUnsubscribe &r = m_requests[row];
        GridDescadastros->setItem(row, 0, new QTableWidgetItem(r.address));
        GridDescadastros->setItem(row, 1, new QTableWidgetItem(r.subject));
        GridDescadastros->setItem(row, 2, new QTableWidgetItem(r.seenAt.toString(u"dd/MM/yyyy HH:mm"_s)));
        GridDescadastros->setItem(row, 3, new QTableWidgetItem(r.account));
    }
    GridDescadastros->resizeColumnToContents(0);
    // Called by hand because the current row may keep its number while its request changes, and
    // then currentCellChanged does not fire.
    showCurrentText();
    GridDescadastros->clearSelection();
    // Set explicitly: clearing an already empty selection emits no signal, so at first opening the
    // buttons would stay enabled.
    BtnAplicarDescadastros->setEnabled(false);
    BtnDescartarDescadastros->setEnabled(false);
}

// currentRow() is -1 when no cell is current, as in an empty grid; the panel is then emptied.
void PendingUnsubscribesDialog::showCurrentText()
{
    const int row = GridDescadastros->currentRow();
    lTextoDescadastro->setText(row >= 0 && row < m_requests.size() ? m_requests[row].excerpt : QString());
}

namespace {

// The addresses a decision was about, the first few by name.
QString addressesOf(const QList<campaign::PendingUnsubscribe> &requests)
{
    // With 7 requests, the first 5 addresses are named and the text ends in " e mais 2".
    constexpr qsizetype kNamed = 5;
    QStringList names;
    for (const campaign::PendingUnsubscribe &r : requests.mid(0, kNamed))
        names << r.address;
    QString text = names.join(u", "_s);
    if (requests.size() > kNamed)
        text += u" e mais %1"_s.arg(requests.size() - kNamed);
    return text;
}

} // namespace

// Returns copies, so they outlive the reload() that replaces m_requests. The set puts the rows in
// grid order whatever the order of the clicks: rows 4 and 1 come out as 1, 4.
QList<campaign::PendingUnsubscribe> PendingUnsubscribesDialog::selected() const
{
    std::set<int> rows;
    for (const QModelIndex &index : GridDescadastros->selectionModel()->selectedRows())
        rows.insert(index.row());
    QList<campaign::PendingUnsubscribe> out;
    for (const int row : rows) {
        if (row >= 0 && row < m_requests.size())
            out << m_requests[row];
    }
    return out;
}

// Relies on run() returning only when the work has ended: the job captures the locals by
// reference, and applied is read right after it.
void PendingUnsubscribesDialog::applySelected()
{
    const QList<campaign::PendingUnsubscribe> chosen = selected();
    if (chosen.isEmpty())
        return;
    if (!m_dialogs.confirm(u"Bloquear %1 endereço(s) que pediram descadastro sem token? Só o remetente da mensagem "
                           "diz de quem é o pedido."_s.arg(chosen.size())))
        return;
    qsizetype applied = 0;
    m_job->run([&](DialogJob::Io &io) {
        io.status.setText(u"Bloqueando os endereços dos pedidos…"_s);
        io.bar.setMaximum(int(chosen.size()));
        common::ProgressLine line(io.events, u"Descadastros a confirmar"_s, chosen.size());
        // The result counts requests from the front of chosen, which is what lets first(applied)
        // name the blocked ones below. The callback moves the bar and the progress line together.
        applied = campaign::applyPendingUnsubscribes(m_db, chosen, io.events, [&](qsizetype n) {
            io.bar.setPosition(int(n));
            line.update(n);
        });
        // Adds up over all the jobs of this dialog, including what was blocked before a stop.
        m_applied += int(applied);
        common::JobResult ending;
        ending.counts = {{u"bloqueados"_s, applied}};
        // Fewer than chosen means a stop: with 3 of 10 blocked, the job ends as Stopped and its
        // box tells both numbers.
        if (applied < chosen.size()) {
            ending.end = common::JobEnd::Stopped;
            ending.box = u"Interrompido: %1 de %2 pedidos bloqueados."_s.arg(applied).arg(chosen.size());
        }
        return ending;
    });
    reload();
    // Requests are applied in their order: a stop leaves the last ones held.
    lResultadoDescadastros->setText(u"%1 por descadastro: %2"_s.arg(
        common::plural(applied, u"endereço bloqueado"_s, u"endereços bloqueados"_s), addressesOf(chosen.first(applied))));
}

// QDialog brings accept, reject, Esc and the window's close button here. While a job runs, closing
// only asks it to stop and the dialog stays open, so the widgets the job writes to are not taken
// from under it; a further close is needed afterwards.
void PendingUnsubscribesDialog::done(int result)
{
    if (m_job->isRunning()) {
        m_job->stop();
        return;
    }
    QDialog::done(result);
}

// Leaves m_applied alone, since nobody is blocked here.
void PendingUnsubscribesDialog::dismissSelected()
{
    const QList<campaign::PendingUnsubscribe> chosen = selected();
    if (chosen.isEmpty())
        return;
    if (!m_dialogs.confirm(u"Descartar %1 pedido(s) de descadastro sem bloquear ninguém?"_s.arg(chosen.size())))
        return;
    campaign::dismissPendingUnsubscribes(m_db, chosen);
    reload();
    // chosen still holds the discarded requests, though reload() has just replaced the list they
    // came from.
    lResultadoDescadastros->setText(u"%1 sem bloquear ninguém: %2"_s.arg(
        common::plural(chosen.size(), u"pedido descartado"_s, u"pedidos descartados"_s), addressesOf(chosen)));
}
