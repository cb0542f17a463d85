#include "contactgrid.h"

#include <store/listing.h>

using namespace Qt::StringLiterals;

ContactGridModel::ContactGridModel(store::Listing *listing, QObject *parent)
    : QAbstractTableModel(parent), m_listing(listing)
{
    connect(m_listing, &store::Listing::reset, this, &ContactGridModel::onReset);
    connect(m_listing, &store::Listing::rowsFetched, this, &ContactGridModel::onRowsFetched);
    connect(m_listing, &store::Listing::rowsChanged, this, &ContactGridModel::onRowsChanged);
    onReset();
}

const QStringList &ContactGridModel::columnFields()
{
    static const QStringList fields = {u"CNPJ"_s,   u"EMAIL"_s, u"NOME"_s,     u"FANTASIA"_s,
                                       u"CIDADE"_s, u"ESTADO"_s, u"FONE1"_s,   u"FONE2"_s,
                                       u"DATA_CAD"_s, u"DATA_ULT_ENV"_s, u"DATA_MT"_s};
    return fields;
}

void ContactGridModel::detach()
{
    if (!m_listing)
        return;
    disconnect(m_listing, nullptr, this, nullptr);
    beginResetModel();
    m_listing = nullptr;
    m_rows = 0;
    endResetModel();
}

void ContactGridModel::onReset()
{
    beginResetModel();
    m_fetchFailed = false;
    m_fieldIndex.clear();
    const bool open = m_listing && m_listing->isOpen();
    for (const QString &f : columnFields())
        m_fieldIndex << (open ? m_listing->fieldIndex(f) : -1);
    m_rows = open ? m_listing->recordCount() : 0;
    endResetModel();
}

void ContactGridModel::onRowsFetched()
{
    // Follows the listing's own count, so rows read by a fetch that failed half-way still show.
    const int now = m_listing ? m_listing->recordCount() : 0;
    if (now <= m_rows)
        return;
    beginInsertRows({}, m_rows, now - 1);
    m_rows = now;
    endInsertRows();
}

void ContactGridModel::onRowsChanged(int first, int last)
{
    last = std::min(last, m_rows - 1);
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
    const int field = m_fieldIndex.value(index.column(), -1);
    if (field < 0)
        return {};
    return store::fieldText(m_listing->rowAt(index.row()).value(field));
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
    try {
        m_listing->fetchMore(kFetchBatch);
    } catch (...) {
        m_fetchFailed = true;
        onRowsFetched();
        if (m_onError)
            m_onError(std::current_exception());
    }
}
