#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <functional>

namespace common {

// Opens `path` for reading only when it is a regular file (after links): it is opened without
// waiting and checked before anything is read, so a FIFO or a device never holds the caller.
// common::Error naming the file otherwise.
void openRegularFile(QFile &file, const QString &path);

// Turns bytes of a single-byte code page into text (the reading of a file without byte-order mark).
using SingleByteDecoder = std::function<QString(const char *data, qsizetype size)>;

// Reads a text file line by line with memory that does not grow with the file: a byte-order mark
// selects UTF-8 or UTF-16 (LE/BE), otherwise the given single-byte code page; CR, LF and CR LF each
// end a line; a break at the very end makes no extra empty line.
class TextFileReader {
public:
    enum class Encoding { SingleByte, Utf8, Utf16LE, Utf16BE };

    // Opens the file; common::Error when it cannot. With maxLineChars > 0 a line gives only its first
    // maxLineChars characters; the rest of it up to its break is skipped.
    TextFileReader(const QString &path, SingleByteDecoder decoder, qsizetype maxLineChars = 0);

    Encoding encoding() const { return m_encoding; }

    // The next line without its break; false at the end of the file.
    bool readLine(QString &line);

    // Counts the file's lines (as readLine gives them) in a pass of its own, then starts reading
    // again at the first line. `eachChunk` runs after every chunk read, so a caller can take events.
    qint64 countLines(const std::function<void()> &eachChunk = {});

    static constexpr qint64 kChunk = 64 * 1024;

private:
    void rewind();
    bool fill();
    QString decode(QByteArray bytes, bool last);

    QFile m_file;
    SingleByteDecoder m_decoder;
    qsizetype m_maxLineChars;
    Encoding m_encoding = Encoding::SingleByte;
    qint64 m_dataStart = 0;
    QByteArray m_carry; // bytes of a character that the last chunk cut in two
    QString m_buffer;
    qsizetype m_pos = 0;
    bool m_afterCr = false;
    bool m_eof = false;
};

// Every line of a file at once, for files that are shown whole.
QStringList readTextLines(const QString &path, const SingleByteDecoder &decoder, qsizetype maxLineChars = 0);

} // namespace common
