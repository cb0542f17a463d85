/*
 * Turns raw FTP listing lines into package rows, and gives runPackages its name check, size text
 * and bar updates. Each line is split on semicolons into pieces held last to first; the first
 * gives the name, the seventh the size, and lines not naming a .zip are dropped. One token list
 * serves the whole listing, refilled by each split. A size beyond 32 bits throws out of
 * readListing, so no rows are returned at all.
 */
#include <update/packages.h>

#include <common/error.h>

using namespace Qt::StringLiterals;

namespace update {

// Fills Jtmp back to front: "a;b;c" gives c, b, a. A trailing separator adds no empty piece, but
// one in the middle does. Pieces are cut to CodigoSize characters.
void Explode_To_Table(const QString &separador, const QString &str, QStringList &Jtmp)
{
    QStringList tokens;
    qsizetype from = 0;
    if (!separador.isEmpty()) {
        for (qsizetype at = str.indexOf(separador); at >= 0; at = str.indexOf(separador, from)) {
            tokens << str.mid(from, at - from);
            from = at + separador.size();
        }
    }
    if (from < str.size())
        tokens << str.mid(from);

    Jtmp.clear();
    Jtmp.reserve(tokens.size());
    for (auto it = tokens.crbegin(); it != tokens.crend(); ++it)
        Jtmp << it->left(CodigoSize);
}

QString SomenteNumeros(const QString &Valor)
{
    QString digits;
    for (const QChar c : Valor) {
        if (c >= u'0' && c <= u'9')
            digits += c;
    }
    return digits;
}

namespace {

bool endsWithZip(const QString &name)
{
    return name.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive);
}

// Strips spaces and control characters from both ends only, so a blank or carriage return around a
// name cannot defeat the .zip test.
QString trimControls(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

// Expects digits only. Testing the limit after each digit stops 2147483648 at once and keeps the
// 64-bit value from overflowing on longer input.
qint32 toInteger(const QString &digits)
{
    qint64 value = 0;
    for (const QChar c : digits) {
        value = value * 10 + (c.unicode() - u'0');
        if (value > std::numeric_limits<qint32>::max())
            throw common::Error(u"'%1' is not a valid integer value"_s.arg(digits));
    }
    return qint32(value);
}

} // namespace

std::optional<PackageRow> readListingLine(const QString &line, QStringList &tokens)
{
    Explode_To_Table(u";"_s, line, tokens);
    // The entry's name decides, never the facts before it: a fact can say anything.
    PackageRow row;
    if (!tokens.isEmpty())
        row.Nome = trimControls(tokens.first()).left(NomeSize);
    if (!endsWithZip(row.Nome))
        return std::nullopt;
    for (qsizetype recNo = 1; recNo <= tokens.size(); ++recNo) {
        const QString &codigo = tokens[recNo - 1];
        // Counted from the end of the line; with fewer than seven pieces, or no digits there,
        // Tamanho stays unset.
        if (recNo == 7) {
            const QString digits = SomenteNumeros(codigo);
            if (!digits.isEmpty())
                row.Tamanho = toInteger(digits);
        }
    }
    row.NomeTxt = row.Nome;
    const qsizetype at = row.NomeTxt.indexOf(QLatin1String(".zip"));
    if (at >= 0)
        row.NomeTxt.replace(at, 4, u".txt"_s);
    return row;
}

QList<PackageRow> readListing(const QStringList &lines)
{
    QList<PackageRow> rows;
    QStringList tokens;
    for (const QString &line : lines) {
        if (auto row = readListingLine(line, tokens))
            rows << *row;
    }
    return rows;
}

QString sizeText(std::optional<qint32> Tamanho, const QLocale &locale)
{
    // bytes / 1024 in ten-thousandths is bytes * 625 / 64: integer arithmetic keeps the exact half.
    const qint64 scaled = qint64(Tamanho.value_or(0)) * 625;
    qint64 units = scaled / 64;
    const qint64 twiceRest = (scaled % 64) * 2;
    // Halves go to the even neighbour: 32 bytes make 312.5 units and show 0.0312, while 96 make
    // 937.5 and show 0.0938.
    if (twiceRest > 64 || (twiceRest == 64 && (units & 1)))
        ++units;

    QString text = QString::number(units / 10000);
    // Padding keeps the leading zeros: 312 must become "0312" before trailing zeros are cut.
    QString fraction = u"%1"_s.arg(units % 10000, 4, 10, QLatin1Char('0'));
    while (fraction.endsWith(u'0'))
        fraction.chop(1);
    if (!fraction.isEmpty())
        text += locale.decimalPoint() + fraction;
    return text;
}

// Refuses names that could lead outside the program folder: separators, a drive prefix such as
// "C:", or dots alone.
bool unusableLocalName(const QString &Nome)
{
    if (Nome.isEmpty())
        return true;
    if (Nome.size() >= 2 && Nome[1] == u':' && Nome[0].isLetter() && Nome[0].unicode() < 0x80)
        return true;
    bool dotsOnly = true;
    for (const QChar c : Nome) {
        if (c == u'/' || c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
        dotsOnly = dotsOnly && c == u'.';
    }
    return dotsOnly;
}

void showTransferProgress(bool downloading, common::ProgressBar &currentFileProgress, qint64 bytes)
{
    if (downloading)
        currentFileProgress.setPosition(static_cast<qint32>(bytes));
}

void showUnpackProgress(common::ProgressBar &currentFileProgress, qint64 bytesDone, qint64 totalBytes)
{
    // The bar counts percent here, not bytes as in a download: 512 of 2048 shows 25.
    currentFileProgress.setMaximum(100);
    currentFileProgress.setPosition(bytesDone > 0 && totalBytes > 0 ? int(bytesDone * 100 / totalBytes) : 0);
}

} // namespace update
