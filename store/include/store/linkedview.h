#pragma once

#include <store/dataset.h>
#include <store/tables.h>

namespace store {

// The master field whose value selects rows by one column of the view's table.
struct Link {
    QString masterField;
    QString column;
};

// The rows of one table that belong to the master's current row. Edits go to the server at once
// when posted, inside the one transaction.
class LinkedView : public DataSet {
    Q_OBJECT
public:
    enum class State { Browse, Edit, Insert };

    LinkedView(Database &db, const TableDef &table, DataSet &master, QList<Link> links,
               QObject *parent = nullptr);

    // Opening reads the rows of the master's current row; a view already open stays as it is.
    void open();
    // Closing drops the rows and any pending edit.
    void close();

    bool isOpen() const override { return m_open; }
    bool isEmpty() const override;
    QVariant value(const QString &field) const override;
    int rowCount() const { return static_cast<int>(m_rows.size()); }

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
    void requery(const Row &linkValues);
    QVariant normalized(const Column &column, const QVariant &value) const;

    Database &m_db;
    const TableDef &m_table;
    DataSet &m_master;
    QList<Link> m_links;
    QString m_selectSql;
    QString m_updateSql;
    QString m_insertSql;
    QList<Row> m_rows;
    Row m_buffer;
    Row m_original;
    Row m_lastLinkValues;
    State m_state = State::Browse;
    bool m_modified = false;
    bool m_open = false;
};

} // namespace store
