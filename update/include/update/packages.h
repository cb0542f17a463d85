#pragma once

#include <common/operator.h>

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

namespace update {

// The largest text the token table's field `Codigo` holds; a longer token is cut.
inline constexpr int CodigoSize = 250;
// The largest text the package table's `Nome` and `NomeTxt` hold.
inline constexpr int NomeSize = 200;

// Splits `str` at every `separador` into `Jtmp`, which receives the tokens from the last to the first:
// Jtmp[0] (record number 1) is the last token. Two separators in a row give an empty token, a separator
// at the very end gives no empty token after it, and an empty text gives no token.
void Explode_To_Table(const QString &separador, const QString &str, QStringList &Jtmp);

// The characters '0' to '9' of `Valor`, in their order.
QString SomenteNumeros(const QString &Valor);

// One row of the package table a listing is read into.
struct PackageRow {
    std::optional<qint32> Tamanho;
    QString Nome;
    QString NomeTxt;
    bool operator==(const PackageRow &) const = default;
};

// Reads one raw listing line into a package row; no row when the entry's name (the text after the
// last ";", trimmed) does not end in ".zip" in any letter case. `tokens` is left holding the line's
// tokens. A seventh token from the end whose digits pass 2147483647 is an error.
std::optional<PackageRow> readListingLine(const QString &line, QStringList &tokens);

// The package table of a whole listing, in listing order.
QList<PackageRow> readListing(const QStringList &lines);

// `Tamanho` in Kb as the status shows it: bytes / 1024 to four decimals (an exact half to the even
// digit) with the locale's decimal separator, no trailing zeros; 0 when there is no size.
QString sizeText(std::optional<qint32> Tamanho, const QLocale &locale = QLocale());

// A `Nome` that cannot be used as a local file name: empty, dots only, a drive, a path separator or a
// control character.
bool unusableLocalName(const QString &Nome);

// The FTP client's progress: while packages are being downloaded, the bar follows the bytes moved.
void showTransferProgress(bool downloading, common::ProgressBar &currentFileProgress, qint64 bytes);

// The unpacking's progress event: the whole operation's percentage done on a bar of 100.
void showUnpackProgress(common::ProgressBar &currentFileProgress, qint64 bytesDone, qint64 totalBytes);

} // namespace update
