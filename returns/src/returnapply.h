#pragma once

#include "mailboxfetch.h"
#include "returnseen.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <optional>
#include <unordered_set>
#include <utility>

// Applying what a message is: its returns kept, its addresses blocked once each, the counts and the
// log told, and what the message came to for its row in the mailbox's memory.
namespace campaign {

// Keeps one return of an address, linked to the ledger row of the message whose Message-ID it quotes,
// unless the same return is kept already.
void recordReturn(store::Database &db, const ReturnedAddress &a, const QString &account, const QByteArray &uidl);

class ReturnApply {
public:
    ReturnApply(ReturnRunContext &c, ReturnCounts &counts, const QString &account)
        : m_c(c), m_counts(counts), m_account(account)
    {
    }
    // Every contact's address is read once, at the first group that asks about one: a pass over the
    // contacts for each group would read the base again every few messages.
    void learnContactsFor(const QList<ReturnEntry> &group);
    // Keeps the message's returns and gathers its blocks; withUidl: the server names its messages, so
    // a held request can be listed for the operator.
    SeenOutcome apply(const ReturnEntry &e, bool withUidl);
    // Blocks what the messages applied since the last call asked for, without committing.
    void blockApplied();

private:
    SeenOutcome ignored(const ReturnEntry &e, char result, const QString &reason, const QString &address = {});
    SeenOutcome applyHeld(const ReturnEntry &e, bool withUidl);
    SeenOutcome applyHandled(const ReturnEntry &e);
    void block(const ReturnedAddress &a);
    const QSet<QString> &known() const { return m_contactKeys ? *m_contactKeys : m_asked; }

    ReturnRunContext &m_c;
    ReturnCounts &m_counts;
    QString m_account;
    std::unordered_set<QString> m_blockedThisRun; // reason and address key
    std::optional<QSet<QString>> m_contactKeys;   // every contact's address key, read at the first need
    QSet<QString> m_asked;                        // the group's address keys that need a contact
    QHash<QString, std::pair<QString, int>> m_blocks; // address key -> address as reported, reason
};

} // namespace campaign
