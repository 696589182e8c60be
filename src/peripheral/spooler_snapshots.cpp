/*
 * Keeps the newest spooler answer for each queue, and two sets that let a message be reported
 * once, all under one mutex. Each record method locks, then goes through entry(), which creates
 * the queue's snapshot if needed and stamps it. The readers hand out copies made under the lock.
 */
#include "peripheral/spooler_snapshots.h"

#include <utility>

#include "base/mutex.h"

namespace tavix::peripheral {

QueueSnapshot& SpoolerSnapshots::entry(const std::string& queue)
{
    // operator[] adds a blank snapshot for an unseen queue, so a first report of any kind makes
    // get() find it.
    QueueSnapshot& snapshot = queues_[queue];
    snapshot.when = std::chrono::system_clock::now();
    return snapshot;
}

void SpoolerSnapshots::recordPrinter(const std::string& queue, const spooler::PrinterStatus& printer)
{
    base::MutexLock lock(mutex_);
    QueueSnapshot& snapshot = entry(queue);
    // An answer ends an earlier outage. recordUnavailable leaves `printer` alone, so the last
    // known state survives one.
    snapshot.unavailable.clear();
    snapshot.printer = printer;
}

void SpoolerSnapshots::recordJobs(const std::string& queue, std::vector<spooler::Job> jobs)
{
    base::MutexLock lock(mutex_);
    entry(queue).jobs = std::move(jobs);
}

void SpoolerSnapshots::recordJobEnded(const std::string& queue, int jobId)
{
    base::MutexLock lock(mutex_);
    std::erase_if(entry(queue).jobs, [jobId](const spooler::Job& job) { return job.id == jobId; });
}

void SpoolerSnapshots::recordUnavailable(const std::string& queue, const std::string& why)
{
    base::MutexLock lock(mutex_);
    entry(queue).unavailable = why;
}

void SpoolerSnapshots::recordFollowed(const std::string& queue, bool followed)
{
    base::MutexLock lock(mutex_);
    entry(queue).followed = followed;
    // Re-arms firstUnfollowed for this queue: its next call returns true again.
    if (followed)
        unfollowed_.erase(queue);
}

std::optional<QueueSnapshot> SpoolerSnapshots::get(const std::string& queue) const
{
    base::MutexLock lock(mutex_);
    auto found = queues_.find(queue);
    if (found == queues_.end())
        return std::nullopt;
    return found->second;
}

std::map<std::string, QueueSnapshot> SpoolerSnapshots::all() const
{
    base::MutexLock lock(mutex_);
    return queues_;
}

bool SpoolerSnapshots::firstUnfollowed(const std::string& queue)
{
    base::MutexLock lock(mutex_);
    return unfollowed_.insert(queue).second;
}

bool SpoolerSnapshots::firstComplaint(const std::string& text)
{
    base::MutexLock lock(mutex_);
    return complaints_.insert(text).second;
}

}  // namespace tavix::peripheral
