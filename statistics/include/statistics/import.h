#pragma once

#include <common/job.h>
#include <common/operator.h>
#include <statistics/paradoxtable.h>
#include <store/database.h>
#include <store/statementblock.h>

#include <QDate>
#include <QList>
#include <QStringList>

namespace statistics {

// What the import shows on the window and asks through it.
struct ImportIo {
    common::StatusText &status;
    common::StatusText &recordCountText;
    common::ProgressBar &recordProgress;
    common::ProgressBar &statementProgress;
    common::LogMemo &scriptLines;
    common::LogMemo &errorLog;
    common::Dialogs &dialogs;
};

// The statistics list as it stands: its folder, its items in list order and which of them are selected.
struct TableList {
    QString directory;
    QStringList items;
    QList<bool> selected;
};

// "Importar Estatísticas": every selected table, in list order, becomes two contact upsert statements
// per record (the addresses of Email and of E_Mail), held in scriptLines and then run through the pending
// block, 75 lines a block, each block committed. A table's file is deleted once its last block has
// been committed without any block of it failing. A table that cannot be opened or read, or a final
// block that fails, ends the import with the error; the caller re-reads the list only after a
// normal end.
common::JobResult importTables(store::Database &db, store::StatementBlock &block, ParadoxTable &table,
                               const ImportIo &io, const TableList &list, const QDate &today);

// A click in the statistics list: opens the named table (the empty name when the focused item is not
// selected) and shows its record count. The table stays open.
void showRecordCount(ParadoxTable &table, const QString &fileName, common::StatusText &recordCountText);

} // namespace statistics
