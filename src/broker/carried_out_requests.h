#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/journal.h"
#include "broker/types.h"

namespace tavix::broker {

// The identity of a request, for telling a redelivery of it apart from a new
// request: its message id when the requester set one, otherwise its
// correlation id together with a digest (SHA-256) of its body.
[[nodiscard]] std::string requestIdentity(const Delivery& request);

// The requests this box carried out recently, with the reply each got, so
// that one delivered again (its acknowledgement was lost in an outage or a
// crash) is answered without doing its effect a second time: a receipt is
// not printed twice, a drawer not opened twice.
//
// Kept per queue (the most recent `perQueue` requests of each; with a
// prefetch of 1 only the last one or two of a queue can come again) in
// memory and in a journal file in the working directory (base::Journal), so
// that it survives a crash or restart of the agent: `remember` returns once
// the request is on disk. The journal is rewritten with only the recent
// requests once it holds `compactAfter` records more than those.
//
// Where the journal cannot be opened or written (a read-only directory, a
// full disk) the failure is logged and the record goes on in memory: a
// redelivery after a restart is then carried out again.
//
// Thread-safe: every queue server of the process shares one record.
class CarriedOutRequests {
public:
    struct Options {
        std::size_t perQueue = 16;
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

    // The reply of the request `identity` on `queue`, when it was carried out.
    [[nodiscard]] std::optional<std::string> reply(const std::string& queue, const std::string& identity) const;

    // Records that the request `identity` on `queue` was carried out and
    // answered `reply`; returns once it is on disk (or its write failed).
    // Virtual for tests that end the process right after it.
    virtual void remember(const std::string& queue, const std::string& identity, const std::string& reply);

    // Where the record is kept and how many requests it holds (all queues),
    // as the box's diagnostics show it.
    struct Summary {
        bool onDisk = false;  // false: in memory only
        std::size_t requests = 0;
    };
    [[nodiscard]] Summary summary() const;

private:
    struct Entry {
        std::string identity;
        std::string reply;
    };
    void add(const std::string& queue, Entry entry);  // mutex_ held
    void compact();                                   // mutex_ held

    const Options options_;
    mutable std::mutex mutex_;
    std::optional<base::Journal> journal_;              // guarded by mutex_
    std::map<std::string, std::deque<Entry>> byQueue_;  // guarded by mutex_; oldest first
    std::size_t kept_ = 0;                              // guarded by mutex_: entries in byQueue_
    std::size_t journalRecords_ = 0;                    // guarded by mutex_
    std::size_t compactAt_ = 0;                         // guarded by mutex_
};

}  // namespace tavix::broker
