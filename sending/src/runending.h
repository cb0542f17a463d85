#pragma once

#include "runstate.h"

#include <sending/sendrun.h>

namespace campaign::sending {

class Connections;

// How a pace cap or a burst of deferrals ended the run: the line, and what the box says.
struct PaceEnding {
    QString line;   // "Limite de envios por hora atingido; próxima janela às 14:05"
    QString window; // "hora" or "dia"; empty: a pause
    QString at;     // HH:MM
    QString box(int accepted) const;
};

// Why a run failed: the failure's first line (which the status keeps after the box) and what the
// progress line says of it.
struct RunFailure {
    QString headline;
    QString why;              // "servidor SMTP host:25 perdido; "
    bool seeTheReport = true; // the report has the messages of the run
};

// The ledger's end reason (FIM_MOTIVO) of a run that ended so.
QString endReason(SendEnd end);

// How a send run ends, as the window shows it: the job's result, its reason, the box, the status and
// the progress line, from the run's counts. A failed run needs its failure; a paced one its pace.
common::JobResult runEnding(const SendResult &counts, common::StatusText &status, const PaceEnding &pace = {},
                            const RunFailure *failure = nullptr);

// Where a run ends: the run's row closed with its reason and committed, the connections closed, the
// counts and the ending written into the result.
class RunEnd {
public:
    RunEnd(SendRunContext &c, const RunPlan &plan, RunState &run, Connections &connections)
        : m_c(c), m_plan(plan), m_run(run), m_connections(connections)
    {
    }

    SendResult &finish(SendEnd end);
    // The server is gone for good: the run ends as failed, naming the server and the counts.
    [[noreturn]] void failLost(const QString &headline, const QString &why,
                               const QString &what = QStringLiteral("servidor SMTP %1 perdido; "));
    // The message that lost the connection is lost again on the new one: the server cannot take the
    // run's messages.
    [[noreturn]] void failLostAgain(const QString &why);
    // The session lost LossesAfterTheEnd::kLimit messages after their end, one after another: the
    // server takes the messages and never says so, and the run ends before it records the whole
    // listing unconfirmed.
    [[noreturn]] void failUnconfirmed(const QString &why);

    // How a pace cap or a burst ended the run, set by whoever saw it.
    PaceEnding pace;

private:
    // The listing's size, for the rows a run that ends early did not reach (read here if not yet).
    int rowsTotal();
    void closeRun(const QString &reason);

    SendRunContext &m_c;
    const RunPlan &m_plan;
    RunState &m_run;
    Connections &m_connections;
};

} // namespace campaign::sending
