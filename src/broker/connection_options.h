#pragma once

#include <chrono>

namespace tavix::broker {

// The one pause of every recovery loop: redial, reopen, resubscribe.
inline constexpr std::chrono::seconds delay{5};
// The heartbeat interval proposed to the broker.
inline constexpr std::chrono::seconds kHeartbeat{10};

// The timings of one broker connection and of everything recovering on it.
// The defaults are the agent's; tests shorten them.
struct ConnectionOptions {
    // Proposed to the broker at login; the shorter of this and the broker's
    // proposal applies (this one when the broker proposes none). A peer
    // silent for two intervals counts as lost.
    std::chrono::seconds heartbeat = kHeartbeat;
    // The pause before each redial, channel reopen and renewed subscription.
    // The program's own close ends a pause at once.
    std::chrono::milliseconds pause = delay;
};

}  // namespace tavix::broker
