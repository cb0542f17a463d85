/*
 * Applies a group's messages, records what became of each, commits, and only then marks the
 * handled ones deleted in the mailbox session.
 */
#include "returngroup.h"

namespace campaign {

void ReturnGroup::commit(mailer::Pop3Client *pop3, bool withUidl)
{
    m_apply.learnContactsFor(m_entries);
    QList<int> handled;
    for (const ReturnEntry &e : std::as_const(m_entries)) {
        const SeenOutcome outcome = m_apply.apply(e, withUidl);
        if (outcome.result == kSeenHandled)
            handled << e.number;
        if (!e.uidl.isEmpty())
            m_seen.record(e.uidl, outcome);
    }
    m_apply.blockApplied();
    if (!m_entries.isEmpty() || !m_toDelete.isEmpty())
        m_c.commit(m_c.db);
    m_entries.clear();
    // Joined only after the commit, so an exception before this line leaves no uncommitted message
    // up for deletion.
    m_toDelete << handled;
    if (pop3 && !m_toDelete.isEmpty()) {
        pop3->markDeleted(m_toDelete);
        m_counts.deleted += int(m_toDelete.size());
        m_toDelete.clear();
    }
}

} // namespace campaign
