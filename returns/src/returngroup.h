#pragma once

#include "mailboxfetch.h"
#include "returnapply.h"
#include "returnseen.h"

#include <QList>

// A group of messages whose outcome is committed together, before any of them is deleted: a killed
// reading keeps all but the last few, and blocks are durable before the messages that asked for them
// leave the mailbox.
namespace campaign {

class ReturnGroup {
public:
    ReturnGroup(ReturnRunContext &c, ReturnCounts &counts, ReturnApply &apply, SeenReturns &seen)
        : m_c(c), m_counts(counts), m_apply(apply), m_seen(seen)
    {
    }
    void add(const ReturnEntry &e) { m_entries << e; }
    bool isFull() const { return m_entries.size() >= kReturnsCommitGroup; }
    // Entries still to add before the group is full.
    qsizetype room() const { return kReturnsCommitGroup - m_entries.size(); }
    // A message already handled and committed, to be deleted with the next commit.
    void deleteWithNextCommit(int number) { m_toDelete << number; }
    // Numbers of a closed session name nothing in the next one.
    void forgetDeletions() { m_toDelete.clear(); }
    // Commits the group's outcome and blocks, then deletes its handled messages in the session;
    // with none (it was closed), they wait for the next commit.
    void commit(mailer::Pop3Client *pop3, bool withUidl);

private:
    ReturnRunContext &m_c;
    ReturnCounts &m_counts;
    ReturnApply &m_apply;
    SeenReturns &m_seen;
    QList<ReturnEntry> m_entries;
    QList<int> m_toDelete; // committed, to be deleted in the current session
};

} // namespace campaign
