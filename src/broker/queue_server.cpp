#include "broker/queue_server.h"

#include "base/log.h"
#include "broker/amqp_channel.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/delivery_stream.h"

namespace tavix::broker {
namespace {

void logPublishFailure(const base::Error& error)
{
    base::log::printf("Failed to publish a message: %s", error.text().c_str());
}

// Answers one request and acknowledges it on the channel it came on. Neither
// is waited for: the reply's failure is only logged and the ack's outcome is
// not looked at, and the I/O thread sends them in this order. The broker
// holds the next request back until the ack (prefetch 1), so no request is
// answered before the previous one is out.
void answer(Channel& channel, Delivery& request, const RequestHandler& action)
{
    Reply reply = action(request.body);
    Publishing message;
    message.body = std::move(reply.text);
    message.contentType = "text/plain";
    message.correlationId = std::move(request.correlationId);
    channel.current()->publishNoWait("", request.replyTo.value_or(""), std::move(message), {}, logPublishFailure);
    request.ackNoWait();
}

}  // namespace

void Serve(const std::shared_ptr<Connection>& conn, const std::string& queue, const RequestHandler& action)
{
    // One server per queue and connection. A second one, started while the
    // first renews its subscription after an outage (the queue shows no
    // consumer then), would only race it for the exclusive consumer.
    if (!conn->claimQueue(queue))
        return;
    struct Claim {
        Connection& conn;
        const std::string& queue;
        ~Claim() { conn.releaseQueue(queue); }
    } claim{*conn, queue};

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
    // Kept by the channel wrapper and set again on every channel it reopens.
    if (base::Status qos = channel->Qos(1, 0, false); !qos) {
        base::log::printf("Failed to set QoS: %s", qos.error().text().c_str());
        (void)channel->Close();
        return;
    }

    const std::string consumerTag = "consumer-" + declared->name;
    base::log::printf("Open queue: %s", queue.c_str());

    // The request loop takes each delivery straight from the subscription's
    // stream, so a request crosses no thread between the I/O thread and its
    // handler; the next is taken only once the previous one is answered and
    // acknowledged. A refused subscription, or one whose stream has ended
    // (outage, cancel), is made again after the recovery pause, on whatever
    // AMQP channel the wrapper holds by then, until the program's close.
    for (;;) {
        if (base::Result<std::shared_ptr<DeliveryStream>> stream =
                channel->current()->consume(declared->name, consumerTag, ConsumeFlag::kExclusive)) {
            while (std::optional<Delivery> request = (*stream)->next())
                answer(*channel, *request, action);
        }
        (void)conn->pause([&] { return channel->IsClosed(); });
        if (channel->IsClosed() || conn->IsClosed())
            break;
    }
    (void)channel->Close();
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
