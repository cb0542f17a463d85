#pragma once

#include <common/job.h>
#include <common/operator.h>
#include <store/database.h>
#include <store/statementblock.h>

#include <QList>
#include <QString>

namespace update {

// What a script processing run shows on the "Atualizar Emails" tab.
struct ScriptRunIo {
    common::StatusText &status;
    common::ProgressBar &fileProgress;        // over the list's items
    common::ProgressBar &currentFileProgress; // over the current file's lines
    common::LogMemo &errorLog;
    common::Dialogs &dialogs;
};

// One item of the script list, in list order.
struct ScriptListItem {
    QString name;
    bool selected = false;
};

// Lines longer than this are cut.
constexpr qsizetype kMaxScriptLineChars = 4096;

// "Processar Arquivos Selecionados": feeds every line of every selected file of the folder into the
// pending block, which goes to the server in blocks; a closing flush sends the rest. A file is
// removed once it has been read through and the block holding its last statement is committed.
// A flush that fails during a file's lines is logged and shown, and the run goes on with the next
// file; any other error (connection, a file that cannot be opened, the closing flush) ends the run.
common::JobResult processScriptFiles(store::Database &db, store::StatementBlock &block, const ScriptRunIo &io,
                                     const QString &folder, const QList<ScriptListItem> &items);

} // namespace update
