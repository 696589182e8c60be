#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/version.h"
#include "broker/queue_server.h"

namespace tavix::broker {
class Connection;
}

namespace tavix::agent {

// The agent's version, as the box answers the request "version": "v", the
// build's project version and a line feed.
inline constexpr std::string_view version = "v" TAVIX_VERSION "\n";

// The box's own queue: "<TavixId>-main".
std::string boxQueueName(std::int32_t tavixId);

// The box's request handler: "version" (exactly) is answered with the
// version text, anything else with "unknown action". Never an error.
broker::Reply Action(const std::string& arg);

// Whether `queueName` has a consumer, asked on the channel that the
// connection keeps for such checks (Connection::hasConsumer): a passive
// declaration and the broker's consumer count, false when no channel can be
// had. The cycle asks it of the box's queue and of every peripheral's
// (GetQueue()).
bool IsConnectedToMessageQueue(broker::Connection& conn, const std::string& queueName);

}  // namespace tavix::agent
