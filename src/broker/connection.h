#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "broker/connection_options.h"

namespace tavix::broker {

class AmqpConnection;
class Channel;

// The broker connection as its holders see it: the same object for the life
// of the process, while its redial task replaces the AMQP connection inside
// after an unexpected close (network loss, missed heartbeats, a
// connection.close from the broker). While a redial is pending the wrapper
// holds the closed connection, so operations through it fail at once with the
// "not open" error. The recovery never logs.
//
// Thread-safe: the inner connection is swapped under a short lock; a reader
// that got the previous one merely sees its operations fail.
class Connection : public std::enable_shared_from_this<Connection> {
    struct PassKey {};

public:
    Connection(PassKey, std::string url, std::shared_ptr<AmqpConnection> current);

    // Opens an AMQP channel on the current connection and wraps it in a
    // self-reopening Channel (starting its reopen task). On failure the
    // client's error, nothing started.
    [[nodiscard]] base::Result<std::shared_ptr<broker::Channel>> Channel();

    // The program's own close (shutdown): closes the current AMQP connection
    // in the orderly way. The redial task ends without redialing, every
    // channel's reopen task marks its wrapper closed and ends, and every
    // subscription's resubscribe task ends 5 s later. Also stops a redial in
    // progress.
    [[nodiscard]] base::Status Close();

    // True once Close was called.
    bool IsClosed() const { return closed_.load(); }

    // The AMQP connection inside at this moment.
    std::shared_ptr<AmqpConnection> current() const;

private:
    friend base::Result<std::shared_ptr<Connection>> Dial(const std::string& url);
    static void redialTask(const std::shared_ptr<Connection>& self);

    const std::string url_;
    mutable std::mutex mutex_;
    std::shared_ptr<AmqpConnection> current_;
    std::atomic<bool> closed_{false};
};

// Connects to the broker at `url` (an AMQP URI, "amqp" or "amqps") and starts
// the connection's redial task. On failure the client's error; nothing is
// started and nothing retried.
[[nodiscard]] base::Result<std::shared_ptr<Connection>> Dial(const std::string& url);

}  // namespace tavix::broker
