#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace tavix::agent {

// What the agent learns as it goes that nothing else keeps: the outcome of
// its last cloud calls, what the last inventory pass saw on the bus, and the
// last request each peripheral's queue answered. The box's diagnostics are
// built from it (with what the configuration, the broker connection and the
// log keep), so answering them runs no command and calls nobody.
//
// Thread-safe: written by the supervisor cycle, the hot-plug task and the
// queue servers, read by the box's own queue server.
class BoxFacts {
public:
    using Clock = std::chrono::system_clock;

    struct Outcome {
        Clock::time_point at;
        std::string what;   // what was called ("box", "peripheral 04b8:0e15"); empty for the health check
        std::string error;  // empty: it succeeded
    };

    // One device of the last listing: its ids, whether the allow-list
    // admitted it and, when admitted, its type indicator.
    struct ListedDevice {
        std::string vendorId;
        std::string productId;
        bool admitted = false;
        std::string typeIndicator;
    };
    struct Pass {
        Clock::time_point at;
        bool listed = false;  // false: the listing command failed or ran out of time
        std::vector<ListedDevice> devices;
    };

    struct Answer {
        Clock::time_point at;
        std::string reply;  // at most kMaxReplyBytes
    };
    static constexpr std::size_t kMaxReplyBytes = 64;

    BoxFacts() : startedAt_(Clock::now()), startedSteady_(std::chrono::steady_clock::now()) {}

    Clock::time_point startedAt() const { return startedAt_; }
    std::chrono::seconds uptime() const;

    void healthChecked(bool ok);
    void registered(std::string what, std::string error);
    void passDone(Pass pass);
    // The reply is kept cut to kMaxReplyBytes.
    void answered(const std::string& queue, const std::string& reply);

    std::optional<Outcome> lastHealthCheck() const;
    std::optional<Outcome> lastRegistration() const;
    std::optional<Pass> lastPass() const;
    std::optional<Answer> lastAnswer(const std::string& queue) const;

private:
    const Clock::time_point startedAt_;
    const std::chrono::steady_clock::time_point startedSteady_;
    mutable base::Mutex mutex_;
    std::optional<Outcome> health_ GUARDED_BY(mutex_);
    std::optional<Outcome> registration_ GUARDED_BY(mutex_);
    std::optional<Pass> pass_ GUARDED_BY(mutex_);
    std::map<std::string, Answer> answers_ GUARDED_BY(mutex_);  // by queue
};

}  // namespace tavix::agent
