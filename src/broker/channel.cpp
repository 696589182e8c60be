#include "broker/channel.h"

#include <utility>

#include "base/log.h"
#include "broker/connection.h"
#include "broker/internal/amqp_error.h"
#include "broker/internal/connection_impl.h"

namespace tavix::broker {

Channel::Channel(PassKey, std::shared_ptr<Connection> connection, std::unique_ptr<ChannelImpl> impl)
    : connection_(std::move(connection)), impl_(std::move(impl))
{
}

Channel::~Channel() = default;

bool Channel::IsClosed() const
{
    return closed_.load() || connection_->IsClosed();
}

bool Channel::isUp() const
{
    return impl_->inside()->isOpen();
}

base::Status Channel::Close()
{
    // Test and set in one step: of two concurrent calls only one sends
    // channel.close.
    if (closed_.exchange(true))
        return base::fail(internal::notOpenError());
    connection_->wakeAll();  // pauses that wait on this wrapper end now
    // A replacement under way finishes first (the inside's lock); the
    // channel it put in place is the one closed here.
    return impl_->inside()->close();
}

base::Status Channel::qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global)
{
    base::Status status = impl_->current(*this)->qos(prefetchCount, prefetchSize, global);
    if (status)
        impl_->keepQos(prefetchCount, prefetchSize, global);
    return status;
}

bool consumerCountAnswer(const std::string& queueName, const base::Result<QueueInfo>& inspected)
{
    if (!inspected) {
        base::log::failuref("Failed to inspect queue '%s': %s", queueName.c_str(), inspected.error().text().c_str());
        return false;
    }
    return inspected->consumerCount > 0;
}

bool Channel::HasConsumer(const std::string& queueName)
{
    return consumerCountAnswer(queueName, queueDeclarePassive(queueName));
}

base::Result<QueueInfo> Channel::queueDeclare(const std::string& name, QueueFlags flags, const Table& args)
{
    return impl_->current(*this)->queueDeclare(name, flags, args);
}

base::Result<QueueInfo> Channel::queueDeclarePassive(const std::string& name)
{
    return impl_->current(*this)->queueDeclarePassive(name);
}

base::Status Channel::publish(const std::string& exchange, const std::string& routingKey, const Publishing& message,
                              PublishFlags flags)
{
    return impl_->current(*this)->publish(exchange, routingKey, message, flags);
}

ChannelImpl::ChannelImpl(std::shared_ptr<internal::AmqpChannel> current) : current_(std::move(current)) {}

ChannelImpl& ChannelImpl::of(const Channel& channel)
{
    return *channel.impl_;
}

std::shared_ptr<internal::AmqpChannel> ChannelImpl::inside() const
{
    base::MutexLock lock(mutex_);
    return current_;
}

// The replacement runs under the lock, so two callers never open two
// channels for one wrapper; a Close meanwhile waits for it and then closes
// the new channel.
std::shared_ptr<internal::AmqpChannel> ChannelImpl::current(const Channel& owner)
{
    base::MutexLock lock(mutex_);
    if (current_->isOpen() || owner.IsClosed())
        return current_;
    std::shared_ptr<internal::AmqpConnection> connection = ConnectionImpl::of(*owner.connection_).current();
    if (!connection->isOpen())
        return current_;  // down, or its redial is pending
    base::Result<std::shared_ptr<internal::AmqpChannel>> next = connection->openChannel();
    if (!next)
        return current_;
    if (qos_ && !(*next)->qos(qos_->prefetchCount, qos_->prefetchSize, qos_->global)) {
        (void)(*next)->close();
        return current_;
    }
    current_ = std::move(*next);
    return current_;
}

void ChannelImpl::keepQos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global)
{
    base::MutexLock lock(mutex_);
    qos_ = QosSetting{prefetchCount, prefetchSize, global};
}

}  // namespace tavix::broker
