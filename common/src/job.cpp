/*
 * Runs a job, then shows its outcome in order: progress text, status, information box, final
 * status.
 */
#include <common/job.h>

namespace common {

JobResult runJob(JobContext &context, const std::function<JobResult()> &job)
{
    JobResult result;
    try {
        result = job();
    } catch (const JobFailed &failed) {
        if (!failed.result().summary.isEmpty())
            context.events.showProgress(failed.result().summary);
        // The caller gets the same exception, and the status and box steps below are skipped.
        throw;
    }
    if (!result.summary.isEmpty())
        context.events.showProgress(result.summary);
    const auto setStatus = [&result](const QString &text) {
        // Without a status target nothing is set, and an empty text leaves the current status
        // standing.
        if (result.status && !text.isEmpty())
            result.status->setText(text);
    };
    setStatus(result.statusDuringBox);
    if (!result.box.isEmpty())
        context.dialogs.information(result.box);
    setStatus(result.statusAfterBox);
    return result;
}

} // namespace common
