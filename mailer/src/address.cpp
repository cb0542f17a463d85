/*
 * Wraps the shared plain-address test and spells out characters that would not show when text is
 * displayed.
 */
#include <mailer/address.h>

#include <common/address.h>

using namespace Qt::Literals::StringLiterals;

namespace mailer {

bool isPlainAddress(const QString &address)
{
    return common::isPlainAddress(address);
}

QString visibleText(const QString &text)
{
    QString out;
    for (const char32_t c : text.toUcs4()) {
        if (QChar::isPrint(c) && (c == U' ' || !QChar::isSpace(c)))
            out += QString::fromUcs4(&c, 1);
        else
            out += u"\\u"_s + QString::number(uint(c), 16).toUpper().rightJustified(4, u'0');
    }
    return out;
}

} // namespace mailer
