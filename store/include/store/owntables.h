#pragma once

#include <store/database.h>

#include <QString>
#include <QVariant>

namespace store {

bool tableExists(Database &db, const QString &name);

// Whether the table has the column.
bool columnExists(Database &db, const QString &table, const QString &column);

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

} // namespace store
