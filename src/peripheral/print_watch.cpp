/*
 * Asks the spooler about one print job, before and after its handover, and turns the answers into
 * a success or an error. The connection is made on first use and shared by all later questions.
 * When the spooler cannot answer, notFollowed() sets unfollowable_, and a later follow() then
 * returns success at once, leaving lpr's outcome to stand. Otherwise the job is looked up by name
 * and polled by id until it ends or its deadline passes, and every failure found while polling
 * leaves through failJob(). Success therefore means either printed or not known.
 */
#include "peripheral/print_watch.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "base/log.h"
#include "peripheral/spooler_snapshots.h"

namespace tavix::peripheral {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a job is asked about: often at first, since a working printer's
// job leaves within a fraction of a second and the reply waits for it, then
// less often (a local IPP request costs the spooler well under a
// millisecond).
milliseconds pollInterval(Clock::duration elapsed)
{
    const auto ms = std::chrono::duration_cast<milliseconds>(elapsed);
    // A tenth of the time waited so far, within limits: 20 ms gives 2, raised to 5; 400 ms gives
    // 40; from 1 s on it stays at 100.
    return std::clamp(ms / 10, milliseconds(5), milliseconds(100));
}

std::string joined(const std::vector<std::string>& values)
{
    std::string text;
    for (const std::string& value : values)
        text += (text.empty() ? "" : ",") + value;
    return text.empty() ? "none" : text;
}

}  // namespace

// Contacts nobody yet. The environment and the snapshots are held by reference, so both must
// outlive this object.
PrintWatch::PrintWatch(std::string queue, const base::ChildEnvironment& environment, SpoolerSnapshots& snapshots,
                       milliseconds bound)
    : queue_(std::move(queue)), environment_(environment), snapshots_(snapshots), bound_(bound)
{
}

// A failed connect is not remembered here: the next call tries again, so checkQueue() can still
// connect after resume() could not.
bool PrintWatch::session()
{
    if (session_)
        return true;
    auto connected = spooler::Session::connect(environment_);
    if (!connected) {
        notFollowed("the spooler cannot be reached (" + connected.error().text() + ")");
        return false;
    }
    session_ = std::move(*connected);
    return true;
}

// Nothing in this class clears unfollowable_ again, so it holds for the rest of the job. The
// snapshots are updated on each call, while firstUnfollowed() decides whether a log line is
// written.
void PrintWatch::notFollowed(const std::string& why)
{
    unfollowable_ = true;
    snapshots_.recordUnavailable(queue_, why);
    snapshots_.recordFollowed(queue_, false);
    if (snapshots_.firstUnfollowed(queue_))
        base::log::failuref("Print jobs on queue %s are not followed: %s; \"OK\" means handed to the spooler",
                            queue_.c_str(), why.c_str());
}

base::Status PrintWatch::checkQueue()
{
    // Success, not an error: a spooler that cannot be asked must not keep the job from being
    // handed to lpr.
    if (!session())
        return {};
    auto printer = session_->printer(queue_);
    if (!printer) {
        if (printer.error().code == spooler::kNotFound)
            notFollowed("the spooler " + session_->server() + " has no queue of that name");
        else
            notFollowed("the spooler cannot be asked (" + printer.error().text() + ")");
        return {};
    }
    // Recorded before the trouble check, so that a queue refused below shows up in the snapshots
    // too.
    snapshots_.recordPrinter(queue_, *printer);
    if (!printer->inTrouble())
        return {};
    std::string state = printer->stateName() + (printer->accepting ? ", accepting jobs" : ", not accepting jobs");
    base::log::failuref("Print queue %s cannot print (%s; reasons %s%s%s): job not handed over", queue_.c_str(),
                        state.c_str(), printer->reasonsText().c_str(), printer->message.empty() ? "" : "; ",
                        printer->message.c_str());
    return base::fail("print queue " + queue_ + " cannot print: " + state + ", reasons " + printer->reasonsText());
}

// An empty result means either that no such job exists or that a listing failed. Only the second
// sets unfollowable_, which is how follow() tells them apart.
std::optional<spooler::Job> PrintWatch::find(const std::string& jobName)
{
    // Most jobs are still there; an ended one only in the history, which
    // can be long, so that is asked second.
    for (spooler::Which which : {spooler::Which::kNotCompleted, spooler::Which::kAll}) {
        auto jobs = session_->jobs(queue_, which);
        if (!jobs) {
            notFollowed("the spooler cannot list its jobs (" + jobs.error().text() + ")");
            return std::nullopt;
        }
        std::optional<spooler::Job> newest;
        for (const spooler::Job& job : *jobs)
            if (job.name == jobName)
                newest = job;  // oldest first: the last one is the newest
        // Only the list of unfinished jobs is recorded; the history from the second pass would
        // pass old jobs off as waiting ones.
        if (which == spooler::Which::kNotCompleted)
            snapshots_.recordJobs(queue_, *jobs);
        if (newest)
            return newest;
    }
    return std::nullopt;
}

base::Status PrintWatch::follow(const std::string& jobName)
{
    // Taken before connecting and searching, so the time those need counts against the bound.
    const Clock::time_point deadline = Clock::now() + bound_;
    if (unfollowable_ || !session())
        return {};
    std::optional<spooler::Job> job = find(jobName);
    if (unfollowable_)
        return {};
    if (!job) {
        notFollowed("no job named " + jobName +
                    " after lpr (the lpr on PATH is not this spooler's client, or the "
                    "spooler keeps no job history)");
        return {};
    }
    return followJob(std::move(*job), deadline);
}

// `outcome` is written only when true is returned. On false, Print() goes on to hand the job over
// anew.
bool PrintWatch::resume(const std::string& jobName, bool followIt, base::Status& outcome)
{
    if (!session())
        return false;
    std::optional<spooler::Job> job = find(jobName);
    if (!job)
        return false;
    base::log::printf("Print job %d (%s) on queue %s was handed over before a restart: answered from it, not printed "
                      "again",
                      job->id, jobName.c_str(), queue_.c_str());
    // Without `followIt`, finding the job is enough for success and its state is not looked at.
    // With it, the job gets a full bound from now, however long it has been in the spooler.
    outcome = followIt ? followJob(std::move(*job), Clock::now() + bound_) : base::Status{};
    return true;
}

// The state is judged before the clock, so a job seen completed in the last poll succeeds even if
// the deadline has passed meanwhile.
base::Status PrintWatch::followJob(spooler::Job job, Clock::time_point deadline)
{
    const Clock::time_point start = Clock::now();
    for (;;) {
        switch (job.state) {
        case spooler::kJobCompleted:
            snapshots_.recordFollowed(queue_, true);
            snapshots_.recordJobEnded(queue_, job.id);
            return {};
        case spooler::kJobCanceled:
        case spooler::kJobAborted:
        case spooler::kJobHeld:
        case spooler::kJobStopped:
            return failJob(job, job.stateName());
        default:
            break;
        }
        if (job.state == spooler::kJobPending) {
            // A stopped queue prints nothing until someone starts it again.
            if (auto printer = session_->printer(queue_); printer && printer->state == spooler::kPrinterStopped)
                return failJob(job, "pending on a stopped queue");
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return failJob(job, "still " + job.stateName() + " after " + std::to_string(bound_.count()) + " ms");
        // The sleep is cut to the time left, so the job is asked about once more at the deadline:
        // with 50 ms left and an interval of 100 ms, it sleeps 50.
        std::this_thread::sleep_for(std::min<Clock::duration>(pollInterval(now - start), deadline - now));
        auto next = session_->job(job.id);
        if (!next) {
            // Gone from the spooler (no history kept) or out of reach: the
            // spooler cannot tell any more; lpr's outcome stands.
            notFollowed("job " + std::to_string(job.id) + " could not be asked about (" + next.error().text() + ")");
            return {};
        }
        job = std::move(*next);
    }
}

// Always returns an error, even when the cancel fails; the text then says the job may still be
// there.
base::Status PrintWatch::failJob(const spooler::Job& job, const std::string& how)
{
    snapshots_.recordFollowed(queue_, true);
    std::string printerText = "unknown";
    // Asked before the cancel, so the log shows the printer as it was when the job failed. Without
    // an answer it stays "unknown".
    if (auto printer = session_->printer(queue_)) {
        snapshots_.recordPrinter(queue_, *printer);
        printerText = printer->stateName() + ", reasons " + printer->reasonsText();
        if (!printer->message.empty())
            printerText += " (" + printer->message + ")";
    }
    std::string cancelled = "cancelled";
    if (!job.ended()) {
        if (base::Status done = session_->cancel(job.id); !done)
            cancelled = "NOT cancelled: " + done.error().text();
    } else {
        cancelled = "not printed";
    }
    base::log::failuref("Print job %d on queue %s %s (job reasons %s; printer %s): %s", job.id, queue_.c_str(),
                        how.c_str(), joined(job.reasons).c_str(), printerText.c_str(), cancelled.c_str());
    // Listed after the cancel, so that the snapshot reflects its effect.
    if (auto jobs = session_->jobs(queue_, spooler::Which::kNotCompleted))
        snapshots_.recordJobs(queue_, *jobs);
    return base::fail("print job " + std::to_string(job.id) + " on queue " + queue_ + " " + how + ": " + cancelled);
}

}  // namespace tavix::peripheral
