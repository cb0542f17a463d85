#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QElapsedTimer>
#include <QLabel>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <exception>
#include <functional>

namespace store {
class Listing;
}

// The listed contacts as the grid shows them. Rows arrive as the listing fetches them: the grid asks
// for more only when it reaches the last fetched row, so a large listing is never read whole for show.
class ContactGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ContactGridModel(store::Listing *listing, QObject *parent = nullptr);

    // The listing's fields shown, then the block column.
    static const QStringList &columnFields();
    static QString blockColumn() { return QStringLiteral("BLOQUEIO"); }
    // The widest number the FONE1 and FONE2 columns show whole: a mobile number with its area code.
    static QString fullPhoneNumber() { return QStringLiteral("(11) 99999-9999"); }
    // The block column's text: the mark and the reason's name ("S - manual"), or "na lista" for an
    // unmarked contact whose address is on the block list.
    static QString blockText(const QVariant &mark, const QVariant &reason, bool onBlockList = false);

    // Which of some addresses are on the block list (their lower-case keys); the block column asks for
    // the rows it shows, a hundred at a time, and keeps the answers until forgetBlockList().
    using BlockListLookup = std::function<QSet<QString>(const QStringList &addresses)>;
    void setBlockListLookup(BlockListLookup lookup) { m_lookup = std::move(lookup); }
    // The block list changed: the block column asks again.
    void forgetBlockList();

    // What the last address check found, by the EMAIL field as listed: the block column shows it for
    // a contact it shows nothing else for.
    void setAddressNotes(QHash<QString, QString> notes);

    // Rows fetched per request of the grid.
    static constexpr int kFetchBatch = 200;
    // Rows a job fetched (a send run reads the listing row by row) are shown at most this often: each
    // showing lays out and paints the whole grid again. The first rows of a listing and those the grid
    // asked for show at once.
    static constexpr int kRowsShownEveryMs = 1000;

    // Called with a failure of a fetch the grid asked for; the model then asks for no more rows until
    // the listing is opened again.
    void setErrorHandler(std::function<void(std::exception_ptr)> handler) { m_onError = std::move(handler); }
    // Stops following the listing (before the listing goes away).
    void detach();
    // While the listing's count runs the connection is the count's: the grid reads no more rows and
    // asks nothing about the block list. A fetch asked for meanwhile is made when the count ends.
    void setCounting(bool counting);
    // Shows the rows fetched and not shown yet now.
    void showFetchedRows();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    void fetchMore(const QModelIndex &parent) override;

private:
    void onReset();
    void onRowsFetched();
    void onRowsChanged(int first, int last);

    store::Listing *m_listing;
    QHash<QString, QString> m_notes;
    QList<int> m_fieldIndex;
    int m_markIndex = -1;
    int m_reasonIndex = -1;
    int m_rows = 0;
    QElapsedTimer m_rowsShown;
    QTimer m_showRowsLater;
    bool m_fetchFailed = false;
    bool m_counting = false;
    bool m_fetchWanted = false;
    std::function<void(std::exception_ptr)> m_onError;
    bool onBlockList(int row) const;
    BlockListLookup m_lookup;
    int m_emailIndex = -1;
    // Per fetched row: -1 not asked yet, 0 not on the list, 1 on it.
    mutable QList<qint8> m_onList;
};

class QTableView;

// "contando…" over the grid's lower left corner while the listing's count runs: the rows shown are not
// all there is, and scrolling on reads more only once the count is in.
class CountingBadge : public QLabel {
public:
    explicit CountingBadge(QTableView *grid);
    static QString text() { return QStringLiteral("contando…"); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    QTableView *m_grid;
};

// Fits the grid's columns to its width: on a wide screen EMAIL and NOME take the extra room; on a
// narrow one NOME, FANTASIA, CIDADE and a little of EMAIL give some of theirs, so the columns fit.
class GridColumnFitter : public QObject {
public:
    // baseWidths: one per column, the widths at which the columns are laid out first.
    GridColumnFitter(QTableView *grid, QList<int> baseWidths);
    void fit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTableView *m_grid;
    QList<int> m_base;
};
