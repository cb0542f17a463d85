#include "contactgrid.h"

#include <blocklist/blocklist.h>

#include <store/blockaddress.h>
#include <store/listing.h>

#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include <cmath>
#include <utility>

using namespace Qt::StringLiterals;

ContactGridModel::ContactGridModel(store::Listing *listing, QObject *parent)
    : QAbstractTableModel(parent), m_listing(listing)
{
    connect(m_listing, &store::Listing::reset, this, &ContactGridModel::onReset);
    connect(m_listing, &store::Listing::rowsFetched, this, &ContactGridModel::onRowsFetched);
    connect(m_listing, &store::Listing::rowsChanged, this, &ContactGridModel::onRowsChanged);
    m_showRowsLater.setSingleShot(true);
    connect(&m_showRowsLater, &QTimer::timeout, this, &ContactGridModel::showFetchedRows);
    // The listing may already be open, and its reset signal is then past, so the state is taken
    // from it here.
    onReset();
}

const QStringList &ContactGridModel::columnFields()
{
    // This order is the column order of the view, and the widths given to GridColumnFitter must
    // follow it. data() handles the last column itself, without m_fieldIndex.
    static const QStringList fields = {u"CNPJ"_s,   u"EMAIL"_s, u"NOME"_s,     u"FANTASIA"_s,
                                       u"CIDADE"_s, u"ESTADO"_s, u"FONE1"_s,   u"FONE2"_s,
                                       u"DATA_CAD"_s, u"DATA_ULT_ENV"_s, u"DATA_MT"_s, blockColumn()};
    return fields;
}

QString ContactGridModel::blockText(const QVariant &mark, const QVariant &reason, bool onBlockList)
{
    const QString m = store::fieldText(mark).trimmed();
    if (m.isEmpty() && reason.isNull() && onBlockList)
        return u"na lista"_s;
    QString name;
    if (!reason.isNull()) {
        name = blocklist::reasonName(reason.toInt());
        // A reason without a name shows its number: mark "S" with an unnamed reason 99 gives "S -
        // 99".
        if (name.isEmpty())
            name = QString::number(reason.toInt());
    }
    if (m.isEmpty())
        return name;
    return name.isEmpty() ? m : m + u" - "_s + name;
}

bool ContactGridModel::onBlockList(int row) const
{
    // While a count runs the answer is "not listed" and nothing is cached, so setCounting(false)
    // has only to repaint the column.
    if (!m_lookup || m_counting || m_emailIndex < 0 || row >= m_onList.size())
        return false;
    if (m_onList.at(row) < 0) {
        // The rows from here on that are not known yet, in one look-up: the grid paints a screenful.
        QList<int> rows;
        QStringList addresses;
        // Known rows are skipped and do not use up the hundred. Asked for row 40 with rows 45 to
        // 49 known, it collects 40 to 44 and 50 to 144, if that many rows are shown.
        for (int r = row; r < m_rows && rows.size() < 100; ++r) {
            if (m_onList.at(r) >= 0)
                continue;
            rows << r;
            addresses << store::fieldText(m_listing->valueAt(r, m_emailIndex));
        }
        QSet<QString> listed;
        try {
            listed = m_lookup(addresses);
        } catch (...) {
            // A look-up that fails shows the contacts as their marks say; painting must not fail.
        }
        // After a failed look-up the set is empty, so these rows are stored as 0 and not asked for
        // at each repaint; a changed row, forgetBlockList() or a reset makes them unknown again.
        for (qsizetype i = 0; i < rows.size(); ++i)
            m_onList[rows.at(i)] = listed.contains(store::addressKey(addresses.at(i))) ? 1 : 0;
    }
    return m_onList.at(row) == 1;
}

void ContactGridModel::forgetBlockList()
{
    // Nothing is looked up here: the repaint asked for below calls data(), which fills the answers
    // again for the rows in sight.
    m_onList.fill(-1);
    const int column = static_cast<int>(columnFields().indexOf(blockColumn()));
    if (m_rows > 0)
        emit dataChanged(index(0, column), index(m_rows - 1, column), {Qt::DisplayRole});
}

void ContactGridModel::setAddressNotes(QHash<QString, QString> notes)
{
    m_notes = std::move(notes);
    const int column = static_cast<int>(columnFields().indexOf(blockColumn()));
    if (m_rows > 0)
        emit dataChanged(index(0, column), index(m_rows - 1, column), {Qt::DisplayRole});
}

void ContactGridModel::setCounting(bool counting)
{
    if (m_counting == counting)
        return;
    m_counting = counting;
    if (counting)
        return;
    // The block column was shown without the block list meanwhile.
    const int column = static_cast<int>(columnFields().indexOf(blockColumn()));
    if (m_rows > 0)
        emit dataChanged(index(0, column), index(m_rows - 1, column), {Qt::DisplayRole});
    // The wish is cleared before the fetch, so one count leads to at most one postponed fetch.
    // fetchMore() checks again whether there is anything left to read.
    if (std::exchange(m_fetchWanted, false))
        fetchMore({});
}

void ContactGridModel::detach()
{
    if (!m_listing)
        return;
    // Signals and timer are stopped before the pointer is dropped. The view may outlive the
    // listing: with no pointer and no rows, data() and canFetchMore() have nothing to read.
    disconnect(m_listing, nullptr, this, nullptr);
    m_showRowsLater.stop();
    beginResetModel();
    m_listing = nullptr;
    m_rows = 0;
    endResetModel();
}

void ContactGridModel::onReset()
{
    beginResetModel();
    m_showRowsLater.stop();
    // An invalid timer makes onRowsFetched() show the first rows of the new listing without
    // waiting.
    m_rowsShown.invalidate();
    m_fetchFailed = false;
    m_fetchWanted = false;
    m_fieldIndex.clear();
    const bool open = m_listing && m_listing->isOpen();
    // With a closed listing each index is -1, which data() and onBlockList() take as "no such
    // field".
    for (const QString &f : columnFields())
        m_fieldIndex << (open ? m_listing->fieldIndex(f) : -1);
    m_markIndex = open ? m_listing->fieldIndex(u"BLOQUEIAENVIO"_s) : -1;
    m_reasonIndex = open ? m_listing->fieldIndex(u"MOTIVOBLOQUEIO"_s) : -1;
    m_emailIndex = open ? m_listing->fieldIndex(u"EMAIL"_s) : -1;
    m_rows = open ? m_listing->recordCount() : 0;
    m_onList = QList<qint8>(m_rows, -1);
    endResetModel();
}

void ContactGridModel::onRowsFetched()
{
    // If the last showing was 300 ms ago, the timer is set to 700 ms. Signals that come meanwhile
    // leave it running, since restarting it could put the showing off without end.
    if (!m_rowsShown.isValid() || m_rowsShown.hasExpired(kRowsShownEveryMs))
        showFetchedRows();
    else if (!m_showRowsLater.isActive())
        m_showRowsLater.start(static_cast<int>(kRowsShownEveryMs - m_rowsShown.elapsed()));
}

void ContactGridModel::showFetchedRows()
{
    m_showRowsLater.stop();
    m_rowsShown.start();
    // Follows the listing's own count, so rows read by a fetch that failed half-way still show.
    const int now = m_listing ? m_listing->recordCount() : 0;
    if (now <= m_rows)
        return;
    // The last row is inclusive: growing from 200 to 400 rows announces 200 to 399.
    beginInsertRows({}, m_rows, now - 1);
    // The cache grows before endInsertRows(), because the view may ask for the new rows from
    // within that call.
    m_onList.resize(now, -1);
    m_rows = now;
    endInsertRows();
}

void ContactGridModel::onRowsChanged(int first, int last)
{
    // Rows fetched but not yet announced are cut off, as the view knows no index for them; they
    // are read fresh when inserted.
    last = std::min(last, m_rows - 1);
    for (int r = std::max(first, 0); r <= last; ++r)
        m_onList[r] = -1;
    if (first <= last)
        emit dataChanged(index(first, 0), index(last, columnCount() - 1), {Qt::DisplayRole});
}

int ContactGridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int ContactGridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columnFields().size());
}

QVariant ContactGridModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !m_listing || !index.isValid() || index.row() >= m_rows)
        return {};
    const int row = index.row();
    if (columnFields().at(index.column()) == blockColumn()) {
        const QVariant mark = m_markIndex < 0 ? QVariant() : m_listing->valueAt(row, m_markIndex);
        const QVariant reason = m_reasonIndex < 0 ? QVariant() : m_listing->valueAt(row, m_reasonIndex);
        const QString text = blockText(mark, reason, store::fieldText(mark).trimmed().isEmpty() && onBlockList(index.row()));
        // A contact not blocked shows what the address check found, in the same column: the grid has
        // no room for another at 1280 pixels.
        if (!text.isEmpty() || m_notes.isEmpty() || m_emailIndex < 0)
            return text;
        return m_notes.value(store::fieldText(m_listing->valueAt(row, m_emailIndex)));
    }
    const int field = m_fieldIndex.value(index.column(), -1);
    if (field < 0)
        return {};
    return store::fieldText(m_listing->valueAt(row, field));
}

QVariant ContactGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return columnFields().value(section);
    return section + 1;
}

bool ContactGridModel::canFetchMore(const QModelIndex &parent) const
{
    return !parent.isValid() && m_listing && m_listing->isOpen() && !m_listing->allFetched() && !m_fetchFailed;
}

void ContactGridModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent))
        return;
    if (m_counting) {
        m_fetchWanted = true;
        return;
    }
    try {
        m_listing->fetchMore(kFetchBatch);
        // Shows the rows at once, past the delay of onRowsFetched(), because the view is waiting
        // for them.
        showFetchedRows();
    } catch (...) {
        // Set before the rows are shown: inserting them can make the view ask for more, and
        // canFetchMore() must refuse by then.
        m_fetchFailed = true;
        showFetchedRows();
        if (m_onError)
            m_onError(std::current_exception());
    }
}

CountingBadge::CountingBadge(QTableView *grid) : QLabel(text(), grid), m_grid(grid)
{
    setAutoFillBackground(true);
    setMargin(3);
    setFrameShape(QFrame::StyledPanel);
    adjustSize();
    hide();
    m_grid->viewport()->installEventFilter(this);
    place();
}

bool CountingBadge::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        place();
    return QLabel::eventFilter(watched, event);
}

void CountingBadge::place()
{
    // A child of the grid, not of its viewport: the viewport moves its children when it scrolls.
    const QRect area = m_grid->viewport()->geometry();
    // Leaves four pixels free on the left and below. With the viewport's bottom at 319 and a badge
    // 20 high, y is 296 and the badge ends at 315.
    move(area.left() + 4, area.bottom() - height() - 3);
    raise();
}

GridColumnFitter::GridColumnFitter(QTableView *grid, QList<int> baseWidths)
    : QObject(grid), m_grid(grid), m_base(std::move(baseWidths))
{
    m_grid->viewport()->installEventFilter(this);
    fit();
}

bool GridColumnFitter::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize)
        fit();
    return QObject::eventFilter(watched, event);
}

void GridColumnFitter::fit()
{
    const QStringList &fields = ContactGridModel::columnFields();
    QList<int> widths = m_base;
    int total = 0;
    for (int w : std::as_const(widths))
        total += w;
    const int available = m_grid->viewport()->width();
    auto column = [&](const QString &field) { return static_cast<int>(fields.indexOf(field)); };
    if (available > total) {
        const int extra = available - total;
        // For 200 spare pixels EMAIL gets 110 and NOME the other 90; taking the rest by
        // subtraction loses no pixel to rounding.
        const int toEmail = extra * 55 / 100;
        widths[column(u"EMAIL"_s)] += toEmail;
        widths[column(u"NOME"_s)] += extra - toEmail;
    } else if (available < total) {
        // Each gives in proportion to what it can spare: the names down to 45 % of their width, the
        // address down to 80 %.
        const std::pair<int, int> giving[] = {{column(u"NOME"_s), 55}, {column(u"FANTASIA"_s), 55},
                                              {column(u"CIDADE"_s), 55}, {column(u"EMAIL"_s), 20}};
        int room = 0;
        for (const auto &[c, percent] : giving)
            room += m_base.at(c) * percent / 100;
        // The share is capped at 1, so on a very narrow grid the columns stop at their limits and
        // remain wider than the viewport. With base widths of 200 for NOME, FANTASIA and EMAIL and
        // 100 for CIDADE, room is 110 + 110 + 55 + 40 = 315. A shortfall of 60 then takes 21, 21,
        // 11 and 8, one pixel too many, which EMAIL gets back below.
        const double share = std::min(1.0, double(total - available) / std::max(room, 1));
        for (const auto &[c, percent] : giving)
            widths[c] -= int(std::ceil(m_base.at(c) * percent / 100.0 * share));
        // What the rounding took too much goes back to the address.
        int now = 0;
        for (int w : std::as_const(widths))
            now += w;
        if (now < available)
            widths[column(u"EMAIL"_s)] += available - now;
    }
    for (int i = 0; i < widths.size(); ++i)
        m_grid->setColumnWidth(i, widths.at(i));
}
