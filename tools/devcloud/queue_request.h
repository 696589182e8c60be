#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace tavix::devcloud {

// One request sent to an agent's queue the way the cloud sends it: published
// through the default exchange with the queue name as routing key, a reply-to
// queue and a fresh correlation id; the answer is the first message on the
// reply-to queue that carries that correlation id.
struct QueueRequest {
    std::string brokerUrl;  // amqp://user:password@host:port/vhost
    std::string queue;
    std::string body;
    std::chrono::milliseconds timeout{10'000};  // bounds the whole exchange, connecting included
};

// Errors of sendQueueRequest besides the broker's own: timedOut() when no
// reply came in time, condition kNotFound when there is no queue of that name.

// Sends the request and waits for its reply; the reply's body byte for byte.
// The request expires (per-message TTL) when the time-out does, so a request
// nobody took in time is not answered later.
// The request is published as mandatory: while no queue of that name exists
// the broker returns it, and it is published again every 250 ms until the
// time-out, so an agent that is about to declare its queue still gets it.
//
// Reentrant: each call uses a connection of its own.
[[nodiscard]] base::Result<std::string> sendQueueRequest(const QueueRequest& request);

}  // namespace tavix::devcloud
