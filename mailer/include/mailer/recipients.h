#pragma once

#include <mailer/address.h>

#include <QString>

namespace mailer {

// The addresses of a recipient text such as a contact's EMAIL field: entries separated by "," or
// ";", "Name <address>" forms, quoted display names with backslash escapes, (comments) and
// "group:" names, which are dropped. Empty entries and bare "<>" give no address.
MailAddressList parseAddressList(const QString &text);

} // namespace mailer
