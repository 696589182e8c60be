#include "broker/queue_server.h"

#include "base/log.h"
#include "broker/amqp_channel.h"
#include "broker/channel.h"
#include "broker/connection.h"

namespace tavix::broker {
namespace {

// Answers one request and acknowledges it on the channel it came on.
void answer(Channel& channel, const Delivery& request, const RequestHandler& action)
{
    Reply reply = action(request.body);
    Publishing message;
    message.body = std::move(reply.text);
    message.contentType = "text/plain";
    message.correlationId = request.correlationId;
    base::Status published =
        channel.current()->publish("", request.replyTo.value_or(""), message);
    if (!published)
        base::log::printf("Failed to publish a message: %s", published.error().text().c_str());
    // Its outcome is not looked at, so there is no need to wait for it; it
    // still goes out after the reply.
    request.ackNoWait();
}

}  // namespace

void Serve(const std::shared_ptr<Connection>& conn, const std::string& queue, const RequestHandler& action)
{
    base::Result<std::shared_ptr<Channel>> opened = conn->Channel();
    if (!opened) {
        base::log::printf("Failed to open a channel: %s", opened.error().text().c_str());
        return;
    }
    std::shared_ptr<Channel> channel = std::move(*opened);

    const Table queueArgs{{"x-queue-type", std::string("classic")}};
    base::Result<QueueInfo> declared = channel->current()->queueDeclare(queue, QueueFlag::kDurable, queueArgs);
    if (!declared) {
        base::log::printf("Failed to declare a queue: %s", declared.error().text().c_str());
        (void)channel->Close();
        return;
    }
    if (base::Status qos = channel->current()->qos(1, 0, false); !qos) {
        base::log::printf("Failed to set QoS: %s", qos.error().text().c_str());
        (void)channel->Close();
        return;
    }

    const std::string consumerTag = "consumer-" + declared->name;
    std::shared_ptr<DeliveryQueue> requests =
        channel->Consume(declared->name, consumerTag, ConsumeFlag::kExclusive);
    base::log::printf("Open queue: %s", queue.c_str());

    // The request loop runs here, on the caller's thread: the next request is
    // taken only once the previous one is answered and acknowledged.
    while (std::optional<Delivery> request = requests->take())
        answer(*channel, *request, action);
}

bool Channel::HasConsumer(const std::string& queueName)
{
    base::Result<QueueInfo> info = current()->queueDeclarePassive(queueName);
    if (!info) {
        base::log::printf("Failed to inspect queue '%s': %s", queueName.c_str(), info.error().text().c_str());
        return false;
    }
    return info->consumerCount > 0;
}

}  // namespace tavix::broker
