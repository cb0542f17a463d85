#pragma once

#include <store/dataset.h>

#include <QHash>

#include <functional>
#include <optional>

namespace store {

// The campaign number: the campaign text's leading decimal digits. A text that does not start with a
// digit, or whose number does not fit an INTEGER, fails with an error naming the text.
int campaignNumber(const QString &campaignText);

// The listing of contacts a filter chose: read-only, fetched from the server as rows are reached.
// Each row carries the derived field CALC_CAMPANHA, computed from the campaign text when the row is read.
class Listing : public DataSet, public CursorHolder {
    Q_OBJECT
public:
    explicit Listing(Database &db, QObject *parent = nullptr);
    ~Listing() override;

    // Rows a filter reads before anything else: more than the grid shows on a screen.
    static constexpr int kFirstRows = 200;

    void setCampaignSource(std::function<QString()> source) { m_campaignSource = std::move(source); }
    // Brings the listing to campaign `number`: every row read so far, and every row read until the
    // next open, carries it, and the followers read again. A run uses the campaign picked when it
    // starts, whatever the rows were read for.
    void setCampaign(int number);

    // Runs the query and reads its first row, which becomes current; followers follow it.
    void open(const QString &sql);
    void close();

    bool isOpen() const override { return m_open; }
    // The query the listing was opened with.
    const QString &sql() const { return m_sql; }
    bool isEmpty() const override { return !m_open || m_rows.isEmpty(); }
    QVariant value(const QString &field) const override;
    // Values are decoded when asked for: followers take them when they read, not at every move.
    bool readsOnDemand() const override { return true; }

    // Moves; every move brings the followers along. They fail on a closed listing.
    void first();
    void next();
    void last();
    void moveTo(int recNo);
    // True after a move past the last row, and for an empty listing.
    bool eof() const;
    // 1-based number of the current row; 0 when there is none.
    int recNo() const { return m_rows.isEmpty() ? 0 : m_current + 1; }
    // Rows fetched so far; all rows after a move to the last one.
    int recordCount() const { return static_cast<int>(m_rows.size()); }
    bool allFetched() const { return !m_cursor; }
    // Fetches up to count more rows; returns how many came.
    int fetchMore(int count);

    // Rows that jobs wrote to, read again by refreshChanged(): the grid then shows what was written
    // without the filter running again (a sent row keeps its place though it no longer matches).
    // A changed address is the row's new key.
    void markChanged(int index, const QVariant &newEmail = {});
    void markAllChanged();
    bool hasChanges() const { return m_allChanged || !m_changed.isEmpty(); }
    // Reads the marked rows again by their keys; a row whose contact is gone stays as it was.
    // `between` runs between rows, so a long pass lets the window paint.
    void refreshChanged(const std::function<void()> &between = {});

    const QStringList &fieldNames() const { return m_names; }
    int fieldIndex(const QString &field) const { return static_cast<int>(m_names.indexOf(field)); }
    // A fetched row's value by the field's index; the whole row.
    QVariant valueAt(int index, int field) const;
    Row rowAt(int index) const;

signals:
    void reset();
    void rowsFetched(int first, int last);
    void rowsChanged(int first, int last);
    void currentChanged(int recNo);

protected:
    // The connection ends: the listing closes, since a listing cut off from its cursor would pass for
    // a whole one.
    void releaseCursors() noexcept override;

private:
    void requireOpen() const;
    bool fetchOne();
    void setCurrent(int index);

    Database &m_db;
    std::function<QString()> m_campaignSource;
    std::optional<int> m_campaign; // set by setCampaign until the next open
    QString m_sql;
    std::unique_ptr<Statement> m_statement;
    std::unique_ptr<Cursor> m_cursor;
    QStringList m_names;
    // Rows are kept packed (Cursor::fetchPacked), one after another in blocks of a few megabytes: a
    // listing can hold millions, and a block of its own for each would cost an allocation a row.
    struct Kept {
        int block;
        int offset;
        int size;
        int campaign;
    };
    QByteArrayView bytesOf(const Kept &row) const;
    // The block the next row goes into.
    QByteArray &spareBlock();
    // The cursor's next row, put after the others; none at its end.
    std::optional<Kept> keepNext(Cursor &cursor);
    std::shared_ptr<const OutputLayout> m_layout;
    QList<Kept> m_rows;
    std::vector<QByteArray> m_blocks;
    int m_current = 0;
    bool m_eof = true;
    bool m_open = false;
    QHash<int, QVariant> m_changed;
    bool m_allChanged = false;
};

} // namespace store
