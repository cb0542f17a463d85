#pragma once

#include <store/database.h>
#include <store/filter.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// Segments: named filters every workstation on the base shares (CMP_SEGMENTOS). A segment keeps the
// filter's values, never its contacts, so a listing made from it includes the contacts added since.
namespace store {

struct Segment {
    int id = 0;
    QString name;
    QByteArray text; // FILTRO as stored
    QDateTime createdAt;
    QDateTime changedAt;
    // The values; a text this program cannot read is an error naming the segment.
    FilterValues filter() const;
};

// The values as UTF-8 "key=value" lines, every key written; a backslash, a line feed and a carriage
// return inside a value are written \\, \n and \r.
QByteArray segmentText(const FilterValues &values);
// The values back from those lines. A key or a choice this program does not know is an error naming
// it: a filter read in part would list more contacts than the one saved.
FilterValues segmentFilter(const QByteArray &text);

// Segments are read and written in short transactions of their own, so the program sees those another
// workstation saved after it started, and a save commits nothing else of the program's.

// Every segment, by name; none on a base without the table.
QList<Segment> listSegments(Database &db);
// The segment of that name (trimmed; letter case aside), none when no segment has it.
std::optional<Segment> findSegment(Database &db, const QString &name);
// A new segment under the name (trimmed). A name another segment has, in any letter case,
// is refused with a text naming it; so is an empty or too long one.
Segment saveSegment(Database &db, const QString &name, const FilterValues &values);
// The same rules for the new name. A segment no longer there is an error.
void renameSegment(Database &db, int id, const QString &newName);
void deleteSegment(Database &db, int id);

} // namespace store
