#include <statistics/import.h>

#include <store/fileledger.h>
#include <store/upsert.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace statistics {

namespace {

// The table component's own message ("Table1: Field 'Tipo' not found") says neither which file nor
// what to do: the operator's line goes before it.
void openNamed(ParadoxTable &Table1, const QString &path)
{
    try {
        Table1.open();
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
bool generate(ParadoxTable &Table1, store::StatementBlock &block, common::ProgressBar &PbEstat1, const QDate &today,
              StatementLines &lines, common::ProgressLine &progress)
{
    common::EventPump &events = block.events();
    const Fields f(Table1);
    const QString noTaxNumber = u"Estatistica"_s;
    const QString noTradeName;
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    for (Table1.first(); !Table1.eof(); Table1.next()) {
        PbEstat1.step();
        progress.add();
        if (sinceEvents.elapsed() >= 40) {
            events.processEvents();
            sinceEvents.restart();
            if (events.stopRequested())
                return false;
        }
        QString cnpj = Table1.text(f.cgc);
        if (cnpj.isEmpty())
            cnpj = noTaxNumber;
        const QString nome = Table1.text(f.nome);
        const QString cidade = Table1.text(f.cidade);
        const QString estado = Table1.text(f.estado);
        const QString fone1 = Table1.text(f.fone1);
        const QString fone2 = Table1.text(f.fone2);
        store::SetaLinhaScript(lines, block.linhaScript, cnpj, Table1.text(f.email), nome, noTradeName, cidade, estado,
                               fone1, fone2, today, today);
        store::SetaLinhaScript(lines, block.linhaScript, cnpj, Table1.text(f.eMail), nome, noTradeName, cidade, estado,
                               fone1, fone2, today, today);
    }
    return true;
}

} // namespace

void importTables(store::Database &db, store::StatementBlock &block, ParadoxTable &Table1, const ImportIo &io,
                  const TableList &list, const QDate &today)
{
    io.lStatus.setText(u"Conectando a base de dados TORVEL..."_s);
    db.ensureConnection();
    store::FileLedger ledger(db);
    ledger.ensureTable();
    common::EventPump &events = block.events();
    // Each block carries the record of how far the table's statements are applied (see the script run).
    store::BlockProgress marks(db.codePage());
    block.blockTail = [&marks] { return marks.statements(); };
    const auto untail = qScopeGuard([&block] { block.blockTail = nullptr; });
    const auto stop = [&io] { io.lStatus.setText(io.lStatus.text() + u" - "_s + common::stoppedByOperatorText()); };

    for (qsizetype i = 0; i < list.items.size(); ++i) {
        if (!list.selected.value(i))
            continue;
        const QString &item = list.items.at(i);
        Table1.close();
        Table1.setDatabaseName(list.directory);
        block.linhaScript.clear();
        block.iCommit = 0;
        io.lStatus.setText(u"Iniciando SCRIPTS..."_s);
        io.PbEstat1.setPosition(0);
        io.PbEstat2.setPosition(0);
        Table1.setTableName(item);
        openNamed(Table1, QDir(list.directory).filePath(item));
        const int records = Table1.recordCount();
        io.lContadorRegistrosEstatistica.setText(u"Registros: "_s + QString::number(records));
        io.mScripts.clear();
        io.PbEstat1.setPosition(0);
        io.PbEstat1.setMaximum(records);

        StatementLines lines;
        bool generated = false;
        try {
            common::ProgressLine progress(events, u"Estatísticas "_s + item + u" (registros)"_s, records);
            generated = generate(Table1, block, io.PbEstat1, today, lines, progress);
        } catch (...) {
            // What was generated before the damage stays visible, and nothing of it is run.
            io.mScripts.setLines(lines.all());
            throw;
        }
        io.mScripts.setLines(lines.all());
        if (!generated) {
            Table1.close();
            stop();
            return;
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
        io.PbEstat2.setPosition(0);
        io.PbEstat2.setMaximum(static_cast<int>(n));
        const QString progress = u"Gerando Scripts - "_s + item + u" com "_s + QString::number(n)
                                 + u" registro(s)"_s;
        common::ProgressLine statementProgress(events, u"Estatísticas "_s + item, n);
        bool failed = false;
        bool stopped = false;
        for (qsizetype l = 0; l < n; ++l) {
            io.lStatus.setText(progress);
            io.PbEstat2.step();
            statementProgress.update(l + 1);
            if (l < done) {
                // Applied by an earlier import of this same table.
                if (block.skippedLineStops()) {
                    stopped = true;
                    break;
                }
                continue;
            }
            marks.setLines(identity, l + 1);
            try {
                if (block.addLine(statements.at(l))) {
                    marks.committed();
                    if (events.stopRequested()) {
                        stopped = l + 1 < n;
                        break;
                    }
                }
            } catch (const common::Error &e) {
                io.mLogErrosScript.append(e.message());
                io.mLogErrosScript.append(block.pendingText());
                io.dialogs.error(u"Erro ao rodar script de ATUALIZA\u00c7\u00c3O... \r"_s + e.message());
                failed = true;
                break;
            }
        }
        if (stopped) {
            // Stopped after a committed block: the rest of the table waits for a later import.
            Table1.close();
            stop();
            return;
        }
        // Runs what is pending; a failure here ends the import and keeps the file.
        if (block.commitarBaseOnline(true, 1))
            marks.committed();
        Table1.close();
        if (!failed) {
            if (QFile::exists(path))
                QFile::remove(path);
        }
        if (events.stopRequested()) {
            stop();
            return;
        }
    }
}

void showRecordCount(ParadoxTable &Table1, const QString &fileName, common::StatusText &lContadorRegistrosEstatistica)
{
    Table1.close();
    Table1.setDatabaseName(QString());
    Table1.setTableName(fileName);
    openNamed(Table1, fileName);
    lContadorRegistrosEstatistica.setText(u"Registros: "_s + QString::number(Table1.recordCount()));
}

} // namespace statistics
