#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "broker/connection_options.h"
#include "broker/queue_claims.h"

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
    Connection(PassKey, std::string url, ConnectionOptions options, std::shared_ptr<AmqpConnection> current);

    // Opens an AMQP channel on the current connection and wraps it in a
    // self-reopening Channel (starting its reopen task). On failure the
    // client's error, nothing started.
    [[nodiscard]] base::Result<std::shared_ptr<broker::Channel>> Channel();

    // The program's own close (shutdown): closes the current AMQP connection
    // in the orderly way. The redial task ends without redialing, every
    // channel's reopen task marks its wrapper closed and ends, and every
    // subscription's resubscribe task ends; recovery pauses under way end at
    // once. Also stops a redial in progress (after its dial).
    [[nodiscard]] base::Status Close();

    // True once Close was called.
    bool IsClosed() const { return closed_.load(); }

    // The AMQP connection inside at this moment.
    std::shared_ptr<AmqpConnection> current() const;

    const ConnectionOptions& options() const { return options_; }

    // The recovery pause: waits `options().pause`, or less once this
    // connection is closed by the program or `stop` holds. `stop` is checked
    // at the start and after every wake-up; it must read state that is
    // changed before wakeAll() is called. True when the full pause passed.
    template <typename Stop>
    bool pause(Stop stop)
    {
        std::unique_lock lock(pauseMutex_);
        return !pauseEnded_.wait_for(lock, options_.pause, [&] { return IsClosed() || stop(); });
    }
    bool pause()
    {
        return pause([] { return false; });
    }

    // Ends the pauses under way so that they check their stop conditions.
    void wakeAll();

    // Which queue server (Serve) serves each queue on this connection.
    QueueClaims& queueClaims() { return queueClaims_; }

private:
    friend base::Result<std::shared_ptr<Connection>> Dial(const std::string& url, const ConnectionOptions& options);
    static void redialTask(const std::shared_ptr<Connection>& self);

    const std::string url_;
    const ConnectionOptions options_;
    mutable std::mutex mutex_;
    std::shared_ptr<AmqpConnection> current_;
    std::atomic<bool> closed_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseEnded_;
    QueueClaims queueClaims_;
};

// Connects to the broker at `url` (an AMQP URI, "amqp" or "amqps") and starts
// the connection's redial task. On failure the client's error; nothing is
// started and nothing retried. `options` hold for the first dial, every
// redial and every channel and subscription on the connection.
[[nodiscard]] base::Result<std::shared_ptr<Connection>> Dial(const std::string& url,
                                                            const ConnectionOptions& options = {});

}  // namespace tavix::broker
