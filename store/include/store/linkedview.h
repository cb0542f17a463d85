#pragma once

#include <store/dataset.h>
#include <store/tables.h>

#include <QHash>

namespace store {

// The master field whose value selects rows by one column of the view's table.
struct Link {
    QString masterField;
    QString column;
};

// The rows of one table that belong to the master's current row. Edits go to the server at once
// when posted, inside the one transaction. A move of the master reads nothing: the rows are read when
// the view is first asked for them, so a pass over many rows costs only the views it looks at.
class LinkedView : public DataSet {
    Q_OBJECT
public:
    enum class State { Browse, Edit, Insert };

    LinkedView(Database &db, const TableDef &table, DataSet &master, QList<Link> links,
               QObject *parent = nullptr);

    // Opening reads the rows of the master's current row; a view already open stays as it is.
    void open();
    // With a listing as master, a view asked row after row reads the rows of up to `rows` listed
    // contacts ahead in one query, and answers from them until anything is written.
    void setLookAhead(int rows) { m_lookAhead = rows; }
    int lookAhead() const { return m_lookAhead; }
    // Closing drops the rows and any pending edit.
    void close();

    bool isOpen() const override { return m_open; }
    bool isEmpty() const override;
    QVariant value(const QString &field) const override;
    int rowCount() const;
    bool readsOnDemand() const override { return true; }

    State state() const { return m_state; }
    bool isModified() const { return m_modified; }

    // Starts editing the current row, or a new row with its link columns set from the master when
    // the view has none. Nothing happens while an edit is pending.
    void edit();
    // The empty text stores null in a text column.
    void setValue(const QString &field, const QVariant &value);
    // Checks the required columns, then writes the row with one UPDATE or INSERT. On failure the row
    // stays pending.
    void post();
    void cancel();

    // Reads the rows again for the master's current row (posting or dropping a pending edit first).
    void follow();

    const QList<Link> &links() const { return m_links; }
    const TableDef &table() const { return m_table; }

private:
    Row linkValues() const;
    // Reads the rows now if the master has moved since they were read.
    void ensureRead() const;
    void read(const Row &linkValues) const;
    bool readAhead(const Row &linkValues) const;
    QVariant normalized(const Column &column, const QVariant &value) const;

    Database &m_db;
    const TableDef &m_table;
    DataSet &m_master;
    QList<Link> m_links;
    QString m_selectSql;
    QString m_updateSql;
    QString m_insertSql;
    mutable QList<Row> m_rows;
    mutable bool m_stale = false;
    Row m_buffer;
    Row m_original;
    mutable Row m_lastLinkValues;
    int m_lookAhead = 0;
    // The rows of the contacts read ahead, by key, as of the connection's change count.
    mutable QHash<QString, QList<Row>> m_ahead;
    mutable quint64 m_aheadChangeCount = 0;
    mutable int m_aheadRows = 0;
    mutable int m_lastListingRow = -2;
    State m_state = State::Browse;
    bool m_modified = false;
    bool m_open = false;
};

} // namespace store
