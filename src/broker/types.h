#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/result.h"

// Plain records of the AMQP client layer. No rabbitmq-c types appear here.
namespace tavix::broker {

// The AMQP channel a delivery arrived on, as far as answering and
// acknowledging it needs; defined with the client, opaque here.
class DeliveryChannel;

// A set of options of one kind, written as `kDurable | kExclusive`.
template <typename Flag>
class Flags {
public:
    using Bits = std::underlying_type_t<Flag>;
    constexpr Flags() = default;
    constexpr Flags(Flag flag) : bits_(static_cast<Bits>(flag)) {}  // NOLINT: one flag is a set

    constexpr bool has(Flag flag) const { return (bits_ & static_cast<Bits>(flag)) != 0; }
    constexpr Flags operator|(Flags other) const { return Flags(static_cast<Bits>(bits_ | other.bits_)); }
    constexpr bool operator==(const Flags&) const = default;

private:
    constexpr explicit Flags(Bits bits) : bits_(bits) {}
    Bits bits_ = 0;
};

// queue.declare options; none set: a transient, shared queue that is created
// when missing.
enum class QueueFlag : unsigned {
    kPassive = 1,  // only inspect: create nothing, fail when missing
    kDurable = 2,
    kAutoDelete = 4,
    kExclusive = 8,
    kNoWait = 16,  // send without waiting for the answer
};
using QueueFlags = Flags<QueueFlag>;
constexpr QueueFlags operator|(QueueFlag a, QueueFlag b)
{
    return QueueFlags(a) | b;
}

// basic.consume options; none set: acknowledged deliveries, shared queue.
enum class ConsumeFlag : unsigned {
    kAutoAck = 1,  // the broker counts a delivery as acknowledged once sent
    kExclusive = 2,
    kNoLocal = 4,
    kNoWait = 8,
};
using ConsumeFlags = Flags<ConsumeFlag>;
constexpr ConsumeFlags operator|(ConsumeFlag a, ConsumeFlag b)
{
    return ConsumeFlags(a) | b;
}

// basic.publish options.
enum class PublishFlag : unsigned {
    kMandatory = 1,
    kImmediate = 2,
};
using PublishFlags = Flags<PublishFlag>;
constexpr PublishFlags operator|(PublishFlag a, PublishFlag b)
{
    return PublishFlags(a) | b;
}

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

// The basic properties this agent reads and writes. Properties that are not
// set are not sent; on reading, those absent stay unset.
struct Properties {
    std::optional<std::string> contentType = std::nullopt;
    std::optional<std::string> correlationId = std::nullopt;
    std::optional<std::string> replyTo = std::nullopt;
    std::optional<std::uint8_t> deliveryMode = std::nullopt;
    std::optional<std::string> messageId = std::nullopt;

    bool operator==(const Properties&) const = default;
};

// One message to publish. Properties that are not set are not sent.
struct Publishing {
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    std::optional<std::string> replyTo;
    std::optional<std::uint8_t> deliveryMode;
    std::optional<std::string> messageId;

    Properties properties() const { return {contentType, correlationId, replyTo, deliveryMode, messageId}; }
};

// One message delivered to a consumer, with the AMQP channel it arrived on.
// Unset properties are empty optionals.
struct Delivery {
    std::string body;
    std::optional<std::string> contentType;
    std::optional<std::string> correlationId;
    std::optional<std::string> replyTo;
    std::optional<std::string> messageId;
    std::string consumerTag;
    std::uint64_t deliveryTag = 0;
    bool redelivered = false;
    std::string exchange;
    std::string routingKey;
    std::shared_ptr<DeliveryChannel> channel;

    // basic.ack of this delivery on the channel it arrived on.
    [[nodiscard]] base::Status ack(bool multiple = false) const;
    // basic.ack without waiting for the outcome.
    void ackNoWait(bool multiple = false) const;
};

}  // namespace tavix::broker
