#pragma once

#include <returns/returnclassify.h>
#include <delivery/returnrecords.h>
#include <mailer/pop3.h>
#include <store/database.h>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

// The mailbox's memory: what became of each message read, by its account and UIDL, in
// CMP_RETORNOS_VISTOS.
namespace campaign {

constexpr qsizetype kAccountBytes = 200;
constexpr qsizetype kReasonBytes = 500;

// A held request's subject and the start of its text, kept while it is held.
constexpr qsizetype kSubjectBytes = 1000;
constexpr qsizetype kExcerptBytes = kHeldExcerptCharacters * 4;

// The account a mailbox's rows are kept under.
QString accountOf(const mailer::Pop3Account &account);

struct SeenRow {
    char result = 0;
    QDateTime at;
};

// What the operator is shown of a held request; empty for every other message.
struct HeldText {
    QString subject;
    QString excerpt;
};

// What a message came to: its row.
struct SeenOutcome {
    char result = kSeenOther;
    QString reason;
    QString address;
    HeldText held;
};

// One account's rows, as earlier reads and this one left them.
class SeenReturns {
public:
    SeenReturns(store::Database &db, const QString &account) : m_db(db), m_account(account) {}

    const QString &account() const { return m_account; }
    void load();
    bool contains(const QByteArray &uidl) const { return m_rows.contains(uidl); }
    SeenRow value(const QByteArray &uidl) const { return m_rows.value(uidl); }
    void record(const QByteArray &uidl, const SeenOutcome &outcome);
    // Drops the rows of messages no longer listed, which say nothing any more; false when there were none.
    bool prune(const QList<QByteArray> &listed);
    // The listed messages ignored or too large: they stay in the mailbox, which the operator may clean.
    QSet<QByteArray> removable(const QList<QByteArray> &listed) const;
    void forget(const QList<QByteArray> &uidls);

private:
    void deleteRow(const QByteArray &uidl);

    store::Database &m_db;
    QString m_account;
    QHash<QByteArray, SeenRow> m_rows;
};

} // namespace campaign
