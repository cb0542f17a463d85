#pragma once

#include <QString>
#include <QVariant>

namespace addresscheck {

// The one-letter codes kept in CHAR(1) columns.
inline QString letterText(char letter)
{
    return QString(QLatin1Char(letter));
}

inline QChar letterOf(const QVariant &value)
{
    const QString text = value.toString();
    return text.isEmpty() ? QChar() : text.front();
}

} // namespace addresscheck
