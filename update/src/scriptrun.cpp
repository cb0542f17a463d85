#include <update/scriptrun.h>

#include <common/error.h>
#include <common/textfile.h>

#include <QDir>
#include <QFile>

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
    io.mLogErrosScript.clear();
    io.PB_Download1.setPosition(0);
    io.PB_Download1.setMaximum(static_cast<int>(items.size()));
    io.lStatus.setText(u"Conectando a base de dados TORVEL..."_s);
    db.ensureConnection();
    block.clear();
    io.lStatus.setText(u"Iniciando SCRIPTS..."_s);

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

    const QDir dir(folder);
    for (const ScriptListItem &item : items) {
        io.PB_Download1.step();
        if (!item.selected)
            continue;
        const QString path = dir.filePath(item.name);
        common::TextFileReader reader(path, decoder, kMaxScriptLineChars);
        io.PB_Download1.step();
        const qint64 lineCount = reader.countLines();
        io.PB_Download2.setMaximum(static_cast<int>(std::min<qint64>(lineCount, std::numeric_limits<int>::max())));
        io.PB_Download2.setPosition(0);
        const QString status = u"Gerando Scripts - "_s + item.name + u" com "_s +
                               QString::number(lineCount) + u" registro(s)"_s;

        bool failed = false;
        QString line;
        while (reader.readLine(line)) {
            io.lStatus.setText(status);
            io.PB_Download2.step();
            try {
                if (block.addLine(line))
                    removeReadThrough();
            } catch (const std::exception &e) {
                const QString text = errorText(e);
                io.mLogErrosScript.append(text);
                io.mLogErrosScript.append(block.WsqlBlock);
                io.dialogs.error(u"Erro ao rodar script de ATUALIZAÇÃO... \r"_s + text);
                failed = true;
                break;
            }
        }
        if (failed)
            continue;
        readThrough << path;
        if (block.WsqlBlock.isEmpty())
            removeReadThrough();
    }

    if (block.commitarBaseOnline(true, 1))
        removeReadThrough();
}

} // namespace update
