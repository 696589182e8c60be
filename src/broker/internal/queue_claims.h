#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace tavix::broker::internal {

// Which queue server serves each queue of one connection, and whether its
// subscription is live.
//
// A queue has at most one server. While that server's subscription is live
// (being made, or delivering) nobody else may take the queue: a second
// server would only race it for the exclusive consumer. Once the
// subscription is not live any more (refused, cancelled by the broker, its
// stream ended in an outage) a new server may take the queue over; the old
// one notices at its next attempt and ends. So whenever a check finds the
// queue without a consumer, the server it starts declares the queue again
// and consumes it, and servers never pile up.
//
// A server holds its claim by a ticket that no other claim on this object
// ever gets.
//
// Thread-safe.
class QueueClaims {
public:
    using Ticket = std::uint64_t;

    // True when a server holds `queue` and its subscription is live.
    bool isLive(const std::string& queue) const;

    // Makes the caller the server of `queue` unless the current server's
    // subscription is live; nothing then.
    std::optional<Ticket> take(const std::string& queue);

    // The holder of `ticket` is about to subscribe: marks the subscription
    // live and answers true, or answers false when the queue has passed to
    // another server (the caller must then end).
    bool subscribing(const std::string& queue, Ticket ticket);

    // The holder's subscription was accepted by the broker (consume-ok).
    void subscribed(const std::string& queue, Ticket ticket);

    // The holder's subscription is not live any more.
    void lapsed(const std::string& queue, Ticket ticket);

    // Waits until the server of `queue` has its subscription accepted by the
    // broker; false when it has not after `timeout`.
    bool awaitSubscribed(const std::string& queue, std::chrono::milliseconds timeout) const;

    // Whether `ticket` still holds `queue`.
    bool holds(const std::string& queue, Ticket ticket) const;

    // The holder is done with `queue`; a claim that passed on is left alone.
    void release(const std::string& queue, Ticket ticket);

private:
    struct Claim {
        Ticket ticket;
        bool live;
        bool subscribed;  // accepted by the broker; implies live
    };
    mutable base::Mutex mutex_;
    mutable base::ConditionVariable subscriptionMade_;
    std::map<std::string, Claim> claims_ GUARDED_BY(mutex_);
    Ticket lastTicket_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tavix::broker::internal
