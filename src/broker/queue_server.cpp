#include "broker/queue_server.h"

#include "base/log.h"
#include "broker/carried_out_requests.h"
#include "broker/channel.h"
#include "broker/connection.h"
#include "broker/internal/amqp_channel.h"
#include "broker/internal/connection_impl.h"
#include "broker/internal/delivery_channel.h"
#include "broker/internal/delivery_stream.h"

namespace tavix::broker {
namespace {

void logPublishFailure(const base::Error& error)
{
    base::log::failuref("Failed to publish a message: %s", error.text().c_str());
}

// The reply for one request: the first reply when the request repeats its
// queue's last carried-out request, which is still unsettled, else the
// handler's. A request the handler carried out is recorded before anything
// goes back to the broker; one it did not carry out settles the record. The
// request's identity (a digest of its body) is taken only when it is needed.
Reply replyTo(const std::string& queue, const Delivery& request, const ProgressRequestHandler& action,
              CarriedOutRequests* record)
{
    std::optional<std::string> identity;
    if (record != nullptr && request.redelivered) {
        identity = requestIdentity(request);
        if (std::optional<std::string> earlier = record->reply(queue, *identity)) {
            base::log::printf("Repeated request on queue %s answered with its first reply", queue.c_str());
            return {std::move(*earlier), std::nullopt, true};
        }
    }
    if (record != nullptr && !identity)
        identity = requestIdentity(request);
    // A request without ids has an empty identity: it is never marked, so a
    // redelivery of it is carried out again.
    RequestProgress progress;
    if (record != nullptr && !identity->empty()) {
        std::optional<std::string> startedBefore =
            request.redelivered ? record->started(queue, *identity) : std::nullopt;
        progress = RequestProgress(record, queue, *identity, std::move(startedBefore));
    }
    Reply reply = action(request.body, progress);
    if (record != nullptr) {
        if (reply.carriedOut) {
            record->remember(queue, *identity, reply.text);
        } else {
            if (progress.marked())
                record->unmark(queue, *identity);
            record->settle(queue);
        }
    }
    return reply;
}

// Answers one request and acknowledges it, both on the AMQP channel it came
// on (a reopened one would not know its delivery tag). Neither
// is waited for: the reply's failure is only logged and the ack's outcome is
// not looked at, and the I/O thread sends them in this order. The broker
// holds the next request back until the ack (prefetch 1), so no request is
// answered before the previous one is out.
void answer(const std::string& queue, Delivery& request, const ProgressRequestHandler& action,
            CarriedOutRequests* record)
{
    Reply reply = replyTo(queue, request, action, record);
    Publishing message;
    message.body = std::move(reply.text);
    message.contentType = reply.contentType.value_or("text/plain");
    message.correlationId = std::move(request.correlationId);
    request.channel->amqp().publishNoWait("", request.replyTo.value_or(""), std::move(message), {}, logPublishFailure);
    request.ackNoWait();
}

}  // namespace

RequestProgress::RequestProgress(CarriedOutRequests* record, std::string queue, std::string identity,
                                 std::optional<std::string> startedBefore)
    : record_(record),
      queue_(std::move(queue)),
      identity_(std::move(identity)),
      startedBefore_(std::move(startedBefore))
{
}

void RequestProgress::starting(const std::string& note) const
{
    if (record_ == nullptr)
        return;
    record_->markStarted(queue_, identity_, note);
    marked_ = true;
}

void Serve(const std::shared_ptr<Connection>& conn, const std::string& queue, const RequestHandler& action,
           const std::shared_ptr<CarriedOutRequests>& record)
{
    Serve(conn, queue,
          ProgressRequestHandler([&action](const std::string& body, const RequestProgress&) { return action(body); }),
          record);
}

void Serve(const std::shared_ptr<Connection>& conn, const std::string& queue, const ProgressRequestHandler& action,
           const std::shared_ptr<CarriedOutRequests>& record)
{
    internal::QueueClaims& claims = ConnectionImpl::of(*conn).queueClaims();
    // Served already: a second server would only race the first one for the
    // exclusive consumer.
    if (claims.isLive(queue))
        return;

    base::Result<std::shared_ptr<Channel>> opened = conn->Channel();
    if (!opened) {
        base::log::failuref("Failed to open a channel: %s", opened.error().text().c_str());
        return;
    }
    std::shared_ptr<Channel> channel = std::move(*opened);

    // Declared again by every server that gets this far, so a queue that was
    // deleted, or lost with a broker's data, exists again.
    const QueueType type = conn->options().queueType;
    const Table queueArgs{{"x-queue-type", std::string(queueTypeName(type))}};
    base::Result<QueueInfo> declared = channel->queueDeclare(queue, QueueFlag::kDurable, queueArgs);
    if (!declared) {
        base::log::failuref("Failed to declare a queue: %s", declared.error().text().c_str());
        // The broker keeps a queue's type for its life: the queue stays
        // unserved until the setting or the queue changes, and every pass
        // says so again.
        if (isQueueTypeMismatch(declared.error()))
            base::log::failuref("Queue %s exists with another type than %s, which %s asks for: it is not served "
                                "until the two agree (tavix-doctor says how)",
                                queue.c_str(), std::string(queueTypeName(type)).c_str(),
                                std::string(kBrokerQueueTypeVariable).c_str());
        (void)channel->Close();
        return;
    }
    // Kept by the channel wrapper and set again on every channel it reopens.
    if (base::Status qos = channel->qos(1, 0, false); !qos) {
        base::log::failuref("Failed to set QoS: %s", qos.error().text().c_str());
        (void)channel->Close();
        return;
    }

    // Taken only now, so that a failed set-up leaves an older server (which
    // may be waiting out an outage) in charge.
    std::optional<internal::QueueClaims::Ticket> ticket = claims.take(queue);
    if (!ticket) {
        (void)channel->Close();  // the older server's subscription came back meanwhile
        return;
    }
    conn->wakeAll();  // an older server waiting to subscribe again ends now
    struct Release {
        internal::QueueClaims& claims;
        const std::string& queue;
        internal::QueueClaims::Ticket ticket;
        ~Release() { claims.release(queue, ticket); }
    } release{claims, queue, *ticket};

    const std::string consumerTag = "consumer-" + declared->name;
    base::log::printf("Open queue: %s", queue.c_str());

    // The request loop takes each delivery straight from the subscription's
    // stream, so a request crosses no thread between the I/O thread and its
    // handler; the next is taken only once the previous one is answered and
    // acknowledged. A refused subscription, or one whose stream has ended
    // (outage, cancel), is made again after the recovery pause, on whatever
    // AMQP channel the wrapper holds by then, until the program's close or
    // until a newer server takes the queue over. When the connection dropped,
    // its redial comes at the end of the same pause: the server then waits
    // for the redialled connection and subscribes as soon as it is there,
    // rather than a whole pause later.
    const auto passedOn = [&] { return !claims.holds(queue, *ticket); };
    const auto stop = [&] { return channel->IsClosed() || passedOn(); };
    for (;;) {
        if (!claims.subscribing(queue, *ticket))
            break;
        if (base::Result<std::shared_ptr<internal::DeliveryStream>> stream =
                ChannelImpl::of(*channel).current(*channel)->consume(declared->name, consumerTag,
                                                                     ConsumeFlag::kExclusive)) {
            claims.subscribed(queue, *ticket);
            while (std::optional<Delivery> request = (*stream)->next())
                answer(queue, *request, action, record.get());
        }
        claims.lapsed(queue, *ticket);
        (void)conn->pause(stop);
        (void)conn->awaitOpen(stop);
        if (channel->IsClosed() || conn->IsClosed() || passedOn())
            break;
    }
    (void)channel->Close();
}

}  // namespace tavix::broker
