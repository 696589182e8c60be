#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/handoff.h"
#include "base/result.h"
#include "broker/amqp_types.h"

namespace tavix::broker {

class AmqpChannel;
class Connection;

// The hand-over of a subscription's deliveries: unbuffered, each delivery
// waits until the reader takes it.
using DeliveryQueue = base::Handoff<Delivery>;

// An AMQP channel as its holder sees it: the same object until the holder
// closes it, while its reopen task replaces the AMQP channel inside after an
// unexpected close (by the broker, or with the connection). Meanwhile
// operations on the closed channel inside fail at once with "not open".
// Made by Connection::Channel.
//
// Thread-safe: the inner channel is swapped under a short lock.
class Channel : public std::enable_shared_from_this<Channel> {
    struct PassKey {};

public:
    Channel(PassKey, std::shared_ptr<Connection> connection, std::shared_ptr<AmqpChannel> current);

    // True once Close was called; never false again.
    bool IsClosed() const { return closed_.load() == 1; }

    // Marks the wrapper closed, then closes the current AMQP channel in the
    // orderly way. On a wrapper already closed: the "not open" error, nothing
    // sent.
    [[nodiscard]] base::Status Close();

    // Subscribes to `queue` in a resubscribe task and returns at once the
    // queue through which every delivery of this subscription, and of its
    // renewals after outages, reaches the caller. The subscription is retried
    // after each recovery pause (5 s) while the broker refuses it and renewed
    // a pause after it ends, with the same consumer tag and flags, until the
    // wrapper or its connection is closed; the task then closes the delivery
    // queue. The caller closing the delivery queue also ends the task.
    [[nodiscard]] std::shared_ptr<DeliveryQueue> Consume(const std::string& queue, const std::string& consumer,
                                                         ConsumeFlags flags, const Table& args = {});

    // basic.qos on the current AMQP channel. The setting is kept: the reopen
    // task sets it again on every AMQP channel it puts in place, before
    // anyone can consume on it, so a renewed subscription gets the same
    // prefetch as the first.
    [[nodiscard]] base::Status Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);

    // Whether `queueName` has at least one consumer (a passive declaration).
    // A failed inspection logs "Failed to inspect queue '<name>': <error>"
    // and answers false; when the queue is missing the broker closes the
    // AMQP channel, which the reopen task replaces.
    [[nodiscard]] bool HasConsumer(const std::string& queueName);

    // The AMQP channel inside at this moment.
    std::shared_ptr<AmqpChannel> current() const;

private:
    friend class Connection;
    static void reopenTask(const std::shared_ptr<Channel>& self);
    static void resubscribeTask(const std::shared_ptr<Channel>& self, const std::string& queue,
                                const std::string& consumer, ConsumeFlags flags, const Table& args,
                                const std::shared_ptr<DeliveryQueue>& deliveries);

    struct QosSetting {
        std::uint16_t prefetchCount;
        std::uint32_t prefetchSize;
        bool global;
    };

    const std::shared_ptr<Connection> connection_;
    mutable std::mutex mutex_;
    std::optional<QosSetting> qos_;  // guarded by mutex_
    std::shared_ptr<AmqpChannel> current_;
    std::atomic<std::int32_t> closed_{0};
};

}  // namespace tavix::broker
