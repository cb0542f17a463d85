#pragma once

#include <common/error.h>
#include <common/operator.h>
#include <store/database.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QString>

// The ledger of send runs (CMP_ENVIO_EXECUCOES): one row per run, written when the run starts and
// closed with how it ended, so a run that died is found by the next one; and of the messages each run
// tried (CMP_ENVIOS), each row in flight (E) in the same commit as the message's campaign-log record,
// then settled by the server's reply.
namespace campaign {

// Throws, naming the step the base lacks, unless it has the ledger's tables and generators.
void requireLedgerTables(store::Database &db);

// This program as a run's ESTACAO names it: host, user and process id.
QString thisStation();

struct RunStart {
    int campaign = 1;
    char type = 'N'; // N normal, R resend, T test send
    QString server;  // host:port
    QString account; // the SMTP account
    int revision = 0; // the campaign's revision it sends; 0: campaign 1, which has none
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

// One message of a run, as listed when it was sent.
struct MessageRow {
    QString cnpj;
    QString nome;
    QString email;      // the field as listed
    QString recipients; // the addresses written to RCPT, comma-separated
    QByteArray messageId;
};

// How a message ended: A accepted, D deferred (4xx), R refused (5xx), U unconfirmed (no reply to its
// end), C cancelled (withdrawn before its end; its campaign-log record is taken back), X not sent
// because no address of the contact could go out ("endereço inválido"), N not sent: the contact's
// domain is confirmed to take no mail.
struct MessageOutcome {
    char result = 'A';
    QString command; // the command the reply answered ("." for the end)
    int code = 0;
    QString text;    // the server's reply
};

// A message refused before its end was taken: D for a 4xx reply, R for any other refusal, with the
// command, code and text of the reply when there was one.
MessageOutcome refusalOutcome(const common::Error &refusal);

// The rows of one run's messages. Every write is in the caller's transaction: a row goes in flight in
// the commit of its message's campaign-log record, and is settled in the next one.
class MessageLedger {
public:
    MessageLedger(store::Database &db, qint64 run, int campaign) : m_db(db), m_run(run), m_campaign(campaign) {}

    // Writes the message's row in flight; returns its key.
    qint64 inFlight(const MessageRow &row);
    // Takes a key before its message is rendered, whose unsubscribe URL names its row; the row is
    // then written under it (a key taken for a message never sent is a gap, which harms nothing).
    qint64 takeId();
    qint64 inFlight(const MessageRow &row, qint64 id);
    // Puts the row of a message tried again (the same message, after a lost connection) back in flight.
    void reopen(qint64 id);
    void settle(qint64 id, const MessageOutcome &outcome);
    // Records a contact passed over because its domain takes no mail (N), with no message sent.
    void noMailServer(const MessageRow &row, const QString &domain);
    // Removes the row of a message whose record could not be committed.
    void forget(qint64 id);
    // Writes the row of a contact whose addresses are all invalid, settled as X: nothing was sent.
    void invalid(const MessageRow &row);

private:
    void insert(qint64 id, const MessageRow &row, char result);
    // A contact no message went to: its row is written settled.
    void notSent(const MessageRow &row, const MessageOutcome &outcome);

    store::Database &m_db;
    qint64 m_run;
    int m_campaign;
    // Keys are taken from the generator a block at a time.
    qint64 m_nextId = 0;
    qint64 m_endId = 0;
};

// The enhanced status code ("5.1.1") at the start of a reply's text; empty without one.
QString extendedStatus(const QString &replyText);

// Closes the runs that died unfinished as INTERROMPIDO, their end the last time they were seen, and
// their messages still in flight as unconfirmed (U); the run's counts of messages are taken from
// its message rows, the others are those of its last touch. A run
// died when it has no end and either its station is this host and user and its process is gone, or
// it was last seen more than an hour before `now`. A live run of another workstation is never
// touched. Commits; returns how many were closed.
int closeDeadRuns(store::Database &db, const QDateTime &now = QDateTime::currentDateTime());

// Writes the run's row, without an end, and commits, beside the window when given its pacer. Returns its ID.
qint64 startRun(store::Database &db, const RunStart &start, common::EventPump *events = nullptr);

// Renews the run's ATUALIZADA_EM and its counts, in the caller's transaction; at most once a minute,
// which is what the hour of closeDeadRuns needs.
class RunClock {
public:
    RunClock(store::Database &db, qint64 id) : m_db(db), m_id(id) {}
    qint64 id() const { return m_id; }
    void touch(const RunCounts &counts);

private:
    store::Database &m_db;
    qint64 m_id;
    QElapsedTimer m_sinceTouch;
};

// Writes the run's end, its reason (CONCLUIDO, LIMITE, PROVEDOR, PARADO, ERRO) and its counts, in the
// caller's transaction.
void finishRun(store::Database &db, qint64 id, const QString &reason, const RunCounts &counts);

} // namespace campaign
