#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"

namespace tavix::broker {

// The setting (environment or ".env") that chooses the type of the queues the
// servers declare; unset or empty: classic.
inline constexpr std::string_view kBrokerQueueTypeVariable = "TAVIX_BROKER_QUEUE_TYPE";

// The type a queue server declares its queue with ("x-queue-type").
//
// Classic: the queue lives on one node of a cluster; while that node is down
// the queue cannot be declared or consumed anywhere. Quorum: the queue is
// replicated (Raft) over the cluster's nodes and stays available while a
// majority of them runs. Both take the same declaration (durable, not
// exclusive, not auto-delete), exclusive consumers and a per-consumer
// prefetch; a quorum queue refuses a global prefetch (basic.qos with global
// set), which the agent never asks for.
enum class QueueType {
    kClassic,
    kQuorum,
};

// "classic" or "quorum", as RabbitMQ names them.
std::string_view queueTypeName(QueueType type);

// The setting's value: "classic" or "quorum" exactly (RabbitMQ's own names,
// lower case), or empty for the default, classic. Anything else is an error
// whose text names the variable, the value and the accepted ones.
[[nodiscard]] base::Result<QueueType> parseQueueType(std::string_view value);

// Whether `error`, the broker's refusal of a queue.declare, says that the
// queue exists already with another "x-queue-type" (PRECONDITION_FAILED,
// "inequivalent arg 'x-queue-type'").
bool isQueueTypeMismatch(const base::Error& error);

}  // namespace tavix::broker
