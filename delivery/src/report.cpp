#include <delivery/report.h>

#include <store/owntables.h>
#include <store/schema.h>

#include <delivery/returnrecords.h>

#include <common/error.h>
#include <common/operator.h>
#include <store/lentcall.h>

#include <QHash>
#include <QMap>
#include <QSaveFile>
#include <QSet>

#include <cstdio>
#include <limits>

using namespace Qt::StringLiterals;

namespace campaign {

namespace {

// The ledger keeps its text as UTF-8: read as OCTETS, it comes back as the bytes stored.
const QString kColumns = u"e.ID_EXECUCAO, e.ENVIADO_EM, cast(e.CNPJ as varchar(60) character set octets), "
                         "cast(e.NOME as varchar(400) character set octets), "
                         "cast(e.EMAIL as varchar(400) character set octets), "
                         "cast(e.DESTINATARIOS as varchar(1000) character set octets), e.RESULTADO, e.COMANDO, "
                         "e.CODIGO, e.STATUS_ESTENDIDO, cast(e.TEXTO as varchar(4000) character set octets), "
                         "e.MESSAGE_ID"_s;

// Rows of the ledger read in one query when its key is walked in pages.
constexpr int kLedgerPage = 500;

// The runs whose messages count for the campaign (test sends aside), the first first.
QList<qint64> sendingRuns(store::Database &db, int campaign)
{
    requireLedgerTables(db);
    QList<qint64> runs;
    for (const store::Row &r : db.queryAll(u"select ID from CMP_ENVIO_EXECUCOES where CAMPANHA = ? and TIPO in ('N', 'R') "
                                           "order by ID"_s,
                                           {campaign}))
        runs << r.at(0).toLongLong();
    return runs;
}

// The runs an export reads: one run of the campaign, or all of them.
QList<qint64> runsOf(store::Database &db, int campaign, qint64 run)
{
    const QList<qint64> runs = sendingRuns(db, campaign);
    if (runs.isEmpty() && run == 0)
        throw common::Error(u"A campanha %1 não tem envios registrados."_s.arg(campaign));
    if (run == 0)
        return runs;
    if (!runs.contains(run))
        throw common::Error(u"A execução %1 não é um envio da campanha %2."_s.arg(run).arg(campaign));
    return {run};
}

// Reads every message of the runs in the order sent, one run after the other.
template<typename Each>
void forEachMessage(store::Database &db, const QList<qint64> &runs, const QString &columns, Each each)
{
    store::Statement &query =
        db.prepare(u"select "_s + columns + u" from CMP_ENVIOS e where e.ID_EXECUCAO = ? order by e.ID_EXECUCAO, e.ID"_s);
    store::Row row;
    for (const qint64 run : runs) {
        const std::unique_ptr<store::Cursor> cursor = query.open({run});
        while (cursor->fetch(row))
            each(row);
    }
}

char letter(const QVariant &v)
{
    const QString text = v.toString();
    return text.isEmpty() ? 0 : text.at(0).toLatin1();
}

// A value as the CSV writes it, as UTF-8.
QByteArray csvText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QByteArray:
        return value.toByteArray().trimmed();
    case QMetaType::QDateTime: {
        const QDateTime t = value.toDateTime();
        const QDate d = t.date();
        const QTime h = t.time();
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(),
                                    h.hour(), h.minute(), h.second());
        return QByteArray(text, n);
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
        return QByteArray::number(value.toLongLong());
    default:
        return value.isNull() ? QByteArray() : value.toString().trimmed().toUtf8();
    }
}

void appendCell(QByteArray &out, QByteArray cell)
{
    if (!cell.isEmpty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@'))
        cell.prepend('\'');
    for (const char c : std::as_const(cell)) {
        if (c == ';' || c == '"' || c == '\r' || c == '\n') {
            cell.replace("\"", "\"\"");
            out += '"' + cell + '"';
            return;
        }
    }
    out += cell;
}

bool nonexistent(const QString &status)
{
    return status.startsWith(u"5.1."_s);
}

} // namespace

QList<LastResult> lastResults(store::Database &db, int campaign)
{
    QList<LastResult> results;
    QHash<QByteArray, qsizetype> at; // CNPJ and listed field, joined by a NUL
    QHash<qsizetype, QDate> lastDeferralDay;
    const QList<qint64> runs = sendingRuns(db, campaign);
    forEachMessage(db, runs,
                   u"cast(e.CNPJ as varchar(60) character set octets), cast(e.EMAIL as varchar(400) character set octets), "
                   "e.RESULTADO, e.STATUS_ESTENDIDO, e.ENVIADO_EM"_s,
                   [&](const store::Row &r) {
                       const QByteArray key = r.at(0).toByteArray() + '\0' + r.at(1).toByteArray();
                       auto found = at.constFind(key);
                       if (found == at.cend()) {
                           found = at.insert(key, results.size());
                           results.append({store::utf8Text(r.at(0)), store::utf8Text(r.at(1))});
                       }
                       LastResult &last = results[*found];
                       last.result = letter(r.at(2));
                       last.status = r.at(3).toString().trimmed();
                       if (last.result != 'D') {
                           last.deferrals = last.deferralDays = 0;
                           last.deferredSince = {};
                           return;
                       }
                       const QDateTime sent = r.at(4).toDateTime();
                       if (last.deferrals == 0)
                           last.deferredSince = sent;
                       // Runs come in order, so a new day is a day after the last one counted.
                       if (last.deferrals == 0 || sent.date() != lastDeferralDay.value(*found))
                           ++last.deferralDays;
                       lastDeferralDay[*found] = sent.date();
                       ++last.deferrals;
                   });
    return results;
}

QList<RunSummary> campaignRuns(store::Database &db, int campaign)
{
    requireLedgerTables(db);
    QList<RunSummary> runs;
    for (const store::Row &r :
         db.queryAll(u"select ID, TIPO, INICIO, FIM, FIM_MOTIVO, LISTADOS, JA_ENVIADOS, BLOQUEADOS, ACEITOS, ADIADOS, "
                     "RECUSADOS, NAO_CONFIRMADOS, CANCELADOS, REVISAO from CMP_ENVIO_EXECUCOES where CAMPANHA = ? order by ID desc"_s,
                     {campaign})) {
        RunSummary s;
        s.id = r.at(0).toLongLong();
        s.type = letter(r.at(1));
        s.start = r.at(2).toDateTime();
        s.end = r.at(3).toDateTime();
        s.reason = r.at(4).toString().trimmed();
        s.counts = {r.at(5).toInt(), r.at(6).toInt(), r.at(7).toInt(), r.at(8).toInt(),
                    r.at(9).toInt(), r.at(10).toInt(), r.at(11).toInt(), r.at(12).toInt()};
        s.revision = r.at(13).toInt();
        runs << s;
    }
    return runs;
}

QHash<qint64, NotSentCounts> notSentByRun(store::Database &db, int campaign)
{
    requireLedgerTables(db);
    QHash<qint64, NotSentCounts> out;
    for (const store::Row &r :
         db.queryAll(u"select e.ID_EXECUCAO, e.RESULTADO, count(*) from CMP_ENVIOS e join CMP_ENVIO_EXECUCOES x on "
                     "x.ID = e.ID_EXECUCAO where x.CAMPANHA = ? and e.RESULTADO in ('X', 'N') "
                     "group by e.ID_EXECUCAO, e.RESULTADO"_s,
                     {campaign})) {
        NotSentCounts &n = out[r.at(0).toLongLong()];
        (letter(r.at(1)) == 'X' ? n.invalid : n.noMailServer) = r.at(2).toInt();
    }
    return out;
}

const QStringList &ledgerColumns()
{
    static const QStringList columns{u"EXECUCAO"_s, u"ENVIADO_EM"_s, u"CNPJ"_s, u"NOME"_s, u"EMAIL"_s,
                                     u"DESTINATARIOS"_s, u"RESULTADO"_s, u"COMANDO"_s, u"CODIGO"_s,
                                     u"STATUS_ESTENDIDO"_s, u"TEXTO"_s, u"MESSAGE_ID"_s};
    return columns;
}

LedgerRows openLedger(store::Database &db, const LedgerView &view)
{
    LedgerRows rows;
    rows.m_db = &db;
    QString filter;
    if (view.result != 0) {
        filter += u" and e.RESULTADO = ?"_s;
        rows.m_filter << QString(QChar::fromLatin1(view.result));
    }
    if (!view.search.trimmed().isEmpty()) {
        filter += u" and (e.EMAIL containing ? or e.CNPJ containing ?)"_s;
        const QByteArray part = view.search.trimmed().toUtf8();
        rows.m_filter << part << part;
    }
    // The run's column sorts as the order sent does.
    const bool sentOrder = view.sortColumn < 0 || view.sortColumn == 0;
    rows.m_keyed = sentOrder && !view.descending;
    if (rows.m_keyed) {
        rows.m_runs = view.run != 0 ? QList<qint64>{view.run} : sendingRuns(db, view.campaign);
        rows.m_lastId = std::numeric_limits<qint64>::min();
        // The text is built from fixed parts only; what was typed goes as a parameter.
        rows.m_pageSql = u"select first %1 "_s.arg(kLedgerPage) + kColumns +
                         u", e.ID from CMP_ENVIOS e where e.ID_EXECUCAO = ? and e.ID > ?"_s + filter +
                         u" order by e.ID_EXECUCAO, e.ID"_s;
        return rows;
    }
    QString sql = u"select "_s + kColumns + u" from CMP_ENVIOS e "_s;
    store::Row params;
    if (view.run != 0) {
        sql += u"where e.ID_EXECUCAO = ?"_s;
        params << view.run;
    } else {
        sql += u"join CMP_ENVIO_EXECUCOES x on x.ID = e.ID_EXECUCAO where x.CAMPANHA = ? and x.TIPO in ('N', 'R')"_s;
        params << view.campaign;
    }
    sql += filter;
    params << rows.m_filter;
    const QString direction = view.descending ? u" desc"_s : QString();
    if (!sentOrder && view.sortColumn < ledgerColumns().size())
        sql += u" order by %1%2, e.ID_EXECUCAO%2, e.ID%2"_s.arg(view.sortColumn + 1).arg(direction);
    else
        sql += u" order by e.ID_EXECUCAO%1, e.ID%1"_s.arg(direction);
    rows.m_statement = db.prepareOwned(sql);
    rows.m_cursor = rows.m_statement->open(params);
    return rows;
}

bool LedgerRows::readPage()
{
    m_page.clear();
    m_pageAt = 0;
    while (m_page.isEmpty() && m_runAt < m_runs.size()) {
        store::Row params{m_runs[m_runAt], m_lastId};
        params << m_filter;
        const std::unique_ptr<store::Cursor> cursor = m_db->prepare(m_pageSql).open(params);
        store::Row row;
        while (cursor->fetch(row)) {
            m_lastId = row.takeLast().toLongLong();
            m_page.append(row);
        }
        if (m_page.size() < kLedgerPage) {
            // The run is read to its end.
            ++m_runAt;
            m_lastId = std::numeric_limits<qint64>::min();
        }
    }
    return !m_page.isEmpty();
}

bool LedgerRows::fetch(store::Row &row)
{
    if (!m_keyed)
        return m_cursor && m_cursor->isOpen() && m_cursor->fetch(row);
    if (m_pageAt >= m_page.size() && !readPage())
        return false;
    row = std::move(m_page[m_pageAt++]);
    return true;
}

void LedgerRows::close()
{
    if (m_cursor)
        m_cursor->close();
    m_cursor.reset();
    m_statement.reset();
    m_runAt = m_runs.size();
    m_page.clear();
    m_pageAt = 0;
}

QString ledgerText(const QVariant &value)
{
    if (value.isNull())
        return {};
    if (value.typeId() == QMetaType::QDateTime)
        return value.toDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s);
    return store::utf8Text(value).trimmed();
}

namespace {

// Rows read in one call beside the window: a fraction of a second each.
constexpr int kCsvPage = 5000;

void appendCsvRow(QByteArray &out, const store::Row &r)
{
    for (qsizetype i = 0; i < r.size(); ++i) {
        if (i > 0)
            out += ';';
        appendCell(out, csvText(r.at(i)));
    }
    out += "\r\n";
}

} // namespace

qint64 exportLedgerCsv(store::Database &db, int campaign, qint64 run, const QString &path)
{
    common::WindowlessEventPump none;
    return *exportLedgerCsv(db, campaign, run, path, none, {});
}

std::optional<qint64> exportLedgerCsv(store::Database &db, int campaign, qint64 run, const QString &path,
                                      common::EventPump &events, const CsvProgress &progress)
{
    const QList<qint64> runs = runsOf(db, campaign, run);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw common::Error(u"Não foi possível gravar %1: %2"_s.arg(path, file.errorString()));
    const auto write = [&](const QByteArray &out) {
        if (file.write(out) != out.size())
            throw common::Error(u"Não foi possível gravar %1: %2"_s.arg(path, file.errorString()));
    };
    write("\xEF\xBB\xBF" + ledgerColumns().join(u';').toUtf8() + "\r\n");
    qint64 total = 0;
    store::Statement &count = db.prepare(u"select count(*) from CMP_ENVIOS where ID_EXECUCAO = ?"_s);
    store::Statement &query =
        db.prepare(u"select "_s + kColumns + u" from CMP_ENVIOS e where e.ID_EXECUCAO = ? order by e.ID_EXECUCAO, e.ID"_s);
    const bool counted = store::runBeside(db, events, [&] {
        store::Row row;
        for (const qint64 r : runs) {
            if (count.open({r})->fetch(row))
                total += row.value(0).toLongLong();
        }
    });
    if (!counted)
        return std::nullopt;
    qint64 rows = 0;
    QByteArray out;
    for (const qint64 r : runs) {
        std::unique_ptr<store::Cursor> cursor;
        bool more = true;
        while (more) {
            // The cursor lives from one call to the next; only the call's thread touches it meanwhile.
            const bool read = store::runBeside(db, events, [&] {
                if (!cursor)
                    cursor = query.open({r});
                store::Row row;
                for (int i = 0; i < kCsvPage && (more = cursor->fetch(row)); ++i) {
                    appendCsvRow(out, row);
                    ++rows;
                }
            });
            if (!read || !events.keepGoing()) {
                if (cursor)
                    cursor->close();
                return std::nullopt;
            }
            write(out);
            out.clear();
            if (progress)
                progress(rows, std::max(total, rows));
        }
    }
    if (!file.commit())
        throw common::Error(u"Não foi possível gravar %1: %2"_s.arg(path, file.errorString()));
    return rows;
}

QList<DayCounts> campaignDays(store::Database &db, int campaign)
{
    store::requireStep(db, store::step::kReturns);
    QMap<QDate, DayCounts> days;
    // Rows of day, code and count, each code counted in its member.
    const auto add = [&](const QList<store::Row> &rows, const QHash<QString, int DayCounts::*> &members) {
        for (const store::Row &r : rows) {
            DayCounts &d = days[r.at(0).toDate()];
            d.day = r.at(0).toDate();
            d.*members.value(r.at(1).toString()) += r.at(2).toInt();
        }
    };
    add(db.queryAll(u"select cast(e.ENVIADO_EM as date), e.RESULTADO, count(*) from CMP_ENVIO_EXECUCOES x "
                    "join CMP_ENVIOS e on e.ID_EXECUCAO = x.ID where x.CAMPANHA = ? and x.TIPO in ('N', 'R') "
                    "and e.RESULTADO in ('A', 'R', 'D') group by 1, 2"_s,
                    {campaign}),
        {{u"A"_s, &DayCounts::accepted}, {u"R"_s, &DayCounts::refused}, {u"D"_s, &DayCounts::deferred}});
    // Returns count on the day they were read.
    add(db.queryAll(u"select cast(LIDO_EM as date), TIPO, count(*) from CMP_ENVIOS_RETORNOS where CAMPANHA = ? "
                    "and TIPO in ('B', 'D', 'Q') group by 1, 2"_s,
                    {campaign}),
        {{u"B"_s, &DayCounts::bounced}, {u"D"_s, &DayCounts::unsubscribed}, {u"Q"_s, &DayCounts::complaints}});
    return days.values();
}

QList<LastResult> contactsToResend(const QList<LastResult> &lastResults, bool includeNonexistent,
                                   bool includeRepeatedlyDeferred)
{
    QList<LastResult> resend;
    for (const LastResult &r : lastResults) {
        const bool failed = r.result == 'D' || r.result == 'C' || r.result == 'R';
        if (failed && (includeNonexistent || r.result != 'R' || !nonexistent(r.status)) &&
            (includeRepeatedlyDeferred || !r.repeatedlyDeferred()))
            resend << r;
    }
    return resend;
}

DeferredContacts deferredContacts(const QList<LastResult> &lastResults)
{
    DeferredContacts d;
    for (const LastResult &r : lastResults) {
        if (r.result != 'D')
            continue;
        ++d.count;
        if (!d.since.isValid() || r.deferredSince < d.since)
            d.since = r.deferredSince;
        if (r.repeatedlyDeferred())
            ++d.repeated;
    }
    return d;
}

DeferredReport deferredReport(store::Database &db, int campaign)
{
    requireLedgerTables(db);
    // Each contact's messages in the order sent, a sentinel row last: the contact's trailing run of
    // deferrals is counted as lastResults() counts it, and only the totals and the repeatedly
    // deferred contacts leave the server.
    static const QString sql = uR"(EXECUTE BLOCK (C INTEGER = ?)
RETURNS (KIND CHAR(1), CNPJ VARCHAR(60) CHARACTER SET OCTETS, EMAIL VARCHAR(400) CHARACTER SET OCTETS,
         N INTEGER, SINCE TIMESTAMP)
AS
DECLARE LAST_ROW SMALLINT;
DECLARE K1 VARCHAR(60) CHARACTER SET OCTETS;
DECLARE K2 VARCHAR(400) CHARACTER SET OCTETS;
DECLARE R CHAR(1);
DECLARE T TIMESTAMP;
DECLARE AT_RUN BIGINT;
DECLARE AT_ID BIGINT;
DECLARE STARTED SMALLINT = 0;
DECLARE RUN_N INTEGER = 0;
DECLARE RUN_DAYS INTEGER = 0;
DECLARE RUN_SINCE TIMESTAMP;
DECLARE LAST_DAY DATE;
DECLARE DEFERRED INTEGER = 0;
DECLARE FIRST_SINCE TIMESTAMP;
BEGIN
  KIND = 'R';
  FOR SELECT 0, cast(e.CNPJ as varchar(60) character set octets), cast(e.EMAIL as varchar(400) character set octets),
             e.RESULTADO, e.ENVIADO_EM, e.ID_EXECUCAO, e.ID
      FROM CMP_ENVIOS e JOIN CMP_ENVIO_EXECUCOES x ON x.ID = e.ID_EXECUCAO
      WHERE x.CAMPANHA = :C AND x.TIPO IN ('N', 'R')
      UNION ALL SELECT 1, NULL, NULL, NULL, NULL, NULL, NULL FROM RDB$DATABASE
      ORDER BY 1, 2, 3, 6, 7
      INTO :LAST_ROW, :K1, :K2, :R, :T, :AT_RUN, :AT_ID DO
  BEGIN
    IF (STARTED = 1 AND (LAST_ROW = 1 OR K1 IS DISTINCT FROM CNPJ OR K2 IS DISTINCT FROM EMAIL)) THEN
    BEGIN
      IF (RUN_N > 0) THEN
      BEGIN
        DEFERRED = DEFERRED + 1;
        IF (FIRST_SINCE IS NULL OR RUN_SINCE < FIRST_SINCE) THEN FIRST_SINCE = RUN_SINCE;
        IF (RUN_N >= 5 AND RUN_DAYS >= 5) THEN
        BEGIN
          N = RUN_N;
          SINCE = RUN_SINCE;
          SUSPEND;
        END
      END
      RUN_N = 0;
    END
    STARTED = 1;
    CNPJ = K1;
    EMAIL = K2;
    IF (R = 'D') THEN
    BEGIN
      IF (RUN_N = 0) THEN
      BEGIN
        RUN_SINCE = T;
        RUN_DAYS = 1;
      END
      ELSE IF (CAST(T AS DATE) IS DISTINCT FROM LAST_DAY) THEN RUN_DAYS = RUN_DAYS + 1;
      LAST_DAY = CAST(T AS DATE);
      RUN_N = RUN_N + 1;
    END
    ELSE RUN_N = 0;
  END
  KIND = 'S';
  CNPJ = NULL;
  EMAIL = NULL;
  N = DEFERRED;
  SINCE = FIRST_SINCE;
  SUSPEND;
END)"_s;
    DeferredReport report;
    for (const store::Row &r : db.queryAll(sql, {campaign})) {
        if (r.value(0).toString() == u"S") {
            report.counts.count = r.value(3).toInt();
            report.counts.since = r.value(4).toDateTime();
        } else {
            report.repeated << store::utf8Text(r.value(1)) + u'\0' + store::utf8Text(r.value(2));
        }
    }
    report.counts.repeated = int(report.repeated.size());
    return report;
}

QString deferredText(const DeferredContacts &d)
{
    if (d.count == 0)
        return {};
    QString text = u"%1 desde %2"_s.arg(common::plural(d.count, u"contato adiado"_s, u"contatos adiados"_s),
                                        d.since.toString(u"dd/MM/yyyy HH:mm"_s));
    if (d.repeated > 0)
        text += d.repeated == 1 ? u", 1 deles adiado repetidamente"_s
                                : u", %1 deles adiados repetidamente"_s.arg(d.repeated);
    return text;
}

QString resendListingCondition(store::Database &db, const QList<LastResult> &contacts)
{
    // Rows of a global temporary table belong to this connection alone and go when it ends.
    store::requireStep(db, store::step::kResend);
    db.execute(u"delete from CMP_REENVIO"_s);
    store::Statement &insert =
        db.prepare(u"update or insert into CMP_REENVIO (CNPJ, EMAIL) values (?, ?) matching (CNPJ, EMAIL)"_s);
    for (const LastResult &c : contacts) {
        // The contact's key as listed; one changed since is no longer that contact.
        if (c.cnpj.size() <= 14 && c.email.size() <= 100 && !c.email.isEmpty())
            insert.execute({c.cnpj, c.email});
    }
    return u"where exists (select 1 from CMP_REENVIO r where r.CNPJ = CMP_EMAILS.CNPJ and r.EMAIL = CMP_EMAILS.EMAIL)"_s;
}

QStringList refusedAsNonexistent(store::Database &db, int campaign)
{
    QStringList addresses;
    QSet<QString> seen;
    for (const LastResult &r : lastResults(db, campaign)) {
        if (r.result == 'R' && nonexistent(r.status)) {
            const QString address = r.email.trimmed().toLower();
            if (!address.isEmpty() && !seen.contains(address)) {
                seen.insert(address);
                addresses << address;
            }
        }
    }
    return addresses;
}

} // namespace campaign
