#include "broker/channel.h"

#include <utility>

#include "base/log.h"
#include "broker/connection.h"
#include "broker/internal/amqp_channel.h"
#include "broker/internal/amqp_connection.h"
#include "broker/internal/amqp_error.h"

namespace tavix::broker {

Channel::Channel(PassKey, std::shared_ptr<Connection> connection, std::shared_ptr<AmqpChannel> current)
    : connection_(std::move(connection)), current_(std::move(current))
{
}

bool Channel::IsClosed() const
{
    return closed_.load() || connection_->IsClosed();
}

bool Channel::isUp() const
{
    std::lock_guard lock(mutex_);
    return current_->isOpen();
}

// The replacement runs under the lock, so two callers never open two
// channels for one wrapper; a Close meanwhile waits for it and then closes
// the new channel.
std::shared_ptr<AmqpChannel> Channel::current()
{
    std::lock_guard lock(mutex_);
    if (current_->isOpen() || IsClosed())
        return current_;
    std::shared_ptr<AmqpConnection> connection = connection_->current();
    if (!connection->isOpen())
        return current_;  // down, or its redial is pending
    base::Result<std::shared_ptr<AmqpChannel>> next = connection->openChannel();
    if (!next)
        return current_;
    if (qos_ && !(*next)->qos(qos_->prefetchCount, qos_->prefetchSize, qos_->global)) {
        (void)(*next)->close();
        return current_;
    }
    current_ = std::move(*next);
    return current_;
}

base::Status Channel::Close()
{
    // Test and set in one step: of two concurrent calls only one sends
    // channel.close.
    if (closed_.exchange(true))
        return base::fail(notOpenError());
    connection_->wakeAll();  // pauses that wait on this wrapper end now
    std::shared_ptr<AmqpChannel> inside;
    {
        std::lock_guard lock(mutex_);
        inside = current_;
    }
    return inside->close();
}

base::Status Channel::qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global)
{
    base::Status status = current()->qos(prefetchCount, prefetchSize, global);
    if (status) {
        std::lock_guard lock(mutex_);
        qos_ = QosSetting{prefetchCount, prefetchSize, global};
    }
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
    return current()->queueDeclare(name, flags, args);
}

base::Result<QueueInfo> Channel::queueDeclarePassive(const std::string& name)
{
    return current()->queueDeclarePassive(name);
}

base::Status Channel::publish(const std::string& exchange, const std::string& routingKey, const Publishing& message,
                              PublishFlags flags)
{
    return current()->publish(exchange, routingKey, message, flags);
}

}  // namespace tavix::broker
