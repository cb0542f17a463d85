/*
 * Converts text to and from a single-byte code page by table lookup. The constructor asks iconv
 * once for the character of each of the 256 bytes and derives the reverse map from that table;
 * encode and decode then read only these two. A byte without a character holds U+FFFD in the table
 * and has no reverse entry.
 */
#include <store/codepage.h>

#include <common/error.h>

#include <QHash>
#include <iconv.h>

using namespace Qt::StringLiterals;

namespace store {

struct CodePage::Reverse {
    QHash<char16_t, char> map;
};

namespace {

// Builds the byte-to-Unicode table of a single-byte code page through iconv.
bool buildTable(const QString &name, char16_t table[256])
{
    iconv_t cd = iconv_open("UTF-16LE", name.toLatin1().constData());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    for (int b = 0; b < 256; ++b) {
        char in = static_cast<char>(b);
        char out[8];
        char *inp = &in;
        char *outp = out;
        size_t inLeft = 1, outLeft = sizeof out;
        // Returns the converter to its initial state, so a byte that failed cannot affect the next
        // one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // One UTF-16 unit takes 2 of the 8 output bytes and leaves 6; any other remainder means
        // the byte has no single-unit character.
        if (iconv(cd, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || outLeft != 6)
            table[b] = 0xFFFD;
        else
            table[b] = static_cast<char16_t>(static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8));
    }
    iconv_close(cd);
    return true;
}

} // namespace

CodePage::CodePage(const QString &name)
    : m_name(name), m_fromUnicode(std::make_unique<Reverse>())
{
    // iconv takes an empty name as the locale's own encoding, which is not what was asked for.
    if (name.trimmed().isEmpty() || !buildTable(name, m_toUnicode))
        throw common::Error(u"Configuração DatabaseCodePage: a página de código \"%1\" não é conhecida"_s.arg(name));
    // Runs downwards so that when two bytes map to one character, the lower byte is inserted last
    // and wins.
    for (int b = 255; b >= 0; --b) {
        if (m_toUnicode[b] != 0xFFFD)
            m_fromUnicode->map.insert(m_toUnicode[b], static_cast<char>(b));
    }
}

CodePage::~CodePage() = default;

// Each UTF-16 unit gives exactly one byte, so a surrogate pair comes out as two question marks.
std::string CodePage::encode(const QString &text) const
{
    std::string out;
    out.resize(static_cast<size_t>(text.size()));
    const char16_t *src = reinterpret_cast<const char16_t *>(text.utf16());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = src[i];
        if (c < 0x80 && m_toUnicode[c] == c) {
            out[static_cast<size_t>(i)] = static_cast<char>(c);
            continue;
        }
        auto it = m_fromUnicode->map.constFind(c);
        out[static_cast<size_t>(i)] = it == m_fromUnicode->map.cend() ? '?' : *it;
    }
    return out;
}

QString CodePage::decode(const char *data, size_t size) const
{
    QString out(static_cast<qsizetype>(size), Qt::Uninitialized);
    char16_t *dst = reinterpret_cast<char16_t *>(out.data());
    for (size_t i = 0; i < size; ++i)
        dst[i] = m_toUnicode[static_cast<unsigned char>(data[i])];
    return out;
}

} // namespace store
