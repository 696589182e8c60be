#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tavix::broker {

class Connection;

// What a request handler gives back: the reply text, and an error that is
// not sent anywhere (only the text reaches the requester).
struct Reply {
    std::string text;
    std::optional<base::Error> error;
};

// A request handler: takes the request body as text, byte for byte.
using RequestHandler = std::function<Reply(const std::string& body)>;

// Serves the request queue `queue` on `conn`: declares it (durable, classic),
// sets a prefetch of 1 and subscribes exclusively as "consumer-<queue>". Each
// request's body goes to `action`; its text is published to the default
// exchange with the request's reply-to as routing key, content type
// "text/plain" and the request's correlation id, then the request is
// acknowledged, one request at a time in delivery order, on the caller's
// thread. After an outage the subscription is made again, after the
// connection's recovery pause, on the channel that the wrapper has reopened
// with the same prefetch; a refused subscription is tried again the same way.
//
// A queue that this connection already serves is left to its server: the
// call returns at once. A failed set-up logs its reason and returns. Once
// serving it does not return, except after the program's own close of the
// connection (shutdown). Callers run it on a thread of its own.
void Serve(const std::shared_ptr<Connection>& conn, const std::string& queue, const RequestHandler& action);

}  // namespace tavix::broker
