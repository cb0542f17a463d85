#include <update/scriptrun.h>

#include <common/error.h>
#include <common/textfile.h>
#include <store/fileledger.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>

#include <limits>

using namespace Qt::StringLiterals;

namespace update {

namespace {

QString errorText(const std::exception &e)
{
    if (const auto *own = dynamic_cast<const common::Error *>(&e))
        return own->message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

void processScriptFiles(store::Database &db, store::StatementBlock &block, const ScriptRunIo &io,
                        const QString &folder, const QList<ScriptListItem> &items)
{
    common::EventPump &events = block.events();
    io.mLogErrosScript.clear();
    io.PB_Download1.setPosition(0);
    io.PB_Download1.setMaximum(static_cast<int>(items.size()));
    io.lStatus.setText(u"Conectando a base de dados TORVEL..."_s);
    db.ensureConnection();
    store::FileLedger ledger(db);
    ledger.ensureTable();
    block.clear();
    io.lStatus.setText(u"Iniciando SCRIPTS..."_s);

    // Each block carries the record of how far its lines reach in their files, so a line and its
    // record are committed together and a later run goes on after the last committed line.
    store::BlockProgress marks;
    block.blockTail = [&marks] { return marks.statements(); };
    const auto untail = qScopeGuard([&block] { block.blockTail = nullptr; });

    const store::CodePage &codePage = db.codePage();
    const common::SingleByteDecoder decoder = [&codePage](const char *data, qsizetype size) {
        return codePage.decode(data, static_cast<size_t>(size));
    };

    // Files read through whose last statements still wait in the pending block: they go only once
    // a block carrying those statements is committed, so no statement is lost to an early end.
    QStringList readThrough;
    auto removeReadThrough = [&readThrough] {
        for (const QString &path : std::as_const(readThrough))
            QFile::remove(path);
        readThrough.clear();
    };
    auto committed = [&] {
        marks.committed();
        removeReadThrough();
    };

    bool stopped = false;
    const QDir dir(folder);
    for (const ScriptListItem &item : items) {
        io.PB_Download1.step();
        if (!item.selected)
            continue;
        const QString path = dir.filePath(item.name);
        common::TextFileReader reader(path, decoder, kMaxScriptLineChars);
        const store::FileIdentity identity = store::FileLedger::identify(path, events);
        const qint64 done = ledger.linesDone(identity);
        io.PB_Download1.step();
        const qint64 lineCount = reader.countLines();
        io.PB_Download2.setMaximum(static_cast<int>(std::min<qint64>(lineCount, std::numeric_limits<int>::max())));
        io.PB_Download2.setPosition(0);
        const QString status = u"Gerando Scripts - "_s + item.name + u" com "_s +
                               QString::number(lineCount) + u" registro(s)"_s;
        common::ProgressLine progress(events, u"Script "_s + item.name, lineCount);

        bool failed = false;
        QString line;
        qint64 lineNo = 0;
        while (reader.readLine(line)) {
            ++lineNo;
            io.lStatus.setText(status);
            io.PB_Download2.step();
            progress.update(lineNo);
            if (lineNo <= done) {
                // Applied by an earlier run.
                if (block.skippedLineStops()) {
                    stopped = true;
                    break;
                }
                continue;
            }
            marks.setLines(identity, lineNo);
            try {
                if (block.addLine(line)) {
                    committed();
                    if (events.stopRequested()) {
                        stopped = true;
                        break;
                    }
                }
            } catch (const std::exception &e) {
                const QString text = errorText(e);
                io.mLogErrosScript.append(text);
                io.mLogErrosScript.append(block.pendingText());
                io.dialogs.error(u"Erro ao rodar script de ATUALIZAÇÃO... \r"_s + text);
                failed = true;
                break;
            }
        }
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

    if (stopped) {
        // What is still pending was never committed: a later run reads it again.
        io.lStatus.setText(io.lStatus.text() + u" - "_s + common::stoppedByOperatorText());
        return;
    }
    if (block.commitarBaseOnline(true, 1))
        committed();
}

} // namespace update
