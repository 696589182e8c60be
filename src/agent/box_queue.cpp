#include "agent/box_queue.h"

#include "broker/channel.h"
#include "broker/connection.h"

namespace tavix::agent {

std::string boxQueueName(std::int32_t tavixId)
{
    return std::to_string(tavixId) + "-main";
}

broker::Reply Action(const std::string& arg)
{
    if (arg == "version")
        return {std::string(version), std::nullopt};
    return {"unknown action", std::nullopt};
}

bool IsConnectedToMessageQueue(broker::Connection& conn, const std::string& queueName)
{
    auto channel = conn.Channel();
    if (!channel)
        return false;
    bool served = (*channel)->HasConsumer(queueName);
    (void)(*channel)->Close();
    return served;
}

}  // namespace tavix::agent
