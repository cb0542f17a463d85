/*
 * Reads unsubscribe requests from a web service's journal and blocks the addresses they stand for.
 * applyWebUnsubscribes fetches the entries after a stored cursor, parses the page, then moves the
 * cursor and blocks the addresses under one savepoint before committing, and repeats while pages
 * come full. The cursor in CMP_DESCADASTROS_WEB is shared by the workstations, and moving it
 * decides which of them applies a page. httpJournalFetch supplies the fetch over HTTP, off the
 * calling thread.
 */
#include <returns/webunsubscribes.h>

#include <store/owntables.h>
#include <store/schema.h>

#include <delivery/returnrecords.h>
#include <delivery/ledger.h>
#include <common/error.h>
#include <store/blockaddress.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <future>
#include <thread>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;
constexpr int kPageRows = 5000; // what the service serves at most per answer
constexpr int kFetchSeconds = 30;

QString tableName()
{
    return u"CMP_DESCADASTROS_WEB"_s;
}

// One request over a manager of this thread's own; the body, or the error text.
QByteArray fetchOnce(const QUrl &url, const QByteArray &secret, const std::atomic<bool> &stop, QString &error)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", "Bearer " + secret);
    // The limit is on silence, in milliseconds: a slow answer that keeps sending data is not cut
    // after 30 seconds.
    request.setTransferTimeout(kFetchSeconds * 1000);
    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [reply](qint64 got, qint64) {
        if (got > kMaxAnswerBytes)
            reply->abort();
    });
    QTimer poll;
    // `stop` is set from another thread, but the reply may only be aborted on its own, so a timer
    // here looks at it every 50 ms. The abort emits finished, which ends the loop.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (stop)
            reply->abort();
    });
    poll.start(50);
    loop.exec();
    const QByteArray body = reply->readAll();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Any status but 200 is a failure, even one Qt reports no error for, such as 204. When no
    // answer came the status is 0 and the network's error text is used.
    if (reply->error() != QNetworkReply::NoError || status != 200)
        error = status ? u"HTTP %1"_s.arg(status) : reply->errorString();
    delete reply;
    return body;
}

// The last entry id read of one journal. `exists` tells moveCursor whether to update a row or
// insert the first one.
struct Cursor {
    QByteArray journal;
    qint64 last = 0;
    bool exists = false;
};

Cursor cursorOf(store::Database &db, const QByteArray &journal)
{
    const QList<store::Row> rows = db.queryAll(
        u"select ULTIMO_ID from CMP_DESCADASTROS_WEB where JORNAL = ?"_s, {journal});
    if (rows.isEmpty())
        return {journal, 0, false};
    return {journal, rows.first().at(0).toLongLong(), true};
}

// The journal read last, to ask it from where it was left.
Cursor latestCursor(store::Database &db)
{
    const QList<store::Row> rows = db.queryAll(
        u"select first 1 cast(JORNAL as varchar(64) character set octets), ULTIMO_ID from CMP_DESCADASTROS_WEB "
        "order by LIDO_EM desc"_s);
    // The empty identity matches no page, since parseJournalPage refuses one without a name, so a
    // first reading goes on to look up the journal it was given.
    if (rows.isEmpty())
        return {};
    return {rows.first().at(0).toByteArray().trimmed(), rows.first().at(1).toLongLong(), true};
}

// Moves the cursor from `from` to `to`; false when another workstation moved it first.
bool moveCursor(store::Database &db, const Cursor &from, qint64 to)
{
    try {
        // The old position in the condition makes this a claim: if another workstation has moved
        // the cursor on, no row matches and nothing changes.
        if (from.exists)
            db.execute(u"update CMP_DESCADASTROS_WEB set ULTIMO_ID = ?, LIDO_EM = CURRENT_TIMESTAMP "
                       "where JORNAL = ? and ULTIMO_ID = ?"_s, {to, from.journal, from.last});
        else
            db.execute(u"insert into CMP_DESCADASTROS_WEB (JORNAL, ULTIMO_ID, LIDO_EM) values (?, ?, CURRENT_TIMESTAMP)"_s,
                       {from.journal, to});
    } catch (const store::DbError &e) {
        // Rethrown so that a broken connection is not taken for a lost race, which ends the
        // reading quietly.
        if (e.isConnectionLost())
            throw;
        return false; // a concurrent update, or the other's first row
    }
    // An update that matches no row raises no error, so the cursor is read back: moving from 100
    // to 120 when another has already gone to 150 reads 150 and gives false.
    return cursorOf(db, from.journal).last == to;
}

// The address a ledger row's message was sent to: its first recipient, whom the token stands for.
QString addressOfRow(store::Database &db, qint64 ledgerId)
{
    const QList<store::Row> rows = db.queryAll(
        u"select cast(DESTINATARIOS as varchar(1000) character set octets) from CMP_ENVIOS where ID = ?"_s, {ledgerId});
    if (rows.isEmpty())
        return {};
    return store::utf8Text(rows.first().at(0)).section(u',', 0, 0).trimmed();
}

} // namespace

WebJournalPage parseJournalPage(const QByteArray &body)
{
    const QList<QByteArray> lines = body.split('\n');
    WebJournalPage page;
    const auto bad = [] { return common::Error(u"O diário do serviço de descadastro veio numa forma desconhecida"_s); };
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        // Each line is a JSON object of its own, the first naming the journal and the others its
        // entries. A line that is not JSON reads as an empty object and fails the checks below.
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (page.identity.isEmpty()) {
            page.identity = o.value(u"diario"_s).toString().toLatin1();
            if (page.identity.isEmpty() || page.identity.size() > 64)
                throw bad();
            continue;
        }
        const qint64 id = o.value(u"id"_s).toInteger();
        const QByteArray token = o.value(u"token"_s).toString().toLatin1();
        // Ids must rise strictly because the last one becomes the cursor: a page of 7, 9, 8 would
        // set it to 8 and have 9 served again.
        if (id <= 0 || token.isEmpty() || (!page.entries.isEmpty() && id <= page.entries.last().id))
            throw bad();
        page.entries.append({id, token});
    }
    // Even a page with no entries must name its journal, so an empty body is an error and not
    // "nothing new".
    if (page.identity.isEmpty())
        throw bad();
    return page;
}

JournalFetch httpJournalFetch(const QString &serviceUrl, const QString &secret, common::EventPump &events)
{
    // The address and the secret are copied into the function, but `events` is held by reference
    // and must outlive it.
    return [serviceUrl, secret, &events](qint64 since) {
        QString base = serviceUrl.trimmed();
        while (base.endsWith(u'/'))
            base.chop(1);
        const QUrl url(base + u"/api/descadastros?desde=%1"_s.arg(since));
        std::atomic<bool> stop{false};
        QString error;
        // Off the window's thread, which keeps painting through the pacer meanwhile.
        auto done = std::async(std::launch::async, [&] { return fetchOnce(url, secret.toUtf8(), stop, error); });
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            // Giving up only raises the flag; the loop still waits for the aborted request to end,
            // which then comes out as an error.
            if (!events.keepGoing())
                stop = true;
            events.pause(std::chrono::milliseconds(20));
        }
        const QByteArray body = done.get();
        if (!error.isEmpty())
            throw common::Error(common::failureText(
                u"Leitura do serviço de descadastro %1"_s.arg(url.adjusted(QUrl::RemoveQuery).toString()),
                u"confira UnsubscribeServiceUrl e UnsubscribeServiceSecret nas configurações"_s, error));
        return body;
    };
}

WebUnsubscribeCounts applyWebUnsubscribes(store::Database &db, const ReturnKeyRing &ring, const JournalFetch &fetch,
                                          const std::function<void(store::Database &)> &commit)
{
    store::requireStep(db, store::step::kMessages);
    store::requireStep(db, store::step::kWebUnsubscribes);
    WebUnsubscribeCounts counts;
    Cursor cursor = latestCursor(db);
    for (;;) {
        WebJournalPage page = parseJournalPage(fetch(cursor.last));
        if (page.identity != cursor.journal) {
            // Another journal (a new one starts from 0): ask again from its own cursor.
            cursor = cursorOf(db, page.identity);
            page = parseJournalPage(fetch(cursor.last));
            if (page.identity != cursor.journal)
                throw common::Error(u"O serviço de descadastro trocou de diário durante a leitura; leia de novo"_s);
        }
        // An empty page keeps the same position, but moving the cursor to it still renews LIDO_EM,
        // the time lastWebJournalRead reports.
        const qint64 to = page.entries.isEmpty() ? cursor.last : page.entries.last().id;
        // Lets a failure undo the cursor and the blocks together, without touching earlier work in
        // the same transaction.
        db.execute(u"SAVEPOINT CMP_DESCADASTROS_WEB"_s);
        try {
            if (!moveCursor(db, cursor, to)) {
                db.execute(u"ROLLBACK TO SAVEPOINT CMP_DESCADASTROS_WEB"_s);
                db.execute(u"RELEASE SAVEPOINT CMP_DESCADASTROS_WEB"_s);
                return counts; // another workstation is applying these
            }
            QHash<QString, int> reasons;
            for (const WebJournalPage::Entry &e : std::as_const(page.entries)) {
                // A token that does not check gives 0, and it is counted as ignored just like one
                // whose ledger row is gone or has no recipient.
                const qint64 row = ring.checkWebToken(e.token);
                const QString address = row ? addressOfRow(db, row) : QString();
                if (address.isEmpty())
                    ++counts.ignored;
                else
                    reasons.insert(address, kUnsubscribeReason);
            }
            store::blockAddresses(db, reasons);
            db.execute(u"RELEASE SAVEPOINT CMP_DESCADASTROS_WEB"_s);
            commit(db);
            counts.applied += static_cast<int>(reasons.size());
        } catch (...) {
            // A failure here is swallowed so that the first error is the one that goes out. It is
            // expected when the commit itself failed, as the savepoint was already released.
            try {
                db.execute(u"ROLLBACK TO SAVEPOINT CMP_DESCADASTROS_WEB"_s);
                db.execute(u"RELEASE SAVEPOINT CMP_DESCADASTROS_WEB"_s);
            } catch (...) {
            }
            throw;
        }
        cursor = {page.identity, to, true};
        // A full page may have more behind it: 12000 entries come as 5000, 5000 and 2000, while
        // exactly 10000 take a third, empty page to end.
        if (page.entries.size() < kPageRows)
            return counts;
    }
}

QDateTime lastWebJournalRead(store::Database &db)
{
    // A database without the table has read no journal, and gives an invalid date, as an empty
    // table does.
    if (!store::tableExists(db, tableName()))
        return {};
    return db.queryValue(u"select max(LIDO_EM) from CMP_DESCADASTROS_WEB"_s).toDateTime();
}

} // namespace campaign
