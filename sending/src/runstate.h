#pragma once

#include <delivery/ledger.h>
#include <sending/sendrun.h>

#include <QElapsedTimer>
#include <optional>

namespace campaign::sending {

// What outlives the run's own scope: the counts, the run's ledger rows and the progress line, which
// must be gone before the ending's line is shown.
struct RunState {
    SendResult result;
    QElapsedTimer clock;
    std::optional<common::ProgressLine> progress;
    std::optional<RunClock> ledger; // the run's row, once written
    std::optional<MessageLedger> messages;
    int campaign = kBuiltInCampaign;
    int listed = 0;
    int cancelled = 0;

    RunCounts counts() const
    {
        const SendResult &r = result;
        return {listed, r.skipped, r.blocked, r.accepted, r.deferred, r.refused, r.unconfirmed, cancelled};
    }
    // Contacts the run has given an outcome.
    int handled() const
    {
        const SendResult &r = result;
        return r.skipped + r.blocked + r.accepted + r.refused + r.deferred + r.unconfirmed + r.invalid;
    }
    // Closes the run's row with the reason and the counts, in the caller's transaction.
    void close(store::Database &db, const QString &reason) const
    {
        if (ledger)
            finishRun(db, ledger->id(), reason, counts());
    }
};

} // namespace campaign::sending
