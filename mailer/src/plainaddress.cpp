/*
 * Accepts an address only if it can stand bare in a mail command, with one "@" and ASCII
 * characters.
 */
#include <mailer/plainaddress.h>

namespace mailer {

bool isPlainAddress(const QString &address)
{
    if (address.isEmpty() || address.size() > 254)
        return false;
    const qsizetype at = address.indexOf(u'@');
    // Neither side of the "@" may be empty, so "@b" and "a@" fail.
    if (at <= 0 || at == address.size() - 1 || address.indexOf(u'@', at + 1) >= 0)
        return false;
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        if (u <= 0x20 || u >= 0x7f)
            return false;
        if (QStringView(u"\"(),:;<>[\\]").contains(c))
            return false;
    }
    // The domain is host name letters only.
    for (const QChar c : QStringView(address).sliced(at + 1)) {
        // Only ASCII is left here, so accented letters cannot pass.
        if (!c.isLetterOrNumber() && c != u'.' && c != u'-')
            return false;
    }
    return true;
}

} // namespace mailer
