#pragma once

#include <delivery/ledger.h>
#include <common/operator.h>
#include <store/database.h>

#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// What the ledger tells of a campaign's runs: the runs, their messages, a CSV of them, the days, and
// the contacts a resend reaches.
namespace campaign {

// One run as the report lists it.
struct RunSummary {
    qint64 id = 0;
    char type = 'N';
    QDateTime start;
    QDateTime end;  // null while it runs
    QString reason; // how it ended; empty while it runs
    RunCounts counts;
    int revision = 0; // of the campaign it sent; 0: none (campaign 1)
};

// The runs of a campaign, the last first.
QList<RunSummary> campaignRuns(store::Database &db, int campaign);

// A run's messages not sent for their address, counted on the server apart from the run's own counts:
// X, no address of the contact could go out; N, its domain is confirmed to take no mail.
struct NotSentCounts {
    int invalid = 0;
    int noMailServer = 0;
    bool operator==(const NotSentCounts &) const = default;
};
// By run, for the runs of a campaign that have any.
QHash<qint64, NotSentCounts> notSentByRun(store::Database &db, int campaign);

// The columns of a message's row, as the report and the CSV give them.
const QStringList &ledgerColumns();

// Which messages the report shows.
struct LedgerView {
    int campaign = 1;
    qint64 run = 0;       // 0: every run of the campaign but test sends
    char result = 0;      // 0: every result
    QString search;       // part of the address or of the CNPJ
    int sortColumn = -1;  // in ledgerColumns(); -1: the order they were sent in
    bool descending = false;
};

// The messages of a view, in ledgerColumns() order, read as they are asked for. The view's campaign
// was read with campaignRuns, which makes the tables when missing: a view reads them again at each
// filter or sort. In the order sent (by run, then message: the ledger's key) the rows are read a page
// at a time, each page a query that walks the key on from the last row read, so the first rows come
// at once however large the ledger and no cursor stays open between pages (keyset paging). Any other
// order has no index to walk: the server sorts the view once, on a cursor kept open.
class LedgerRows {
public:
    LedgerRows() = default;
    // Reads the next row; false at the end, when nothing more comes.
    bool fetch(store::Row &row);
    // More rows may come.
    bool isOpen() const
    {
        return m_keyed ? m_pageAt < m_page.size() || m_runAt < m_runs.size() : m_cursor && m_cursor->isOpen();
    }
    void close();

private:
    friend LedgerRows openLedger(store::Database &db, const LedgerView &view);
    bool readPage();

    store::Database *m_db = nullptr;
    bool m_keyed = false;
    // Keyset paging: the page's query, its parameters after the run and the key, the runs in order,
    // where it stands and the rows of the page read.
    QString m_pageSql;
    store::Row m_filter;
    QList<qint64> m_runs;
    qsizetype m_runAt = 0;
    qint64 m_lastId = 0;
    QList<store::Row> m_page;
    qsizetype m_pageAt = 0;
    // A sorted view.
    std::unique_ptr<store::Statement> m_statement;
    std::unique_ptr<store::Cursor> m_cursor;
};
LedgerRows openLedger(store::Database &db, const LedgerView &view);
// A value of openLedger's rows as text: times as "yyyy-MM-dd HH:mm:ss", the stored UTF-8 decoded.
QString ledgerText(const QVariant &value);

// Writes the messages of a run (0: every run of the campaign but test sends) as CSV: UTF-8 with a
// byte-order mark, ";" between cells, CR LF after each row, a header row first. A cell holding ";",
// a double quote, CR or LF is quoted; one that starts with = + - @ gets an apostrophe before it, so a
// spreadsheet takes it as text. The file is replaced only once it is whole. Returns the rows written;
// throws common::Error for a campaign without runs, a run of another campaign, or a file it cannot
// write.
qint64 exportLedgerCsv(store::Database &db, int campaign, qint64 run, const QString &path);
// The same beside the window: each page of rows is read over the program's connection on a thread of
// its own (store::runBeside), `progress` is told the rows written and the rows to write after each, and
// the pacer is asked between them. A stop ends it on the server and leaves the file as it was: nothing.
using CsvProgress = std::function<void(qint64 written, qint64 total)>;
std::optional<qint64> exportLedgerCsv(store::Database &db, int campaign, qint64 run, const QString &path,
                                      common::EventPump &events, const CsvProgress &progress);

// The campaign's messages and returns per day, every run but test sends.
struct DayCounts {
    QDate day;
    int accepted = 0;
    int refused = 0;
    int deferred = 0;
    int bounced = 0;
    int unsubscribed = 0;
    int complaints = 0;
};
QList<DayCounts> campaignDays(store::Database &db, int campaign);

// A contact as its last message of a campaign left it.
struct LastResult {
    QString cnpj;
    QString email; // the field as listed
    char result = 0;
    QString status; // the extended status of the reply ("5.1.1"), when it had one
    // While its last messages were deferred: the first of them, how many, and on how many days.
    QDateTime deferredSince;
    int deferrals = 0;
    int deferralDays = 0;
    // Deferred 5 times over 5 days: the provider keeps refusing it, and a resend asks first.
    bool repeatedlyDeferred() const { return result == 'D' && deferrals >= 5 && deferralDays >= 5; }
};

// Every contact's last message of the campaign (test sends aside), in the order first sent.
QList<LastResult> lastResults(store::Database &db, int campaign);
// Of those, the contacts whose last message was deferred, cancelled or refused; refusals for a
// mailbox or domain that does not exist (5.1.x) only when asked for.
QList<LastResult> contactsToResend(const QList<LastResult> &lastResults, bool includeNonexistent,
                                   bool includeRepeatedlyDeferred = true);
// The contacts whose last message was deferred: how many, since when, and how many of them repeatedly.
struct DeferredContacts {
    int count = 0;
    QDateTime since;
    int repeated = 0;
};
DeferredContacts deferredContacts(const QList<LastResult> &lastResults);
// The same counted on the server, without reading the messages here, and the contacts (CNPJ and listed
// field, joined by a NUL) deferred repeatedly.
struct DeferredReport {
    DeferredContacts counts;
    QStringList repeated;
};
DeferredReport deferredReport(store::Database &db, int campaign);
// "12 contatos adiados desde 15/12/2026 10:02, 3 deles adiados repetidamente"; empty without any.
QString deferredText(const DeferredContacts &deferred);
// Puts the contacts to resend where a listing finds them (a temporary table of this connection, kept
// until the next call) and returns the listing's condition ("where ..." over CMP_EMAILS).
QString resendListingCondition(store::Database &db, const QList<LastResult> &contacts);
// The addresses whose last message of the campaign was refused for a mailbox or domain that does not
// exist (5.1.x), each address once, in lower case.
QStringList refusedAsNonexistent(store::Database &db, int campaign);

} // namespace campaign
