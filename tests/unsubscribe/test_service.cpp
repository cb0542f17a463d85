/*
 * Exercises the unsubscribe service as a separate process over raw HTTP, from ordinary requests to
 * forged, oversized, slow and interrupted ones. Each test starts its own service with the
 * arguments it needs, sends requests through statusOf() or a Client it holds open, and then checks
 * what was kept. The journal is seen two ways: journalLines() asks the service for it, identity
 * line first, while journalColumn() reads the SQLite file itself, which also works when the
 * service is down. A journal of one line therefore means that no request was kept.
 */
#include "service_fixture.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <vector>

using namespace Qt::StringLiterals;
using namespace unsubscribe_test;

namespace {

const QByteArray kForm = "application/x-www-form-urlencoded";
const QByteArray kOneClick = "List-Unsubscribe=One-Click";

QByteArray oneClick(const QByteArray &token, const QByteArray &extraHeaders = {})
{
    return post("/d/" + token, kForm, kOneClick, extraHeaders);
}

// Reads one column of the journal's requests, by token order, through SQLite itself.
QList<QByteArray> journalColumn(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    QList<QByteArray> out;
    // Read-only, so a missing journal is not created by looking at it. A failure to open or
    // prepare gives an empty list, which the callers' comparisons then report.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
                // SQLite's text lasts only until the next step, so it is copied here. A NULL
                // becomes the word NULL, to be visible in a comparison.
                out << (t ? QByteArray(t) : QByteArray("NULL"));
            }
        }
        sqlite3_finalize(s);
    }
    // SQLite wants the handle closed even when opening failed; closing a null one does nothing.
    sqlite3_close(db);
    return out;
}

class ServiceTest : public testing::Test {
protected:
    // Built by startWith(), since the arguments differ from test to test. The same object is
    // stopped or killed and started again where a test needs the journal to outlive the process.
    std::unique_ptr<Service> service;
    void startWith(const QStringList &extra)
    {
        service = std::make_unique<Service>(extra);
        ASSERT_TRUE(service->start());
    }
    int port() const { return service->port(); }
};

// A one-click POST, urlencoded or multipart, is answered 200 and kept once; the page shows the
// button that posts it; the journal is served after a cursor with its identity, to the secret only.
TEST_F(ServiceTest, OneClickRequestsAreKeptOnceAndServedAfterTheCursor)
{
    startWith({});
    const QByteArray a = tokenFor(101), b = tokenFor(102);
    QByteArray page;
    ASSERT_EQ(statusOf(port(), get("/d/" + a), "127.0.0.1", &page), 200);
    EXPECT_TRUE(page.contains("<form method=\"post\">")) << page.toStdString();
    EXPECT_TRUE(page.contains("name=\"List-Unsubscribe\" value=\"One-Click\""));
    // The one line is the journal's identity. Opening the link must not unsubscribe, as mail
    // scanners and previews follow links too.
    EXPECT_TRUE(journalLines(port()).size() == 1) << "a GET keeps nothing";

    EXPECT_EQ(statusOf(port(), oneClick(a)), 200);
    EXPECT_EQ(statusOf(port(), oneClick(a)), 200) << "the same token again";
    EXPECT_EQ(statusOf(port(), post("/d/" + b, "multipart/form-data; boundary=XyZ",
                                    multipart("XyZ", "List-Unsubscribe", "One-Click"))), 200);
    EXPECT_EQ(statusOf(port(), get("/saude")), 200);

    const QList<QByteArray> lines = journalLines(port());
    // Three POSTs were answered 200, but the repeated token adds nothing: the identity, id 1 and
    // id 2.
    ASSERT_EQ(lines.size(), 3) << lines.join('|').toStdString();
    EXPECT_TRUE(lines[0].startsWith("{\"diario\":\"")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith("{\"id\":1,\"token\":\"" + a + "\",\"recebido_em\":\"")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].startsWith("{\"id\":2,\"token\":\"" + b + "\"")) << lines[2].toStdString();
    // After cursor 1 only id 2 is left. The identity line comes with each page, so it is cut from
    // one side, and with id 1 from the other.
    EXPECT_EQ(journalLines(port(), 1).mid(1), lines.mid(2));
    EXPECT_EQ(journalLines(port(), 1).value(0), lines[0]);

    const QByteArray api = "/api/descadastros?desde=0";
    EXPECT_EQ(statusOf(port(), get(api)), 401);
    // The right secret with one more character: a matching beginning is not enough.
    EXPECT_EQ(statusOf(port(), get(api, "Authorization: Bearer " + kBearer + "x\r\n")), 401);
    // These two carry the right secret, so the 400 is about the cursor: a negative number, and 1';
    // once decoded.
    EXPECT_EQ(statusOf(port(), get("/api/descadastros?desde=-1", "Authorization: Bearer " + kBearer + "\r\n")), 400);
    EXPECT_EQ(statusOf(port(), get("/api/descadastros?desde=1%27%3B", "Authorization: Bearer " + kBearer + "\r\n")), 400);
}

// Forged tokens, other paths and requests without the one-click field are refused and keep nothing.
TEST_F(ServiceTest, WhatDoesNotVerifyIsRefusedAndNotKept)
{
    startWith({});
    const QByteArray good = tokenFor(7);
    struct Case {
        QByteArray request;
        int status;
    };
    // A token that does not verify gets the same 404 as an unknown path. With a good token, a form
    // without the exact field gets 400 and another content type 415. The altered last character
    // becomes 1 if it was 0 and 0 otherwise, so it differs whatever the token is.
    const Case cases[] = {
        {oneClick(tokenFor(7, 1, QByteArray(32, 'x'))), 404},           // another ring's key
        {oneClick(tokenFor(7, 2)), 404},                                 // a key the file lacks
        {oneClick("8" + good.mid(1)), 404},                              // another row under the same tag
        {oneClick(good.left(good.size() - 1) + (good.endsWith('0') ? "1" : "0")), 404},
        {oneClick(good + "/x"), 404},
        {oneClick("7.k1.' or 1=1 --"), 404},
        {get("/d/" + tokenFor(9, 1, QByteArray(32, 'x'))), 404},
        {get("/"), 404},
        {get("/d/"), 404},
        {get("/saude/x"), 404},
        {post("/saude", kForm, kOneClick), 404},
        {post("/d/" + good, kForm, "List-Unsubscribe=Two-Clicks"), 400},
        {post("/d/" + good, kForm, "x=1"), 400},
        {post("/d/" + good, "text/plain", kOneClick), 415},
        {"DELETE /d/" + good + " HTTP/1.1\r\nHost: x\r\n\r\n", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.left(80).toStdString());
        EXPECT_EQ(statusOf(port(), c.request), c.status);
    }
    // Only the identity line: none of the requests above left a row.
    EXPECT_EQ(journalLines(port()).size(), 1) << journalLines(port()).join('|').toStdString();
}

// Oversized paths, headers and bodies are refused; the service goes on answering.
TEST_F(ServiceTest, OversizedRequestsAreRefused)
{
    startWith({});
    const QByteArray token = tokenFor(5);
    const QByteArray hugeHeader = "X-Filler: " + QByteArray(20000, 'a') + "\r\n";
    // It begins with the valid field, so that size is the only ground for refusing it.
    const QByteArray body = kOneClick + '&' + QByteArray(5000, 'b') + "=1";
    struct Case {
        QByteArray request;
        // Several are allowed where a service may close the connection while the client is still
        // writing, and the answer can be lost.
        QList<int> statuses; // 0: the connection closed without an answer
    };
    // The chunk size 1400 is hexadecimal, 5120 bytes, and no Content-Length announces it, so the
    // limit has to hold while reading. The last request announces 999999999 bytes and sends none:
    // it must be refused from the header alone.
    const Case cases[] = {
        {get("/d/" + QByteArray(300, '1')), {414}},
        {oneClick(token, hugeHeader), {431, 413, 0}},
        {post("/d/" + token, kForm, body), {413}},
        {"POST /d/" + token + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + kForm +
             "\r\nTransfer-Encoding: chunked\r\n\r\n1400\r\n" + QByteArray(0x1400, 'c') + "\r\n0\r\n\r\n",
         {413}},
        {"POST /d/" + token + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + kForm + "\r\nContent-Length: 999999999\r\n\r\n",
         {413}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request.left(60).toStdString());
        EXPECT_TRUE(c.statuses.contains(statusOf(port(), c.request)));
    }
    EXPECT_EQ(journalLines(port()).size(), 1);
    // The refused requests used this same token; they neither spent it nor shut the client out.
    EXPECT_EQ(statusOf(port(), oneClick(token)), 200);
}

// Over the cap a newcomer waits unanswered until a connection ends; a whole request is served.
TEST_F(ServiceTest, ConnectionsOverTheCapWait)
{
    // Eight connections at most. The idle time of 600 seconds keeps the unfinished ones from being
    // cut during the test, which would free places by itself.
    startWith({u"--conexoes"_s, u"8"_s, u"--linhas"_s, u"1"_s, u"--tempo-limite"_s, u"600"_s});
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 7; ++i) {
        slow.push_back(std::make_unique<Client>(port()));
        // Stops in the middle of a header, so the request is never whole and the connection keeps
        // its place.
        ASSERT_TRUE(slow.back()->write("POST /d/" + tokenFor(1) + " HTTP/1.1\r\nHost: x\r\nContent-"));
    }
    // Answered, but held open until the test ends, so it goes on filling the eighth place.
    Client eighth(port());
    ASSERT_TRUE(eighth.write(get("/saude")));
    ASSERT_TRUE(eighth.readAnswer()) << "the eighth connection is served";
    Client over(port());
    ASSERT_TRUE(over.write(get("/saude")));
    EXPECT_FALSE(over.readAnswer(2000)) << "the ninth is over the cap";
    // Destroying one slow client closes its connection and frees a place. The waiting request,
    // written earlier and not sent again, is then answered.
    slow.pop_back();
    const std::optional<QByteArray> late = over.readAnswer();
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->startsWith("HTTP/1.1 200"));
}

// A slow client holds its connection only until the idle time ends it; others are served meanwhile.
TEST_F(ServiceTest, SlowClientsAreCutAtTheIdleTime)
{
    startWith({u"--tempo-limite"_s, u"1"_s});
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 20; ++i) {
        slow.push_back(std::make_unique<Client>(port()));
        // Cut inside a header name, so the service has nothing to answer and can only wait for
        // more.
        ASSERT_TRUE(slow.back()->write("POST /d/" + tokenFor(1) + " HTTP/1.1\r\nHost: x\r\nCont"));
    }
    EXPECT_EQ(statusOf(port(), oneClick(tokenFor(1))), 200);
    for (auto &c : slow)
        EXPECT_TRUE(c->closedByPeer(30000)) << "a slow client is cut at the idle time";
    // The identity and the one whole request; the twenty unfinished ones kept nothing.
    EXPECT_EQ(journalLines(port()).size(), 2);
}

// The client is X-Forwarded-For's last address only when the peer is the proxy on 127.0.0.1: its
// rate is counted apart, and its address is kept, then blanked after 30 days.
TEST_F(ServiceTest, TheClientIsTheProxysLastForwardedAddressOnly)
{
    startWith({u"--limite-por-cliente"_s, u"3"_s});
    const auto from = [&](const char *peer, const QByteArray &forwarded, qint64 row) {
        return statusOf(port(), oneClick(tokenFor(row), forwarded.isEmpty() ? QByteArray()
                                                                             : "X-Forwarded-For: " + forwarded + "\r\n"),
                        peer);
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(from("127.0.0.1", "9.9.9.9, 10.0.0.1", 10 + i), 200);
    EXPECT_EQ(from("127.0.0.1", "8.8.8.8, 10.0.0.1", 20), 429) << "the last address is the client";
    EXPECT_EQ(from("127.0.0.1", "10.0.0.1, 10.0.0.2", 21), 200);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(from("127.0.0.2", "10.0.0.3", 30 + i), 200);
    EXPECT_EQ(from("127.0.0.2", "10.0.0.4", 40), 429) << "from elsewhere the header is not believed";
    const QList<QByteArray> clients =
        journalColumn(service->journalPath(), "select cliente from pedidos order by id");
    // Seven rows, 3 + 1 + 3: the two requests answered 429 were not kept.
    EXPECT_EQ(clients, (QList<QByteArray>{"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2", "127.0.0.2", "127.0.0.2",
                                          "127.0.0.2"}));

    // A request of 31 days ago loses its address when the service starts.
    service->stop();
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(service->journalPath()).constData(), &db), SQLITE_OK);
    // Only row 1 is aged; row 2 stays recent and must keep its address after the restart.
    sqlite3_exec(db, "update pedidos set recebido_em = '2000-01-01T00:00:00Z' where id = 1", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ASSERT_TRUE(service->start());
    EXPECT_EQ(journalColumn(service->journalPath(), "select coalesce(cliente, 'NULL') from pedidos where id <= 2"),
              (QList<QByteArray>{"NULL", "10.0.0.1"}));
}

// A request answered 200 is in the journal whenever the service is killed: after k answers (k drawn
// at random), with one more request sent and its answer not read. The journal keeps its identity.
TEST_F(ServiceTest, AnAnsweredRequestSurvivesSigkill)
{
    startWith({});
    QByteArray identity;
    qint64 next = 1000;
    // Grows over all rounds, so each kill is also checked against the requests of the rounds
    // before it.
    QList<QByteArray> answered;
    // A fixed seed: the rounds draw the same numbers on each run, so a failure can be repeated.
    QRandomGenerator random(48);
    for (int round = 0; round < 4; ++round) {
        // From 1 to 5, as the upper bound is excluded.
        const int k = static_cast<int>(random.bounded(1, 6));
        Client c(port());
        for (int i = 0; i < k; ++i) {
            const QByteArray token = tokenFor(++next);
            ASSERT_TRUE(c.write(oneClick(token)));
            const std::optional<QByteArray> a = c.readAnswer();
            ASSERT_TRUE(a && a->startsWith("HTTP/1.1 200"));
            answered << token;
        }
        // The kill may come before or after this one is kept. Both are right, so its token is not
        // added to the answered ones and nothing is expected of it.
        c.write(oneClick(tokenFor(++next)));
        service->kill();
        // Read before the service starts again, so it shows what the kill left in the file.
        const QList<QByteArray> kept = journalColumn(service->journalPath(), "select token from pedidos order by id");
        for (const QByteArray &t : std::as_const(answered))
            EXPECT_TRUE(kept.contains(t)) << "round " << round << ": " << t.toStdString();
        EXPECT_EQ(journalColumn(service->journalPath(), "pragma integrity_check"), QList<QByteArray>{"ok"});
        const QList<QByteArray> id = journalColumn(service->journalPath(), "select id from identidade");
        // Exactly one identity: a second one, or a changed one, would make the workstations read
        // the whole journal again as a new one.
        ASSERT_EQ(id.size(), 1);
        if (round == 0)
            identity = id[0];
        EXPECT_EQ(id[0], identity);
        ASSERT_TRUE(service->start());
    }
}

} // namespace
