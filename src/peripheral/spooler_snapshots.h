#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "spooler/spooler.h"

namespace tavix::peripheral {

// The spooler's last answer about one print queue, as printing learnt it.
struct QueueSnapshot {
    std::chrono::system_clock::time_point when{};
    // Empty when the spooler answered; else why it could not tell (not
    // reachable, queue unknown), and `printer` is what it said before.
    std::string unavailable;
    std::optional<spooler::PrinterStatus> printer;
    // The queue's jobs that had not ended, as last listed (after a job was
    // handed over), oldest first.
    std::vector<spooler::Job> jobs;
    // Whether the last job on the queue was followed to its end.
    bool followed = false;
};

// What printing learnt from the spooler, per print queue: the last answer
// (for whoever wants to show the printers' state), and which queues have
// been said, once, not to be followed.
//
// Thread-safe: every printer's queue server and the supervisor cycle share
// one.
class SpoolerSnapshots {
public:
    void recordPrinter(const std::string& queue, const spooler::PrinterStatus& printer);
    void recordJobs(const std::string& queue, std::vector<spooler::Job> jobs);
    // The job `jobId`, listed with the queue's jobs, has printed: the
    // spooler holds it no more.
    void recordJobEnded(const std::string& queue, int jobId);
    void recordUnavailable(const std::string& queue, const std::string& why);
    void recordFollowed(const std::string& queue, bool followed);

    [[nodiscard]] std::optional<QueueSnapshot> get(const std::string& queue) const;
    [[nodiscard]] std::map<std::string, QueueSnapshot> all() const;

    // True the first time `queue` is not followed after having been
    // followed (or ever): the caller logs why then, and not again until a
    // job on the queue was followed once more.
    [[nodiscard]] bool firstUnfollowed(const std::string& queue);
    // True the first time `text` is passed: an invalid setting is logged once.
    [[nodiscard]] bool firstComplaint(const std::string& text);

private:
    QueueSnapshot& entry(const std::string& queue) REQUIRES(mutex_);

    mutable base::Mutex mutex_;
    std::map<std::string, QueueSnapshot> queues_ GUARDED_BY(mutex_);
    std::set<std::string> unfollowed_ GUARDED_BY(mutex_);
    std::set<std::string> complaints_ GUARDED_BY(mutex_);
};

}  // namespace tavix::peripheral
