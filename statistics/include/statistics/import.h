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

// Where a table's statements wait between its record pass and its statement pass (a file of their
// own, gone when the table is done however it ends), and how many of the last ones the memo shows.
struct StatementKeeping {
    QString folder; // empty: the system's temporary folder
    qsizetype shown = 10000;
};

// "Importar Estatísticas": every selected table, in list order, becomes two contact upsert statements
// per record (the addresses of Email and of E_Mail), kept as `keeping` says (scriptLines shows the last
// of them, with their count when it cannot show all) and then run through the pending
// block, 75 lines a block, each block committed. A table's file is deleted once its last block has
// been committed without any block of it failing. A table that cannot be opened or read, or a final
// block that fails, ends the import with the error; the caller re-reads the list only after a
// normal end.
common::JobResult importTables(store::Database &db, store::StatementBlock &block, ParadoxTable &table,
                               const ImportIo &io, const TableList &list, const QDate &today,
                               const StatementKeeping &keeping = {});

// A click in the statistics list: opens the named table (the empty name when the focused item is not
// selected) and shows its record count. The table stays open.
void showRecordCount(ParadoxTable &table, const QString &fileName, common::StatusText &recordCountText);

} // namespace statistics
