#pragma once

#include "outgoing.h"
#include "runstate.h"

#include <sending/pacing.h>

#include <exception>
#include <optional>

namespace campaign::sending {

// What a contact's attempt means for the run.
enum class Verdict {
    Next,        // the contact's outcome is final
    Unconfirmed, // final too, but the connection went after the message's end, with no reply
    LimitReply,  // refused with the provider's limit text: the run ends
    Lost,        // the connection went before the message's end: nothing was delivered
    Burst,       // the provider deferred too many messages in a row: the run pauses
};

// Each message's record and its ledger row, from in flight to settled. The record that makes the next
// run skip a contact (stamp and campaign-log row) goes in flight with the message's ledger row, is
// durable before the message's end goes out, and is taken back when the server refuses the message:
// a campaign-log record exists exactly while its message is in flight, accepted or unconfirmed.
class Settlement {
public:
    Settlement(SendRunContext &c, const RunPlan &plan, RunState &run, std::optional<SendPace> &pace)
        : m_c(c), m_plan(plan), m_run(run), m_pace(pace)
    {
    }

    // The stamp, the campaign-log row and the ledger row of the contact the listing stands on, not yet
    // committed.
    store::ContactStore::SendRecord writeRecord(Outgoing &o);
    // The same for a contact chained behind another, counted against the pace; its commit is the
    // round's.
    void recordChained(Outgoing &o);
    // The record made durable before the message's end goes out.
    void storeRecord(Outgoing &o);
    // Commits the records of a round of sessions.
    void commitRound();
    void takeBack(Outgoing &o, const MessageOutcome &outcome);
    void cancel(Outgoing &o) { takeBack(o, {'C'}); }
    // A contact whose message was not made: its rendering failed, or no address of it can go out.
    void settleUnsent(const Outgoing &o);
    // A contact's outcome once its attempt is over: failure is what ended it, none when the server
    // took its end.
    Verdict settle(Outgoing &o, const std::exception_ptr &failure, const mailer::SmtpClient &client);
    void logFailure(const Outgoing &o, const QString &text);

    // The failure that closed the connection last, for the log of its reconnect and the run's failure.
    static QString closedByServer();
    QString lossText = closedByServer();

private:
    void ledgerRow(Outgoing &o);
    void countPace(Outgoing &o);
    void reportUnstamped(const Outgoing &o);
    Verdict refused(Outgoing &o, const common::Error &e);
    // A refusal naming an address that does not exist blocks it, in the commit of its settlement.
    void suppressIfGone(const Outgoing &o, const MessageOutcome &outcome);
    // With a pause set, every reply the run gets counts toward a burst of deferrals.
    bool burstAfter(int code, const QString &text);

    SendRunContext &m_c;
    const RunPlan &m_plan;
    RunState &m_run;
    std::optional<SendPace> &m_pace;
    DeferralBurst m_burst;
};

} // namespace campaign::sending
