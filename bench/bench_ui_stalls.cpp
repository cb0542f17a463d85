// The real window during each long job, with a 10 ms heartbeat timer: the longest gap between two beats
// is the longest time the window could not paint or take input. Database calls over 50 ms are listed
// by name beside it (a single call holds the window up for as long as it takes).
// Arguments: [--quick] (smaller jobs, for a look at the figures in a minute)
//            [--only-new] (only the single long calls: a script over a base without the address index,
//            the send report, the held unsubscribe requests, a campaign of many pictures)
//            [--only=script,report,held,pictures] (only those of them)
#include "common.h"
#include "fake_operator.h"
#include "ftp_peer.h"
#include "paradox_writer.h"
#include "tempdb.h"
#include "zip_maker.h"

#include "filelist.h"
#include "startup.h"
#include "uEnviarEmails.h"

#include <campaign/campaigns.h>

#include <QAbstractButton>
#include <QApplication>
#include <QTableWidget>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

using namespace Qt::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The heartbeat and the database calls of one job.
class StallMeter {
public:
    // Installs one observer for the whole process, and its lambda holds this object's address. The
    // meter therefore has to outlive the measured database calls, and the destructor takes the
    // observer out again.
    StallMeter()
    {
        m_beat.setInterval(10);
        // Qt's default coarse timer may shift its beats to group wake-ups. The precise type keeps
        // to about a millisecond, so an idle window shows gaps near 10 ms and longer ones come
        // from the job.
        m_beat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_beat, &QTimer::timeout, [this] {
            const Clock::time_point now = Clock::now();
            // A gap takes two beats: the first one after start() only sets the mark. A job that
            // lets fewer than two beats through reports a gap of 0.0 ms, so read the figure
            // together with the beat count.
            if (m_last)
                m_longest = std::max(m_longest, std::chrono::duration<double, std::milli>(now - *m_last).count());
            m_last = now;
            ++m_beats;
        });
        store::callObserver() = [this](const char *function, Clock::duration took) {
            // The running timer marks a job in progress. Queries between report() and the next
            // start(), such as the row counts printed after a job, are not charged to either job.
            if (!m_beat.isActive())
                return;
            const double ms = std::chrono::duration<double, std::milli>(took).count();
            if (ms < 50)
                return;
            QString name = QString::fromLatin1(function);
            // Cuts a signature down to its qualified name: "void store::Statement::execute(int)"
            // first loses everything from the bracket on, then all but the last word, leaving
            // "store::Statement::execute".
            name = name.section(u'(', 0, 0).section(u' ', -1);
            // The names bind to the map entry itself, so the changes below stay in the map. A name
            // seen for the first time starts at a count of 0 and a longest time of 0.
            auto &[count, longest] = m_slowCalls[name];
            ++count;
            longest = std::max(longest, ms);
        };
    }
    ~StallMeter() { store::callObserver() = nullptr; }

    // The gaps count from the start and up to the report, so a job that never lets the window in
    // shows its whole length.
    void start()
    {
        m_started = Clock::now();
        m_last = m_started;
        m_beat.start();
    }

    void report(const char *job)
    {
        m_beat.stop();
        if (m_last)
            m_longest = std::max(m_longest, msSince(*m_last));
        const double seconds = msSince(m_started) / 1000;
        std::printf("%-44s %7.1f s  longest gap %6.1f ms  (%d beats)%s\n", job, seconds, m_longest, m_beats,
                    m_longest <= 100 ? "" : "  OVER 100 ms");
        for (const auto &[name, figures] : m_slowCalls)
            std::printf("    database call %-36s %5d x over 50 ms, longest %7.1f ms\n", qPrintable(name),
                        figures.first, figures.second);
        m_slowCalls.clear();
        m_longest = 0;
        m_beats = 0;
    }

private:
    QTimer m_beat;
    Clock::time_point m_started;
    std::optional<Clock::time_point> m_last;
    double m_longest = 0;
    int m_beats = 0;
    std::map<QString, std::pair<int, double>> m_slowCalls;
};

// The window's events until the listing's count, which runs beside it, is in.
void waitForCount(TForm1 &form)
{
    // processEvents() returns at once when nothing is pending, so the 1 ms sleep keeps this loop
    // from taking a whole core. It is short enough for the 10 ms beats to get through.
    while (form.store().listingCount.isRunning()) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
    }
}

// A short write throws, and main() does not catch it: a job must not be measured on an incomplete
// input file.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

// The form is given the address of dialogs and a callback that writes to boxes through this
// object. Both are declared before the form so that they are destroyed after it, and a Window must
// not be moved once built.
struct Window {
    ScriptedDialogs dialogs;
    QStringList boxes;
    std::unique_ptr<TForm1> form;

    explicit Window(const Settings &settings)
    {
        form = createMainWindow(settings, &dialogs, [this](const QString &t) { boxes << t; });
        form->resize(1280, 800);
        form->show();
        // Handles the events of the first showing here, so that they do not fall into the first
        // measured job.
        QApplication::processEvents();
    }
    // Shows how a job ended without stopping the bench: error boxes go to stderr, the dialogs'
    // texts to stdout, cut to 200 characters. Everything is cleared so that the next check on this
    // window prints only its own texts.
    void check(const char *job)
    {
        if (!boxes.isEmpty())
            std::fprintf(stderr, "%s: %s\n", job, qPrintable(boxes.join(u'\n')));
        boxes.clear();
        std::printf("    ended with: %s\n", qPrintable((dialogs.infos + dialogs.errors).join(u" | "_s).left(200)));
        dialogs.infos.clear();
        dialogs.errors.clear();
    }
};

QString g_work;

// Selects whatever the list shows for the work folder. The input must be written before this call,
// and files left by an earlier job have to be removed or they could join the run.
void selectAll(FileListBox *list)
{
    list->setDirectory(g_work);
    list->selectAll();
}

Settings settingsFor(const store::ConnectionParams &params)
{
    Settings s;
    s.DatabaseName = params.databaseName;
    s.DatabaseUserName = params.userName;
    s.DatabasePassword = params.password;
    s.DatabaseCodePage = params.codePage;
    return s;
}

// Resident memory of this process, in MB.
double residentMb()
{
    QFile statm(u"/proc/self/statm"_s);
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * 4096 / (1024 * 1024) : 0;
}

// One step inside the modal dialog a click opens: done once `ready` holds.
struct ModalStep {
    std::function<bool(QWidget *)> ready;
    std::function<void(QWidget *)> act;
};

// Clicks `opener` and takes the steps in order in the dialog it opens, each as soon as it may.
void driveModal(QAbstractButton *opener, const QList<ModalStep> &steps)
{
    QTimer poll;
    poll.setInterval(5);
    qsizetype at = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog || at >= steps.size() || !steps[at].ready(dialog))
            return;
        const ModalStep &step = steps[at++];
        step.act(dialog);
    });
    poll.start();
    opener->click();
}

template <typename T>
T *child(QWidget *dialog, const char *name)
{
    return dialog->findChild<T *>(QString::fromLatin1(name));
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(u"config"_s).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(u"data"_s).toLocal8Bit());
    QApplication app(argc, argv);
    const bool quick = app.arguments().contains(u"--quick"_s);
    QStringList only;
    for (const QString &a : app.arguments())
        if (a.startsWith(u"--only="_s))
            only = a.mid(7).split(u',');
    const bool onlyNew = app.arguments().contains(u"--only-new"_s) || !only.isEmpty();
    const auto wanted = [&](const QString &name) { return only.isEmpty() || only.contains(name); };
    const int contacts = 300;
    const int scriptLines = quick ? 10000 : 100000;
    const int blockLines = quick ? 10000 : 100000;
    const int records = quick ? 2000 : 20000;
    const int returns = quick ? 500 : 5000;
    const int packages = quick ? 4 : 20;

    TempDatabase temp;
    {
        QStringList rows;
        for (int i = 0; i < std::max(contacts, returns); ++i) {
            rows << u"insert into CMP_EMAILS (CNPJ, EMAIL) values ('%1', 'c%1@cliente.test')"_s.arg(i);
        }
        temp.exec(rows);
    }
    const QString work = home.filePath(u"work"_s);
    QDir().mkpath(work);
    g_work = work;
    Settings settings = settingsFor(temp.params());
    settings.WorkFolder = work;
    settings.BlockPauseMs = u"0"_s;
    StallMeter meter;

    if (!onlyNew) {
        {
            Sink sink({u"--delay-ms"_s, u"10"_s, u"--pipelining"_s});
            Settings s = settings;
            s.SmtpHost = u"127.0.0.1"_s;
            s.SmtpPort = QString::number(sink.port());
            s.SmtpUserName = u"sender@avisora.test"_s;
            s.SmtpPassword = u"secret"_s;
            Window w(s);
            w.form->FT_CbxBlock->setCurrentText(u"Todos"_s);
            w.form->FT_CbxEnvio->setCurrentText(u"Somente Não Enviados"_s);
            meter.start();
            w.form->Button3->click();
            meter.report("Filtrar, first screen (300 contacts)");
            meter.start();
            waitForCount(*w.form);
            meter.report("Filtrar, count in beside the window");
            w.form->eNumEnvios->setText(QString::number(contacts));
            meter.start();
            w.form->Button2->click();
            meter.report("send, 300 contacts, 10 ms sink");
            w.check("send");
        }

        {
            QTcpServer silent;
            silent.listen(QHostAddress::LocalHost);
            Settings s = settings;
            s.SmtpHost = u"127.0.0.1"_s;
            s.SmtpPort = QString::number(silent.serverPort());
            s.SmtpUserName = u"sender@avisora.test"_s;
            s.SmtpPassword = u"secret"_s;
            Window w(s);
            w.form->FT_CbxBlock->setCurrentText(u"Todos"_s);
            w.form->Button3->click();
            QTimer::singleShot(10000, w.form.get(), [&w] { w.form->BtnParar->click(); });
            meter.start();
            w.form->Button2->click();
            meter.report("10 s on a silent server, then Parar");
            w.boxes.clear();
        }

        {
            fixtures::FtpPeer peer;
            QRandomGenerator random(7);
            for (int i = 1; i <= packages; ++i) {
                QByteArray text;
                while (text.size() < 5 * 1024 * 1024) {
                    QByteArray value(96, 0);
                    for (char &c : value)
                        c = char(random.bounded(256));
                    text += "UPDATE OR INSERT into CMP_EMAILS (CNPJ,EMAIL,OBS) values ('" + QByteArray::number(i) +
                            "','c@cliente.test','" + value.toBase64() + "') MATCHING (CNPJ,EMAIL) ;\r\n";
                }
                fixtures::writeZip(peer.packageDir() + u"/pacote%1.zip"_s.arg(i, 2, 10, QLatin1Char('0')),
                                   {{u"atualizacao%1.txt"_s.arg(i), text, true}});
            }
            Settings s = settings;
            s.H_Host = peer.host();
            s.H_UserName = peer.options().user;
            s.H_Password = peer.options().password;
            Window w(s);
            meter.start();
            w.form->Button1->click();
            meter.report(quick ? "package download, 4 x 5 MB" : "package download, 20 x 5 MB");
            w.check("packages");
            for (const QString &name : QDir(work).entryList({u"*.txt"_s}, QDir::Files))
                QFile::remove(QDir(work).filePath(name));
        }

        auto writeScript = [&] {
            QByteArray text;
            for (int i = 0; i < scriptLines; ++i)
                text += "insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values ('s" + QByteArray::number(i) +
                        "@script.test');\r\n";
            writeFile(QDir(work).filePath(u"script.txt"_s), text);
            return text;
        };
        {
            writeScript();
            Window w(settings);
            selectAll(w.form->JvArqScript);
            meter.start();
            w.form->Button4->click();
            meter.report(quick ? "script run, 10,000 lines, pause 0" : "script run, 100,000 lines, pause 0");
            w.check("script run");
            std::printf("    rows applied: %d\n", w.form->IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt());
            // The same file again must run again: the ledger forgets the first run.
            temp.exec({u"delete from CMP_EMAILS_BLOCKLIST"_s, u"delete from CMP_ARQUIVOS_APLICADOS"_s});
        }
        {
            writeScript();
            Settings s = settings;
            s.BlockPauseMs = u"500"_s;
            Window w(s);
            selectAll(w.form->JvArqScript);
            QTimer::singleShot(15000, w.form.get(), [&w] { w.form->BtnParar->click(); });
            meter.start();
            w.form->Button4->click();
            meter.report("script run, pause 500, Parar after 15 s");
            w.check("script run with pause");
            std::printf("    rows applied: %d\n", w.form->IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt());
            temp.exec({u"delete from CMP_EMAILS_BLOCKLIST"_s});
            QFile::remove(QDir(work).filePath(u"script.txt"_s));
        }
    }

    if (wanted(u"script"_s)) {
        // A package script of UPDATEs by address over a populated table, with one bad line near its
        // end: once without the index on the address (a full scan per statement), once with it.
        const int populated = quick ? 5000 : 20000;
        temp.exec({u"EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < %1) DO BEGIN "
                   "INSERT INTO CMP_EMAILS (CNPJ, EMAIL, NOME) VALUES ('P' || :I, 'p' || :I || '@populada.test', "
                   "'Contato ' || :I); I = I + 1; END END"_s.arg(populated)});
        const int lines = 2002;
        QByteArray text;
        for (int i = 0; i < lines; ++i) {
            const QByteArray n = QByteArray::number(i * 37 % populated);
            text += i == 1990 ? "UPDATE CMP_EMAILS SET NOME = 'Errado' WHERE EMAIL IS 'p" + n + "@populada.test';\r\n"
                              : "UPDATE CMP_EMAILS SET NOME = 'Atualizado " + n + "' WHERE EMAIL = 'p" + n +
                                    "@populada.test';\r\n";
        }
        for (const bool indexed : {false, true}) {
            if (!indexed)
                temp.exec({u"DROP INDEX IX_CMP_EMAILS_EMAIL"_s});
            else
                temp.exec({u"CREATE INDEX IX_CMP_EMAILS_EMAIL ON CMP_EMAILS (EMAIL)"_s});
            temp.exec({u"delete from CMP_ARQUIVOS_APLICADOS"_s});
            writeFile(QDir(work).filePath(u"pacote.txt"_s), text);
            Window w(settings);
            selectAll(w.form->JvArqScript);
            meter.start();
            w.form->Button4->click();
            const QString job = u"script run, 2,002 UPDATEs by EMAIL over %1 contacts, %2"_s.arg(
                populated).arg(indexed ? u"indexed"_s : u"no index"_s);
            meter.report(qPrintable(job));
            for (const QString &box : std::as_const(w.boxes))
                std::printf("    error box: %s\n", qPrintable(box.section(u'\n', 0, 2).replace(u'\n', u" | "_s)));
            w.boxes.clear();
            w.check("script run over a populated table");
            std::printf("    status: %s\n", qPrintable(w.form->findChild<QLabel *>(u"lStatus"_s)->text()));
        }
        temp.exec({u"delete from CMP_EMAILS where EMAIL like '%@populada.test'"_s});
        QFile::remove(QDir(work).filePath(u"pacote.txt"_s));
    }

    if (!onlyNew) {
        {
            QByteArray text;
            for (int i = 0; i < blockLines; ++i)
                text += "b" + QByteArray::number(i) + "@bloqueio.test\r\n";
            const QString path = home.filePath(u"bloquear.txt"_s);
            writeFile(path, text);
            Window w(settings);
            w.dialogs.fileToOpen = path;
            meter.start();
            w.form->Button8->click();
            meter.report(quick ? "block-list import, 10,000 lines" : "block-list import, 100,000 lines");
            w.check("block-list import");
            std::printf("    block list now: %d\n", w.form->IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt());
        }

        {
            {
                ParadoxWriter table(QDir(work).filePath(u"estatistica.db"_s), statisticsTableFields());
                for (int i = 0; i < records; ++i)
                    table.add(statisticsRecord(QString::number(10000000 + i), u"e%1@cliente.test"_s.arg(i),
                                               u"f%1@cliente.test"_s.arg(i), u"Comércio %1 Ltda"_s.arg(i),
                                               u"São Paulo"_s, u"SP"_s, u"11 3333-%1"_s.arg(i), QString()));
            }
            Window w(settings);
            selectAll(w.form->jvFliesEstatistica);
            meter.start();
            w.form->Button10->click();
            meter.report(quick ? "statistics import, 2,000 records, pause 0" : "statistics import, 20,000 records, pause 0");
            w.check("statistics import");
            std::printf("    contacts now: %d\n", w.form->IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS"_s).toInt());
        }

        {
            // Reports count only for contacts, when they quote the Message-ID our message carried, tagged
            // with the key beside the settings file.
            QStringList rows;
            for (int i = 0; i < returns; ++i)
                rows << u"update or insert into CMP_EMAILS (CNPJ, EMAIL) values ('r%1', 'c%1@cliente.test')"_s.arg(i);
            temp.exec(rows);
            const QByteArray secret(32, 'u');
            {
                QDir().mkpath(QFileInfo(settings.returnKeyPath()).absolutePath());
                QFile key(settings.returnKeyPath());
                if (!key.open(QIODevice::WriteOnly) || key.write(secret.toHex() + '\n') <= 0)
                    return 1;
            }
            QProcess server;
            server.start(u"/usr/bin/python3"_s, {QStringLiteral(AVISORA_PEERS_DIR "/pop3_server.py"), QString::number(returns),
                                                 u"--key"_s, QString::fromLatin1(secret.toHex())});
            if (!server.waitForReadyRead(20000))
                return 1;
            Settings s = settings;
            s.Pop3Host = u"127.0.0.1"_s;
            s.Pop3Port = QString::fromLatin1(server.readLine()).trimmed().mid(5);
            s.Pop3UserName = u"sender@avisora.test"_s;
            s.Pop3Password = u"secret"_s;
            Window w(s);
            meter.start();
            w.form->Button11->click();
            meter.report(quick ? "reading 500 returns" : "reading 5,000 returns");
            w.check("returns");
            server.kill();
            server.waitForFinished();
        }
    }

    if (wanted(u"report"_s)) {
        // The send report over a large ledger: five runs on five days over the same contacts, one in
        // fifty deferred in every run (so deferred repeatedly), made in bulk on the server.
        const int ledgerRows = quick ? 100000 : 1000000;
        const int perRun = ledgerRows / 5;
        for (int run = 0; run < 5; ++run) {
            temp.exec({u"insert into CMP_ENVIO_EXECUCOES (ID, CAMPANHA, TIPO, INICIO, FIM, FIM_MOTIVO) values "
                       "(%1, 1, 'N', '2026-12-%2 08:00', '2026-12-%2 18:00', 'CONCLUIDO')"_s.arg(900001 + run).arg(10 + run),
                       u"execute block as declare i int = 0; begin while (i < %1) do begin "
                       "insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, CNPJ, NOME, EMAIL, DESTINATARIOS, ENVIADO_EM, "
                       "RESULTADO, COMANDO, CODIGO, STATUS_ESTENDIDO, TEXTO, MESSAGE_ID) values (%2 * 10000000 + :i, %2, 1, "
                       "'L' || :i, 'Contato ' || :i, 'l' || :i || '@ledger.test', 'l' || :i || '@ledger.test', "
                       "dateadd(:i / 100 second to timestamp '2026-12-%3 08:00'), "
                       "iif(mod(:i, 50) = 0, 'D', 'A'), '.', iif(mod(:i, 50) = 0, 451, 250), "
                       "iif(mod(:i, 50) = 0, '4.7.1', '2.0.0'), iif(mod(:i, 50) = 0, '4.7.1 Try again later', "
                       "'2.0.0 Ok: queued as ' || :i), '%2.' || :i || '@ledger.test'); i = i + 1; end end"_s
                           .arg(perRun).arg(900001 + run).arg(10 + run)});
        }
        Window w(settings);
        const QString csv = home.filePath(u"envios.csv"_s);
        w.dialogs.fileToSave = csv;
        const double before = residentMb();
        double opened = 0;
        const QString rows = QLocale(QLocale::English).toString(ledgerRows);
        meter.start();
        driveModal(w.form->BtnRelatorio,
                   {{[](QWidget *d) { return child<QLabel>(d, "lResumoRelatorio")->text().contains(u"Agora:"_s); },
                     [&](QWidget *d) {
                         meter.report(qPrintable(u"send report, %1 ledger rows: open, summary"_s.arg(rows)));
                         opened = residentMb();
                         std::printf("    summary: %s\n", qPrintable(child<QLabel>(d, "lResumoRelatorio")->text().replace(u'\n', u" | "_s)));
                         meter.start();
                         auto *runs = child<QComboBox>(d, "CbxExecucao");
                         runs->setCurrentIndex(runs->count() - 1);
                     }},
                    {[&](QWidget *d) { return child<QAbstractButton>(d, "BtnExportarCsv")->isEnabled(); },
                     [&](QWidget *d) {
                         meter.report(qPrintable(u"send report, %1 rows: every run"_s.arg(rows)));
                         meter.start();
                         child<QAbstractButton>(d, "BtnExportarCsv")->click();
                     }},
                    {[&](QWidget *) { return !w.dialogs.infos.isEmpty(); },
                     [&](QWidget *d) {
                         meter.report(qPrintable(u"send report, %1 rows: Exportar CSV"_s.arg(rows)));
                         std::printf("    %s\n", qPrintable(w.dialogs.infos.join(u" | "_s)));
                         w.dialogs.infos.clear();
                         std::printf("    resident memory: %.0f MB before, %.0f MB with the report open (+%.0f MB), "
                                     "%.0f MB after the CSV\n", before, opened, opened - before, residentMb());
                         child<QAbstractButton>(d, "BtnFecharRelatorio")->click();
                     }}});
        w.check("send report");
        QFile::remove(csv);
    }

    if (wanted(u"held"_s)) {
        const int held = quick ? 1000 : 10000;
        temp.exec({u"execute block as declare i int = 0; begin while (i < %1) do begin "
                   "insert into CMP_RETORNOS_VISTOS (CONTA, UIDL, RESULTADO, MOTIVO, VISTO_EM, ENDERECO) values "
                   "('conta@pop.test', 'u' || :i, 'P', 'descadastro sem token', current_timestamp, "
                   "'h' || :i || '@held.test'); i = i + 1; end end"_s.arg(held)});
        Window w(settings);
        driveModal(w.form->BtnDescadastrosPendentes,
                   {{[](QWidget *d) { return child<QTableWidget>(d, "GridDescadastros")->rowCount() > 0; },
                     [&](QWidget *d) {
                         child<QTableWidget>(d, "GridDescadastros")->selectAll();
                         meter.start();
                         child<QAbstractButton>(d, "BtnAplicarDescadastros")->click();
                     }},
                    {[](QWidget *d) { return child<QTableWidget>(d, "GridDescadastros")->rowCount() == 0; },
                     [&](QWidget *d) {
                         meter.report(qPrintable(u"applying %1 held unsubscribe requests"_s.arg(
                             QLocale(QLocale::English).toString(held))));
                         child<QAbstractButton>(d, "BtnFecharDescadastros")->click();
                     }}});
        w.check("held requests");
        std::printf("    block list now: %d\n", w.form->IBDatabase1.queryValue(u"select count(*) from CMP_EMAILS_BLOCKLIST"_s).toInt());
    }

    if (wanted(u"pictures"_s)) {
        // A campaign of many small pictures: read from the base, then made ready to send (each picture
        // encoded once), before the first contact; a few contacts, each message carrying them all.
        const int pictures = quick ? 1000 : 10000;
        {
            campaign::Campaign c;
            c.number = 2;
            c.name = u"Muitas imagens"_s;
            c.subject = u"{{NOME}}, as novidades"_s;
            QString html = u"<html><body>\n<p>Olá, {{NOME}}</p>\n"_s;
            QByteArray picture(1024, Qt::Uninitialized);
            for (qsizetype i = 0; i < picture.size(); ++i)
                picture[i] = char(i * 131 % 251);
            for (int i = 0; i < pictures; ++i) {
                const QString cid = u"p%1.png"_s.arg(i, 5, 10, QLatin1Char('0'));
                html += u"<img src=\"cid:%1\">\n"_s.arg(cid);
                picture[0] = char(i);
                picture[1] = char(i >> 8);
                c.pictures.append({cid, cid, u"image/png"_s, picture});
            }
            c.html = html + u"<p><a href=\"{{DESCADASTRO}}\">Descadastrar</a></p>\n</body></html>"_s;
            store::Database db;
            db.setParams(temp.params());
            db.ensureConnection();
            campaign::saveCampaign(db, c);
            db.close();
        }
        Sink sink({u"--delay-ms"_s, u"10"_s, u"--pipelining"_s});
        Settings s = settings;
        s.SmtpHost = u"127.0.0.1"_s;
        s.SmtpPort = QString::number(sink.port());
        s.SmtpUserName = u"sender@avisora.test"_s;
        s.SmtpPassword = u"secret"_s;
        Window w(s);
        w.form->cbxCamapnha->setCurrentText(u"2 - Muitas imagens"_s);
        w.form->FT_CbxBlock->setCurrentText(u"Todos"_s);
        w.form->FT_CbxEnvio->setCurrentText(u"Somente Não Enviados"_s);
        w.form->Button3->click();
        waitForCount(*w.form);
        w.form->eNumEnvios->setText(u"3"_s);
        // When the first message has gone.
        std::optional<double> first;
        const Clock::time_point clicked = Clock::now();
        QTimer sent;
        sent.setInterval(5);
        QObject::connect(&sent, &QTimer::timeout, [&] {
            if (!first && w.form->iEnviados > 0)
                first = msSince(clicked);
        });
        sent.start();
        meter.start();
        w.form->Button2->click();
        meter.report(qPrintable(u"send, a campaign of %1 pictures, 3 contacts"_s.arg(QLocale(QLocale::English).toString(pictures))));
        std::printf("    first contact sent after %.1f s\n", first.value_or(-1000) / 1000);
        w.check("send with many pictures");
    }
    return 0;
}
