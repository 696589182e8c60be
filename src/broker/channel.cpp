#include "broker/channel.h"

#include <utility>

#include "broker/amqp_channel.h"
#include "broker/amqp_connection.h"
#include "broker/amqp_error.h"
#include "broker/connection.h"
#include "broker/tasks.h"

namespace tavix::broker {

Channel::Channel(PassKey, std::shared_ptr<Connection> connection, std::shared_ptr<AmqpChannel> current)
    : connection_(std::move(connection)), current_(std::move(current))
{
}

std::shared_ptr<AmqpChannel> Channel::current() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

base::Status Channel::Close()
{
    // Test and set in one step: of two concurrent calls only one sends
    // channel.close. The flag is set before the close, so the reopen task,
    // woken by this close, finds it set.
    if (closed_.exchange(1) == 1)
        return base::fail(notOpenError());
    connection_->wakeAll();
    return current()->close();
}

base::Status Channel::Qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global)
{
    base::Status status = current()->qos(prefetchCount, prefetchSize, global);
    if (status) {
        std::lock_guard lock(mutex_);
        qos_ = QosSetting{prefetchCount, prefetchSize, global};
    }
    return status;
}

std::shared_ptr<DeliveryQueue> Channel::Consume(const std::string& queue, const std::string& consumer,
                                                ConsumeFlags flags, const Table& args)
{
    auto deliveries = std::make_shared<DeliveryQueue>();
    startTask([self = shared_from_this(), queue, consumer, flags, args, deliveries] {
        resubscribeTask(self, queue, consumer, flags, args, deliveries);
    });
    return deliveries;
}

// Channel close notices keep their outcome too: a channel closed by the broker
// before the task looks at it is reopened, not given up.
void Channel::reopenTask(const std::shared_ptr<Channel>& self)
{
    Connection* connection = self->connection_.get();
    for (;;) {
        std::shared_ptr<const CloseNotice> notice = self->current()->notifyClose();
        if (!notice->wait() || self->IsClosed()) {
            (void)self->Close();
            return;
        }
        for (;;) {
            (void)connection->pause([&] { return self->IsClosed(); });
            // Closed during the pause: there is nothing to reopen for. The
            // program closed the connection: nothing will open again.
            if (self->IsClosed())
                return;
            if (connection->IsClosed()) {
                (void)self->Close();
                return;
            }
            base::Result<std::shared_ptr<AmqpChannel>> next = connection->current()->openChannel();
            if (!next)
                continue;
            std::optional<QosSetting> qos;
            {
                std::lock_guard lock(self->mutex_);
                qos = self->qos_;
            }
            if (qos && !(*next)->qos(qos->prefetchCount, qos->prefetchSize, qos->global)) {
                (void)(*next)->close();
                continue;
            }
            std::shared_ptr<AmqpChannel> replaced = *next;
            {
                std::lock_guard lock(self->mutex_);
                std::swap(self->current_, replaced);
            }
            // A Close that came during the reopen closed the old channel
            // only; close the new one too, which ends this task.
            if (self->IsClosed())
                (void)(*next)->close();
            break;
        }
    }
}

void Channel::resubscribeTask(const std::shared_ptr<Channel>& self, const std::string& queue,
                              const std::string& consumer, ConsumeFlags flags, const Table& args,
                              const std::shared_ptr<DeliveryQueue>& deliveries)
{
    for (;;) {
        base::Result<std::shared_ptr<DeliveryStream>> stream = self->current()->consume(queue, consumer, flags, args);
        if (stream) {
            while (std::optional<Delivery> delivery = (*stream)->next()) {
                if (!deliveries->put(std::move(*delivery)))
                    return;  // the reader closed the delivery queue
            }
            stream->reset();
        }
        (void)self->connection_->pause([&] { return self->IsClosed() || deliveries->closed(); });
        // A wrapper closed for good never gets a channel again: stop, and let
        // the reader see the end.
        if (self->IsClosed() || self->connection_->IsClosed()) {
            (void)self->Close();  // the reopen task may not have got to it yet
            deliveries->close();
            return;
        }
        if (deliveries->closed())
            return;  // the reader is gone
    }
}

}  // namespace tavix::broker
