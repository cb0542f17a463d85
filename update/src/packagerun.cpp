#include <update/packagerun.h>

#include <common/error.h>

#include <QDir>
#include <QFile>
#include <QSet>

using namespace Qt::StringLiterals;

namespace update {

namespace {

// Thrown from the client's and the unpacking's callbacks to end the transfer or unpacking under way.
struct StopRequested {};

// The client's events belong to this run's displays only while the run lasts.
struct FtpEvents {
    Ftp &ftp;
    FtpEvents(Ftp &f, std::function<void(qint64)> work, std::function<void()> wait) : ftp(f)
    {
        ftp.onWork = std::move(work);
        ftp.onWait = std::move(wait);
    }
    ~FtpEvents()
    {
        ftp.onWork = nullptr;
        ftp.onWait = nullptr;
    }
};

} // namespace

PackageRunResult runPackages(PackageRunContext &c)
{
    c.errorLog.clear();
    c.fileProgress.setPosition(0);
    c.currentFileProgress.setPosition(0);
    c.status.setText(u"Conectando no FTP..."_s);

    // The window takes its events, and the stop, while the client waits on the server.
    std::function<void(qint64)> onTransfer;
    FtpEvents ftpEvents(
        c.ftp,
        [&](qint64 count) {
            showTransferProgress(c.downloading, c.currentFileProgress, count);
            if (onTransfer)
                onTransfer(count);
        },
        [&c] {
            if (!c.events.keepGoing())
                throw StopRequested{};
        });

    bool stopped = false;
    QList<PackageRow> packages;
    try {
        if (c.ftp.connected())
            c.ftp.disconnect();
        c.ftp.connect(c.settings);
        if (!c.ftp.connected()) {
            c.dialogs.error(u"Erro :\r\rNão foi possível conectar ao servidor FTP"_s);
            return {{}, {common::JobEnd::Failed}};
        }
        c.ftp.changeDir(u"BkpEmail"_s);
        const QStringList listing = c.ftp.list();

        c.status.setText(u"Lendo FTP..."_s);
        packages = readListing(listing);
    } catch (const StopRequested &) {
        // Stopped before any download: the control connection is left as the client has it.
        stopped = true;
    }

    const QDir folder(c.programDir);
    // The files this run has downloaded itself: the only ones it unpacks and deletes.
    QSet<QString> downloaded;
    if (!stopped) {
        c.downloading = true;
        c.fileProgress.setMaximum(int(2 * packages.size()));
        c.fileProgress.setPosition(0);
        c.status.setText(u"Baixando arquivos do FTP..."_s);
        qint64 totalBytes = 0;
        for (const PackageRow &row : std::as_const(packages)) {
            if (!unusableLocalName(row.Nome))
                totalBytes += row.Tamanho.value_or(0);
        }
        common::ProgressLine progress(c.events, u"Download"_s, totalBytes, common::ProgressLine::Unit::Bytes);
        qint64 finishedBytes = 0;
        onTransfer = [&](qint64 count) { progress.update(finishedBytes + count); };
        try {
            for (const PackageRow &row : std::as_const(packages)) {
                c.fileProgress.step();
                if (unusableLocalName(row.Nome))
                    continue;
                c.currentFileProgress.setMaximum(row.Tamanho.value_or(0));
                c.currentFileProgress.setPosition(0);
                c.status.setText(u"Baixando arquivo "_s + row.Nome + u" Tamanho: "_s + sizeText(row.Tamanho) +
                                  u" Kb"_s);
                QDir().mkpath(c.programDir);
                c.ftp.retrieve(row.Nome, folder.filePath(row.Nome), row.Tamanho ? qint64(*row.Tamanho) : -1);
                downloaded.insert(row.Nome);
                finishedBytes += QFileInfo(folder.filePath(row.Nome)).size();
                progress.update(finishedBytes);
                if (c.events.stopRequested())
                    throw StopRequested{};
            }
        } catch (const StopRequested &) {
            // The transfer under way has ended and left nothing; the client's connection is spent.
            stopped = true;
            c.ftp.disconnect();
        }
        onTransfer = nullptr;
        c.downloading = false;
    }

    if (!stopped) {
        // No member may take the place of an archive of this run, unpacked yet or not.
        const QStringList archives(downloaded.cbegin(), downloaded.cend());
        c.status.setText(u"Descompactando arquivos para leitura..."_s);
        for (const PackageRow &row : std::as_const(packages)) {
            if (!downloaded.contains(row.Nome)) {
                c.fileProgress.step();
                continue;
            }
            c.status.setText(u"Descompactando arquivos: "_s + row.Nome);
            c.fileProgress.step();
            c.currentFileProgress.setPosition(0);
            const QString archive = folder.filePath(row.Nome);
            if (!c.events.keepGoing()) {
                stopped = true;
                break;
            }
            int shown = -1;
            const auto progress = [&](qint64 done, qint64 total) {
                const int percent = done > 0 && total > 0 ? int(std::min<qint64>(100, done * 100 / total)) : 0;
                if (percent != shown) {
                    showUnpackProgress(c.currentFileProgress, std::min(done, total), total);
                    shown = percent;
                }
                if (!c.events.keepGoing())
                    throw StopRequested{};
            };
            try {
                const RefusedMembers refused = unpackArchive(archive, c.programDir, progress, c.unpackLimits, archives);
                for (const QString &member : refused)
                    c.errorLog.append(member + u" - "_s + row.Nome);
            } catch (const StopRequested &) {
                // Nothing of this archive was written; it stays, like the ones not reached.
                stopped = true;
                break;
            } catch (const std::exception &e) {
                c.errorLog.append(common::errorMessage(e) + u" - "_s + row.Nome);
            }
            // Deleted once: a second row of the same name finds nothing of its own to delete.
            QFile::remove(archive);
            downloaded.remove(row.Nome);
        }
    }

    if (c.rereadScriptList)
        c.rereadScriptList();
    const QString note = stopped ? u" - "_s + common::stoppedByOperatorText() : QString();
    PackageRunResult result{packages, {}};
    common::JobResult &ending = result.ending;
    ending.end = stopped ? common::JobEnd::Stopped : common::JobEnd::Completed;
    ending.status = &c.status;
    ending.statusDuringBox = u"Ok, procedimento concluído!"_s + note;
    ending.box = u"Ok, procedimento concluído!"_s + note;
    ending.statusAfterBox = u"Aguardando comando do usuário..."_s + note;
    ending.counts = {{u"pacotes"_s, packages.size()}};
    return result;
}

} // namespace update
