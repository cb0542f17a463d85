/*
 * Tests a text for the bare local@domain form.
 */
#include <common/address.h>

#include <QList>

namespace common {

bool isPlainAddress(const QString &address)
{
    const qsizetype at = address.indexOf(u'@');
    // With "a@b", at is 1 and passes; "@b", "a@" and "a@b@c" all fail here.
    if (at <= 0 || at == address.size() - 1 || address.indexOf(u'@', at + 1) >= 0)
        return false;
    for (const char32_t c : address.toUcs4()) {
        if (!QChar::isPrint(c) || QChar::isSpace(c) || c == U'<' || c == U'>')
            return false;
    }
    return true;
}

} // namespace common
