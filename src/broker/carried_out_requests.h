#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/journal.h"
#include "base/mutex.h"
#include "broker/types.h"

namespace tavix::broker {

// The identity of a request, for telling a redelivery of it apart from a new
// request: a redelivery repeats the body and the properties byte for byte,
// so the identity takes a digest (SHA-256) of the body with the message id
// and the correlation id. Empty for a request that has neither id (an empty
// id counts as none): such a request is never taken for a redelivery.
[[nodiscard]] std::string requestIdentity(const Delivery& request);

// The last request each queue carried out, with its reply, so that one
// delivered again (its acknowledgement was lost in an outage or a crash) is
// answered without doing its effect a second time: a receipt is not printed
// twice, a drawer not opened twice.
//
// The redelivered flag says only that the broker handed the request out
// before, not that it was carried out: a request lost on its way to the box
// comes back marked so too. With a prefetch of 1 the broker sends a queue's
// next request only once the previous one's acknowledgement reached it, so a
// redelivery can only repeat the queue's last request, and only while no
// later request of that queue has arrived: the last record is "settled" by
// the next request of its queue, and a settled record answers nothing.
//
// Kept in memory and in a journal file in the working directory
// (base::Journal), so that it survives a crash or restart of the agent:
// `remember` returns once the request is on disk. The journal is rewritten
// with only each queue's unsettled record once it holds `compactAfter`
// records more than those; the slow part of that rewrite runs without
// holding up the other queues.
//
// Where the journal cannot be opened or written (a read-only directory, a
// full disk) the failure is logged and the record goes on in memory: a
// redelivery after a restart is then carried out again.
//
// Thread-safe: every queue server of the process shares one record.
class CarriedOutRequests {
public:
    struct Options {
        std::size_t compactAfter = 256;
        // The journal's largest size read back at start-up. Replies over
        // 4 KiB are not recorded, so the journal stays far below it.
        std::size_t maxJournalBytes = 4 * 1024 * 1024;
    };

    // Opens (or creates) the journal at `path` and reads it back.
    explicit CarriedOutRequests(const std::filesystem::path& path) : CarriedOutRequests(path, Options{}) {}
    CarriedOutRequests(const std::filesystem::path& path, Options options);
    static std::shared_ptr<CarriedOutRequests> open(const std::filesystem::path& path, Options options)
    {
        return std::make_shared<CarriedOutRequests>(path, options);
    }
    static std::shared_ptr<CarriedOutRequests> open(const std::filesystem::path& path)
    {
        return std::make_shared<CarriedOutRequests>(path);
    }

    virtual ~CarriedOutRequests() = default;
    CarriedOutRequests(const CarriedOutRequests&) = delete;
    CarriedOutRequests& operator=(const CarriedOutRequests&) = delete;

    // The reply of the request `identity` on `queue` when it is the queue's
    // last request and still unsettled; an empty identity matches nothing.
    [[nodiscard]] std::optional<std::string> reply(const std::string& queue, const std::string& identity) const;

    // Records that the request `identity` on `queue` was carried out and
    // answered `reply`: it becomes the queue's last request (and settles the
    // one before). Returns once it is on disk (or its write failed). Virtual
    // for tests that end the process right after it.
    virtual void remember(const std::string& queue, const std::string& identity, const std::string& reply);

    // A request of `queue` that was not carried out arrived after the last
    // one: that one is settled. Returns once this is on disk, when there was
    // an unsettled one.
    void settle(const std::string& queue);

    // ---- Requests under way -------------------------------------------------
    // An effect that a crash can cut short after it began outside the agent
    // (a job that lpr goes on handing to the spooler) is marked before it
    // starts, with a note that finds it again (the print job's name). Each
    // queue has at most one mark (prefetch 1: one request at a time); a new
    // mark replaces the old one, and remember() of the same request, or
    // unmark(), removes it. A mark that outlives the process says: this
    // request may or may not have had its effect; ask the outside world.

    // Marks the request `identity` on `queue` as started, with `note`;
    // returns once it is on disk (or its write failed, which is logged).
    void markStarted(const std::string& queue, const std::string& identity, const std::string& note);
    // The note of a started mark of this request on `queue`, if any.
    [[nodiscard]] std::optional<std::string> started(const std::string& queue, const std::string& identity) const;
    // The request ended without an effect worth recording (answered
    // "ERROR"): its mark goes, so a redelivery of it is carried out again.
    void unmark(const std::string& queue, const std::string& identity);

    // Where the record is kept and how many requests it holds (all queues),
    // as the box's diagnostics show it.
    struct Summary {
        bool onDisk = false;  // false: in memory only
        std::size_t requests = 0;
    };
    [[nodiscard]] Summary summary() const;

private:
    struct Last {
        std::string identity;  // empty: settled
        std::string reply;
    };
    void record(const std::string& queue, Last last) REQUIRES(mutex_);
    // Lets go of mutex_ for the slow part of the rewrite.
    void compact() REQUIRES(mutex_);
    void appendRecord(const std::string& bytes) REQUIRES(mutex_);
    // Applies one journal record of a started mark or its removal; false
    // for bytes that are no such record.
    bool readMark(std::string_view bytes) REQUIRES(mutex_);

    const Options options_;
    mutable base::Mutex mutex_;
    std::optional<base::Journal> journal_ GUARDED_BY(mutex_);
    std::map<std::string, Last> last_ GUARDED_BY(mutex_);
    std::map<std::string, Last> startedByQueue_ GUARDED_BY(mutex_);  // Last::reply holds the note
    std::size_t journalRecords_ GUARDED_BY(mutex_) = 0;
    std::size_t compactAt_ GUARDED_BY(mutex_) = 0;
    bool compacting_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavix::broker
