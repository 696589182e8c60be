#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "broker/internal/amqp_channel.h"
#include "broker/internal/amqp_connection.h"
#include "broker/internal/queue_claims.h"

// The insides of the public Connection and Channel (connection.h and
// channel.h declare them, opaque). They are named in the public namespace,
// where those headers declare them; everything they hold is the client's
// (namespace internal). Their members are defined in connection.cpp and
// channel.cpp, beside the public classes they serve.
namespace tavix::broker {

class Channel;
class Connection;

// What a Connection holds of the client: the AMQP connection of the moment,
// which its redial task replaces, the queue servers' claims, and the channel
// of its consumer checks.
//
// Thread-safe.
class ConnectionImpl {
public:
    explicit ConnectionImpl(std::shared_ptr<internal::AmqpConnection> current);

    // The inside of `connection`.
    static ConnectionImpl& of(const Connection& connection);

    // The AMQP connection inside at this moment.
    std::shared_ptr<internal::AmqpConnection> current() const EXCLUDES(mutex_);
    // Puts `next` in place and gives back the one it replaced, to be let go
    // outside the lock.
    [[nodiscard]] std::shared_ptr<internal::AmqpConnection> replace(std::shared_ptr<internal::AmqpConnection> next)
        EXCLUDES(mutex_);

    // Which queue server (Serve) serves each queue on this connection.
    internal::QueueClaims& queueClaims() { return queueClaims_; }

    // Connection::hasConsumer: the check on the channel kept for checks.
    bool hasConsumer(const Connection& owner, const std::string& queueName) EXCLUDES(checkMutex_);

private:
    mutable base::Mutex mutex_;
    std::shared_ptr<internal::AmqpConnection> current_ GUARDED_BY(mutex_);
    internal::QueueClaims queueClaims_;
    // Held across a whole check, so checks run one at a time.
    base::Mutex checkMutex_;
    std::shared_ptr<internal::AmqpChannel> checkChannel_ GUARDED_BY(checkMutex_);
};

// What a Channel holds of the client: the AMQP channel of the moment and the
// prefetch to set again on every one put in place.
//
// Thread-safe.
class ChannelImpl {
public:
    explicit ChannelImpl(std::shared_ptr<internal::AmqpChannel> current);

    // The inside of `channel`.
    static ChannelImpl& of(const Channel& channel);

    // The AMQP channel inside, replaced first if it was closed unexpectedly
    // and the connection of `owner` is up.
    std::shared_ptr<internal::AmqpChannel> current(const Channel& owner) EXCLUDES(mutex_);
    // The AMQP channel inside as it is, replaced or not.
    std::shared_ptr<internal::AmqpChannel> inside() const EXCLUDES(mutex_);

    // Keeps the prefetch for the channels put in place later.
    void keepQos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global) EXCLUDES(mutex_);

private:
    struct QosSetting {
        std::uint16_t prefetchCount;
        std::uint32_t prefetchSize;
        bool global;
    };

    // Held across a replacement, so two callers never open two channels
    // for one wrapper.
    mutable base::Mutex mutex_;
    std::optional<QosSetting> qos_ GUARDED_BY(mutex_);
    std::shared_ptr<internal::AmqpChannel> current_ GUARDED_BY(mutex_);
};

}  // namespace tavix::broker
