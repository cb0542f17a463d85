#pragma once

#include <QString>

namespace common {

// A plain "local@domain": one "@" with text on both sides, and only printable characters, none of
// them a blank, "<" or ">". Anything else could add a parameter or a command to RCPT TO / MAIL FROM,
// so the send run takes no other address and an address edit stores no other.
bool isPlainAddress(const QString &address);

} // namespace common
