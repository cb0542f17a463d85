/*
 * Reads text in chunks and hands it out as lines. The constructor picks the encoding from the
 * first bytes; after that readLine() cuts lines from m_buffer and calls fill() when it runs out,
 * which reads a chunk and has decode() turn it into text. Cut characters and a CR at a chunk's end
 * are remembered between calls, so rewind() has to reset all of that state together. countLines()
 * works on the raw bytes but moves the same file position, so it abandons any reading in progress.
 */
#include <common/error.h>
#include <common/textfile.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace common {

void openRegularFile(QFile &file, const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw Error(u"Arquivo %1: não foi possível abri-lo para leitura\n%2"_s.arg(path, qt_error_string(errno)));
    struct stat st {};
    // The check is made on the open descriptor, not the path, so it holds for the file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(u"Arquivo %1: não é um arquivo comum"_s.arg(path));
    }
    // A regular file never blocks; the flag goes so reads behave as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.setFileName(path);
    // On success the QFile owns the descriptor and closes it; after a failed open it still belongs
    // to this function.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw Error(u"Arquivo %1: não foi possível abri-lo para leitura\n%2"_s.arg(path, file.errorString()));
    }
}

TextFileReader::TextFileReader(const QString &path, SingleByteDecoder decoder, qsizetype maxLineChars)
    : m_decoder(std::move(decoder)), m_maxLineChars(maxLineChars)
{
    openRegularFile(m_file, path);
    char mark[3] = {};
    const qint64 n = m_file.read(mark, 3);
    if (n == 3 && mark[0] == '\xEF' && mark[1] == '\xBB' && mark[2] == '\xBF') {
        m_encoding = Encoding::Utf8;
        m_dataStart = 3;
    } else if (n >= 2 && mark[0] == '\xFF' && mark[1] == '\xFE') {
        m_encoding = Encoding::Utf16LE;
        m_dataStart = 2;
    } else if (n >= 2 && mark[0] == '\xFE' && mark[1] == '\xFF') {
        m_encoding = Encoding::Utf16BE;
        m_dataStart = 2;
    }
    // Goes back to the start of the content: without a mark, the bytes just read are part of the
    // first line.
    rewind();
}

void TextFileReader::rewind()
{
    m_file.seek(m_dataStart);
    m_carry.clear();
    m_buffer.clear();
    m_pos = 0;
    m_afterCr = false;
    m_eof = false;
}

QString TextFileReader::decode(QByteArray bytes, bool last)
{
    if (!m_carry.isEmpty()) {
        bytes.prepend(m_carry);
        m_carry.clear();
    }
    switch (m_encoding) {
    case Encoding::SingleByte:
        return m_decoder(bytes.constData(), bytes.size());
    case Encoding::Utf8: {
        // Keep a sequence the chunk cut short for the next chunk; at the end it decodes as invalid.
        const qsizetype n = bytes.size();
        // Walks back over continuation bytes to the last lead byte. If the chunk ends in E2 82,
        // the start of a three-byte sequence, the lead is at n - 2 and needs 3 bytes, so both
        // bytes are carried over. A complete last sequence carries nothing.
        for (qsizetype i = n - 1; !last && i >= 0 && i >= n - 4; --i) {
            const auto b = static_cast<unsigned char>(bytes.at(i));
            if ((b & 0xC0) == 0x80)
                continue;
            const qsizetype len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (i + len > n) {
                m_carry = bytes.mid(i);
                bytes.truncate(i);
            }
            break;
        }
        return QString::fromUtf8(bytes);
    }
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
        const bool le = m_encoding == Encoding::Utf16LE;
        const qsizetype units = bytes.size() / 2;
        auto unitAt = [&](qsizetype i) {
            const auto a = static_cast<unsigned char>(bytes.at(2 * i));
            const auto b = static_cast<unsigned char>(bytes.at(2 * i + 1));
            return le ? char16_t(a | (b << 8)) : char16_t((a << 8) | b);
        };
        QString text(units, Qt::Uninitialized);
        // Units are copied one by one without pairing surrogates, so a pair cut by a chunk is
        // whole again once both halves are appended to a line.
        for (qsizetype i = 0; i < units; ++i)
            text[i] = QChar(unitAt(i));
        // A byte left alone at the very end of the file is not a character.
        if (!last)
            m_carry = bytes.mid(2 * units);
        return text;
    }
    }
    return {};
}

bool TextFileReader::fill()
{
    while (!m_eof) {
        const QByteArray bytes = m_file.read(kChunk);
        // Set before decoding, so that decode() knows the last chunk and holds nothing back.
        // atEnd() covers a file whose content ends exactly at a chunk's end.
        m_eof = bytes.size() < kChunk || m_file.atEnd();
        m_buffer = decode(bytes, m_eof);
        m_pos = 0;
        // A chunk can decode to no text, for example a lone last byte in UTF-16, so the loop goes
        // on until there is text or the file ends.
        if (!m_buffer.isEmpty())
            return true;
    }
    return false;
}

bool TextFileReader::readLine(QString &line)
{
    line.clear();
    bool any = false;
    for (;;) {
        // A last line without a break is still returned, since any is true by then; after a final
        // break any is false and no extra line appears.
        if (m_pos >= m_buffer.size() && !fill())
            return any;
        // CR has already ended its line, so an LF right after it is dropped, even when it opens
        // the next chunk: "a", CR, then LF, "b" gives "a" and "b".
        if (m_afterCr) {
            m_afterCr = false;
            if (m_buffer.at(m_pos) == QLatin1Char('\n')) {
                ++m_pos;
                // The LF may have been the last character of the buffer, so the check for more
                // text must run again.
                continue;
            }
        }
        any = true;
        const QChar *data = m_buffer.constData();
        const qsizetype size = m_buffer.size();
        qsizetype end = m_pos;
        while (end < size && data[end] != QLatin1Char('\r') && data[end] != QLatin1Char('\n'))
            ++end;
        qsizetype take = end - m_pos;
        // The limit covers the whole line, not each piece: with a limit of 10 and 8 characters
        // held, a piece of 5 adds 2. The position still moves past the whole piece.
        if (m_maxLineChars > 0)
            take = std::min(take, std::max<qsizetype>(0, m_maxLineChars - line.size()));
        line.append(data + m_pos, take);
        if (end < size) {
            m_afterCr = data[end] == QLatin1Char('\r');
            m_pos = end + 1;
            return true;
        }
        // No break in this buffer: the line goes on in the next chunk and line keeps what it has.
        m_pos = end;
    }
}

qint64 TextFileReader::countLines(const std::function<void()> &eachChunk)
{
    rewind();
    const bool wide = m_encoding == Encoding::Utf16LE || m_encoding == Encoding::Utf16BE;
    const bool le = m_encoding == Encoding::Utf16LE;
    qint64 lines = 0;
    bool inLine = false, afterCr = false;
    QByteArray odd;
    for (;;) {
        QByteArray bytes = m_file.read(kChunk);
        if (bytes.isEmpty())
            break;
        // The callback must not use this reader, because that would move the file position under
        // the count.
        if (eachChunk)
            eachChunk();
        if (!odd.isEmpty()) {
            bytes.prepend(odd);
            odd.clear();
        }
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
        qsizetype n = bytes.size();
        // A unit cut in two waits for the next chunk, or every later pair of bytes would be read
        // out of step.
        if (wide && n % 2) {
            odd = bytes.right(1);
            --n;
        }
        for (qsizetype i = 0; i < n; i += wide ? 2 : 1) {
            // Whole units are compared, because a UTF-16 character such as U+010A contains the
            // byte 0A without being a break. For a single-byte file the count matches readLine()
            // only if the decoder keeps 0D and 0A as CR and LF.
            const unsigned unit = !wide ? p[i] : le ? (p[i] | (p[i + 1] << 8)) : ((p[i] << 8) | p[i + 1]);
            if (unit == '\n') {
                // CR LF was counted at its CR: "a", CR, LF, "b" gives one line at the CR and one
                // after the loop.
                if (!afterCr)
                    ++lines;
                inLine = afterCr = false;
            } else if (unit == '\r') {
                ++lines;
                afterCr = true;
                inLine = false;
            } else {
                inLine = true;
                afterCr = false;
            }
        }
    }
    if (inLine)
        ++lines;
    rewind();
    return lines;
}

// The limit applies to each line, not to their number, so memory grows with the file.
QStringList readTextLines(const QString &path, const SingleByteDecoder &decoder, qsizetype maxLineChars)
{
    TextFileReader reader(path, decoder, maxLineChars);
    QStringList lines;
    QString line;
    while (reader.readLine(line))
        lines << line;
    return lines;
}

} // namespace common
