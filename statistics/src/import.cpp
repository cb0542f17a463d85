#include <statistics/import.h>

#include <store/fileledger.h>
#include <store/upsert.h>

#include <QDir>
#include <QFile>
#include <QScopeGuard>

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

// The statement memo as the record pass fills it: SetaLinhaScript adds its lines here, and the memo
// gets them all at once, not one widget update per statement.
class StatementLines : public common::LogMemo {
public:
    void clear() override { m_lines.clear(); }
    void append(const QString &line) override
    {
        // A statement is built by appending pieces and keeps the spare room that leaves; a table's
        // statements are all held at once, so each keeps only its own characters.
        QString kept = line;
        kept.squeeze();
        m_lines.append(kept);
    }
    QStringList lines() const override { return m_lines; }
    const QStringList &all() const { return m_lines; }

private:
    QStringList m_lines;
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
                               const ImportIo &io, const TableList &list, const QDate &today)
{
    io.status.setText(u"Conectando a base de dados TORVEL..."_s);
    db.ensureConnection();
    store::FileLedger ledger(db);
    ledger.ensureTable();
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

        StatementLines lines;
        bool generated = false;
        try {
            common::ProgressLine progress(events, u"Estatísticas "_s + item + u" (registros)"_s, records);
            generated = generate(table, block, io.recordProgress, today, lines, progress);
        } catch (...) {
            // What was generated before the damage stays visible, and nothing of it is run.
            io.scriptLines.setLines(lines.all());
            throw;
        }
        io.scriptLines.setLines(lines.all());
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
        const QStringList &statements = lines.all();
        const qsizetype n = statements.size();
        io.statementProgress.setPosition(0);
        io.statementProgress.setMaximum(static_cast<int>(n));
        const QString progress = u"Gerando Scripts - "_s + item + u" com "_s + QString::number(n)
                                 + u" registro(s)"_s;
        common::ProgressLine statementLine(events, u"Estatísticas "_s + item, n);
        store::LinePass pass;
        pass.identity = identity;
        pass.applied = done;
        qsizetype nextLine = 0;
        pass.next = [&](QString &line) {
            if (nextLine >= n)
                return false;
            line = statements.at(nextLine++);
            return true;
        };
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
