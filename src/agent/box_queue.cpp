/*
 * Names the box's own queue, answers the text requests sent to it and passes the consumer check on
 * to the connection.
 */
#include "agent/box_queue.h"

#include "broker/connection.h"

namespace tavix::agent {

std::string boxQueueName(std::int32_t tavixId)
{
    // Box 17 gets "17-main".
    return std::to_string(tavixId) + "-main";
}

broker::Reply Action(const std::string& arg)
{
    // The comparison is exact: "version" followed by a line feed is an unknown action.
    if (arg == "version")
        return {std::string(version), std::nullopt};
    return {"unknown action", std::nullopt};
}

bool IsConnectedToMessageQueue(broker::Connection& conn, const std::string& queueName)
{
    return conn.hasConsumer(queueName);
}

}  // namespace tavix::agent
