#include <store/fileledger.h>

#include <common/textfile.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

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

void FileLedger::ensureTable()
{
    const QVariant present =
        m_db.queryValue(u"select 1 from RDB$RELATIONS where RDB$RELATION_NAME = ?"_s, {tableName()});
    if (!present.isNull())
        return;
    try {
        m_db.execute(u"CREATE TABLE CMP_ARQUIVOS_APLICADOS (ARQUIVO VARCHAR(255) NOT NULL, TAMANHO BIGINT NOT NULL, "
                     "SHA256 CHAR(64) NOT NULL, LINHAS BIGINT NOT NULL, ATUALIZADO_EM TIMESTAMP, "
                     "CONSTRAINT PK_CMP_ARQUIVOS_APLICADOS PRIMARY KEY (ARQUIVO))"_s);
        m_db.commitRetaining();
    } catch (const DbError &e) {
        throw DbError(u"Não foi possível criar a tabela %1, que registra os arquivos aplicados:\n%2"_s.arg(
                          tableName(), e.message()),
                      e.code(), e.sqlState());
    }
}

qint64 FileLedger::linesDone(const FileIdentity &file)
{
    const QList<Row> rows = m_db.queryAll(
        u"select TAMANHO, SHA256, LINHAS from CMP_ARQUIVOS_APLICADOS where ARQUIVO = ?"_s, {file.name.left(kNameChars)});
    if (rows.isEmpty())
        return 0;
    const Row &r = rows.first();
    if (r.at(0).toLongLong() != file.size || r.at(1).toString().trimmed().toLatin1() != file.sha256)
        return 0;
    return r.at(2).toLongLong();
}

QString FileLedger::recordStatement(const FileIdentity &file, qint64 lines)
{
    return u"UPDATE OR INSERT INTO CMP_ARQUIVOS_APLICADOS (ARQUIVO, TAMANHO, SHA256, LINHAS, ATUALIZADO_EM) "
           "VALUES (%1, %2, '%3', %4, CURRENT_TIMESTAMP) MATCHING (ARQUIVO);\n"_s.arg(quoted(file.name.left(kNameChars)))
        .arg(file.size)
        .arg(QString::fromLatin1(file.sha256))
        .arg(lines);
}

void FileLedger::record(const FileIdentity &file, qint64 lines)
{
    m_db.prepare(u"UPDATE OR INSERT INTO CMP_ARQUIVOS_APLICADOS (ARQUIVO, TAMANHO, SHA256, LINHAS, ATUALIZADO_EM) "
                 "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) MATCHING (ARQUIVO)"_s)
        .execute({file.name.left(kNameChars), QVariant(qlonglong(file.size)), QString::fromLatin1(file.sha256),
                  QVariant(qlonglong(lines))});
}

void FileLedger::forget(const FileIdentity &file)
{
    m_db.prepare(u"delete from CMP_ARQUIVOS_APLICADOS where ARQUIVO = ?"_s).execute({file.name.left(kNameChars)});
}

FileIdentity FileLedger::identify(const QString &path, common::EventPump &events)
{
    QFile file;
    common::openRegularFile(file, path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    qint64 size = 0;
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0)
            throw common::Error(u"Não foi possível ler o arquivo \"%1\": %2"_s.arg(path, file.errorString()));
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        size += n;
        if (sinceEvents.elapsed() >= 40) {
            events.processEvents();
            sinceEvents.restart();
        }
    }
    return {QFileInfo(path).fileName(), size, hash.result().toHex()};
}

QString BlockProgress::statements() const
{
    QString out;
    for (const Mark &m : m_files)
        out += FileLedger::recordStatement(m.file, m.lines);
    return out;
}

} // namespace store
