#pragma once

#include <common/operator.h>
#include <store/database.h>

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>

#include <exception>
#include <functional>

namespace store {

class StatementBlock;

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

    // A base without the table ends the work before any file is read, with a DbError naming the table
    // and the step that makes it.
    void requireTable();

    struct Applied {
        qint64 lines = 0;
        QDateTime at; // when the last of them was committed
    };
    // The lines of this file already applied; none for a file not seen before or whose content changed.
    Applied applied(const FileIdentity &file);
    qint64 linesDone(const FileIdentity &file) { return applied(file).lines; }

    // The row's key for a file name: the name itself when the connection's code page writes it
    // as it is (as rows have always been keyed), otherwise "/" and the name's UTF-8 bytes
    // percent-encoded, which no file name can be; never longer than the column.
    static QString key(const QString &name, const CodePage &codePage);
    // The statement, line break included, that records `lines` lines of the file as applied.
    static QString recordStatement(const QString &key, const FileIdentity &file, qint64 lines);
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
    // The connection's code page, which the ledger's keys depend on.
    explicit BlockProgress(const CodePage &codePage) : m_codePage(codePage) {}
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
    const CodePage &m_codePage;
    QMap<QString, Mark> m_files;
};

// One file's lines through the pending block, the pass the script run and the statistics import
// share. Lines an earlier run applied are passed over; each committed block moves the ledger's
// record (marks). A block the server refuses is logged with the pending text, shown in the error
// box, and ends the pass.
struct LinePass {
    FileIdentity identity;
    qint64 applied = 0;                    // lines an earlier run applied
    QString source;                        // the name errors point at; empty: none
    std::function<bool(QString &)> next;   // the next line; false at the end
    std::function<void(qint64)> onLine;    // before each line, read or passed over, with its number
    std::function<void(qint64)> onPending; // a line went into the block
    std::function<void()> onCommitted;     // a block was committed
    std::function<QString(const std::exception &)> describe; // the text of a refused block
};

struct LinePassEnd {
    enum Kind { Read, Stopped, Failed } kind = Read;
    qint64 lines = 0; // the lines looked at
};

LinePassEnd feedLines(StatementBlock &block, BlockProgress &marks, const LinePass &pass, common::LogMemo &errorLog,
                      common::Dialogs &dialogs);

} // namespace store
