#include <statistics/import.h>

#include <store/fileledger.h>
#include <store/upsert.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <memory>

using namespace Qt::StringLiterals;

namespace statistics {

namespace {

// The table component's own message ("Table1: Field 'Tipo' not found") says neither which file nor
// what to do: the operator's line goes before it.
void openNamed(ParadoxTable &table, const QString &path)
{
    try {
        table.open();
    } catch (const common::Error &e) {
        if (path.isEmpty())
            throw;
        throw common::Error(common::failureText(
            u"Tabela de estatística %1"_s.arg(QDir::toNativeSeparators(path)),
            u"não pôde ser aberta; confira se o arquivo é uma tabela de estatística inteira (Paradox, .db) e se "
            "nenhum outro programa a está usando"_s,
            e.message()));
    }
}

// A table's statements between the record pass and the statement pass: SetaLinhaScript adds them
// here, each goes to a file at once, and the statement pass reads them back in order. A table of a
// million records gives two million statements, too many to hold; the memo shows only the last ones.
class StatementLines : public common::LogMemo {
public:
    // Far above any statement a record gives; a longer one means the file is not as it was written.
    static constexpr quint32 kMaxStatementBytes = 1 << 20;

    StatementLines(const StatementKeeping &keeping, const QString &item)
        : m_window(qMax<qsizetype>(keeping.shown, 1)), m_item(item)
    {
        if (keeping.folder.isEmpty()) {
            m_file = std::make_unique<QTemporaryFile>(
                QDir(QDir::tempPath()).filePath(u"avisora-estatistica-XXXXXX.tmp"_s));
            if (!static_cast<QTemporaryFile &>(*m_file).open())
                fail(u"não puderam ser guardados"_s);
        } else {
            // One name in the operator's own folder: what a crash left there goes now.
            const QString path = QDir(keeping.folder).filePath(u"estatistica-comandos.tmp"_s);
            QFile::remove(path);
            m_file = std::make_unique<QFile>(path);
            if (!m_file->open(QIODevice::ReadWrite | QIODevice::NewOnly,
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner))
                fail(u"não puderam ser guardados"_s);
        }
    }
    ~StatementLines() override
    {
        m_file->close();
        m_file->remove();
    }
    StatementLines(const StatementLines &) = delete;
    StatementLines &operator=(const StatementLines &) = delete;

    void clear() override {}
    void append(const QString &line) override
    {
        const QByteArray bytes = line.toUtf8();
        const auto size = static_cast<quint32>(bytes.size());
        const char head[4] = {char(size & 0xff), char((size >> 8) & 0xff), char((size >> 16) & 0xff),
                              char((size >> 24) & 0xff)};
        if (m_file->write(head, 4) != 4 || m_file->write(bytes) != bytes.size())
            fail(u"não puderam ser guardados"_s);
        ++m_count;
        // A statement is built by appending pieces and keeps the spare room that leaves.
        QString kept = line;
        kept.squeeze();
        if (m_last.size() < m_window) {
            m_last.append(kept);
        } else {
            m_last[m_oldest] = kept;
            m_oldest = (m_oldest + 1) % m_window;
        }
    }
    // What the memo shows: the last statements, after a line with the count when some are left out.
    QStringList lines() const override
    {
        QStringList out;
        out.reserve(m_last.size() + 1);
        if (m_count > m_last.size()) {
            const QLocale brazil(QLocale::Portuguese, QLocale::Brazil);
            out << u"… %1 comandos; mostrando os últimos %2"_s.arg(brazil.toString(m_count),
                                                                  brazil.toString(m_last.size()));
        }
        out << m_last.mid(m_oldest) << m_last.mid(0, m_oldest);
        return out;
    }
    qint64 count() const { return m_count; }

    // The statements in the order they were added; false after the last.
    bool next(QString &line)
    {
        if (!m_reading) {
            if (!m_file->flush() || !m_file->seek(0))
                fail(u"não puderam ser lidos de volta"_s);
            m_reading = true;
        }
        if (m_read >= m_count)
            return false;
        uchar head[4];
        if (m_file->read(reinterpret_cast<char *>(head), 4) != 4)
            fail(u"não puderam ser lidos de volta"_s);
        const quint32 size = head[0] | (quint32(head[1]) << 8) | (quint32(head[2]) << 16) | (quint32(head[3]) << 24);
        if (size > kMaxStatementBytes)
            fail(u"não puderam ser lidos de volta"_s);
        const QByteArray bytes = m_file->read(size);
        if (bytes.size() != qsizetype(size))
            fail(u"não puderam ser lidos de volta"_s);
        line = QString::fromUtf8(bytes);
        ++m_read;
        return true;
    }

private:
    [[noreturn]] void fail(const QString &what) const
    {
        throw common::Error(common::failureText(
            u"Comandos da tabela %1"_s.arg(m_item),
            what + u" em %1; confira o espaço livre e as permissões da pasta de trabalho"_s.arg(
                       QDir::toNativeSeparators(m_file ? m_file->fileName() : QString())),
            m_file ? m_file->errorString() : QString()));
    }

    const qsizetype m_window;
    const QString m_item;
    std::unique_ptr<QFile> m_file;
    QStringList m_last; // a ring: m_oldest is where it starts once it is full
    qsizetype m_oldest = 0;
    qint64 m_count = 0;
    qint64 m_read = 0;
    bool m_reading = false;
};

struct Fields {
    explicit Fields(const ParadoxTable &t)
        : cgc(t.fieldIndex(u"CGC"_s)), email(t.fieldIndex(u"Email"_s)),
          eMail(t.fieldIndex(u"E_Mail"_s)), nome(t.fieldIndex(u"NOME"_s)),
          cidade(t.fieldIndex(u"CIDADE"_s)), estado(t.fieldIndex(u"ESTADO"_s)),
          fone1(t.fieldIndex(u"TELEFONE1"_s)), fone2(t.fieldIndex(u"TELEFONE2"_s))
    {
    }
    int cgc, email, eMail, nome, cidade, estado, fone1, fone2;
};

// The record pass: two statements per record into lines. False when the operator stopped it.
bool generate(ParadoxTable &table, store::StatementBlock &block, common::ProgressBar &recordProgress, const QDate &today,
              StatementLines &lines, common::ProgressLine &progress)
{
    common::EventPump &events = block.events();
    const Fields f(table);
    const QString noTaxNumber = u"Estatistica"_s;
    const QString noTradeName;
    for (table.first(); !table.eof(); table.next()) {
        recordProgress.step();
        progress.add();
        if (!events.keepGoing())
            return false;
        QString cnpj = table.text(f.cgc);
        if (cnpj.isEmpty())
            cnpj = noTaxNumber;
        const QString nome = table.text(f.nome);
        const QString cidade = table.text(f.cidade);
        const QString estado = table.text(f.estado);
        const QString fone1 = table.text(f.fone1);
        const QString fone2 = table.text(f.fone2);
        store::SetaLinhaScript(lines, block.linhaScript, cnpj, table.text(f.email), nome, noTradeName, cidade, estado,
                               fone1, fone2, today, today);
        store::SetaLinhaScript(lines, block.linhaScript, cnpj, table.text(f.eMail), nome, noTradeName, cidade, estado,
                               fone1, fone2, today, today);
    }
    return true;
}

} // namespace

common::JobResult importTables(store::Database &db, store::StatementBlock &block, ParadoxTable &table,
                               const ImportIo &io, const TableList &list, const QDate &today,
                               const StatementKeeping &keeping)
{
    io.status.setText(u"Conectando a base de dados TORVEL..."_s);
    db.ensureConnection();
    store::FileLedger ledger(db);
    ledger.requireTable();
    common::EventPump &events = block.events();
    // Each block carries the record of how far the table's statements are applied (see the script run).
    store::BlockProgress marks(db.codePage());
    block.blockTail = [&marks] { return marks.statements(); };
    const auto untail = qScopeGuard([&block] { block.blockTail = nullptr; });
    const auto stop = [&io] { io.status.setText(io.status.text() + u" - "_s + common::stoppedByOperatorText()); };

    for (qsizetype i = 0; i < list.items.size(); ++i) {
        if (!list.selected.value(i))
            continue;
        const QString &item = list.items.at(i);
        table.close();
        table.setDatabaseName(list.directory);
        block.linhaScript.clear();
        block.iCommit = 0;
        io.status.setText(u"Iniciando SCRIPTS..."_s);
        io.recordProgress.setPosition(0);
        io.statementProgress.setPosition(0);
        table.setTableName(item);
        openNamed(table, QDir(list.directory).filePath(item));
        const int records = table.recordCount();
        io.recordCountText.setText(u"Registros: "_s + QString::number(records));
        io.scriptLines.clear();
        io.recordProgress.setPosition(0);
        io.recordProgress.setMaximum(records);

        StatementLines lines(keeping, item);
        bool generated = false;
        try {
            common::ProgressLine progress(events, u"Estatísticas "_s + item + u" (registros)"_s, records);
            generated = generate(table, block, io.recordProgress, today, lines, progress);
        } catch (...) {
            // What was generated before the damage stays visible, and nothing of it is run.
            io.scriptLines.setLines(lines.lines());
            throw;
        }
        io.scriptLines.setLines(lines.lines());
        if (!generated) {
            table.close();
            stop();
            return {common::JobEnd::Stopped};
        }
        const QString path = QDir(list.directory).filePath(item);
        const store::FileIdentity identity = store::FileLedger::identify(path, events);
        const qint64 done = ledger.linesDone(identity);

        // The statement pass starts from an empty block, whatever an earlier operation left in it.
        block.WsqlBlock.clear();
        block.iCommit = 0;
        marks.committed(); // nothing pending is recorded any more
        const qint64 n = lines.count();
        io.statementProgress.setPosition(0);
        io.statementProgress.setMaximum(static_cast<int>(n));
        const QString progress = u"Gerando Scripts - "_s + item + u" com "_s + QString::number(n)
                                 + u" registro(s)"_s;
        common::ProgressLine statementLine(events, u"Estatísticas "_s + item, n);
        store::LinePass pass;
        pass.identity = identity;
        pass.applied = done;
        pass.next = [&lines](QString &line) { return lines.next(line); };
        pass.onLine = [&](qint64 lineNo) {
            io.status.setText(progress);
            io.statementProgress.step();
            statementLine.update(lineNo);
        };
        pass.describe = [](const std::exception &e) { return common::errorMessage(e); };
        const store::LinePassEnd end = store::feedLines(block, marks, pass, io.errorLog, io.dialogs);
        const bool failed = end.kind == store::LinePassEnd::Failed;
        // A stop at the table's last line leaves nothing of it to a later import.
        const bool stopped = end.kind == store::LinePassEnd::Stopped && end.lines < n;
        if (stopped) {
            // Stopped after a committed block: the rest of the table waits for a later import.
            table.close();
            stop();
            return {common::JobEnd::Stopped};
        }
        // Runs what is pending; a failure here ends the import and keeps the file.
        if (block.commitOnline(true, 1))
            marks.committed();
        table.close();
        if (block.stoppedInBlock()) {
            // The rest of the table was not applied: the file stays for a later import.
            stop();
            return {common::JobEnd::Stopped};
        }
        if (!failed) {
            if (QFile::exists(path))
                QFile::remove(path);
        }
        if (events.stopRequested()) {
            stop();
            return {common::JobEnd::Stopped};
        }
    }
    return {};
}

void showRecordCount(ParadoxTable &table, const QString &fileName, common::StatusText &recordCountText)
{
    table.close();
    table.setDatabaseName(QString());
    table.setTableName(fileName);
    openNamed(table, fileName);
    recordCountText.setText(u"Registros: "_s + QString::number(table.recordCount()));
}

} // namespace statistics
