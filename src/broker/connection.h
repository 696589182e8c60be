#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "broker/settings.h"

namespace tavix::broker {

class Channel;
class Connection;
// The connection's inside (the AMQP connection of the moment, the queue
// servers' claims), defined with the client; opaque here.
class ConnectionImpl;

// Connects to the broker at `url` (an AMQP URI, "amqp" or "amqps") and starts
// the connection's redial task. On failure the client's error; nothing is
// started and nothing retried. `options` hold for the first dial, every
// redial and every channel and subscription on the connection.
[[nodiscard]] base::Result<std::shared_ptr<Connection>> Dial(const std::string& url,
                                                             const ConnectionOptions& options = {});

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
    Connection(PassKey, std::string url, ConnectionOptions options, std::unique_ptr<ConnectionImpl> impl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens an AMQP channel on the current connection and wraps it in a
    // self-reopening Channel (no task: see Channel). On failure the
    // client's error, nothing started.
    [[nodiscard]] base::Result<std::shared_ptr<broker::Channel>> Channel();

    // The program's own close (shutdown): closes the current AMQP connection
    // in the orderly way. The redial task ends without redialing, every
    // channel wrapper counts as closed, and recovery pauses under way end at
    // once. Also stops a redial in progress (after its dial).
    [[nodiscard]] base::Status Close();

    // True once Close was called.
    bool IsClosed() const { return closed_.load(); }

    // Whether the AMQP connection inside is up at this moment (false while a
    // redial is pending). Not the opposite of IsClosed: a connection the
    // program has not closed is down during every outage.
    bool isUp() const;

    // Whether `queueName` has at least one consumer: a passive declaration
    // (creates nothing) on the AMQP channel that this connection keeps for
    // such checks, answered by the broker's consumer count. The channel is
    // opened at the first check and opened again only once it has closed:
    // the broker closes it when the queue is missing, and it goes with the
    // AMQP connection in an outage. So a box at rest opens no channel per
    // check. Checks run one at a time. A failed inspection (a missing queue
    // among them) logs "Failed to inspect queue '<name>': <error>" and
    // answers false; false without a word when no channel can be had (the
    // connection is down, its redial pending, or closed by the program).
    [[nodiscard]] bool hasConsumer(const std::string& queueName);

    // The heartbeat interval agreed with the broker on the AMQP connection
    // inside, in seconds.
    int heartbeatSeconds() const;

    // What the link went through since the first dial, as the box's
    // diagnostics show it: when the AMQP connection inside was dialled
    // (first dial or last redial), when the link was last lost (none yet:
    // nothing), and the redials that succeeded since the first dial.
    struct LinkHistory {
        std::chrono::system_clock::time_point dialledAt;
        std::optional<std::chrono::system_clock::time_point> lostAt;
        std::uint64_t redials = 0;
    };
    LinkHistory linkHistory() const EXCLUDES(historyMutex_);

    const ConnectionOptions& options() const { return options_; }

    // The recovery pause: waits `options().pause`, or less once this
    // connection is closed by the program or `stop` holds. `stop` is checked
    // at the start and after every wake-up; it must read state that is
    // changed before wakeAll() is called. True when the full pause passed.
    template <typename Stop>
    bool pause(Stop stop) EXCLUDES(pauseMutex_)
    {
        base::MutexLock lock(pauseMutex_);
        return !pauseEnded_.waitFor(lock, options_.pause, [&] { return IsClosed() || stop(); });
    }
    bool pause() EXCLUDES(pauseMutex_)
    {
        return pause([] { return false; });
    }

    // Waits until the AMQP connection inside is open (at once when it is), or
    // until this connection is closed by the program or `stop` holds, with
    // the same rules for `stop` as pause. The redial task wakes the waiters
    // as soon as it has put a new AMQP connection in place. True when the
    // connection is open.
    template <typename Stop>
    bool awaitOpen(Stop stop) EXCLUDES(pauseMutex_)
    {
        base::MutexLock lock(pauseMutex_);
        pauseEnded_.wait(lock, [&] { return IsClosed() || stop() || isUp(); });
        return !IsClosed() && isUp();
    }

    // Ends the pauses under way so that they check their stop conditions.
    void wakeAll() EXCLUDES(pauseMutex_);

    // Whether the queue server of `queue` on this connection has a live
    // subscription (being made, or delivering).
    bool isServed(const std::string& queue) const;

    // Waits until the queue server of `queue` on this connection has its
    // subscription accepted by the broker; false when it has not after
    // `timeout`.
    bool awaitSubscribed(const std::string& queue, std::chrono::milliseconds timeout) const;

private:
    friend base::Result<std::shared_ptr<Connection>> Dial(const std::string& url, const ConnectionOptions& options);
    friend class ConnectionImpl;
    static void redialTask(const std::shared_ptr<Connection>& self);

    const std::string url_;
    const ConnectionOptions options_;
    mutable base::Mutex historyMutex_;
    LinkHistory history_ GUARDED_BY(historyMutex_);
    std::atomic<bool> closed_{false};
    // Guards nothing: the pauses' wake-ups are ordered by it (see wakeAll).
    base::Mutex pauseMutex_;
    base::ConditionVariable pauseEnded_;
    const std::unique_ptr<ConnectionImpl> impl_;
};

}  // namespace tavix::broker
