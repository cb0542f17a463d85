#pragma once

#include <QList>
#include <QString>

namespace mailer {

// One recipient or sender: an optional display name and the address itself.
struct MailAddress {
    QString name;
    QString address;
    bool operator==(const MailAddress &) const = default;
};

using MailAddressList = QList<MailAddress>;

// A plain "local@domain": one "@" with text on both sides, and only printable characters, none of
// them a blank, "<" or ">". Anything else could add a parameter or a command to RCPT TO / MAIL FROM.
bool isPlainAddress(const QString &address);

// The text as the operator can read it: characters that cannot be shown (a line break, say) are
// written as their codes.
QString visibleText(const QString &text);

} // namespace mailer
