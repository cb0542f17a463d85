#pragma once

#include <QByteArray>
#include <QString>

namespace mailer::pop3reply {

inline bool isOk(const QByteArray &line)
{
    return line == "+OK" || line.startsWith("+OK ");
}

// A refusal for the operator: the step in Portuguese, then the server's line as it came. step is the
// command's verb only, never its arguments (PASS carries the password); empty for the greeting.
inline QString refusalText(const QByteArray &step, const QByteArray &line)
{
    const QString head = step.isEmpty() ? QStringLiteral("O servidor POP3 recusou a conexão na saudação:")
                                        : QStringLiteral("O servidor POP3 recusou %1:").arg(QString::fromLatin1(step));
    return head + u'\n' + QString::fromUtf8(line).trimmed();
}

} // namespace mailer::pop3reply
