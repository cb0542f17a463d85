#include <store/fileledger.h>
#include <store/schema.h>
#include <store/statementblock.h>

#include <common/textfile.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <optional>

using namespace Qt::StringLiterals;

namespace store {

namespace {

// The key column's width: a longer name is known by its first characters.
constexpr qsizetype kNameChars = 255;

QString quoted(const QString &text)
{
    QString out = text;
    out.replace(u'\'', u"''"_s);
    return u'\'' + out + u'\'';
}

} // namespace

QString FileLedger::tableName()
{
    return u"CMP_ARQUIVOS_APLICADOS"_s;
}

void FileLedger::requireTable()
{
    requireStep(m_db, step::kFileLedger);
}

// The lookup has three results: nullopt for no row, a default Applied for a row whose size or hash
// differs, and the recorded lines and time for a match. Only nullopt lets the search go on to the
// older form of the key.
FileLedger::Applied FileLedger::applied(const FileIdentity &file)
{
    const auto lookup = [&](const QString &key) -> std::optional<Applied> {
        const QList<Row> rows = m_db.queryAll(
            u"select TAMANHO, SHA256, LINHAS, ATUALIZADO_EM from CMP_ARQUIVOS_APLICADOS where ARQUIVO = ?"_s, {key});
        if (rows.isEmpty())
            return std::nullopt;
        const Row &r = rows.first();
        if (r.at(0).toLongLong() != file.size || r.at(1).toString().trimmed().toLatin1() != file.sha256)
            return Applied{};
        return Applied{r.at(2).toLongLong(), r.at(3).toDateTime()};
    };
    const QString own = key(file.name, m_db.codePage());
    if (auto found = lookup(own))
        return *found;
    // Rows written before names outside the code page had keys of their own hold the name as the
    // code page wrote it ('?' for what it lacks): such a row counts only for the same content.
    const QString written = file.name.left(kNameChars);
    if (own != written) {
        if (auto found = lookup(written))
            return *found;
    }
    return {};
}

// A name that survives the code page unchanged is its own key. Otherwise the key is a slash, which
// no file name contains, and the percent-encoded UTF-8: where the code page lacks the letter,
// "ł.txt" becomes "/%C5%82.txt".
QString FileLedger::key(const QString &name, const CodePage &codePage)
{
    const std::string bytes = codePage.encode(name);
    if (codePage.decode(bytes) == name)
        return name.left(kNameChars);
    QString out = u'/' + QString::fromLatin1(name.toUtf8().toPercentEncoding());
    if (out.size() > kNameChars) {
        // A readable start, and the whole name's hash so that names alike at the start stay apart.
        const QByteArray hash = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex();
        // Room is left for the separator and 64 hex digits: 255 - 64 - 1 = 190 characters of the
        // encoded name, then "#" and the hash, 255 in all.
        out = out.left(kNameChars - hash.size() - 1) + u'#' + QString::fromLatin1(hash);
    }
    return out;
}

// Gives the same write as record() but with literal values; the closing semicolon and line break
// let several be joined, as BlockProgress::statements() does.
QString FileLedger::recordStatement(const QString &key, const FileIdentity &file, qint64 lines)
{
    return u"UPDATE OR INSERT INTO CMP_ARQUIVOS_APLICADOS (ARQUIVO, TAMANHO, SHA256, LINHAS, ATUALIZADO_EM) "
           "VALUES (%1, %2, '%3', %4, CURRENT_TIMESTAMP) MATCHING (ARQUIVO);\n"_s
        // In one pass: a "%" in the name is never taken for a place of the template.
        .arg(quoted(key), QString::number(file.size), QString::fromLatin1(file.sha256), QString::number(lines));
}

void FileLedger::record(const FileIdentity &file, qint64 lines)
{
    m_db.prepare(u"UPDATE OR INSERT INTO CMP_ARQUIVOS_APLICADOS (ARQUIVO, TAMANHO, SHA256, LINHAS, ATUALIZADO_EM) "
                 "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) MATCHING (ARQUIVO)"_s)
        .execute({key(file.name, m_db.codePage()), QVariant(qlonglong(file.size)), QString::fromLatin1(file.sha256),
                  QVariant(qlonglong(lines))});
}

void FileLedger::forget(const FileIdentity &file)
{
    m_db.prepare(u"delete from CMP_ARQUIVOS_APLICADOS where ARQUIVO = ?"_s).execute({key(file.name, m_db.codePage())});
}

// Size and hash come from one read in 256 KiB pieces, so they describe the same bytes and the file
// is never held whole in memory. The folder is left out of the identity.
FileIdentity FileLedger::identify(const QString &path, common::EventPump &events)
{
    QFile file;
    common::openRegularFile(file, path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    qint64 size = 0;
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            throw common::Error(u"Não foi possível ler o arquivo \"%1\": %2"_s.arg(path, file.errorString()));
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        size += n;
        events.keepGoing();
    }
    return {QFileInfo(path).fileName(), size, hash.result().toHex()};
}

QString BlockProgress::statements() const
{
    QString out;
    for (const Mark &m : m_files)
        out += FileLedger::recordStatement(FileLedger::key(m.file.name, m_codePage), m.file, m.lines);
    return out;
}

LinePassEnd feedLines(StatementBlock &block, BlockProgress &marks, const LinePass &pass, common::LogMemo &errorLog,
                      common::Dialogs &dialogs)
{
    LinePassEnd end;
    common::EventPump &events = block.events();
    QString line;
    while (pass.next(line)) {
        const qint64 lineNo = ++end.lines;
        pass.onLine(lineNo);
        if (lineNo <= pass.applied) {
            if (block.skippedLineStops()) {
                end.kind = LinePassEnd::Stopped;
                break;
            }
            continue;
        }
        marks.setLines(pass.identity, lineNo);
        if (pass.onPending)
            pass.onPending(lineNo);
        try {
            const LineOrigin origin = pass.source.isEmpty() ? LineOrigin{} : LineOrigin{pass.source, lineNo};
            if (block.addLine(line, origin)) {
                marks.committed();
                if (pass.onCommitted)
                    pass.onCommitted();
                if (events.stopRequested()) {
                    end.kind = LinePassEnd::Stopped;
                    break;
                }
            } else if (block.stoppedInBlock()) {
                end.kind = LinePassEnd::Stopped;
                break;
            }
        } catch (const std::exception &e) {
            const QString text = pass.describe(e);
            errorLog.append(text);
            errorLog.append(block.pendingText());
            dialogs.error(u"Erro ao rodar script de ATUALIZAÇÃO... \r"_s + text);
            end.kind = LinePassEnd::Failed;
            break;
        }
    }
    return end;
}

} // namespace store
