// avisora-descadastro on loopback: requests per second (GET /saude, which touches no disk, and one-click
// POSTs, each kept in the journal with a synchronous commit before its answer), beside a bare loop of
// the same SQLite inserts; then the service's resident memory with 1,000 slow clients holding a
// connection each.
#include "service_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;
using namespace unsubscribe_test;

namespace {

long residentKb(qint64 pid)
{
    QFile f(u"/proc/%1/status"_s.arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Requests per second over `threads` keep-alive connections, each sending `each` requests.
double rate(int port, int threads, int each, bool posts, std::atomic<int> &failed)
{
    std::atomic<qint64> next{1};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            Client c(port);
            for (int i = 0; i < each; ++i) {
                const QByteArray request = posts ? post("/d/" + tokenFor(next++), "application/x-www-form-urlencoded",
                                                        "List-Unsubscribe=One-Click")
                                                 : get("/saude");
                const std::optional<QByteArray> a = c.write(request) ? c.readAnswer() : std::nullopt;
                if (!a || !a->startsWith("HTTP/1.1 200"))
                    ++failed;
            }
        });
    }
    for (std::thread &w : workers)
        w.join();
    return threads * each / (clock.nsecsElapsed() / 1e9);
}

double bareInserts(int count)
{
    QTemporaryDir dir;
    sqlite3 *db = nullptr;
    sqlite3_open(QFile::encodeName(dir.filePath(u"bare.sqlite"_s)).constData(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t (id INTEGER PRIMARY KEY, "
                     "token TEXT UNIQUE, at TEXT, client TEXT)", nullptr, nullptr, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t (token, at, client) VALUES (?, '2027-01-01T00:00:00Z', '10.0.0.1')", -1, &s, nullptr);
    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= count; ++i) {
        const QByteArray token = tokenFor(i);
        sqlite3_bind_text(s, 1, token.constData(), int(token.size()), SQLITE_TRANSIENT);
        sqlite3_step(s);
        sqlite3_reset(s);
    }
    const double perSecond = count / (clock.nsecsElapsed() / 1e9);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return perSecond;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Service service({u"--limite-por-cliente"_s, u"1000000"_s, u"--limite-global"_s, u"1000000"_s, u"--conexoes"_s,
                     u"1000"_s, u"--tempo-limite"_s, u"600"_s});
    if (!service.start()) {
        std::fprintf(stderr, "bench_unsubscribe: the service did not start\n");
        return 1;
    }
    std::atomic<int> failed{0};
    std::printf("GET /saude, 8 connections:        %8.0f requests/s\n", rate(service.port(), 8, 5000, false, failed));
    std::printf("POST /d/<token>, 8 connections:   %8.0f requests/s (each kept with a synchronous commit)\n",
                rate(service.port(), 8, 500, true, failed));
    std::printf("bare SQLite insert loop (WAL, synchronous=FULL): %8.0f inserts/s\n", bareInserts(4000));
    const long idle = residentKb(service.pid());
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 999; ++i) {
        slow.push_back(std::make_unique<Client>(service.port()));
        if (!slow.back()->write("POST /d/" + tokenFor(1) + " HTTP/1.1\r\nHost: x\r\nContent-"))
            ++failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // every connection accepted
    const long loaded = residentKb(service.pid());
    std::printf("resident memory: %ld KB idle, %ld KB with 999 slow clients (%.1f KB each)\n", idle, loaded,
                (loaded - idle) / 999.0);
    const int health = statusOf(service.port(), get("/saude"));
    std::printf("the 1,000th connection, beside them: HTTP %d\n", health);
    if (failed)
        std::printf("%d requests failed\n", int(failed));
    return failed ? 1 : 0;
}
