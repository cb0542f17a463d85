#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace update {

struct UnpackLimits {
    // No member larger than this is written, nor one larger than the free space of the folder.
    qint64 memberBytes = qint64(1) << 30;
};

// Members an unpacking did not write, each as "<reason>: <member name>".
using RefusedMembers = QStringList;

// Writes every member of `archive` directly into `folder` under its own file name (folder names in the
// archive are dropped; a file of the same name is replaced). Never written: members whose stored name
// is absolute, climbs with "..", names a drive or is a link, and members over the size bound; they
// come back as refusals. The archive's error (unreadable archive, damaged member data) is thrown with
// libzip's text, after the damaged member's partly written file is removed; the members written
// before it stay. `progress` gets the bytes written so far and the bytes the whole archive will write.
RefusedMembers unpackArchive(const QString &archive, const QString &folder,
                             const std::function<void(qint64 done, qint64 total)> &progress,
                             const UnpackLimits &limits = {});

} // namespace update
