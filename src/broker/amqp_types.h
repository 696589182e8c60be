#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"

// Plain records of the AMQP client layer. No rabbitmq-c types appear here.
namespace tavix::broker {

class AmqpChannel;

// An AMQP field table (queue arguments, consumer arguments) with the value
// kinds this agent needs.
using FieldValue = std::variant<std::string, std::int64_t, bool>;
using Table = std::map<std::string, FieldValue>;

// The answer of queue.declare (normal or passive).
struct QueueInfo {
    std::string name;
    std::uint32_t messageCount = 0;
    std::uint32_t consumerCount = 0;
};

// One message to publish. Properties that are not set are not sent.
struct Publishing {
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    std::optional<std::string> replyTo;
    std::optional<std::uint8_t> deliveryMode;
};

// One message delivered to a consumer, with the AMQP channel it arrived on.
// Unset properties are empty optionals.
struct Delivery {
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    std::optional<std::string> replyTo;
    std::string consumerTag;
    std::uint64_t deliveryTag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routingKey;
    std::shared_ptr<AmqpChannel> channel;

    // basic.ack of this delivery on the channel it arrived on.
    [[nodiscard]] base::Status ack(bool multiple = false) const;
    // basic.ack without waiting for the outcome.
    void ackNoWait(bool multiple = false) const;
};

}  // namespace tavix::broker
