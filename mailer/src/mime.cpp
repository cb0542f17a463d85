#include <mailer/mime.h>

#include <QDate>
#include <QList>
#include <QRandomGenerator>
#include <QTime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

using namespace Qt::StringLiterals;

namespace mailer::mime {

namespace {

constexpr qsizetype kMaxEncodedLine = 76;   // RFC 2045, quoted-printable and base64
constexpr qsizetype kBase64LineBytes = 57;  // 57 bytes give 76 base64 characters
constexpr qsizetype kFoldAt = 78;           // RFC 5322 recommendation
constexpr qsizetype kFoldAtEncoded = 76;    // RFC 2047, lines that carry encoded words
// 39 bytes make an encoded word of 64 characters ("=?UTF-8?B?", 52 of base64, "?="): within the
// 75 of RFC 2047, and short enough that "Subject: " and one such word fit the 76 columns it allows.
constexpr qsizetype kEncodedWordBytes = 39;

bool isPrintableAscii(QChar c)
{
    return c.unicode() >= 0x20 && c.unicode() <= 0x7e;
}

bool isSpecial(QChar c)
{
    switch (c.unicode()) {
    case '(': case ')': case '[': case ']': case '<': case '>':
    case ':': case ';': case '.': case ',': case '\\': case '@': case '"':
        return true;
    default:
        return false;
    }
}

// A plain word that looks like an encoded word would be decoded by the reader, so it is encoded too.
bool looksEncoded(QStringView word)
{
    return word.contains(u"=?");
}

bool wordNeedsEncoding(QStringView word, bool phrase)
{
    for (QChar c : word) {
        if (!isPrintableAscii(c) || (phrase && isSpecial(c)))
            return true;
    }
    return looksEncoded(word);
}

// Words that need encoding become encoded words. Neighbouring words that need it are encoded
// together with the blanks between them: a reader drops the blanks between two encoded words.
QByteArray encodeWords(QStringView text, bool phrase)
{
    const QList<QStringView> words = text.split(u' ');
    QList<bool> encode;
    encode.reserve(words.size());
    for (QStringView w : words)
        encode.append(!w.isEmpty() && wordNeedsEncoding(w, phrase));

    QByteArray out;
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += ' ';
        if (!encode[i]) {
            out += words[i].toUtf8();
            continue;
        }
        qsizetype last = i;
        for (qsizetype k = i + 1; k < words.size() && (encode[k] || words[k].isEmpty()); ++k) {
            if (encode[k])
                last = k;
        }
        const qsizetype begin = words[i].data() - text.data();
        const qsizetype end = words[last].data() + words[last].size() - text.data();
        out += encodedWords(text.sliced(begin, end - begin));
        i = last;
    }
    return out;
}

} // namespace

void appendQuotedPrintableLine(QByteArray &out, QByteArrayView line)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    qsizetype column = 0;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const auto c = static_cast<uchar>(line[i]);
        const bool last = i + 1 == line.size();
        // A dot opening a line is encoded too, so that no relay can take it for the end of the data.
        const auto literal = [&] {
            return (c >= 33 && c <= 126 && c != '=' && !(c == '.' && column == 0))
                || ((c == ' ' || c == '\t') && !last);
        };
        qsizetype width = literal() ? 1 : 3;
        // Inside the line, one column stays free for the "=" of a soft line break.
        if (column + width > (last ? kMaxEncodedLine : kMaxEncodedLine - 1)) {
            out += "=\r\n";
            column = 0;
            width = literal() ? 1 : 3;
        }
        if (width == 1) {
            out += char(c);
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
        column += width;
    }
    out += kCrLf;
}

void appendBase64Lines(QByteArray &out, QByteArrayView data)
{
    const QByteArray encoded = QByteArray::fromRawData(data.data(), data.size()).toBase64();
    const qsizetype lines = (encoded.size() + kMaxEncodedLine - 1) / kMaxEncodedLine;
    out.reserve(out.size() + encoded.size() + 2 * lines);
    static_assert(kBase64LineBytes * 4 / 3 == kMaxEncodedLine);
    for (qsizetype pos = 0; pos < encoded.size(); pos += kMaxEncodedLine) {
        out.append(encoded.constData() + pos, qMin(kMaxEncodedLine, encoded.size() - pos));
        out += kCrLf;
    }
}

QByteArray encodedWords(QStringView text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    qsizetype start = 0;
    while (start < utf8.size()) {
        qsizetype end = qMin(start + kEncodedWordBytes, utf8.size());
        // Back off to the first byte of a character.
        while (end < utf8.size() && end > start + 1 && (static_cast<uchar>(utf8[end]) & 0xc0) == 0x80)
            --end;
        if (!out.isEmpty())
            out += ' ';
        out += "=?UTF-8?B?";
        out += utf8.sliced(start, end - start).toBase64();
        out += "?=";
        start = end;
    }
    return out;
}

QByteArray encodeUnstructured(QStringView text)
{
    return encodeWords(text, false);
}

QByteArray encodeDisplayName(QStringView name)
{
    if (std::all_of(name.begin(), name.end(), isPrintableAscii)) {
        QByteArray out;
        out.reserve(name.size() + 2);
        out += '"';
        for (QChar c : name) {
            if (c == u'\\' || c == u'"')
                out += '\\';
            out += char(c.unicode());
        }
        out += '"';
        return out;
    }
    return encodeWords(name, true);
}

QByteArray formatAddress(const MailAddress &address)
{
    if (address.name.isEmpty())
        return address.address.toUtf8();
    return encodeDisplayName(address.name) + " <" + address.address.toUtf8() + '>';
}

QByteArray foldedHeader(QByteArrayView name, QByteArrayView value)
{
    QByteArray out;
    QByteArray line = name.toByteArray() + ':';
    const QList<QByteArray> words = QByteArray::fromRawData(value.data(), value.size()).split(' ');
    bool first = true;
    for (const QByteArray &word : words) {
        // A fold never leaves a line of blanks only: an empty word (a second blank) stays put. The
        // first word stays beside the name too: some readers keep the blank of such a fold.
        if (!word.isEmpty() && !std::exchange(first, false)) {
            const bool encoded = line.contains("=?") || word.contains("=?");
            if (line.size() + 1 + word.size() > (encoded ? kFoldAtEncoded : kFoldAt)) {
                out += line;
                out += kCrLf;
                line.clear();
            }
        }
        line += ' ';
        line += word;
    }
    out += line;
    out += kCrLf;
    return out;
}

QByteArray rfc5322Date(const QDateTime &moment)
{
    static constexpr const char *days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = moment.date();
    const QTime time = moment.time();
    const int offset = moment.offsetFromUtc() / 60;
    const int absOffset = std::abs(offset);
    char text[40];
    const int length = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                                     days[date.dayOfWeek() - 1], date.day(), months[date.month() - 1],
                                     date.year(), time.hour(), time.minute(), time.second(),
                                     offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
    return QByteArray(text, length);
}

QByteArray randomBoundary()
{
    static constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr int length = 34;
    QRandomGenerator *random = QRandomGenerator::global();
    QByteArray boundary(length, Qt::Uninitialized);
    for (char &c : boundary)
        c = alphabet[random->bounded(int(sizeof alphabet - 1))];
    const int at = random->bounded(length - 1);
    boundary[at] = '=';
    boundary[at + 1] = '_';
    return boundary;
}

QByteArray uniqueIdLeftPart()
{
    QRandomGenerator *random = QRandomGenerator::global();
    char text[24];
    const int length = std::snprintf(text, sizeof text, ".%016llx",
                                     static_cast<unsigned long long>(random->generate64()));
    return QDateTime::currentDateTimeUtc().toString(u"yyyyMMddhhmmss"_s).toLatin1()
        + QByteArray(text, length);
}

} // namespace mailer::mime
