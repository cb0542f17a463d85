#include <update/packagerun.h>

#include <common/error.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

using namespace Qt::StringLiterals;

namespace update {

namespace {

// How often the window gets to handle its events while an archive is unpacked.
constexpr qint64 EventIntervalMs = 50;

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

QString errorText(const std::exception &e)
{
    if (const auto *error = dynamic_cast<const common::Error *>(&e))
        return error->message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

QList<PackageRow> runPackages(PackageRunContext &c)
{
    c.mLogErrosScript.clear();
    c.PB_Download1.setPosition(0);
    c.PB_Download2.setPosition(0);
    c.lStatus.setText(u"Conectando no FTP..."_s);

    // FTP commands and transfers hold the window's events off, as in any other run step; painting it
    // now and then keeps it from looking dead while the server is slow or a transfer stalls.
    FtpEvents ftpEvents(
        c.IdFTP1, [&c](qint64 count) { IdFTP1Work(c.BaixandoPacotes, c.PB_Download2, count); },
        [&c] { c.events.repaint(); });

    if (c.IdFTP1.connected())
        c.IdFTP1.disconnect();
    c.IdFTP1.connect(c.settings);
    if (!c.IdFTP1.connected()) {
        c.dialogs.error(u"Erro :\r\rNão foi possível conectar ao servidor FTP"_s);
        return {};
    }
    c.IdFTP1.changeDir(u"BkpEmail"_s);
    const QStringList listing = c.IdFTP1.list();

    c.lStatus.setText(u"Lendo FTP..."_s);
    const QList<PackageRow> jvArquivosDirFTP = readListing(listing);

    const QDir folder(c.programDir);
    c.BaixandoPacotes = true;
    c.PB_Download1.setMaximum(int(2 * jvArquivosDirFTP.size()));
    c.PB_Download1.setPosition(0);
    c.lStatus.setText(u"Baixando arquivos do FTP..."_s);
    for (const PackageRow &row : jvArquivosDirFTP) {
        c.PB_Download1.step();
        if (unusableLocalName(row.Nome))
            continue;
        c.PB_Download2.setMaximum(row.Tamanho.value_or(0));
        c.PB_Download2.setPosition(0);
        c.lStatus.setText(u"Baixando arquivo "_s + row.Nome + u" Tamanho: "_s +
                          sizeText(row.Tamanho) + u" Kb"_s);
        QDir().mkpath(c.programDir);
        c.IdFTP1.retrieve(row.Nome, folder.filePath(row.Nome));
    }
    c.BaixandoPacotes = false;

    c.lStatus.setText(u"Descompactando arquivos para leitura..."_s);
    for (const PackageRow &row : jvArquivosDirFTP) {
        if (unusableLocalName(row.Nome)) {
            c.PB_Download1.step();
            continue;
        }
        c.lStatus.setText(u"Descompactando arquivos: "_s + row.Nome);
        c.PB_Download1.step();
        c.PB_Download2.setPosition(0);
        const QString archive = folder.filePath(row.Nome);
        c.events.processEvents();
        int shown = -1;
        QElapsedTimer sinceEvents;
        sinceEvents.start();
        const auto progress = [&](qint64 done, qint64 total) {
            const int percent = done > 0 && total > 0 ? int(done * 100 / total) : 0;
            if (percent != shown) {
                ZipMaster1Progress(c.PB_Download2, done, total);
                shown = percent;
            }
            if (sinceEvents.elapsed() >= EventIntervalMs) {
                c.events.processEvents();
                sinceEvents.restart();
            }
        };
        try {
            const RefusedMembers refused = unpackArchive(archive, c.programDir, progress, c.unpackLimits);
            for (const QString &member : refused)
                c.mLogErrosScript.append(member + u" - "_s + row.Nome);
        } catch (const std::exception &e) {
            c.mLogErrosScript.append(errorText(e) + u" - "_s + row.Nome);
        }
        QFile::remove(archive);
    }

    c.lStatus.setText(u"Ok, procedimento concluído!"_s);
    c.dialogs.information(u"Ok, procedimento concluído!"_s);
    c.lStatus.setText(u"Aguardando comando do usuário..."_s);
    if (c.rereadScriptList)
        c.rereadScriptList();
    return jvArquivosDirFTP;
}

} // namespace update
