/*
 * Splits a typed recipient text into entries in a single pass and turns each into a name and an
 * address. The scanner tracks quotes, angle brackets and comments, feeds the remaining characters
 * to a builder, and hands over an entry at each separator and at the end of the text. The two
 * public functions share this scan and differ in what they do with an entry that is not
 * acceptable.
 */
#include <mailer/recipients.h>

#include <algorithm>
#include <functional>

namespace mailer {

namespace {

class EntryBuilder {
public:
    void addPhrase(QChar c) { m_phrase += c; }
    void openAngle()
    {
        // A second "<" in the same entry starts the address afresh, so the last one counts.
        m_hasAngle = true;
        m_angle.clear();
    }
    void addAngle(QChar c) { m_angle += c; }
    void dropGroupName()
    {
        if (!m_hasAngle)
            m_phrase.clear();
    }

    // The entry's address, empty when it gives none; the builder starts the next entry.
    MailAddress finish()
    {
        MailAddress entry;
        // Without angle brackets the collected text is itself the address; with them it is the
        // display name, even when it follows the ">".
        if (m_hasAngle) {
            entry.name = m_phrase.trimmed();
            entry.address = m_angle.trimmed();
        } else {
            entry.address = m_phrase.trimmed();
        }
        *this = EntryBuilder();
        return entry;
    }

private:
    QString m_phrase;
    QString m_angle;
    bool m_hasAngle = false;
};

// Hands each entry's address (empty: none) to `take`, with the entry as typed.
void parseEntries(const QString &text, const std::function<void(const MailAddress &, QStringView)> &take)
{
    EntryBuilder entry;
    qsizetype start = 0;
    bool inQuote = false;
    bool inAngle = false;
    int commentDepth = 0;

    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Comments nest, and a backslash skips the next character, so "\)" does not close one.
        // Separators inside are ignored.
        if (commentDepth > 0) {
            if (c == u'\\')
                ++i;
            else if (c == u'(')
                ++commentDepth;
            else if (c == u')')
                --commentDepth;
            continue;
        }
        if (inQuote) {
            if (c == u'\\' && i + 1 < text.size())
                entry.addPhrase(text.at(++i));
            else if (c == u'"')
                inQuote = false;
            else
                entry.addPhrase(c);
            continue;
        }
        if (inAngle) {
            if (c == u'>')
                inAngle = false;
            else
                entry.addAngle(c);
            continue;
        }
        switch (c.unicode()) {
        case u'"':
            inQuote = true;
            break;
        case u'(':
            commentDepth = 1;
            break;
        case u'<':
            inAngle = true;
            entry.openAngle();
            break;
        case u':':
            entry.dropGroupName();
            break;
        case u',':
        case u';':
            take(entry.finish(), QStringView(text).sliced(start, i - start));
            start = i + 1;
            break;
        default:
            entry.addPhrase(c);
        }
    }
    // The last entry has no separator behind it. After a trailing ";" or for empty text this hands
    // over an empty one, which the callers skip.
    take(entry.finish(), QStringView(text).sliced(start));
}

bool holdsControlCharacter(QStringView text)
{
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

} // namespace

MailAddressList parseAddressList(const QString &text)
{
    MailAddressList result;
    parseEntries(text, [&](const MailAddress &a, QStringView) {
        if (!a.address.isEmpty())
            result << a;
    });
    return result;
}

CheckedAddressList parseCheckedAddressList(const QString &text)
{
    CheckedAddressList result;
    parseEntries(text, [&](const MailAddress &a, QStringView typed) {
        const QStringView entry = typed.trimmed();
        // The typed text is tested, not the parsed result, so a control character inside a comment
        // counts too. Line breaks at the entry's edges are already trimmed off. An entry without
        // an address, such as "<>", lands in neither list.
        if (holdsControlCharacter(entry) || (!a.address.isEmpty() && !isPlainAddress(a.address)))
            result.invalid << entry.toString();
        else if (!a.address.isEmpty())
            result.addresses << a;
    });
    return result;
}

} // namespace mailer
