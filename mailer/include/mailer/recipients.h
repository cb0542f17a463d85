#pragma once

#include <mailer/address.h>

#include <QString>
#include <QStringList>

namespace mailer {

// The addresses of a recipient text such as a contact's EMAIL field: entries separated by "," or
// ";", "Name <address>" forms, quoted display names with backslash escapes, (comments) and
// "group:" names, which are dropped. Empty entries and bare "<>" give no address.
MailAddressList parseAddressList(const QString &text);

// The same, each entry checked before it may go out: an entry that holds a control character (a
// line break would start another header, or another address) or whose address is not plain is left
// out, and given as typed in `invalid`.
struct CheckedAddressList {
    MailAddressList addresses;
    QStringList invalid;
};
CheckedAddressList parseCheckedAddressList(const QString &text);

} // namespace mailer
