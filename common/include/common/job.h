#pragma once

#include <common/error.h>
#include <common/operator.h>

#include <QList>
#include <QString>

#include <functional>
#include <utility>

// The shape every long job of the program takes: a function of a context that holds the operator
// interfaces, one stop token and one pacer (the EventPump), returning one JobResult. The window runs
// it and shows its ending once, so a job never shows its own box or progress line at its end.
namespace common {

enum class JobEnd {
    Completed, // Concluído: the work is done
    Limit,     // Limite: a limit ended it (the per-run limit, the provider's)
    Stopped,   // Parado: Parar, closing the window, a termination signal
    Failed,    // Falhou: an error ended it; the error box says which
};

struct JobResult {
    JobEnd end = JobEnd::Completed;
    // Why it ended, in the words of the job's own records (a send run's end reason); may be empty.
    QString reason;
    // The line that says how it ended; the progress line keeps it until the next job. Empty: the job
    // leaves no line.
    QString summary;
    // The information box that closes the job; empty: none.
    QString box;
    // The job's status line, and its texts while the box is open and after it; empty texts leave it.
    StatusText *status = nullptr;
    QString statusDuringBox;
    QString statusAfterBox;
    // What it did, by name, for whoever reports on the job.
    QList<std::pair<QString, qint64>> counts;
};

// A job that failed partway: the message goes to the error box, the result's line to the progress
// line.
class JobFailed : public Error {
public:
    JobFailed(const QString &message, JobResult result) : Error(message), m_result(std::move(result))
    {
        m_result.end = JobEnd::Failed;
    }
    const JobResult &result() const noexcept { return m_result; }

private:
    JobResult m_result;
};

// What every job works with besides its own displays and settings.
struct JobContext {
    Dialogs &dialogs;
    EventPump &events; // the pacer and the stop token
};

// Runs a job and shows its ending once: the summary on the progress line, then the status and the box.
// A JobFailed shows its summary and its status after the box, and goes on to the caller, which
// shows the error box. The window runs every job through it, and tests the jobs they run.
JobResult runJob(JobContext &context, const std::function<JobResult()> &job);

} // namespace common
