#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "broker/types.h"

namespace tavix::broker {

class Connection;
// The channel's inside (the AMQP channel of the moment, the kept prefetch),
// defined with the client; opaque here.
class ChannelImpl;

// The answer of a consumer check from the passive declaration of
// `queueName`: true when the queue has at least one consumer. A failed
// inspection logs "Failed to inspect queue '<name>': <error>" and answers
// false.
bool consumerCountAnswer(const std::string& queueName, const base::Result<QueueInfo>& inspected);

// An AMQP channel as its holder sees it: the same object until the holder
// closes it, while the AMQP channel inside is replaced after an unexpected
// close (by the broker, or with the connection). The replacement is made by
// the next operation that finds the channel inside closed, on the
// connection's current AMQP connection and with the kept prefetch; while the
// connection is down (or its redial pending) operations fail at once with
// "not open". Callers pace their own retries (the queue server waits the
// recovery pause between attempts), so no thread waits on a channel.
// Made by Connection::Channel.
//
// Thread-safe: the inner channel is swapped under a short lock.
class Channel : public std::enable_shared_from_this<Channel> {
    struct PassKey {};

public:
    Channel(PassKey, std::shared_ptr<Connection> connection, std::unique_ptr<ChannelImpl> impl);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // True once Close was called on this wrapper or on its connection (the
    // program's own close); never false again.
    bool IsClosed() const;

    // Marks the wrapper closed, then closes the current AMQP channel in the
    // orderly way. On a wrapper already closed: the "not open" error, nothing
    // sent.
    [[nodiscard]] base::Status Close();

    // basic.qos on the current AMQP channel. The setting is kept and set
    // again on every AMQP channel put in place later, before anyone can
    // consume on it, so a renewed subscription gets the same prefetch.
    [[nodiscard]] base::Status qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);

    // Whether `queueName` has at least one consumer (a passive declaration).
    // A failed inspection logs "Failed to inspect queue '<name>': <error>"
    // and answers false; when the queue is missing the broker closes the
    // AMQP channel, which the next operation replaces.
    [[nodiscard]] bool HasConsumer(const std::string& queueName);

    // queue.declare on the current AMQP channel (see QueueFlag).
    [[nodiscard]] base::Result<QueueInfo> queueDeclare(const std::string& name, QueueFlags flags,
                                                       const Table& args = {});
    // queue.declare with passive set: creates nothing; a missing queue is an
    // error and makes the broker close the AMQP channel.
    [[nodiscard]] base::Result<QueueInfo> queueDeclarePassive(const std::string& name);
    // basic.publish on the current AMQP channel; done once the message is
    // written to the connection.
    [[nodiscard]] base::Status publish(const std::string& exchange, const std::string& routingKey,
                                       const Publishing& message, PublishFlags flags = {});

    // Whether the AMQP channel inside is up at this moment. Not the opposite
    // of IsClosed: a channel the program has not closed is down while it is
    // reopened.
    bool isUp() const;

private:
    friend class Connection;
    friend class ChannelImpl;

    const std::shared_ptr<Connection> connection_;
    const std::unique_ptr<ChannelImpl> impl_;
    std::atomic<bool> closed_{false};
};

}  // namespace tavix::broker
