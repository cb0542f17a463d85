#pragma once

#include <QString>

namespace mailer {

// A bare "local@domain" of printable ASCII without blanks, quotes, brackets or other characters
// that would change a header or URL it is put into; one "@", neither part empty, at most 254 characters.
bool isPlainAddress(const QString &address);

} // namespace mailer
