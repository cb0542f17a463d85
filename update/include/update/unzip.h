#pragma once

#include <common/error.h>

#include <QString>
#include <QStringList>

#include <functional>

namespace update {

struct UnpackLimits {
    // What one archive may write in all, counted as it is written; never more than the folder's free
    // space (at the start) less a tenth of it either.
    qint64 totalBytes = qint64(1) << 30;
    // A member that unpacks to more than this many times its packed size is refused.
    qint64 maxRatio = 200;
    // An archive listing more entries than this is refused before anything is written.
    qint64 maxMembers = 10000;
};

// An archive refused as a whole: nothing of it stays written.
class ArchiveRefused : public common::Error {
public:
    using common::Error::Error;
};

// Members an unpacking did not write, each as "<reason>: <member name>".
using RefusedMembers = QStringList;

// Writes every member of `archive` directly into `folder` under its own file name (folder names in the
// archive are dropped; a file of the same name is replaced), with mode 0644. Members are written
// aside first and put in place at the end. Never written: members whose stored name is absolute,
// climbs with "..", names a drive or is a link, and members that unpack to more than maxRatio times
// their packed size; they come back as refusals. An archive that writes more than its bound is
// ArchiveRefused and leaves nothing, and so does one of more than maxMembers entries. A member named
// like one of `reservedNames` (in any letter case: the run's other archives) is refused too. The
// archive's error (unreadable archive, damaged member data) is thrown with libzip's text; the members
// before the damaged one are put in place. `progress` gets the bytes written so far and the bytes the
// archive says it holds; an exception from it ends the unpacking with nothing written.
RefusedMembers unpackArchive(const QString &archive, const QString &folder,
                             const std::function<void(qint64 done, qint64 total)> &progress,
                             const UnpackLimits &limits = {}, const QStringList &reservedNames = {});

} // namespace update
