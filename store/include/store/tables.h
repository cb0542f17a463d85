/*
 * Describes database tables as plain data: a definition lists its columns with type and length,
 * and names its key and order columns as text.
 */
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace store {

struct Column {
    enum Type { Char, Varchar, Integer, Date };
    QString name;
    Type type;
    int length = 0;
    bool required = false;
};

struct TableDef {
    QString name;
    QList<Column> columns;
    QStringList keyColumns; // empty: the table declares no key
    QStringList order;

    int indexOf(const QString &column) const;
};

const TableDef &cmpEmailsTable();
const TableDef &blockListTable();
const TableDef &campaignLogTable();

} // namespace store
