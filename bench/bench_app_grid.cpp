// The contact grid over a filter that matches 1,000,000 contacts: the time from "Filtrar" until the
// grid shows its first rows, and until the count beside it is in, against fetching the first 100 rows of the same query with a bare
// fbclient loop; the program's memory before and after.
#include "common.h"
#include "fake_operator.h"
#include "tempdb.h"

#include "startup.h"
#include <store/filter.h>
#include "uEnviarEmails.h"

#include <QApplication>
#include <QPushButton>
#include <QTableView>
#include <QThread>

using namespace Qt::Literals::StringLiterals;

// Fills a scratch database with contacts, builds the real main window over it and times a click on
// its filter button up to the painted rows and up to the finished count. The same condition is
// then run piece by piece: the count alone, the listing with its grid, the store without a window,
// and a plain fbclient loop. One timer is restarted between the pieces, and the window is
// destroyed before the last two are measured. Figures are printed at the end, and a run that
// showed no rows or raised a message box returns 1 instead.
int main(int argc, char **argv)
{
    // Has to be set before QApplication is constructed, which is when Qt picks its platform
    // plugin. A value given by the caller wins, so the run can also be watched on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir config;
    // Points the configuration folder at a temporary directory before the application starts, so
    // the user's own settings are neither read nor changed through it.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    const int kContacts = argc > 1 ? atoi(argv[1]) : 1000000;

    TempDatabase temp;
    // The loop runs inside the server as one statement, which spares a round trip per contact. It
    // numbers the contacts from 0 to kContacts - 1.
    temp.exec({u"execute block as declare i integer = 0; begin while (i < %1) do begin "
               "insert into CMP_EMAILS (CNPJ, EMAIL, NOME, FANTASIA, CIDADE, ESTADO, FONE1, DATA_CAD) values "
               "(:i, 'contato' || :i || '@cliente.test', 'Cliente ' || :i || ' Ltda', 'Fantasia ' || :i, "
               "'Porto Alegre', 'RS', '(51) 3555-0100', '2016-01-01'); i = i + 1; end end"_s.arg(kContacts)});

    Settings settings;
    settings.DatabaseName = temp.params().databaseName;
    settings.DatabaseUserName = temp.params().userName;
    settings.DatabaseCodePage = u"windows-1252"_s;
    ScriptedDialogs dialogs;
    QStringList boxes;
    // The callback keeps a reference to boxes and collects message texts instead of showing them,
    // as a modal box would wait for a click that never comes.
    auto form = createMainWindow(settings, &dialogs, [&](const QString &t) { boxes << t; });
    form->resize(1366, 768);
    form->show();
    // Lets the work of the first show finish here, so it counts neither in the click's time nor in
    // the memory figure taken next.
    app.processEvents();
    const long rssBefore = residentKiB();

    QElapsedTimer t;
    t.start();
    form->Button3->click();
    app.processEvents();
    // grab() renders the viewport at once into a pixmap, so painting is part of the time even on
    // the offscreen platform.
    form->JvDBUltimGrid1->viewport()->grab();
    const double clickToRows = t.nsecsElapsed() / 1e6;
    const int shown = form->JvDBUltimGrid1->model()->rowCount();
    const long rssAfter = residentKiB();
    // The count can still be running after the rows are painted. Events must keep being handled so
    // its result can reach the window, and the short sleep keeps this loop from taking a whole
    // core, at a cost of about 1 ms in precision.
    while (form->store().listingCount.isRunning()) {
        app.processEvents();
        QThread::msleep(1);
    }
    // The timer was not restarted, so this runs from the click and includes clickToRows.
    const double clickToCount = t.nsecsElapsed() / 1e6;
    if (!boxes.isEmpty() || shown == 0) {
        std::fprintf(stderr, "the filter failed: %s\n", qPrintable(boxes.join(u'\n')));
        return 1;
    }

    // Shared by the count, the listing and the bare loop below, so that all of them work on the
    // same set of contacts.
    const QString condition = store::buildCondition(store::FilterValues{.block = store::BlockState::NotBlockedOnly});
    t.restart();
    const int count = form->IBDatabase1.queryValue(store::countQuery(condition)).toInt();
    const double countMs = t.nsecsElapsed() / 1e6;

    // The listing and the grid alone, the part the filter adds after the count.
    t.restart();
    // The three figures that follow share one start and are cumulative: with 5, 8 and 20 ms,
    // fetching took 3 ms and painting 12 ms.
    form->iConsulta.open(store::listingQuery(condition));
    const double openMs = t.nsecsElapsed() / 1e6;
    app.processEvents();
    const double fetchedMs = t.nsecsElapsed() / 1e6;
    form->JvDBUltimGrid1->viewport()->grab();
    const double listingToRows = t.nsecsElapsed() / 1e6;
    std::printf("  listing open (first row, linked views): %.1f ms; rows fetched for the grid: %.1f ms; painted: %.1f ms\n",
                openMs, fetchedMs, listingToRows);
    form.reset();

    // The store alone, as the filter opens it: the listing with its three linked views following.
    double listing100 = 0;
    {
        store::ContactStore s;
        s.db.setParams(temp.params());
        s.db.ensureConnection();
        s.listing.setCampaignSource([] { return u"1"_s; });
        // Each round overwrites listing100, so the second one is reported, as in the bare loop.
        for (int round = 0; round < 2; ++round) {
            t.restart();
            s.listing.open(store::listingQuery(condition));
            s.openLinkedViews();
            // The open already brought the first row, so 99 more make the 100 that the bare loop
            // reads.
            s.listing.fetchMore(99);
            listing100 = t.nsecsElapsed() / 1e6;
            s.listing.close();
        }
    }

    double bareMs = 0;
    {
        BareFb fb(temp.path().toStdString());
        const std::string sql = store::listingQuery(condition).toStdString();
        // Twice on one attachment: the second round runs with the table's metadata loaded, as the
        // program's attachment has it.
        for (int round = 0; round < 2; ++round) {
            QElapsedTimer b;
            b.start();
            Firebird::IStatement *st = fb.att->prepare(&fb.status, fb.tra, 0, sql.c_str(), 3,
                                                       Firebird::IStatement::PREPARE_PREFETCH_METADATA);
            Firebird::IMessageMetadata *out = st->getOutputMetadata(&fb.status);
            // A single buffer takes every row in turn; the bare loop never converts the values.
            std::vector<unsigned char> buf(out->getMessageLength(&fb.status));
            Firebird::IResultSet *rs = st->openCursor(&fb.status, fb.tra, nullptr, nullptr, out, 0);
            int rows = 0;
            // The row limit is tested first, so no 101st row is fetched. A shorter result ends the
            // loop earlier.
            while (rows < 100 && rs->fetchNext(&fb.status, buf.data()) == Firebird::IStatus::RESULT_OK)
                ++rows;
            // Taken before the cursor and statement are closed, which leaves the cleaning up out
            // of the figure.
            bareMs = b.nsecsElapsed() / 1e6;
            rs->close(&fb.status);
            out->release();
            st->free(&fb.status);
        }
    }

    std::printf("contacts matching: %d\n", count);
    std::printf("Filtrar -> grid shows its first screen (%d rows): %.1f ms\n", shown, clickToRows);
    std::printf("Filtrar -> count in, status and bar filled: %.1f ms (the count query alone: %.1f ms)\n", clickToCount,
                countMs);
    std::printf("listing opened -> grid shows its first rows: %.1f ms\n", listingToRows);
    std::printf("bare fbclient loop, first 100 rows of the same query: %.1f ms\n", bareMs);
    std::printf("ratio listing+grid painted / bare: %.2f\n", listingToRows / bareMs);
    std::printf("listing open + first 100 rows (the program's data path, no painting): %.1f ms, ratio to bare: %.2f\n",
                listing100, listing100 / bareMs);
    std::printf("memory (RSS): %ld KiB before the filter, %ld KiB with the first screen\n", rssBefore, rssAfter);
    return 0;
}
