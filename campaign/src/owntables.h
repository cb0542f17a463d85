#pragma once

#include <store/database.h>

#include <QString>
#include <QVariant>

namespace campaign {

bool tableExists(store::Database &db, const QString &name);

// Creates one of the program's own tables when the database lacks it, and commits. Another
// workstation creating it at the same moment is not an error.
void ensureOwnTable(store::Database &db, const QString &name, const QString &createSql, const QString &purpose);

// The same for a generator, and for an index of one of those tables.
void ensureGenerator(store::Database &db, const QString &name);
void ensureIndex(store::Database &db, const QString &name, const QString &createSql);
// A column a later version added to one of those tables (made before it), and commits.
void ensureColumn(store::Database &db, const QString &table, const QString &column, const QString &type);

// Text for the program's own tables, which hold UTF-8.
inline QByteArray utf8Column(const QString &text, qsizetype maxBytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > maxBytes) {
        bytes.truncate(maxBytes);
        // Never half a character.
        while (!bytes.isEmpty() && (static_cast<unsigned char>(bytes.back()) & 0xC0) == 0x80)
            bytes.chop(1);
        if (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) >= 0xC0)
            bytes.chop(1);
    }
    return bytes;
}

// Text read back from those tables: the bytes stored (through a blob or as OCTETS), as UTF-8.
inline QString utf8Text(const QVariant &v)
{
    if (v.isNull())
        return {};
    return v.typeId() == QMetaType::QByteArray ? QString::fromUtf8(v.toByteArray()) : v.toString();
}

} // namespace campaign
