/*
 * Turns channel operations into work for the connection's IoCore, which gets the channel's id and
 * close notice with each one. An operation first tests whether the channel is open and answers
 * with the "not open" error, or silently for an unwaited acknowledgement, when it is not. Waiting
 * operations go through the core's call and return its result; the NoWait ones are posted and
 * return without an outcome. A delivery acknowledges through the channel it carries.
 */
#include "broker/internal/amqp_channel.h"

#include "broker/internal/amqp_connection.h"
#include "broker/internal/delivery_channel.h"
#include "broker/internal/io_core.h"

namespace tavix::broker::internal {

AmqpChannel::AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::shared_ptr<IoCore> core, std::uint16_t id,
                         std::shared_ptr<CloseNotice> notice)
    : connection_(std::move(connection)), core_(std::move(core)), id_(id), notice_(std::move(notice))
{
}

base::Result<QueueInfo> AmqpChannel::queueDeclare(const std::string& name, QueueFlags flags, const Table& args)
{
    // Only an early answer: the channel can still close before the core runs the operation.
    if (!isOpen())
        return base::fail(notOpenError());
    return core_->call([&] { return core_->doQueueDeclare(id_, notice_.get(), name, flags, args); });
}

base::Result<QueueInfo> AmqpChannel::queueDeclarePassive(const std::string& name)
{
    if (!isOpen())
        return base::fail(notOpenError());
    // Same core operation as queueDeclare, with the passive flag fixed and no arguments.
    return core_->call([&] { return core_->doQueueDeclare(id_, notice_.get(), name, QueueFlag::kPassive, Table{}); });
}

base::Status AmqpChannel::qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global)
{
    if (!isOpen())
        return base::fail(notOpenError());
    return core_->call([&] { return core_->doQos(id_, notice_.get(), prefetchCount, prefetchSize, global); });
}

base::Result<std::shared_ptr<DeliveryStream>> AmqpChannel::consume(const std::string& queue,
                                                                   const std::string& consumer, ConsumeFlags flags,
                                                                   const Table& args)
{
    if (!isOpen())
        return base::fail(notOpenError());
    base::Result<IoCore::Subscription> subscription =
        core_->call([&] { return core_->doConsume(id_, notice_.get(), queue, consumer, flags, args); });
    if (!subscription)
        return base::fail(std::move(subscription.error()));
    // The stream's DeliveryChannel is built from shared_from_this, so this object must already be
    // owned by a shared_ptr.
    return std::make_shared<DeliveryStream>(std::move(subscription->buffer),
                                            std::make_shared<DeliveryChannel>(shared_from_this()),
                                            std::move(subscription->consumerTag));
}

base::Status AmqpChannel::publish(const std::string& exchange, const std::string& routingKey, const Publishing& message,
                                  PublishFlags flags)
{
    if (!isOpen())
        return base::fail(notOpenError());
    return core_->call([&] { return core_->doPublish(id_, notice_.get(), exchange, routingKey, flags, message); });
}

void AmqpChannel::publishNoWait(const std::string& exchange, const std::string& routingKey, Publishing message,
                                PublishFlags flags, PublishFailed failed)
{
    // The operation can run after this method has returned, so it holds its own copies of the
    // arguments and a share of the notice. The core is a raw pointer: a posted operation does not
    // keep it alive.
    auto op = [core = core_.get(), id = id_, notice = notice_, exchange, routingKey, flags,
               message = std::move(message), failed] {
        base::Status published = core->doPublish(id, notice.get(), exchange, routingKey, flags, message);
        if (!published && failed != nullptr)
            failed(published.error());
    };
    // A closed channel short-circuits the post. Either way the operation never runs, so the
    // failure is reported here, before returning, and not by the operation.
    if (!isOpen() || !core_->post(std::move(op))) {
        if (failed != nullptr)
            failed(notOpenError());
    }
}

// With `multiple`, AMQP settles every outstanding delivery up to the tag: tag 7 also covers 5 and
// 6.
base::Status AmqpChannel::ack(std::uint64_t deliveryTag, bool multiple)
{
    if (!isOpen())
        return base::fail(notOpenError());
    return core_->call([&] { return core_->doAck(id_, notice_.get(), deliveryTag, multiple); });
}

void AmqpChannel::ackNoWait(std::uint64_t deliveryTag, bool multiple)
{
    // The caller never learns that the acknowledgement was dropped; the broker requeues
    // unacknowledged deliveries when their channel closes.
    if (!isOpen())
        return;
    (void)core_->post([core = core_.get(), id = id_, notice = notice_, deliveryTag, multiple] {
        (void)core->doAck(id, notice.get(), deliveryTag, multiple);
    });
}

base::Status AmqpChannel::close()
{
    if (!isOpen())
        return base::fail(notOpenError());
    return core_->call([&] { return core_->doCloseChannel(id_, notice_.get()); });
}

}  // namespace tavix::broker::internal

// A Delivery's acknowledgement, on the AMQP channel it arrived on.
namespace tavix::broker {

base::Status Delivery::ack(bool multiple) const
{
    // A delivery without a channel has nothing to acknowledge on.
    if (!channel)
        return base::fail(internal::notOpenError());
    return channel->amqp().ack(deliveryTag, multiple);
}

void Delivery::ackNoWait(bool multiple) const
{
    if (channel)
        channel->amqp().ackNoWait(deliveryTag, multiple);
}

}  // namespace tavix::broker
