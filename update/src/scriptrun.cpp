#include <update/scriptrun.h>

#include <common/error.h>
#include <common/textfile.h>
#include <store/fileledger.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QLocale>
#include <QScopeGuard>

#include <limits>

using namespace Qt::StringLiterals;

namespace update {

namespace {

// The statement an error message quotes is cut here.
constexpr qsizetype kStatementChars = 200;

QString firstLine(const QString &text)
{
    return text.section(u'\n', 0, 0);
}

// How far the run has taken each file, for the messages that name it.
struct FileCount {
    qint64 lines = 0;   // the file's lines
    qint64 applied = 0; // committed, by this run or an earlier one
    qint64 firstPending = 0;
    qint64 lastPending = 0; // the lines in the pending block (0: none)
};

class FileCounts {
public:
    void start(const QString &name, qint64 lines, qint64 applied) { m_files[name] = {lines, applied, 0, 0}; }
    void pending(const QString &name, qint64 line)
    {
        FileCount &f = m_files[name];
        if (f.lastPending == 0)
            f.firstPending = line;
        f.lastPending = line;
    }
    void committed()
    {
        for (FileCount &f : m_files) {
            if (f.lastPending > 0)
                f.applied = f.lastPending;
            f.firstPending = f.lastPending = 0;
        }
    }

    // A refused or failed flush as the operator reads it: the file, its line and the statement the
    // server points at (or, when it does not say, the lines the block held), how many lines of the
    // file were applied, then the server's text. `status` gets the short form.
    QString describe(const store::DbError &e, QString &status) const
    {
        const auto *refused = dynamic_cast<const store::BlockError *>(&e);
        if (refused && refused->origin() && m_files.contains(refused->origin()->source)) {
            const store::LineOrigin &at = *refused->origin();
            const FileCount &f = m_files.value(at.source);
            QString statement = refused->statement();
            if (statement.size() > kStatementChars)
                statement = statement.left(kStatementChars) + u'…';
            status = u"Falhou: arquivo %1, linha %2; %3 de %4 linhas aplicadas"_s.arg(
                at.source, QString::number(at.line), QString::number(f.applied), QString::number(f.lines));
            return u"Arquivo %1, linha %2: %3\nLinhas do arquivo aplicadas: %4 de %5.\n%6"_s.arg(
                at.source, QString::number(at.line), statement, QString::number(f.applied), QString::number(f.lines),
                e.message());
        }
        QStringList where, short_;
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) {
            const FileCount &f = it.value();
            if (f.lastPending == 0)
                continue;
            const QString lines = f.firstPending == f.lastPending
                                      ? u"linha %1"_s.arg(f.lastPending)
                                      : u"linhas %1 a %2"_s.arg(f.firstPending).arg(f.lastPending);
            where << u"Arquivo %1, %2 (o servidor não indicou a linha)\nLinhas do arquivo aplicadas: %3 de %4."_s.arg(
                it.key(), lines, QString::number(f.applied), QString::number(f.lines));
            short_ << u"arquivo %1, %2; %3 de %4 linhas aplicadas"_s.arg(it.key(), lines, QString::number(f.applied),
                                                                         QString::number(f.lines));
        }
        status = short_.isEmpty() ? u"Falhou: "_s + firstLine(e.message()) : u"Falhou: "_s + short_.join(u"; "_s);
        where << e.message();
        return where.join(u'\n');
    }

private:
    QHash<QString, FileCount> m_files;
};

} // namespace

common::JobResult processScriptFiles(store::Database &db, store::StatementBlock &block, const ScriptRunIo &io,
                                     const QString &folder, const QList<ScriptListItem> &items)
{
    common::EventPump &events = block.events();
    // The status a failure leaves; the last one's when several files failed.
    QString failedStatus;
    const auto endAsFailed = [&] {
        if (!failedStatus.isEmpty())
            io.status.setText(failedStatus);
    };

    // What is still pending was never committed: a later run reads it again.
    const auto stoppedRun = [&]() -> common::JobResult {
        const QString shown = failedStatus.isEmpty() ? io.status.text() : failedStatus;
        io.status.setText(shown + u" - "_s + common::stoppedByOperatorText());
        return {common::JobEnd::Stopped};
    };

    FileCounts counts;
    const auto flushError = [&](const std::exception &e) {
        if (const auto *refused = dynamic_cast<const store::DbError *>(&e))
            return counts.describe(*refused, failedStatus);
        const QString text = common::errorMessage(e);
        failedStatus = u"Falhou: "_s + firstLine(text);
        return text;
    };

    bool described = false; // the error on its way out already names what failed
    try {
        io.errorLog.clear();
        io.fileProgress.setPosition(0);
        io.fileProgress.setMaximum(static_cast<int>(items.size()));
        io.status.setText(u"Conectando a base de dados TORVEL..."_s);
        db.ensureConnection();
        store::FileLedger ledger(db);
        ledger.requireTable();
        block.clear();
        io.status.setText(u"Iniciando SCRIPTS..."_s);

        // Each block carries the record of how far its lines reach in their files, so a line and its
        // record are committed together and a later run goes on after the last committed line.
        store::BlockProgress marks(db.codePage());
        block.blockTail = [&marks] { return marks.statements(); };
        const auto untail = qScopeGuard([&block] { block.blockTail = nullptr; });

        const store::CodePage &codePage = db.codePage();
        const common::SingleByteDecoder decoder = [&codePage](const char *data, qsizetype size) {
            return codePage.decode(data, static_cast<size_t>(size));
        };

        // Files read through whose last statements still wait in the pending block: they go only
        // once a block carrying those statements is committed, so no statement is lost to an early end.
        QStringList readThrough;
        auto removeReadThrough = [&readThrough] {
            for (const QString &path : std::as_const(readThrough))
                QFile::remove(path);
            readThrough.clear();
        };
        auto committed = [&] {
            marks.committed();
            counts.committed();
            removeReadThrough();
        };

        bool stopped = false;
        const QDir dir(folder);
        for (const ScriptListItem &item : items) {
            io.fileProgress.step();
            if (!item.selected)
                continue;
            const QString path = dir.filePath(item.name);
            common::TextFileReader reader(path, decoder, kMaxScriptLineChars);
            const store::FileIdentity identity = store::FileLedger::identify(path, events);
            const store::FileLedger::Applied applied = ledger.applied(identity);
            io.fileProgress.step();
            const qint64 lineCount = reader.countLines([&events] { events.keepGoing(); });
            const int barMaximum = static_cast<int>(std::min<qint64>(lineCount, std::numeric_limits<int>::max()));
            io.currentFileProgress.setMaximum(barMaximum);
            io.currentFileProgress.setPosition(0);
            const QString status = u"Gerando Scripts - "_s + item.name + u" com "_s +
                                   QString::number(lineCount) + u" registro(s)"_s;
            counts.start(item.name, lineCount, applied.lines);

            if (lineCount > 0 && applied.lines >= lineCount) {
                // The same content was applied in full before: nothing of it is sent again.
                io.status.setText(status);
                io.currentFileProgress.setPosition(barMaximum);
                io.errorLog.append(u"%1: já aplicado em %2; ignorado"_s.arg(
                    item.name, QLocale().toString(applied.at, QLocale::ShortFormat)));
                readThrough << path;
                if (block.WsqlBlock.isEmpty())
                    removeReadThrough();
                continue;
            }
            common::ProgressLine progress(events, u"Script "_s + item.name, lineCount);

            store::LinePass pass;
            pass.identity = identity;
            pass.applied = applied.lines;
            pass.source = item.name;
            pass.next = [&reader](QString &line) { return reader.readLine(line); };
            pass.onLine = [&](qint64 lineNo) {
                io.status.setText(status);
                io.currentFileProgress.step();
                progress.update(lineNo);
            };
            pass.onPending = [&](qint64 lineNo) { counts.pending(item.name, lineNo); };
            pass.onCommitted = committed;
            pass.describe = flushError;
            const store::LinePassEnd end = store::feedLines(block, marks, pass, io.errorLog, io.dialogs);
            const bool failed = end.kind == store::LinePassEnd::Failed;
            const qint64 lineNo = end.lines;
            stopped = end.kind == store::LinePassEnd::Stopped;
            if (stopped || (events.stopRequested() && (failed || block.WsqlBlock.isEmpty()))) {
                stopped = true;
                if (!failed && lineNo == lineCount && block.WsqlBlock.isEmpty()) {
                    readThrough << path;
                    removeReadThrough();
                }
                break;
            }
            if (failed)
                continue;
            readThrough << path;
            if (block.WsqlBlock.isEmpty())
                removeReadThrough();
        }

        if (stopped)
            return stoppedRun();
        try {
            if (block.commitOnline(true, 1))
                committed();
            else if (block.stoppedInBlock())
                return stoppedRun();
        } catch (const store::DbError &e) {
            store::DbError located(flushError(e), e.code(), e.sqlState());
            located.setPosition(e.position());
            described = true;
            throw located;
        }
    } catch (const std::exception &e) {
        if (!described)
            flushError(e);
        endAsFailed();
        throw;
    }
    endAsFailed();
    // A file whose block failed was logged and the run went on: the run did not do all its work.
    if (!failedStatus.isEmpty())
        return {common::JobEnd::Failed, failedStatus};
    return {};
}

} // namespace update
