#pragma once

#include <QList>
#include <QString>

#include <memory>

namespace statistics {

// The kinds of field a table component declares, named as its error messages name them.
enum class DeclaredType { String, Integer, SmallInt, Date };

struct DeclaredField {
    QString name;
    DeclaredType type;
    int size = 0; // characters, for String only
};

// The seventeen fields of a statistics table, in their declared order.
const QList<DeclaredField> &statisticsFields();

// A Paradox table file (the header, its field descriptors and the chain of data blocks), with a fixed
// list of declared fields that must be present (names without regard to case, any order, further fields
// ignored) and of a compatible type when the table opens. The whole header and the chain of data blocks
// are checked against the file's size before anything is read, so a damaged or foreign file is refused
// at open, no read goes past the file, and what is held is one header and one block.
// Every error is a common::Error whose message starts with the component's name and ": ".
class ParadoxTable {
public:
    ParadoxTable(const QString &name, QList<DeclaredField> fields);
    ~ParadoxTable();
    ParadoxTable(const ParadoxTable &) = delete;
    ParadoxTable &operator=(const ParadoxTable &) = delete;

    const QString &name() const { return m_name; }
    const QList<DeclaredField> &fields() const { return m_fields; }

    // The table's folder; empty when the table name is a full path.
    void setDatabaseName(const QString &directory) { m_databaseName = directory; }
    const QString &databaseName() const { return m_databaseName; }
    void setTableName(const QString &fileName) { m_tableName = fileName; }
    const QString &tableName() const { return m_tableName; }
    // The file the table names: the table name joined to the folder, or the table name alone.
    QString filePath() const;

    // Opens the named file and stands on its first record; nothing happens when it is open.
    void open();
    void close();
    bool isOpen() const;

    int recordCount() const;
    void first();
    void next();
    bool eof() const;

    // The index of a declared field (without regard to case), -1 if not declared.
    int fieldIndex(const QString &name) const;
    // The current record's value of a declared field as text: a text field up to its first NUL, in the
    // table's code page; an integer in decimal; a date as yyyy-MM-dd. Empty fields read as the empty text.
    QString text(int declaredIndex) const;
    QString text(const QString &fieldName) const;

private:
    [[noreturn]] void fail(const QString &message) const;
    void loadBlock(int block);

    struct Impl;
    QString m_name;
    QList<DeclaredField> m_fields;
    QString m_databaseName;
    QString m_tableName;
    std::unique_ptr<Impl> m_impl;
};

} // namespace statistics
