#pragma once

#include <common/operator.h>
#include <store/database.h>

#include <QByteArray>
#include <QMap>
#include <QString>

namespace store {

// A file of statements as the ledger knows it: its name (without folder), size and content hash.
struct FileIdentity {
    QString name;
    qint64 size = 0;
    QByteArray sha256; // hex
};

// The ledger of applied files (CMP_ARQUIVOS_APLICADOS): how many lines of each script file or
// statistics table have been committed. Its rows are written inside the blocks that carry the lines,
// so a line is committed exactly when its record is.
class FileLedger {
public:
    static QString tableName();

    explicit FileLedger(Database &db) : m_db(db) {}

    // Creates the table when the database lacks it (committing); a refused creation is a DbError
    // naming the table.
    void ensureTable();
    // The lines of this file already applied; 0 for a file not seen before or whose content changed.
    qint64 linesDone(const FileIdentity &file);
    // The statement, line break included, that records `lines` lines of the file as applied.
    static QString recordStatement(const FileIdentity &file, qint64 lines);
    // Records in the running transaction that `lines` lines of the file are applied; the commit that
    // carries those lines carries the record.
    void record(const FileIdentity &file, qint64 lines);
    // Forgets the file in the running transaction: a later run applies it from its first line.
    void forget(const FileIdentity &file);

    // Reads a regular file through once for its identity; the window takes its events meanwhile.
    static FileIdentity identify(const QString &path, common::EventPump &events);

private:
    Database &m_db;
};

// How far the lines of the pending block reach, file by file, until the block is committed.
class BlockProgress {
public:
    void setLines(const FileIdentity &file, qint64 lines) { m_files[file.name] = {file, lines}; }
    // The ledger statements of the pending block (its tail).
    QString statements() const;
    // The block that carried them was committed.
    void committed() { m_files.clear(); }
    bool isEmpty() const { return m_files.isEmpty(); }

private:
    struct Mark {
        FileIdentity file;
        qint64 lines;
    };
    QMap<QString, Mark> m_files;
};

} // namespace store
