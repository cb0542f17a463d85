#pragma once

#include <common/job.h>
#include <common/operator.h>
#include <update/ftp.h>
#include <update/packages.h>
#include <update/unzip.h>

#include <QList>
#include <QString>

#include <functional>

namespace update {

// What a package run works with: the window's FTP client, displays and run flag, the settings, the
// program's folder and the script list to re-read at the end.
struct PackageRunContext {
    Ftp &ftp;
    FtpSettings settings;
    common::StatusText &status;
    common::ProgressBar &fileProgress;
    common::ProgressBar &currentFileProgress;
    common::LogMemo &errorLog;
    common::Dialogs &dialogs;
    common::EventPump &events;
    bool &downloading; // the window's flag: a transfer is under way
    QString programDir;
    std::function<void()> rereadScriptList;
    UnpackLimits unpackLimits;
};

struct PackageRunResult {
    QList<PackageRow> packages; // the package table of the run
    common::JobResult ending;
};

// "Baixar Tabelas do FTP e Atualizar na Web": logs in, lists "BkpEmail", downloads every package the
// listing names into the program's folder, unpacks each there and deletes it, then re-reads the script
// list. A package that cannot be unpacked is logged and the run goes on; any other error ends the run
// (the window shows it).
PackageRunResult runPackages(PackageRunContext &context);

} // namespace update
