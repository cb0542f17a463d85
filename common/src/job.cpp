#include <common/job.h>

namespace common {

JobResult runJob(JobContext &context, const std::function<JobResult()> &job)
{
    JobResult result;
    try {
        result = job();
    } catch (const JobFailed &failed) {
        const JobResult &r = failed.result();
        if (!r.summary.isEmpty())
            context.events.showProgress(r.summary);
        // The status says it failed, so it does not keep the step the job was at.
        if (r.status && !r.statusAfterBox.isEmpty())
            r.status->setText(r.statusAfterBox);
        throw;
    }
    if (!result.summary.isEmpty())
        context.events.showProgress(result.summary);
    const auto setStatus = [&result](const QString &text) {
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
