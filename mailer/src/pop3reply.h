#pragma once

#include <QByteArray>
#include <QString>

namespace mailer::pop3reply {

inline bool isOk(const QByteArray &line)
{
    return line == "+OK" || line.startsWith("+OK ");
}

// The server's text of a refusal, for the operator.
inline QString replyText(const QByteArray &line)
{
    if (line.startsWith("-ERR")) {
        const QString text = QString::fromUtf8(line.mid(4)).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return QString::fromUtf8(line).trimmed();
}

} // namespace mailer::pop3reply
