// The send report over a campaign of 1,000,000 ledger rows in one run (goal: first page painted
// within 300 ms of opening it, the last run shown), and the CSV export of those rows (goal: at least
// 100,000 rows/s), side by side with reading the same rows with nothing written.
// Arguments: [rows]
#include "common.h"
#include "fake_operator.h"
#include "tempdb.h"

#include "sendreport.h"

#include <delivery/report.h>

#include <QApplication>
#include <QFileInfo>
#include <QTableView>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;

// Fills a temporary database with one run of campaign 4, then times the report dialog opening
// three times, the CSV export, and a plain read of the same ledger as a baseline. One timer serves
// all the measurements, so each result is stored before the timer restarts. The run is started
// before the rows are inserted because they carry its id, and all is committed before the first
// dialog opens.
int main(int argc, char **argv)
{
    // Lets the benchmark run without a display unless the caller chose a platform. It must come
    // before QApplication, which reads the variable when constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int kRows = argc > 1 ? atoi(argv[1]) : 1000000;

    TempDatabase temp;
    store::Database db;
    db.setParams(temp.params());
    db.ensureConnection();
    const qint64 run = campaign::startRun(db, {4, 'N', u"smtp.provedor.test:587"_s, u"envios@empresa.test"_s});
    QElapsedTimer t;
    t.start();
    // Rows as a run writes them: most accepted, some deferred or refused with the server's text.
    db.execute(u"execute block as declare i integer = 0; begin while (i < %1) do begin "
               "insert into CMP_ENVIOS (ID, ID_EXECUCAO, CAMPANHA, CNPJ, NOME, EMAIL, DESTINATARIOS, ENVIADO_EM, "
               "RESPOSTA_EM, RESULTADO, COMANDO, CODIGO, STATUS_ESTENDIDO, TEXTO, MESSAGE_ID) values "
               "(:i, %2, 4, lpad(:i, 14, '0'), 'Cliente ' || :i || ' Ltda', 'contato' || :i || '@cliente.test', "
               "'contato' || :i || '@cliente.test', dateadd(:i / 50 second to timestamp '2026-12-01 08:00:00'), "
               "dateadd(:i / 50 second to timestamp '2026-12-01 08:00:00'), "
               "iif(mod(:i, 50) = 7, 'R', iif(mod(:i, 50) = 9, 'D', 'A')), "
               "iif(mod(:i, 50) = 7, 'RCPT', '.'), iif(mod(:i, 50) = 7, 550, iif(mod(:i, 50) = 9, 451, 250)), "
               "iif(mod(:i, 50) = 7, '5.1.1', iif(mod(:i, 50) = 9, '4.7.1', '2.0.0')), "
               "iif(mod(:i, 50) = 7, '5.1.1 <contato' || :i || '@cliente.test>: Recipient address rejected: User unknown', "
               "'2.0.0 Ok: queued as ' || :i), '20261201080000.' || :i || '@empresa.test'); "
               "i = i + 1; end end"_s.arg(kRows).arg(run));
    // These totals must agree with the MOD tests above. In each 50 rows one is refused and one
    // deferred, so 1,000,000 rows give 20,000 of each and 960,000 accepted. The division is exact
    // for multiples of 50.
    campaign::finishRun(db, run, u"CONCLUIDO"_s, {kRows, 0, 0, kRows - 2 * (kRows / 50), kRows / 50, kRows / 50, 0, 0});
    db.commitRetaining();
    std::printf("== send report over %d ledger rows (filled in %.1f s) ==\n", kRows, t.nsecsElapsed() / 1e9);

    ScriptedDialogs dialogs;
    // Each round builds a new dialog, so later rounds show the cost once caches are warm.
    for (int round = 0; round < 3; ++round) {
        t.restart();
        SendReportDialog dialog(db, dialogs, 4);
        dialog.show();
        app.processEvents();
        // Grabbing the table's viewport forces it to be painted, so the time includes drawing and
        // not just loading.
        dialog.GridRelatorio->viewport()->grab();
        // Taken before printing, so building the summary text isn't counted.
        const double openMs = t.nsecsElapsed() / 1e6;
        std::printf("  open, first page painted (goal <= 300 ms): %7.1f ms, %d rows read, %s\n", openMs,
                    dialog.model->rowCount(), qPrintable(dialog.summary().left(60)));
    }
    // Errors the dialogs reported were collected, not shown. With any of them the timings above
    // mean nothing, so the program ends here.
    if (!dialogs.errors.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(dialogs.errors.join(u'\n')));
        return 1;
    }

    QTemporaryDir dir;
    const QString path = dir.filePath(u"envios.csv"_s);
    t.restart();
    const qint64 written = campaign::exportLedgerCsv(db, 4, 0, path);
    const double csvSeconds = t.nsecsElapsed() / 1e9;
    t.restart();
    campaign::LedgerRows rows = campaign::openLedger(db, {4, run});
    store::Row row;
    qint64 read = 0;
    // Fetches to the end into one reused row. The gap between this time and the export's is
    // roughly the cost of producing the file.
    while (rows.fetch(row))
        ++read;
    const double readSeconds = t.nsecsElapsed() / 1e9;
    std::printf("  CSV export (goal >= 100000 rows/s): %lld rows, %.1f MB, %.2f s, %.0f rows/s\n", written,
                QFileInfo(path).size() / 1e6, csvSeconds, written / csvSeconds);
    std::printf("  the same rows read, nothing written:  %lld rows, %.2f s, %.0f rows/s\n", read, readSeconds,
                read / readSeconds);
    db.close();
    return 0;
}
