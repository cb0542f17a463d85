#pragma once

#include "outgoing.h"
#include "runending.h"
#include "runstate.h"
#include "sendsession.h"
#include "settlement.h"

#include <campaign/message.h>
#include <delivery/returnkey.h>
#include <store/loggedaddresses.h>

#include <QSet>
#include <optional>

namespace campaign::sending {

// The next contact to send, from the row the listing stands on: those already sent and those on the
// block list are passed over, and so are those whose domains take no mail or are at their cap. The
// one found has its message rendered.
class ContactSource {
public:
    struct Found {
        std::optional<Outgoing> contact;
        bool deferred = false; // the row's address is still on its way: it is left for later
    };
    struct Sets {
        const QSet<QString> &blockList;       // lower case
        const QSet<QString> &noMail;          // domains confirmed to take no mail
        const store::LoggedAddresses &logged; // already sent
    };

    ContactSource(SendRunContext &c, RunState &run, CampaignMessage &message, const std::optional<ReturnKey> &returnKey,
                  Sets sets, const std::optional<SendPace> &pace)
        : m_c(c), m_run(run), m_message(message), m_returnKey(returnKey), m_sets(sets), m_pace(pace)
    {
    }

    // A row with an address still on its way (in lower case) is left for later (deferred): whether it
    // was sent depends on that message's outcome.
    Found next(const QSet<QString> &onTheirWay);

private:
    // Gives the row an outcome without a message; false when it is to be sent.
    bool passOver(const QString &email);
    bool atDomainCap(const QString &email);
    Outgoing take(const QString &email);
    // The contact's addresses that may go out; a bad one is logged and left out. False when none is
    // left: the contact is invalid and nothing is sent.
    bool takeValidAddresses(Outgoing &o);
    void render(Outgoing &o);

    SendRunContext &m_c;
    RunState &m_run;
    CampaignMessage &m_message;
    const std::optional<ReturnKey> &m_returnKey;
    Sets m_sets;
    const std::optional<SendPace> &m_pace;
    QSet<QString> m_domainsAtCap; // logged once each
};

// The stop points every loop shares: the provider's pace between messages, the per-run limit read anew
// after every attempt, and the ends they make.
class StopPoints {
public:
    StopPoints(SendRunContext &c, const RunPlan &plan, std::optional<SendPace> &pace, RunEnd &end)
        : m_c(c), m_plan(plan), m_pace(pace), m_end(end)
    {
    }

    bool paced() const { return m_pace.has_value(); }
    SendPace::Check paceNow() const { return m_pace->check(m_c.clock()); }
    // Another message may go only when the success of the `owed` ones on their way cannot reach the
    // limit, and the pace lets one go now.
    bool room(qsizetype owed) const;
    // The hour or the day is full: the run ends, saying when the next window opens.
    bool capReached(const SendPace::Check &due);
    // Waits through the event loop until the pace lets the next message go; false when a stop cut it.
    bool waitForPace(const QDateTime &until);
    // A wait long enough for the server to drop an idle connection.
    bool quitsBefore(const QDateTime &until) const { return m_c.clock().secsTo(until) > m_c.smtpIdle.count(); }
    // The counter has reached the per-run limit, read now.
    bool atRunLimit() const { return m_c.iEnviados >= m_plan.perRunLimitNow(); }
    // The run ends at the per-run limit: its log line, and the counter starts again.
    void endAtRunLimit();
    // A burst of deferrals: the run pauses until the pause is over.
    void pauseForBurst();
    bool stopRequested() const { return m_c.events.stopRequested(); }

private:
    SendRunContext &m_c;
    const RunPlan &m_plan;
    std::optional<SendPace> &m_pace;
    RunEnd &m_end;
};

// The parts one loop over the listing drives.
struct Dispatch {
    SendRunContext &c;
    const RunPlan &plan;
    RunState &run;
    Connections &connections;
    ContactSource &contacts;
    Settlement &settlement;
    StopPoints &stops;
    RunEnd &end;
};

// One session: each contact's envelope, record and message, with PIPELINING the next contact's
// envelope and record behind the message's end. A lost connection is made again once for each loss.
SendEnd sendOverOneSession(Dispatch &d);
// Several sessions with the same server, each chaining its next envelope behind its message's end.
SendEnd sendOverSessions(Dispatch &d, int wanted);

} // namespace campaign::sending
