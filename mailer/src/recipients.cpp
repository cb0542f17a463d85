/*
 * Splits a typed recipient list into names and addresses in one pass over the characters.
 * Comments, quoted text and angle brackets are states that take their characters before the
 * separators are looked at, so a comma inside quotes splits nothing. EntryBuilder collects the
 * current entry, and a comma, a semicolon or the end of the text finishes it. Nothing is validated
 * here.
 */
#include <mailer/recipients.h>

namespace mailer {

namespace {

class EntryBuilder {
public:
    void addPhrase(QChar c) { m_phrase += c; }
    void openAngle()
    {
        m_hasAngle = true;
        // A second "<" in the same entry replaces the address gathered so far.
        m_angle.clear();
    }
    void addAngle(QChar c) { m_angle += c; }
    void dropGroupName()
    {
        if (!m_hasAngle)
            m_phrase.clear();
    }

    void finish(MailAddressList &out)
    {
        MailAddress entry;
        if (m_hasAngle) {
            entry.name = m_phrase.trimmed();
            entry.address = m_angle.trimmed();
        } else {
            entry.address = m_phrase.trimmed();
        }
        // Doubled or trailing separators add no entry, and neither does a name with empty
        // brackets.
        if (!entry.address.isEmpty())
            out << entry;
        *this = EntryBuilder();
    }

private:
    QString m_phrase;
    QString m_angle;
    bool m_hasAngle = false;
};

} // namespace

MailAddressList parseAddressList(const QString &text)
{
    MailAddressList result;
    EntryBuilder entry;
    bool inQuote = false;
    bool inAngle = false;
    int commentDepth = 0;

    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (commentDepth > 0) {
            // The escaped character is skipped, so "\)" does not close the comment.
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
            entry.finish(result);
            break;
        default:
            entry.addPhrase(c);
        }
    }
    entry.finish(result);
    return result;
}

} // namespace mailer
