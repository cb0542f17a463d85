#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <string>

namespace store {

// The single-byte code page in which text travels to and from the database (the connection names no
// character set). Characters the code page lacks are sent as '?', never transliterated: a look-alike
// of a quote must not turn into one inside a literal.
// The single-byte code pages, of the usual ones, that this system's iconv knows: the choices of the
// DatabaseCodePage setting.
QStringList singleByteCodePages();

class CodePage {
public:
    explicit CodePage(const QString &name = QStringLiteral("windows-1252"));
    ~CodePage();
    CodePage(const CodePage &) = delete;
    CodePage &operator=(const CodePage &) = delete;

    const QString &name() const { return m_name; }
    std::string encode(const QString &text) const;
    QString decode(const char *data, size_t size) const;
    QString decode(const std::string &bytes) const { return decode(bytes.data(), bytes.size()); }

private:
    QString m_name;
    char16_t m_toUnicode[256];
    struct Reverse;
    std::unique_ptr<Reverse> m_fromUnicode;
};

} // namespace store
