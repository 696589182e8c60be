/*
 * Maps queue types to and from their setting text and recognises the broker's refusal to redeclare
 * a queue with another type.
 */
#include "broker/queue_type.h"

#include <string>

namespace tavix::broker {
namespace {

// AMQP reply code of an argument or state the broker will not accept.
constexpr int kPreconditionFailed = 406;

}  // namespace

std::string_view queueTypeName(QueueType type)
{
    switch (type) {
    case QueueType::kClassic:
        return "classic";
    case QueueType::kQuorum:
        return "quorum";
    }
    // Reached only by a value outside the enumerators, which thus reads as classic.
    return "classic";
}

base::Result<QueueType> parseQueueType(std::string_view value)
{
    if (value.empty() || value == queueTypeName(QueueType::kClassic))
        return QueueType::kClassic;
    if (value == queueTypeName(QueueType::kQuorum))
        return QueueType::kQuorum;
    return base::fail(std::string(kBrokerQueueTypeVariable) + "=\"" + std::string(value) +
                      "\" is not a queue type (\"classic\" or \"quorum\")");
}

bool isQueueTypeMismatch(const base::Error& error)
{
    // 406 also answers other mismatches, such as a differing durable flag, so the text must name
    // x-queue-type too.
    return error.brokerReplyCode() == kPreconditionFailed &&
           error.text().find("inequivalent arg 'x-queue-type'") != std::string::npos;
}

}  // namespace tavix::broker
