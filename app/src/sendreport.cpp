/*
 * Shows what a campaign's runs sent, message by message, with a summary, a CSV export, a chart by
 * day and the blocking of refused addresses. The choices in the dialog become a LedgerView; the
 * model opens a cursor for it and reads it page by page as the grid scrolls. Long readings go
 * through the one job line, which lends out the database connection meanwhile, so a page asked for
 * at that time is remembered and read when the job ends. The summary is put together from the runs
 * read at opening, and two slower counts join it once they arrive.
 */
#include "sendreport.h"

#include "dialogjob.h"
#include "dialogkit.h"

#include <delivery/returnrecords.h>
#include <common/error.h>
#include <store/blockaddress.h>

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// A run without a reason has not ended yet. A reason missing from the table is shown as it is
// stored.
QString reasonText(const QString &reason)
{
    static const QHash<QString, QString> texts{
        {u"CONCLUIDO"_s, u"Concluído"_s},
        {u"LIMITE"_s, u"Limite da execução"_s},
        {u"PROVEDOR"_s, u"Limite do provedor"_s},
        {u"RITMO"_s, u"Limite de envios por hora ou por dia"_s},
        {u"PAUSA"_s, u"Pausado pelos adiamentos do provedor"_s},
        {u"PARADO"_s, u"Interrompido pelo operador"_s},
        {u"ERRO"_s, u"Falhou"_s},
        {u"INTERROMPIDO"_s, u"Interrompido: o programa parou no meio do envio"_s},
    };
    return reason.isEmpty() ? u"Em andamento"_s : texts.value(reason, reason);
}

// Whatever is neither 'R' nor 'T' reads as an ordinary sending.
QString typeText(char type)
{
    return type == 'R' ? u"reenvio"_s : type == 'T' ? u"teste"_s : u"envio"_s;
}

// The campaign's revision a run sent, after its type; nothing for campaign 1.
QString revisionText(int revision)
{
    return revision > 0 ? u" da revisão %1"_s.arg(revision) : QString();
}

QString countsText(const campaign::RunCounts &n)
{
    // The calls keep the order of the places: each arg() fills the lowest number left, so accepted
    // goes to %1 and listed to %8.
    return u"%1 aceitos, %2 adiados, %3 recusados, %4 não confirmados, %5 cancelados; %6 já enviados e %7 bloqueados "
           "de %8 listados"_s.arg(n.accepted)
        .arg(n.deferred)
        .arg(n.refused)
        .arg(n.unconfirmed)
        .arg(n.cancelled)
        .arg(n.alreadySent)
        .arg(n.blocked)
        .arg(n.listed);
}

const QString kTime = u"dd/MM/yyyy HH:mm"_s;

// A message's result as the grid shows it: its letter, then its word.
QString resultText(const QString &letter)
{
    static const QHash<QString, QString> words{{u"A"_s, u"aceita"_s},        {u"D"_s, u"adiada"_s},
                                               {u"R"_s, u"recusada"_s},      {u"U"_s, u"não confirmada"_s},
                                               {u"C"_s, u"cancelada"_s},     {u"E"_s, u"em andamento"_s},
                                               {u"X"_s, u"endereço inválido"_s},
                                               {u"N"_s, u"domínio sem servidor de e-mail"_s}};
    const auto word = words.constFind(letter);
    // "A" becomes "A - aceita"; a letter without a word is returned alone.
    return word == words.cend() ? letter : letter + u" - "_s + *word;
}

} // namespace

// ---------------------------------------------------------------- the rows

void LedgerModel::show(const campaign::LedgerView &view)
{
    // The grid is emptied before the new reading starts, so rows of the old view never stand under
    // the new choices. The view is stored at the same time, for sort() and refresh() to build on.
    beginResetModel();
    release();
    m_texts.clear();
    m_view = view;
    m_shown = true;
    endResetModel();
    // A sort or a search over a large ledger takes the server a while before its first row.
    QList<QStringList> page;
    // Touches only the cursor and the local page, because the reader may run it while the window
    // is alive. The rows enter the model in append(), after the reader has returned.
    const auto first = [&] {
        m_rows = campaign::openLedger(m_db, view);
        readPage(page);
    };
    try {
        // A false from the reader means the reading was given up, and the cursor is dropped.
        // Without a reader the call runs in place, and the comma expression yields false, which
        // counts as done.
        if (m_reader ? !m_reader(first) : (first(), false))
            release();
    } catch (...) {
        // With the cursor gone the model stays empty and canFetchMore() says no, so the view does
        // not ask again for a reading that failed.
        release();
        throw;
    }
    append(std::move(page));
}

// Ends the reading but keeps the rows already in m_texts: the grid still shows them and simply
// gets no more.
void LedgerModel::release()
{
    m_rows.close();
    m_rows = {};
}

void LedgerModel::readPage(QList<QStringList> &texts)
{
    store::Row row;
    // The page limit is tested before fetch(): the other way round, the row after a full page
    // would be taken from the cursor and lost.
    for (int i = 0; i < kPage && m_rows.fetch(row); ++i) {
        QStringList cells;
        cells.reserve(row.size());
        for (const QVariant &v : std::as_const(row))
            cells << campaign::ledgerText(v);
        texts << cells;
    }
}

void LedgerModel::append(QList<QStringList> page)
{
    // The cursor may have closed while this page was read; it is let go even when the page is
    // empty.
    if (!m_rows.isOpen())
        release();
    // An empty page must not reach beginInsertRows(), whose last row would then come before its
    // first.
    if (page.isEmpty())
        return;
    const qsizetype before = m_texts.size();
    // The last row is inclusive: 200 rows held and 100 new ones give 200 to 299.
    beginInsertRows({}, int(before), int(before + page.size() - 1));
    m_texts << page;
    endInsertRows();
}

// A table has no rows under a cell, so a valid parent has none; the same holds for the columns.
int LedgerModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_texts.size());
}

int LedgerModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(campaign::ledgerColumns().size());
}

// The cells are held as read, and the wording is made here at each paint. That is why a change in
// the set of repeatedly deferred contacts needs no new reading.
QVariant LedgerModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= m_texts.size())
        return {};
    // One line per row: a reply's line breaks show as spaces.
    const QStringList &row = m_texts[index.row()];
    const QString text = row.value(index.column()).simplified();
    if (campaign::ledgerColumns().value(index.column()) == u"RESULTADO"_s) {
        // Looked up once, as the columns are taken to keep their places while the program runs.
        static const qsizetype cnpj = campaign::ledgerColumns().indexOf(u"CNPJ"_s);
        static const qsizetype email = campaign::ledgerColumns().indexOf(u"EMAIL"_s);
        // The key has to be built just like the entries given to setRepeatedlyDeferred(): CNPJ, a
        // null character, address, from the cells as read and not simplified. The separator keeps
        // "12" + "3" apart from "1" + "23".
        if (text == u"D" && m_repeatedlyDeferred.contains(row.value(cnpj) + u'\0' + row.value(email)))
            return u"D - adiado repetidamente"_s;
        return resultText(text);
    }
    return text;
}

void LedgerModel::setRepeatedlyDeferred(QSet<QString> contacts)
{
    m_repeatedlyDeferred = std::move(contacts);
    // Every cell is announced as changed, so that the view asks data() again. Without rows there
    // is no valid index to announce.
    if (!m_texts.isEmpty())
        emit dataChanged(index(0, 0), index(int(m_texts.size()) - 1, columnCount() - 1));
}

QVariant LedgerModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    // Rows are numbered from 1.
    return orientation == Qt::Horizontal ? QVariant(campaign::ledgerColumns().value(section)) : QVariant(section + 1);
}

bool LedgerModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_rows.isOpen();
}

// The view calls this when it needs rows beyond those it has; each call adds one page at most.
void LedgerModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    // Reading now would use a connection that is lent out. The wish is kept in m_fetchWanted, and
    // fetchWanted() honours it when the job ends.
    if (m_db.isLent()) {
        // Another call holds the connection: the page comes once it is back.
        m_fetchWanted = true;
        return;
    }
    QList<QStringList> page;
    try {
        readPage(page);
    } catch (...) {
        // The rows already shown stay. Dropping the cursor keeps the view from repeating the
        // failed reading at each scroll.
        release();
        throw;
    }
    append(std::move(page));
}

void LedgerModel::fetchWanted()
{
    // The flag is cleared before fetching, so that fetchMore() can set it again if the connection
    // is lent once more. Several wishes during one job bring a single page.
    if (std::exchange(m_fetchWanted, false))
        fetchMore({});
}

// Sorting is a new reading from the server, not a reordering of the rows held, which may be only
// the first pages. Before the first show() the order is just stored: enabling sorting on the grid
// calls this while the dialog is still being built.
void LedgerModel::sort(int column, Qt::SortOrder order)
{
    campaign::LedgerView view = m_view;
    view.sortColumn = column;
    view.descending = order == Qt::DescendingOrder;
    if (m_shown)
        show(view);
    else
        m_view = view;
}

// ---------------------------------------------------------------- the chart

QImage drawCampaignDays(const QList<campaign::DayCounts> &days, const QString &title)
{
    struct Series {
        QString name;
        QColor color;
        // A pointer to the counter, so that the legend, the maximum and the bars all work from the
        // one table below.
        int campaign::DayCounts::*count;
    };
    // The table has six entries, and both groupWidth and the bar loop count on six: a new series
    // has to change them too.
    const Series series[] = {
        {u"aceitas"_s, QColor(0x2e, 0x7d, 0x32), &campaign::DayCounts::accepted},
        {u"recusadas"_s, QColor(0xc6, 0x28, 0x28), &campaign::DayCounts::refused},
        {u"adiadas"_s, QColor(0xef, 0x6c, 0x00), &campaign::DayCounts::deferred},
        {u"retornos"_s, QColor(0x6a, 0x1b, 0x9a), &campaign::DayCounts::bounced},
        {u"descadastros"_s, QColor(0x15, 0x65, 0xc0), &campaign::DayCounts::unsubscribed},
        {u"queixas"_s, QColor(0x42, 0x42, 0x42), &campaign::DayCounts::complaints},
    };
    // Six bars of 10 pixels and a gap of 14: each day takes 74.
    const int groupWidth = 6 * 10 + 14;
    const int left = 60, right = 20, top = 100, bottom = 50;
    // The image grows with the days: 8 days need 592 pixels and get the minimum of 600, 30 days
    // get 2220.
    const int plotWidth = std::max(600, int(days.size()) * groupWidth);
    QImage image(left + plotWidth + right, 460, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::black);
    QFont font = p.font();
    font.setPixelSize(12);
    p.setFont(font);
    p.drawText(QRect(left, 8, plotWidth, 20), Qt::AlignLeft | Qt::AlignVCenter, title);
    int legendX = left;
    for (const Series &s : series) {
        p.fillRect(legendX, 34, 12, 12, s.color);
        p.drawText(legendX + 16, 45, s.name);
        legendX += 30 + p.fontMetrics().horizontalAdvance(s.name);
    }
    // Starts at 1, so the divisions below hold when there are no days or all counts are zero.
    int maximum = 1;
    for (const campaign::DayCounts &d : days) {
        for (const Series &s : series)
            maximum = std::max(maximum, d.*s.count);
    }
    // 460 less 100 and 50 leaves 310 pixels for the tallest bar, with the baseline at 410.
    const int plotHeight = image.height() - top - bottom;
    const int baseline = top + plotHeight;
    p.setPen(QColor(0xdd, 0xdd, 0xdd));
    // Five lines, from zero to the maximum. Labels are cut to whole numbers: a maximum of 10 gives
    // 0, 2, 5, 7 and 10. The pen turns black for each label and back to grey for the next line.
    for (int step = 0; step <= 4; ++step) {
        const int y = baseline - plotHeight * step / 4;
        p.drawLine(left, y, left + plotWidth, y);
        p.setPen(Qt::black);
        p.drawText(QRect(0, y - 8, left - 6, 16), Qt::AlignRight | Qt::AlignVCenter,
                   QString::number(qint64(maximum) * step / 4));
        p.setPen(QColor(0xdd, 0xdd, 0xdd));
    }
    p.setPen(Qt::black);
    if (days.isEmpty())
        p.drawText(QRect(left, top, plotWidth, plotHeight), Qt::AlignCenter, u"Nenhum envio registrado"_s);
    for (qsizetype i = 0; i < days.size(); ++i) {
        // Half of the 14 pixel gap goes before the bars, the other half after them.
        const int x0 = left + int(i) * groupWidth + 7;
        for (int k = 0; k < 6; ++k) {
            const int value = days[i].*series[k].count;
            // A count of 5 under a maximum of 10 gives 155 pixels. The product is made in 64 bits,
            // since 310 times a count of some 7 million no longer fits an int.
            const int height = int(qint64(plotHeight) * value / maximum);
            p.fillRect(x0 + k * 10, baseline - height, 9, height, series[k].color);
            if (value > 0) {
                // The count stands upright over its bar.
                p.save();
                // The origin goes to the top of the bar and the axes are turned, so the number is
                // drawn at 0, 0 and runs upwards. The restore() after it puts the axes back for
                // the next bar.
                p.translate(x0 + k * 10 + 8, baseline - height - 3);
                p.rotate(-90);
                p.drawText(0, 0, QString::number(value));
                p.restore();
            }
        }
        p.drawText(QRect(x0 - 7, baseline + 4, groupWidth, 16), Qt::AlignCenter, days[i].day.toString(u"dd/MM"_s));
    }
    // Drawn last, in black, over the grey line of step zero and the feet of the bars.
    p.drawLine(left, baseline, left + plotWidth, baseline);
    return image;
}

// ---------------------------------------------------------------- the dialog

SendReportDialog::SendReportDialog(store::Database &db, common::Dialogs &dialogs, int campaign, QWidget *parent)
    : QDialog(parent), m_db(db), m_dialogs(dialogs), m_campaign(campaign)
{
    // The widgets and the list of runs come first and the signals of the choices after them, so
    // that filling the boxes starts no reading. One refresh() at the end then reads the first
    // page.
    setObjectName(u"DlgRelatorioEnvio"_s);
    setWindowTitle(u"Relatório de envios - campanha %1"_s.arg(campaign));
    auto *layout = new QVBoxLayout(this);
    auto *choices = new QHBoxLayout;
    CbxExecucao = new QComboBox(this);
    CbxExecucao->setObjectName(u"CbxExecucao"_s);
    CbxResultado = new QComboBox(this);
    CbxResultado->setObjectName(u"CbxResultado"_s);
    // The letter is stored as an int and turned back into a char by refresh(); zero stands for no
    // filter.
    for (const auto &[text, letter] : {std::pair{u"Todos os resultados"_s, char(0)}, std::pair{u"A - aceitas"_s, 'A'},
                                       std::pair{u"D - adiadas"_s, 'D'}, std::pair{u"R - recusadas"_s, 'R'},
                                       std::pair{u"U - não confirmadas"_s, 'U'}, std::pair{u"C - canceladas"_s, 'C'},
                                       std::pair{u"E - em andamento"_s, 'E'}, std::pair{u"X - endereços inválidos"_s, 'X'},
                                       std::pair{u"N - domínio sem servidor de e-mail"_s, 'N'}})
        CbxResultado->addItem(text, int(letter));
    EdtBuscaRelatorio = new QLineEdit(this);
    EdtBuscaRelatorio->setObjectName(u"EdtBuscaRelatorio"_s);
    EdtBuscaRelatorio->setPlaceholderText(u"Buscar endereço ou CNPJ"_s);
    EdtBuscaRelatorio->setClearButtonEnabled(true);
    choices->addWidget(new QLabel(u"Execução"_s, this));
    choices->addWidget(CbxExecucao, 2);
    choices->addWidget(CbxResultado, 1);
    choices->addWidget(EdtBuscaRelatorio, 1);
    layout->addLayout(choices);
    lResumoRelatorio = new QLabel(this);
    lResumoRelatorio->setObjectName(u"lResumoRelatorio"_s);
    lResumoRelatorio->setWordWrap(true);
    lResumoRelatorio->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(lResumoRelatorio);
    GridRelatorio = new QTableView(this);
    GridRelatorio->setObjectName(u"GridRelatorio"_s);
    model = new LedgerModel(db, this);
    GridRelatorio->setModel(model);
    // The order sent until the operator picks a column.
    GridRelatorio->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    GridRelatorio->setSortingEnabled(true);
    GridRelatorio->setSelectionBehavior(QAbstractItemView::SelectRows);
    GridRelatorio->setEditTriggers(QAbstractItemView::NoEditTriggers);
    GridRelatorio->setWordWrap(false);
    GridRelatorio->verticalHeader()->hide();
    GridRelatorio->verticalHeader()->setDefaultSectionSize(GridRelatorio->fontMetrics().height() + 6);
    const int em = GridRelatorio->fontMetrics().horizontalAdvance(u'0');
    // Widths in digits of the grid's font, in the order of the ledger's columns.
    const int widths[] = {11, 18, 15, 24, 28, 28, 15, 9, 7, 10, 48, 36};
    for (int column = 0; column < int(std::size(widths)); ++column)
        GridRelatorio->horizontalHeader()->resizeSection(column, widths[column] * em);
    layout->addWidget(GridRelatorio, 1);
    m_job = new DialogJob(dialogs, u"BtnPararRelatorio"_s, this);
    layout->addWidget(m_job);
    // Each new view is read through the job line. The pages that follow are read directly by
    // fetchMore().
    model->setReader([this](const std::function<void()> &call) {
        return m_job->runBeside(m_db, u"Lendo as mensagens…"_s, call);
    });
    // Brings the page that a scroll asked for while the connection was lent.
    connect(m_job, &DialogJob::ended, model, &LedgerModel::fetchWanted);
    auto *buttons = new QHBoxLayout;
    const auto button = [&](const QString &text, const char *name) {
        auto *b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        b->setCursor(Qt::PointingHandCursor);
        // Otherwise Enter in the search box would press one of these buttons, as dialogs do with
        // automatic defaults.
        b->setAutoDefault(false);
        return b;
    };
    BtnExportarCsv = button(u"Exportar CSV"_s, "BtnExportarCsv");
    BtnPorDia = button(u"Por dia"_s, "BtnPorDia");
    BtnBloquearRecusados = button(u"Bloquear recusados"_s, "BtnBloquearRecusados");
    BtnFecharRelatorio = button(u"Fechar"_s, "BtnFecharRelatorio");
    buttons->addWidget(BtnExportarCsv);
    buttons->addWidget(BtnPorDia);
    buttons->addWidget(BtnBloquearRecusados);
    buttons->addStretch(1);
    buttons->addWidget(BtnFecharRelatorio);
    layout->addLayout(buttons);

    // A combo box selects the first item it receives, so the dialog opens on the first run of this
    // list, or on all runs when there is none.
    m_runs = campaign::campaignRuns(db, campaign);
    for (const campaign::RunSummary &r : std::as_const(m_runs))
        CbxExecucao->addItem(u"%1 - %2 de %3%4 - %5"_s.arg(r.id).arg(typeText(r.type), r.start.toString(kTime),
                                                              revisionText(r.revision), reasonText(r.reason)),
                             r.id);
    // Zero stands for all the runs wherever a run is passed around in this dialog.
    CbxExecucao->addItem(u"Todas as execuções (sem os testes)"_s, qint64(0));

    // Wraps a slot's work in reportingErrors(), because an exception must not travel through Qt's
    // signal delivery.
    const auto guarded = [this](auto work) { return [this, work] { reportingErrors(m_dialogs, work); }; };
    connect(CbxExecucao, &QComboBox::currentIndexChanged, this, guarded([this] { refresh(); }));
    connect(CbxResultado, &QComboBox::currentIndexChanged, this, guarded([this] { refresh(); }));
    // The search runs once typing pauses.
    auto *typing = new QTimer(this);
    typing->setSingleShot(true);
    typing->setInterval(300);
    // Each key restarts the same timer: five letters typed quickly make one reading, 300 ms after
    // the last.
    connect(EdtBuscaRelatorio, &QLineEdit::textChanged, typing, qOverload<>(&QTimer::start));
    connect(typing, &QTimer::timeout, this, guarded([this] { refresh(); }));
    connect(BtnExportarCsv, &QPushButton::clicked, this, guarded([this] { exportCsv(); }));
    connect(BtnPorDia, &QPushButton::clicked, this, guarded([this] { showDays(); }));
    connect(BtnBloquearRecusados, &QPushButton::clicked, this, guarded([this] { blockRefused(); }));
    connect(BtnFecharRelatorio, &QPushButton::clicked, this, &QDialog::accept);
    describeByName(this);
    resize(1200, 600);
    reportingErrors(m_dialogs, [this] { refresh(); });
    // After the first page is on screen: it reads every message of the campaign.
    QTimer::singleShot(100, this, guarded([this] {
        // The two counts share one job line, so they go one after the other; if the first is given
        // up, the second is not started.
        if (readDeferred())
            readNotSent();
    }));
}

// The count goes into a local and is kept only when the reading was completed. It then feeds both
// the "Agora" line of the summary and the marks on the deferred rows. Returns whether it was
// completed.
bool SendReportDialog::readDeferred()
{
    campaign::DeferredReport deferred;
    if (!m_job->runBeside(m_db, u"Contando os contatos adiados…"_s,
                          [&] { deferred = campaign::deferredReport(m_db, m_campaign); }))
        return false;
    m_deferred = campaign::deferredText(deferred.counts);
    model->setRepeatedlyDeferred(QSet<QString>(deferred.repeated.cbegin(), deferred.repeated.cend()));
    showSummary(CbxExecucao->currentData().toLongLong());
    return true;
}

void SendReportDialog::readNotSent()
{
    QHash<qint64, campaign::NotSentCounts> notSent;
    if (!m_job->runBeside(m_db, u"Contando os não enviados pelo endereço…"_s,
                          [&] { notSent = campaign::notSentByRun(m_db, m_campaign); }))
        return;
    // Kept by run, so that choosing another run needs no new count.
    m_notSent = std::move(notSent);
    showSummary(CbxExecucao->currentData().toLongLong());
}

// Adds up the chosen run, or for zero all runs but the tests, just as the summary does. Before
// readNotSent() has finished, the hash is empty, the sums stay at zero and no line is shown.
QString SendReportDialog::notSentLine(qint64 run) const
{
    campaign::NotSentCounts n;
    for (const campaign::RunSummary &r : std::as_const(m_runs)) {
        if (run != 0 ? r.id != run : r.type == 'T')
            continue;
        const campaign::NotSentCounts of = m_notSent.value(r.id);
        n.invalid += of.invalid;
        n.noMailServer += of.noMailServer;
    }
    QStringList parts;
    if (n.invalid > 0)
        parts << u"%1 com endereço inválido"_s.arg(n.invalid);
    if (n.noMailServer > 0)
        parts << u"%1 com domínio sem servidor de e-mail"_s.arg(n.noMailServer);
    // With 3 and 2 it reads "Não enviados: 3 com endereço inválido, 2 com domínio sem servidor de
    // e-mail."
    return parts.isEmpty() ? QString() : u"Não enviados: "_s + parts.join(u", "_s) + u'.';
}

// Accept, reject and the window's close button all end here. During a job the dialog only asks for
// a stop and stays open, since the job still uses its widgets and locals; closing has to be asked
// for again.
void SendReportDialog::done(int result)
{
    if (m_job->isRunning()) {
        m_job->stop();
        return;
    }
    QDialog::done(result);
}

SendReportDialog::~SendReportDialog()
{
    // The model is a child, deleted only later by QObject's destructor. Its cursor is closed here,
    // without waiting for that.
    model->release();
}

// A change of index calls refresh() through the signal. A run that is not in the list leaves the
// choice as it was.
void SendReportDialog::chooseRun(qint64 run)
{
    const int index = CbxExecucao->findData(run);
    if (index >= 0)
        CbxExecucao->setCurrentIndex(index);
}

QString SendReportDialog::summary() const
{
    return lResumoRelatorio->text();
}

// Turns the choices into a new view. The order is taken from the model's present view, so that a
// new filter or search keeps the column the operator sorted by.
void SendReportDialog::refresh()
{
    campaign::LedgerView view;
    view.campaign = m_campaign;
    view.run = CbxExecucao->currentData().toLongLong();
    view.result = char(CbxResultado->currentData().toInt());
    view.search = EdtBuscaRelatorio->text();
    view.sortColumn = model->view().sortColumn;
    view.descending = model->view().descending;
    // The summary comes from runs already in memory, so it is shown before the ledger reading,
    // which may take long.
    showSummary(view.run);
    model->show(view);
}

// Writes the whole text anew each time. That is why the late counts only have to be stored before
// calling it again.
void SendReportDialog::showSummary(qint64 run)
{
    if (m_runs.isEmpty()) {
        lResumoRelatorio->setText(u"A campanha %1 ainda não tem envios registrados."_s.arg(m_campaign));
    } else if (run != 0) {
        // A nonzero run is one of the combo's ids, and those were filled from m_runs, so the
        // search finds it.
        const auto r = std::find_if(m_runs.cbegin(), m_runs.cend(), [&](const auto &x) { return x.id == run; });
        // A run still going has no valid end and shows its start alone.
        const QString end = r->end.isValid() ? u" a "_s + r->end.toString(kTime) : QString();
        lResumoRelatorio->setText(u"Execução %1 (%2%3), %4%5 - %6: %7."_s.arg(r->id)
                                      .arg(typeText(r->type), revisionText(r->revision), r->start.toString(kTime), end,
                                           reasonText(r->reason), countsText(r->counts)));
    } else {
        campaign::RunCounts sum;
        int runs = 0;
        for (const campaign::RunSummary &r : std::as_const(m_runs)) {
            // Tests are left out of both the number of runs and the sums, as the text says.
            if (r.type == 'T')
                continue;
            ++runs;
            // Each counter is added through its member pointer; a counter missing from this list
            // would stay at zero in the total.
            for (auto field : {&campaign::RunCounts::listed, &campaign::RunCounts::alreadySent,
                               &campaign::RunCounts::blocked, &campaign::RunCounts::accepted,
                               &campaign::RunCounts::deferred, &campaign::RunCounts::refused,
                               &campaign::RunCounts::unconfirmed, &campaign::RunCounts::cancelled})
                sum.*field += r.counts.*field;
        }
        lResumoRelatorio->setText(u"%1 (sem os testes): %2."_s.arg(common::plural(runs, u"execução"_s, u"execuções"_s),
                                                                  countsText(sum)));
    }
    if (const QString notSent = notSentLine(run); !notSent.isEmpty())
        lResumoRelatorio->setText(lResumoRelatorio->text() + u'\n' + notSent);
    if (!m_deferred.isEmpty())
        lResumoRelatorio->setText(lResumoRelatorio->text() + u"\nAgora: "_s + m_deferred + u'.');
}

// Exports the chosen run, or the campaign for zero. The result filter, the search and the grid's
// order are not passed on, so the file can hold more rows than the grid shows.
void SendReportDialog::exportCsv()
{
    const qint64 run = CbxExecucao->currentData().toLongLong();
    const QString name = run != 0 ? u"envios-campanha-%1-execucao-%2.csv"_s.arg(m_campaign).arg(run)
                                  : u"envios-campanha-%1.csv"_s.arg(m_campaign);
    const QString path = m_dialogs.saveFile(name, u"Planilha CSV (*.csv)"_s);
    if (path.isEmpty())
        return;
    m_job->run([&](DialogJob::Io &io) {
        io.status.setText(u"Exportando as mensagens para %1…"_s.arg(QDir::toNativeSeparators(path)));
        // The total is not known yet: it starts at zero and the first progress call sets it.
        common::ProgressLine line(io.events, u"Exportar CSV"_s, 0);
        const std::optional<qint64> rows =
            campaign::exportLedgerCsv(m_db, m_campaign, run, path, io.events, [&](qint64 written, qint64 total) {
                line.setTotal(total);
                line.update(written);
                // The bar counts in int and the export in 64 bits, so both values are capped at
                // the largest int.
                io.bar.setMaximum(int(std::min<qint64>(total, std::numeric_limits<int>::max())));
                io.bar.setPosition(int(std::min<qint64>(written, std::numeric_limits<int>::max())));
            });
        common::JobResult ending;
        // No row count means the export was stopped, which is told apart from an export of zero
        // rows.
        if (!rows) {
            ending.end = common::JobEnd::Stopped;
            ending.box = u"Exportação interrompida: %1 não foi gravado."_s.arg(path);
            return ending;
        }
        ending.box = u"%1 gravado: %2."_s.arg(path, common::plural(*rows, u"mensagem"_s, u"mensagens"_s));
        return ending;
    });
}

// Counts the whole campaign, whatever run is chosen in the dialog. The window with the chart opens
// only after the count is complete.
void SendReportDialog::showDays()
{
    QList<campaign::DayCounts> days;
    if (!m_job->runBeside(m_db, u"Contando as mensagens por dia…"_s, [&] { days = campaign::campaignDays(m_db, m_campaign); }))
        return;
    const QImage chart = drawCampaignDays(days, u"Campanha %1 por dia"_s.arg(m_campaign));
    QDialog view(this);
    view.setObjectName(u"DlgPorDia"_s);
    view.setWindowTitle(u"Por dia - campanha %1"_s.arg(m_campaign));
    auto *layout = new QVBoxLayout(&view);
    auto *picture = new QLabel(&view);
    picture->setObjectName(u"lGraficoPorDia"_s);
    picture->setPixmap(QPixmap::fromImage(chart));
    layout->addWidget(picture, 1);
    auto *buttons = new QHBoxLayout;
    auto *save = new QPushButton(u"Salvar PNG"_s, &view);
    save->setObjectName(u"BtnSalvarPng"_s);
    auto *close = new QPushButton(u"Fechar"_s, &view);
    close->setObjectName(u"BtnFecharPorDia"_s);
    buttons->addWidget(save);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // The slot holds the locals by reference, which works because exec() below does not return
    // until this window is closed.
    connect(save, &QPushButton::clicked, &view, [&] {
        reportingErrors(m_dialogs, [&] {
            const QString path = m_dialogs.saveFile(u"campanha-%1-por-dia.png"_s.arg(m_campaign), u"Imagem PNG (*.png)"_s);
            if (path.isEmpty())
                return;
            // save() reports failure only by its result; the throw turns it into an error shown by
            // the surrounding reportingErrors(), and the chart stays open for another try.
            if (!chart.save(path, "PNG"))
                throw common::Error(u"Não foi possível gravar %1"_s.arg(path));
            m_dialogs.information(u"%1 gravado."_s.arg(path));
        });
    });
    connect(close, &QPushButton::clicked, &view, &QDialog::accept);
    describeByName(&view);
    view.exec();
}

// Looks at the whole campaign and not at the rows shown. Nothing is written before the operator
// has seen the number of addresses and agreed.
void SendReportDialog::blockRefused()
{
    QStringList addresses;
    if (!m_job->runBeside(m_db, u"Lendo os endereços recusados…"_s,
                          [&] { addresses = campaign::refusedAsNonexistent(m_db, m_campaign); }))
        return;
    if (addresses.isEmpty()) {
        m_dialogs.information(
            u"Nenhum endereço da campanha %1 foi recusado como inexistente (5.1.x) no seu último envio."_s.arg(m_campaign));
        return;
    }
    const qsizetype n = addresses.size();
    if (!m_dialogs.confirm(u"Bloquear %1 pelo servidor como %2 (5.1.x: caixa ou domínio que não existe) no último envio "
                           "da campanha %3?"_s
                               .arg(common::plural(n, u"endereço recusado"_s, u"endereços recusados"_s),
                                    n == 1 ? u"inexistente"_s : u"inexistentes"_s)
                               .arg(m_campaign)))
        return;
    // One entry per address, all with the reason used for bounces.
    QHash<QString, int> reasons;
    for (const QString &a : addresses)
        reasons.insert(a, campaign::kBounceReason);
    store::blockAddresses(m_db, reasons, &m_job->events());
    // Commits before m_blocked is raised and the message shown, so a failure up to here leaves the
    // count as it was.
    m_db.commitRetaining();
    m_blocked += int(addresses.size());
    m_dialogs.information(u"%1 na lista de bloqueio."_s.arg(common::plural(addresses.size(), u"endereço"_s, u"endereços"_s)));
}
