#pragma once

#include <amqp.h>

#include <chrono>
#include <optional>
#include <string>

namespace tavix::bench {

// The cloud's side of the soak: one connection to the local broker (straight
// on 127.0.0.1:5672, not through the bench's proxy, so requests keep coming
// while the box's link is cut), an exclusive reply queue, requests published
// through the default exchange with reply-to and a correlation id, and the
// replies read back one by one. Used from one thread; throws
// std::runtime_error when the broker fails it.
class Requester {
public:
    explicit Requester(const std::string& vhost);
    ~Requester();
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    void send(const std::string& queue, const std::string& body, const std::string& correlationId);

    struct Reply {
        std::string correlationId;
        std::string body;
    };
    // The next reply, or nothing once `timeout` passed without one.
    std::optional<Reply> receive(std::chrono::microseconds timeout);

private:
    void check(amqp_rpc_reply_t reply, const char* what);

    amqp_connection_state_t state_ = nullptr;
    std::string replyQueue_;
};

}  // namespace tavix::bench
