#pragma once

#include <store/database.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QString>

// The ledger of send runs (CMP_ENVIO_EXECUCOES): one row per run, written when the run starts and
// closed with how it ended, so a run that died is found by the next one.
namespace campaign {

// The ledger's tables, created when the database lacks them (with the generator of their keys).
void ensureLedgerTables(store::Database &db);

// This program as a run's ESTACAO names it: host, user and process id.
QString thisStation();

struct RunStart {
    int campaign = 1;
    char type = 'N'; // N normal, R resend, T test send
    QString server;  // host:port
    QString account; // the SMTP account
};

// What a run did, as the ledger counts it.
struct RunCounts {
    int listed = 0;
    int alreadySent = 0;
    int blocked = 0;
    int accepted = 0;
    int deferred = 0;
    int refused = 0;
    int unconfirmed = 0;
    int cancelled = 0;
};

// Closes the runs that died unfinished as INTERROMPIDO, their end the last time they were seen. A run
// died when it has no end and either its station is this host and user and its process is gone, or
// it was last seen more than an hour before `now`. A live run of another workstation is never
// touched. Commits; returns how many were closed.
int closeDeadRuns(store::Database &db, const QDateTime &now = QDateTime::currentDateTime());

// Writes the run's row, without an end, and commits. Returns its ID.
qint64 startRun(store::Database &db, const RunStart &start);

// Renews the run's ATUALIZADA_EM, in the caller's transaction; at most once a minute, which is what the
// hour of closeDeadRuns needs.
class RunClock {
public:
    RunClock(store::Database &db, qint64 id) : m_db(db), m_id(id) {}
    qint64 id() const { return m_id; }
    void touch();

private:
    store::Database &m_db;
    qint64 m_id;
    QElapsedTimer m_sinceTouch;
};

// Writes the run's end, its reason (CONCLUIDO, LIMITE, PROVEDOR, PARADO, ERRO) and its counts, in the
// caller's transaction.
void finishRun(store::Database &db, qint64 id, const QString &reason, const RunCounts &counts);

} // namespace campaign
