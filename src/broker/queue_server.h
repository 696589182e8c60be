#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tavix::broker {

class CarriedOutRequests;
class Connection;

// What a request handler gives back: the reply text, and an error that is
// not sent anywhere (only the text reaches the requester).
struct Reply {
    std::string text;
    std::optional<base::Error> error;
    // The request changed something outside the agent that must not happen
    // twice (a job handed to the spooler, a drawer opened). Such a request,
    // delivered again after its acknowledgement was lost, is answered with
    // this reply instead of being carried out again (see Serve).
    bool carriedOut = false;
    // The reply's content type; none: "text/plain".
    std::optional<std::string> contentType = std::nullopt;
};

// A request handler: takes the request body as text, byte for byte.
using RequestHandler = std::function<Reply(const std::string& body)>;

// What a handler whose effect a crash could cut short learns and records
// about its request (see CarriedOutRequests' started marks): a print job that
// lpr goes on handing to the spooler after the agent was killed.
class RequestProgress {
public:
    RequestProgress() = default;  // no record: nothing is kept
    RequestProgress(CarriedOutRequests* record, std::string queue, std::string identity,
                    std::optional<std::string> startedBefore);

    // For a redelivered request: the note that an earlier run of it marked
    // when it started its effect and that has no outcome recorded (the
    // agent ended in between); nothing otherwise.
    [[nodiscard]] const std::optional<std::string>& startedBefore() const { return startedBefore_; }
    // Marks the request as started with `note`, before the effect starts;
    // returns once the mark is on disk. No-op without a record.
    void starting(const std::string& note) const;
    // Whether starting() was called.
    [[nodiscard]] bool marked() const { return marked_; }

private:
    CarriedOutRequests* record_ = nullptr;
    std::string queue_;
    std::string identity_;
    std::optional<std::string> startedBefore_;
    mutable bool marked_ = false;
};

// A request handler that also gets its request's progress record.
using ProgressRequestHandler = std::function<Reply(const std::string& body, const RequestProgress& progress)>;

// Serves the request queue `queue` on `conn`: declares it (durable, of the
// connection's queue type, classic unless its options say quorum),
// sets a prefetch of 1 and subscribes exclusively as "consumer-<queue>". Each
// request's body goes to `action`; its text is published to the default
// exchange with the request's reply-to as routing key, content type
// "text/plain" and the request's correlation id, then the request is
// acknowledged (the handler may name another content type for its reply),
// one request at a time in delivery order, on the caller's
// thread. After an outage the subscription is made again, after the
// connection's recovery pause, on the channel that the wrapper reopens
// with the same prefetch; a refused subscription is tried again the same way.
//
// One server per queue and connection (QueueClaims): a call for a queue whose
// server's subscription is live returns at once. A call for a queue whose
// server's subscription is not live (refused, cancelled by the broker, ended
// in an outage) declares the queue again and takes the queue over; the old
// server ends at its next attempt. A failed set-up logs its reason and
// returns, leaving any old server in place (a queue that exists with the
// other type gets a second line that says so). Once serving it does not return,
// except after the program's own close of the connection (shutdown) or when
// a newer server took the queue over. Callers run it on a thread of its own.
//
// With `record`, a request that the handler reports carried out is written
// to it (after the handler, before the reply and the acknowledgement), and a
// request that the broker delivers again (redelivered) and that the record
// knows is answered with its first reply and acknowledged without running
// the handler. A request not marked redelivered always runs the handler.
void Serve(const std::shared_ptr<Connection>& conn, const std::string& queue, const RequestHandler& action,
           const std::shared_ptr<CarriedOutRequests>& record = nullptr);
// The same for a handler that marks its effect as started (RequestProgress).
// A request it marked and that was not carried out has its mark removed
// once the handler returns.
void Serve(const std::shared_ptr<Connection>& conn, const std::string& queue, const ProgressRequestHandler& action,
           const std::shared_ptr<CarriedOutRequests>& record = nullptr);

}  // namespace tavix::broker
