// Ten million contacts on a Firebird server (127.0.0.1): "Filtrar" with each criterion (the first
// screen of 50 rows and the count), the grid scrolled to the end of a large listing, the send run's
// pass over contacts already sent, a block list import and "Bloquear Todos". Each beside a bare
// fbclient loop doing the same reads. The base is built once by bench/make-scale-db and reused.
//   bench_scale [--db PATH] [--only filter,scroll,skip,import,block] [--scroll-all] [--skip-rows N]
//               [--look-ahead N] [--import-lines N]
// The server comes from AVISORA_FB_SERVER / AVISORA_FB_PASSWORD (scripts/fb-server start DIR).
#include "common.h"
#include "fake_operator.h"

#include <blocklist/blocklist.h>
#include <store/blockaddress.h>
#include <store/contactstore.h>
#include <store/filter.h>
#include <store/loggedaddresses.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

using namespace Qt::StringLiterals;
using Firebird::IStatement;

namespace {

// Divides the nanosecond clock by 1e6, so fractions of a millisecond survive: 2,500,000 ns gives
// 2.5. Callers that print seconds divide the result by 1000 again.
double msSince(const QElapsedTimer &t)
{
    return t.nsecsElapsed() / 1e6;
}

// A bare attachment over the server, for the side-by-side loops.
struct BareServer : BareFb {
    BareServer(const std::string &url, const std::string &password) : BareFb(url, password, false) {}
    // The length 0 tells Firebird that the text ends at its NUL, and 3 is the SQL dialect. The
    // prefetch flag brings the column layout along with the prepare, so fetch() can size its
    // buffer without another round trip. The statement belongs to the caller, who must free it.
    IStatement *prepare(const std::string &sql)
    {
        return att->prepare(&status, tra, 0, sql.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
    }
    // Fetches up to `limit` rows (all when negative); returns how many came and, in `took`, how
    // long they took. Closing is not counted: the server may be reading the next batch already.
    qint64 fetch(IStatement *st, qint64 limit, double *took = nullptr)
    {
        // The clock covers opening the cursor and the fetches but not the prepare, which the
        // caller has already done.
        QElapsedTimer t;
        t.start();
        Firebird::IMessageMetadata *out = st->getOutputMetadata(&status);
        // One buffer serves the whole cursor: each row overwrites the one before, so memory stays
        // flat however many rows come.
        std::vector<unsigned char> buf(out->getMessageLength(&status));
        Firebird::IResultSet *rs = st->openCursor(&status, tra, nullptr, nullptr, out, 0);
        qint64 n = 0;
        // The limit is tested before the fetch, so a limit of 50 asks for exactly 50 rows and
        // never for a 51st. A limit of 0 opens the cursor and fetches nothing.
        while ((limit < 0 || n < limit) && rs->fetchNext(&status, buf.data()) == Firebird::IStatus::RESULT_OK)
            ++n;
        if (took)
            *took = t.nsecsElapsed() / 1e6;
        rs->close(&status);
        out->release();
        return n;
    }
    // Returns the statement's access plan as one line, so it fits in the last column of the table.
    // It must be called before the statement is freed.
    std::string plan(IStatement *st)
    {
        // False asks for the short plan rather than the detailed one. A null answer becomes an
        // empty string, since building a std::string from null is undefined.
        const char *p = st->getPlan(&status, false);
        std::string s = p ? p : "";
        while (!s.empty() && (s.front() == '\n' || s.front() == ' '))
            s.erase(0, 1);
        for (char &c : s)
            if (c == '\n')
                c = ' ';
        return s;
    }
};

// One row of the "Filtrar" table. The name is a borrowed pointer, so it has to be a string literal
// or something else that outlives the list.
struct Criterion {
    const char *name;
    store::FilterValues values;
    bool indexed; // an index can serve it: the first screen should come within 150 ms
};

// Builds the table's rows in printing order. Each entry starts from default filter values and sets
// a single field, so a row measures that one criterion alone.
QList<Criterion> criteria()
{
    QList<Criterion> out;
    auto add = [&out](const char *name, bool indexed, auto set) {
        store::FilterValues v;
        set(v);
        // The braces follow the field order of Criterion, where values comes before indexed; the
        // parameters of add are in another order.
        out.append({name, v, indexed});
    };
    using store::BlockState;
    using store::SendState;
    add("Somente Enviados", true, [](auto &v) { v.envio = SendState::SentOnly; });
    add("Somente Não Enviados", true, [](auto &v) { v.envio = SendState::NotSentOnly; });
    add("Estado SP (22%)", true, [](auto &v) { v.estado = u"SP"_s; });
    add("Estado AC (0.4%)", true, [](auto &v) { v.estado = u"AC"_s; });
    add("Cidade SAO PAULO (9%)", true, [](auto &v) { v.cidade = u"SAO PAULO"_s; });
    add("Cidade MUNICIPIO 4321 (~900)", true, [](auto &v) { v.cidade = u"MUNICIPIO 4321"_s; });
    add("Últ. envio até 01/01/2016", true, [](auto &v) { v.dataUltEnvAte = QDate(2016, 1, 1); });
    add("Últ. envio até 01/06/2015", true, [](auto &v) { v.dataUltEnvAte = QDate(2015, 6, 1); });
    // A text searched for anywhere in the column has no fixed beginning for an ordinary index to
    // start from, so these four are marked false and a slow first screen is not flagged.
    add("Cidade contendo JOSE", false, [](auto &v) { v.cidadeContendo = u"JOSE"_s; });
    add("Cidade contendo 4321", false, [](auto &v) { v.cidadeContendo = u"4321"_s; });
    add("Email contendo yahoo", false, [](auto &v) { v.emailContendo = u"yahoo"_s; });
    add("Email contendo contato1234567@", false, [](auto &v) { v.emailContendo = u"contato1234567@"_s; });
    // With a fixed beginning, the matching values lie side by side in an index, so these count as
    // indexed again.
    add("Cidade começando SAO", true, [](auto &v) { v.cidadeComecando = u"SAO"_s; });
    add("Cidade começando MUNICIPIO 432", true, [](auto &v) { v.cidadeComecando = u"MUNICIPIO 432"_s; });
    add("Somente bloqueados", true, [](auto &v) { v.block = BlockState::BlockedOnly; });
    add("Somente não bloqueados", true, [](auto &v) { v.block = BlockState::NotBlockedOnly; });
    add("Na lista, não marcados", true, [](auto &v) { v.block = BlockState::OnListOnly; });
    return out;
}

// Holds the connection settings in two forms: params for the program's store, url and password for
// the bare attachment. Both must lead to the same database or the two columns compare different
// data. Each section opens its own store and attachment, so any of them can run without the
// others.
struct Bench {
    store::ConnectionParams params;
    std::string url, password;

    void connect(store::ContactStore &s, const QString &campaign = u"1 - Campanha"_s) const
    {
        s.db.setParams(params);
        s.db.ensureConnection();
        // The campaign is captured by value because the listing keeps asking this function after
        // connect() has returned, when a reference to the argument could be dangling.
        s.listing.setCampaignSource([campaign] { return campaign; });
    }

    void filters() const
    {
        std::printf("\n== Filtrar: first screen (50 rows) and count, program | bare fbclient ==\n");
        std::printf("%-34s %9s %9s %9s %9s %11s  %s\n", "criterion", "first ms", "bare ms", "count ms", "bare ms",
                    "rows", "plan");
        store::ContactStore s;
        connect(s);
        BareServer bare(url, password);
        // For each criterion the program runs first and the bare loop second, on the same SQL
        // text, so the bare reads may find pages that the program's reads have just brought into
        // the cache.
        for (const Criterion &c : criteria()) {
            const QString condition = store::buildCondition(c.values);
            QElapsedTimer t;
            t.start();
            s.listing.open(store::listingQuery(condition));
            s.openLinkedViews();
            // Counts on open() having brought the first row: 1 + 49 makes the 50 rows that the
            // bare loop fetches.
            s.listing.fetchMore(49);
            // Read before close(), because the bare figure leaves closing out too.
            const double first = msSince(t);
            s.listing.close();

            t.restart();
            const qint64 count = s.db.queryValue(store::countQuery(condition)).toLongLong();
            const double countMs = msSince(t);

            IStatement *st = bare.prepare(store::listingQuery(condition).toStdString());
            double bareFirst = 0;
            bare.fetch(st, 50, &bareFirst);
            const std::string plan = bare.plan(st);
            st->free(&bare.status);
            // Restarted before the prepare, so the bare count includes preparing the statement,
            // unlike bareFirst.
            t.restart();
            IStatement *cs = bare.prepare(store::countQuery(condition).toStdString());
            // The single row is fetched only for its time and is not decoded; the number in the
            // rows column comes from the program's own count.
            bare.fetch(cs, -1);
            const double bareCount = msSince(t);
            cs->free(&bare.status);
            // The mark needs both conditions: an indexed criterion at 180 ms gets it, while a
            // "contendo" one at 180 ms does not. It is only printed and does not change the exit
            // code.
            std::printf("%-34s %9.1f %9.1f %9.1f %9.1f %11lld  %s%s\n", c.name, first, bareFirst, countMs, bareCount,
                        static_cast<long long>(count), plan.c_str(),
                        c.indexed && first > 150 ? "  [over 150 ms]" : "");
            // Pushes the row out at once, since output to a pipe or file would otherwise sit in
            // the buffer through the slow criteria.
            std::fflush(stdout);
        }
    }

    void scroll(bool all) const
    {
        // The lambda is called on the spot so that the filter can be const. With all set, the
        // values stay at their defaults.
        const store::FilterValues v = [all] {
            store::FilterValues f;
            if (!all)
                f.estado = u"MG"_s;
            return f;
        }();
        const QString condition = store::buildCondition(v);
        std::printf("\n== Grid scrolled to the end: %s ==\n", all ? "every contact" : "Estado MG");
        // Taken before the store exists, so the growth includes the store and its connection as
        // well as the rows. The figures are in KiB: a growth of 200,000 KiB over 1,000,000 rows
        // prints as +195 MiB and 205 bytes a row.
        long before = residentKiB();
        store::ContactStore s;
        connect(s);
        QElapsedTimer t;
        t.start();
        s.listing.open(store::listingQuery(condition));
        s.openLinkedViews();
        s.listing.last();
        const double seconds = msSince(t) / 1000;
        const long after = residentKiB();
        const int rows = s.listing.recordCount();
        // The memory per row divides by at least 1, so an empty listing does not divide by zero
        // there.
        std::printf("program: %d rows in %.1f s (%.0f rows/s), resident memory +%.0f MiB (%.0f bytes a row)\n", rows,
                    seconds, rows / seconds, (after - before) / 1024.0, (after - before) * 1024.0 / std::max(rows, 1));
        s.listing.close();
        BareServer bare(url, password);
        // This clock runs from the prepare through closing and freeing, because the time that
        // fetch() can report for itself is not asked for here.
        t.restart();
        IStatement *st = bare.prepare(store::listingQuery(condition).toStdString());
        const qint64 n = bare.fetch(st, -1);
        st->free(&bare.status);
        const double bareSeconds = msSince(t) / 1000;
        std::printf("bare:    %lld rows in %.1f s (%.0f rows/s), rows not kept\n", static_cast<long long>(n), bareSeconds,
                    n / bareSeconds);
    }

    // The send run's pass over listed contacts: as nextContact does it, a contact is passed over when
    // the campaign's log addresses, read first, hold its address, or else its campaign-log view shows
    // it. "Rows read one by one" also reads the contact's own row and its block-list row, as every
    // move did before the views read on demand; "views only" reads no log addresses first.
    void skipPass(qint64 rows, int lookAhead) const
    {
        const QString campaign = u"900 - Campanha de teste"_s;
        // A positive N puts "rows N" into the condition text, which the listing, its count and the
        // bare queries all use, so they work under the same cap. Zero or a negative N, such as the
        // default -1, takes the condition of an empty filter.
        const QString condition =
            rows > 0 ? u" where EMAIL is not null rows %1"_s.arg(rows) : store::buildCondition({});
        std::printf("\n== Send run's pass over contacts already sent (campaign 900) ==\n");
        // Runs one variant from a new store, so nothing that an earlier variant kept in its store
        // is reused. The lookAhead parameter hides the outer one, which lets the first variant
        // pass 0. A negative limit walks the listing to its end.
        const auto pass = [&](const char *name, int lookAhead, bool readAll, bool readLog, qint64 limit) {
            store::ContactStore s;
            connect(s, campaign);
            s.campaignLog.setLookAhead(lookAhead);
            // "Filtrar" counted the listing before the run.
            const qint64 listed =
                s.db.queryValue(u"select count(*) from (%1)"_s.arg(store::listingQuery(condition))).toLongLong();
            const long before = residentKiB();
            CountingEventPump events;
            QElapsedTimer t;
            t.start();
            s.listing.open(store::listingQuery(condition));
            s.openLinkedViews();
            // As the run does: the log is read on a connection of its own while the listing is read ahead.
            store::LoggedAddresses logged;
            if (readLog) {
                logged.start(s.db.params(), 900, 16 * listed);
                // While the listing still has rows, the log is only polled and another 1024 rows
                // are fetched each turn. Once the listing is complete, waitFor blocks for up to 10
                // ms a turn instead, so the loop does not spin. If the log ends first, the loop
                // stops and the rest of the listing is read during the pass below.
                while (!(s.listing.allFetched() ? logged.waitFor(std::chrono::milliseconds(10)) : logged.hasEnded()))
                    s.listing.fetchMore(1024);
                // Comes before the pass because the pass looks addresses up in what was read.
                logged.finish();
            }
            // The clock keeps running after this reading, so loadSeconds is a part of seconds and
            // the contacts/s figure pays for the loading too.
            const double loadSeconds = msSince(t) / 1000;
            qint64 skipped = 0, toSend = 0;
            while (!s.listing.eof() && (limit < 0 || skipped + toSend < limit)) {
                // Called once per contact; a false answer ends the pass, and the figures printed
                // then cover only the contacts reached.
                if (!events.keepGoing())
                    break;
                const QString email = s.listing.text(u"EMAIL"_s);
                // The calls are made for the reads they cause and the result is dropped. Because
                // || stops at the first true, blockListRow is asked only when contactRow has a
                // row.
                if (readAll)
                    (void)(s.contactRow.isEmpty() || s.blockListRow.isEmpty());
                // The addresses read in advance are asked first, so the campaign-log view is
                // consulted only for a contact they do not hold. Where the log was not read, every
                // contact goes to the view. The view's comparison trims both sides, so padding
                // does not matter, and two empty texts compare equal and count as skipped.
                if (logged.contains(email) || store::trimmed(s.campaignLog.text(u"EMAIL"_s)) == store::trimmed(email))
                    ++skipped;
                else
                    ++toSend;
                s.listing.next();
            }
            const double seconds = msSince(t) / 1000;
            const qint64 n = skipped + toSend;
            std::printf("%-28s %10lld contacts (%lld to send) in %7.1f s (log read, listing read ahead: %.1f s): %9.0f contacts/s, "
                        "memory +%.0f MiB\n",
                        name, static_cast<long long>(n), static_cast<long long>(toSend), seconds, loadSeconds, n / seconds,
                        (residentKiB() - before) / 1024.0);
            std::fflush(stdout);
        };
        // The first two variants stop at 20,000 and 200,000 contacts while the third goes to the
        // end, so compare them by contacts/s and not by seconds.
        pass("rows read one by one", 0, true, false, 20000);
        pass("views only", lookAhead, false, false, 200000);
        pass("program", lookAhead, false, true, -1);

        BareServer bare(url, password);
        QElapsedTimer t;
        t.start();
        IStatement *st = bare.prepare(store::listingQuery(condition).toStdString());
        const qint64 n = bare.fetch(st, -1);
        st->free(&bare.status);
        const double listSeconds = msSince(t) / 1000;
        t.restart();
        // The server does the whole pass in one statement: it counts the listed contacts that have
        // no log row for campaign 900. The listing is wrapped as a derived table, so a "rows N"
        // cap applies before the log is checked. Only the time is printed, not the count.
        IStatement *left = bare.prepare(("select count(*) from (" + store::listingQuery(condition).toStdString() +
                                         ") L where not exists (select 1 from CMP_EMAILS_CAMPANHAS C "
                                         "where C.CAMAPNHA = 900 and C.EMAIL = L.EMAIL)"));
        bare.fetch(left, -1);
        left->free(&bare.status);
        std::printf("bare: the listing alone    %10lld rows in %7.1f s: %9.0f rows/s; the server's own anti-join count "
                    "%.1f s\n",
                    static_cast<long long>(n), listSeconds, n / listSeconds, msSince(t) / 1000);
    }

    // New addresses and the block list's own, then taken away again, so the base stays as built.
    void import(int lines) const
    {
        std::printf("\n== Block list import ==\n");
        QStringList text;
        // A tenth of the lines are addresses already blocked, up to 50,000: 200,000 lines take
        // 20,000, the default 1,000,000 take 50,000, and fewer than 10 take none.
        const int listed = std::min(lines / 10, 50000);
        store::ContactStore s;
        connect(s);
        for (const store::Row &r : s.db.queryAll(u"select first %1 EMAILBLOQUEADO from CMP_EMAILS_BLOCKLIST"_s.arg(listed)))
            text << store::trimmed(r.at(0).toString());
        // Starts at the size reached, not at 0, so the total comes to the requested lines even
        // when the block list holds fewer addresses than asked for. The index keeps each new
        // address distinct.
        for (int i = text.size(); i < lines; ++i)
            text << u"bench.import.%1@exemplo.com.br"_s.arg(i);
        FakeBar bar;
        CountingEventPump events;
        QElapsedTimer t;
        t.start();
        const blocklist::ImportResult r = blocklist::importLines(s.db, text, bar, events);
        const double seconds = msSince(t) / 1000;
        std::printf("program: %d lines (%d added, %d listed) in %.1f s: %.0f lines/s\n", lines, r.added, r.listed, seconds,
                    lines / seconds);
        // The prefix finds the rows this run added; the addresses taken from the list itself do
        // not match it and stay. The delete has to be committed, or the added rows would remain in
        // the base.
        s.db.execute(u"delete from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO starting with 'bench.import.'"_s);
        s.db.commitRetaining();

        // Opened after the commit above, so its transaction finds the new addresses gone and the
        // look-up and insert below do real work.
        BareServer bare(url, password);
        // Both statements take one address as their only parameter, so they share this message and
        // each line sets it once.
        VarcharMessage key(bare.master, &bare.status, 100);
        IStatement *lookup = bare.prepare("select 1 from CMP_EMAILS_BLOCKLIST where EMAILBLOQUEADO = ?");
        IStatement *insert = bare.prepare("insert into CMP_EMAILS_BLOCKLIST (EMAILBLOQUEADO) values (?)");
        Firebird::IMessageMetadata *outMeta = lookup->getOutputMetadata(&bare.status);
        std::vector<unsigned char> out(outMeta->getMessageLength(&bare.status));
        // The bare loop takes at most the first 100,000 lines, and the addresses already listed
        // come first. With 1,000,000 lines and 50,000 listed, half of its look-ups find a row,
        // against one in twenty for the program.
        const int bareLines = std::min(lines, 100000);
        t.restart();
        for (int i = 0; i < bareLines; ++i) {
            key.set(text.at(i).toStdString());
            Firebird::IResultSet *rs = lookup->openCursor(&bare.status, bare.tra, key.meta, key.buf.data(), outMeta, 0);
            const bool found = rs->fetchNext(&bare.status, out.data()) == Firebird::IStatus::RESULT_OK;
            // A statement can have only one open cursor, so this one is closed before the next
            // line opens it again.
            rs->close(&bare.status);
            // The insert runs in the same transaction as the look-up, so an address repeated later
            // in the text is found and not inserted twice.
            if (!found)
                insert->execute(&bare.status, bare.tra, key.meta, key.buf.data(), nullptr, nullptr);
        }
        const double bareSeconds = msSince(t) / 1000;
        outMeta->release();
        lookup->free(&bare.status);
        insert->free(&bare.status);
        key.meta->release();
        std::printf("bare:    %d lines, a look-up and an insert each, in %.1f s: %.0f lines/s (rolled back)\n", bareLines,
                    bareSeconds, bareLines / bareSeconds);
    }

    // "Bloquear Todos" over about 100,000 listed contacts, rolled back to a savepoint afterwards.
    void blockAll() const
    {
        std::printf("\n== Bloquear Todos ==\n");
        store::FilterValues v;
        v.cidadeComecando = u"MUNICIPIO 00"_s;
        QElapsedTimer t;
        {
        // The inner block destroys the store before the bare update writes the same rows from
        // another attachment; a transaction still holding them could make that update wait or
        // fail.
        store::ContactStore s;
        connect(s);
        s.listing.open(store::listingQuery(store::buildCondition(v)));
        s.openLinkedViews();
        // The rollback below undoes the job only while everything stays in this one transaction: a
        // commit in between would make the blocking permanent.
        s.db.execute(u"SAVEPOINT BENCH_BLOCK_ALL"_s);
        ScriptedDialogs dialogs;
        dialogs.answers.push_back(u"1"_s);
        FakeBar bar;
        CountingEventPump events;
        t.start();
        const common::JobResult r = blocklist::blockAllListed(s, dialogs, bar, events);
        const double seconds = msSince(t) / 1000;
        // The total is looked up by name among the job's counts and stays 0 if that name is not
        // there.
        qint64 n = 0;
        for (const auto &[name, count] : r.counts)
            if (name == u"bloqueados"_s)
                n = count;
        std::printf("program: %lld contacts in %.1f s: %.0f contacts/s\n", static_cast<long long>(n), seconds, n / seconds);
        t.restart();
        // Timed apart from the job, and done before the rollback while the changed rows still
        // differ from what the grid holds.
        s.listing.refreshChanged();
        std::printf("         the grid reads its changed rows again in %.1f s\n", msSince(t) / 1000);
        s.db.execute(u"ROLLBACK TO SAVEPOINT BENCH_BLOCK_ALL"_s);
        }

        BareServer bare(url, password);
        t.restart();
        // The same filter values give the same condition text as the listing above, here placed
        // straight after the SET list, so one statement covers the contacts that the program was
        // given.
        IStatement *st = bare.prepare((u"update CMP_EMAILS set BLOQUEIAENVIO = 'S', MOTIVOBLOQUEIO = 1 "_s +
                                       store::buildCondition(v)).toStdString());
        st->execute(&bare.status, bare.tra, nullptr, nullptr, nullptr, nullptr);
        st->free(&bare.status);
        std::printf("bare:    one update of the same contacts in %.1f s (rolled back)\n", msSince(t) / 1000);
    }
};

} // namespace

// Settles the options, builds the base if its file is absent, then runs the chosen sections.
// Returns 2 for a bad option or missing server settings, 1 when building or a section fails, and 0
// otherwise.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QString server = qEnvironmentVariable("AVISORA_FB_SERVER");
    const QString password = qEnvironmentVariable("AVISORA_FB_PASSWORD");
    QString db = qEnvironmentVariable("AVISORA_SCALE_DB",
                                      QDir::homePath() + u"/.cache/avisora-bench/contacts-10m.fdb"_s);
    QStringList only = {u"filter"_s, u"scroll"_s, u"skip"_s, u"import"_s, u"block"_s};
    bool scrollAll = false;
    qint64 skipRows = -1;
    int importLines = 1000000;
    // A temporary store that never connects is made just to read the default look-ahead, so the
    // benchmark follows the program's setting unless --look-ahead replaces it.
    int lookAhead = store::ContactStore().campaignLog.lookAhead();
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // Empty when the option is the last word. A number then reads as 0, which for --skip-rows
        // means no cap, and an empty --only selects no section.
        const QString next = i + 1 < args.size() ? args.at(i + 1) : QString();
        // In the branches that take a value, the ++i after the comma steps over it, so that it is
        // not read as an option on the next turn.
        if (a == u"--db"_s)
            db = next, ++i;
        else if (a == u"--only"_s)
            only = next.split(u',', Qt::SkipEmptyParts), ++i;
        else if (a == u"--scroll-all"_s)
            scrollAll = true;
        else if (a == u"--skip-rows"_s)
            skipRows = next.toLongLong(), ++i;
        else if (a == u"--look-ahead"_s)
            lookAhead = next.toInt(), ++i;
        else if (a == u"--import-lines"_s)
            importLines = next.toInt(), ++i;
        else {
            std::fprintf(stderr, "usage: bench_scale [--db PATH] [--only filter,scroll,skip,import,block] "
                                 "[--scroll-all] [--skip-rows N] [--look-ahead N] [--import-lines N]\n");
            return 2;
        }
    }
    if (server.isEmpty() || password.isEmpty()) {
        std::fprintf(stderr, "bench_scale: start a server with scripts/fb-server and source its env file\n");
        return 2;
    }
    // The server opens the file from its own working directory, so a relative path could mean
    // another place there.
    db = QFileInfo(db).absoluteFilePath();
    if (!QFileInfo::exists(db)) {
        std::printf("building %s (bench/make-scale-db, some minutes)\n", qPrintable(db));
        std::fflush(stdout);
        // Waits for the script to end. A shell that cannot be started or that crashes gives a
        // negative result, so the test against 0 catches that too.
        if (QProcess::execute(u"bash"_s, {kBenchDir + u"/make-scale-db"_s, db}) != 0)
            return 1;
    }
    Bench b;
    b.params.databaseName = server + u':' + db;
    b.params.userName = u"SYSDBA"_s;
    b.params.password = password;
    b.url = b.params.databaseName.toStdString();
    b.password = password.toStdString();
    std::printf("base: %s over %s\n", qPrintable(db), qPrintable(server));
    // The sections run in this fixed order whatever the order in --only: "block,filter" still
    // filters first. The first exception ends the run and skips the sections after it.
    try {
        if (only.contains(u"filter"_s))
            b.filters();
        if (only.contains(u"scroll"_s))
            b.scroll(scrollAll);
        if (only.contains(u"skip"_s))
            b.skipPass(skipRows, lookAhead);
        if (only.contains(u"import"_s))
            b.import(importLines);
        if (only.contains(u"block"_s))
            b.blockAll();
    } catch (const common::Error &e) {
        std::fprintf(stderr, "bench_scale: %s\n", qPrintable(e.message()));
        return 1;
    } catch (const Firebird::FbException &e) {
        char text[1024];
        // Turns Firebird's status vector into readable text; passing the buffer size keeps a long
        // message within the 1024 bytes.
        Firebird::fb_get_master_interface()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
        std::fprintf(stderr, "bench_scale: %s\n", text);
        return 1;
    }
    return 0;
}
