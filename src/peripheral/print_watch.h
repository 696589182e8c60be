#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/process.h"
#include "base/result.h"
#include "spooler/spooler.h"

namespace tavix::peripheral {

class SpoolerSnapshots;

// One print job's conversation with the spooler, around the `lpr` that hands
// it over: the queue asked before, the job found and followed after.
//
// Where the spooler cannot tell (not reachable, the queue unknown to it, no
// job of that name after lpr: the lpr on PATH is not its client), the job is
// not followed: its outcome is lpr's, and the queue is logged once as not
// followed, with the reason (again after a job on it was followed).
// Every answer is kept in `snapshots`.
//
// Used by one thread, for one job.
class PrintWatch {
public:
    PrintWatch(std::string queue, const base::ChildEnvironment& environment, SpoolerSnapshots& snapshots,
               std::chrono::milliseconds bound);

    // Asks the spooler about the queue before anything is handed over. An
    // error (the queue is stopped, not accepting jobs, or has an error
    // reason) means: hand nothing over, answer "ERROR"; it is logged.
    [[nodiscard]] base::Status checkQueue();

    // After lpr handed over the file whose base name is `jobName`: finds the
    // job and waits until it leaves the spooler or the bound (counted from
    // this call) passes. Completed, or not followed: success. Aborted,
    // cancelled, held, stopped (or its printer stopped), or still there at
    // the bound: the job is cancelled, so it never prints later, and the
    // error says how it ended; logged with the printer's state and reasons.
    [[nodiscard]] base::Status follow(const std::string& jobName);

    // For a request that may have handed `jobName` over before the agent
    // ended: true when the spooler has such a job on the queue, which is then
    // followed as above when `followIt` (its outcome in `outcome`); false
    // when it has none or cannot tell.
    [[nodiscard]] bool resume(const std::string& jobName, bool followIt, base::Status& outcome);

private:
    [[nodiscard]] bool session();  // connected, or logged why not
    void notFollowed(const std::string& why);
    [[nodiscard]] std::optional<spooler::Job> find(const std::string& jobName);
    [[nodiscard]] base::Status followJob(spooler::Job job, std::chrono::steady_clock::time_point deadline);
    [[nodiscard]] base::Status failJob(const spooler::Job& job, const std::string& how);

    const std::string queue_;
    const base::ChildEnvironment& environment_;
    SpoolerSnapshots& snapshots_;
    const std::chrono::milliseconds bound_;
    std::optional<spooler::Session> session_;
    bool unfollowable_ = false;  // the spooler cannot tell about this queue
};

}  // namespace tavix::peripheral
