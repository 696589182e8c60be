#include "broker/connection.h"

#include <utility>

#include "base/tasks.h"
#include "broker/channel.h"
#include "broker/internal/connection_impl.h"

namespace tavix::broker {

Connection::Connection(PassKey, std::string url, ConnectionOptions options, std::unique_ptr<ConnectionImpl> impl)
    : url_(std::move(url)),
      options_(std::move(options)),
      history_{std::chrono::system_clock::now(), std::nullopt, 0},
      impl_(std::move(impl))
{
}

Connection::~Connection() = default;

base::Result<std::shared_ptr<Connection>> Dial(const std::string& url, const ConnectionOptions& options)
{
    base::Result<std::shared_ptr<internal::AmqpConnection>> amqp = internal::AmqpConnection::open(url, options);
    if (!amqp)
        return base::fail(std::move(amqp.error()));
    auto connection = std::make_shared<Connection>(Connection::PassKey{}, url, options,
                                                   std::make_unique<ConnectionImpl>(std::move(*amqp)));
    base::startTask([connection] { Connection::redialTask(connection); });
    return connection;
}

Connection::LinkHistory Connection::linkHistory() const
{
    base::MutexLock lock(historyMutex_);
    return history_;
}

bool Connection::isUp() const
{
    return impl_->current()->isOpen();
}

int Connection::heartbeatSeconds() const
{
    return impl_->current()->heartbeatSeconds();
}

base::Result<std::shared_ptr<broker::Channel>> Connection::Channel()
{
    base::Result<std::shared_ptr<internal::AmqpChannel>> amqp = impl_->current()->openChannel();
    if (!amqp)
        return base::fail(std::move(amqp.error()));
    return std::make_shared<broker::Channel>(broker::Channel::PassKey{}, shared_from_this(),
                                             std::make_unique<ChannelImpl>(std::move(*amqp)));
}

bool Connection::hasConsumer(const std::string& queueName)
{
    return impl_->hasConsumer(*this, queueName);
}

base::Status Connection::Close()
{
    closed_.store(true);
    wakeAll();
    return impl_->current()->close();
}

bool Connection::isServed(const std::string& queue) const
{
    return impl_->queueClaims().isLive(queue);
}

bool Connection::awaitSubscribed(const std::string& queue, std::chrono::milliseconds timeout) const
{
    return impl_->queueClaims().awaitSubscribed(queue, timeout);
}

void Connection::wakeAll()
{
    // Taking the lock orders this wake-up after any waiter's last check.
    base::MutexLock lock(pauseMutex_);
    pauseEnded_.notifyAll();
}

// The close notice of an AMQP connection keeps its outcome, so a connection
// that dies before the task looks at it still counts as an unexpected close;
// only the program's own close ends the task.
void Connection::redialTask(const std::shared_ptr<Connection>& self)
{
    ConnectionImpl& impl = *self->impl_;
    for (;;) {
        std::shared_ptr<const internal::CloseNotice> notice = impl.current()->notifyClose();
        if (!notice->wait())
            return;  // closed by the program
        {
            base::MutexLock lock(self->historyMutex_);
            self->history_.lostAt = std::chrono::system_clock::now();
        }
        for (;;) {
            if (!self->pause())
                return;  // closed by the program
            base::Result<std::shared_ptr<internal::AmqpConnection>> next =
                internal::AmqpConnection::open(self->url_, self->options_);
            if (!next)
                continue;
            // Let go of here, outside the lock.
            std::shared_ptr<internal::AmqpConnection> replaced = impl.replace(*next);
            {
                base::MutexLock lock(self->historyMutex_);
                self->history_.dialledAt = std::chrono::system_clock::now();
                ++self->history_.redials;
            }
            // A Close that came during the dial closed the old connection
            // only; close the new one too, which ends this task.
            if (self->IsClosed())
                (void)(*next)->close();
            // Queue servers waiting for the connection subscribe again now.
            self->wakeAll();
            break;
        }
    }
}

ConnectionImpl::ConnectionImpl(std::shared_ptr<internal::AmqpConnection> current) : current_(std::move(current)) {}

ConnectionImpl& ConnectionImpl::of(const Connection& connection)
{
    return *connection.impl_;
}

std::shared_ptr<internal::AmqpConnection> ConnectionImpl::current() const
{
    base::MutexLock lock(mutex_);
    return current_;
}

std::shared_ptr<internal::AmqpConnection> ConnectionImpl::replace(std::shared_ptr<internal::AmqpConnection> next)
{
    base::MutexLock lock(mutex_);
    std::swap(current_, next);
    return next;
}

bool ConnectionImpl::hasConsumer(const Connection& owner, const std::string& queueName)
{
    base::MutexLock lock(checkMutex_);
    if (!checkChannel_ || !checkChannel_->isOpen()) {
        checkChannel_.reset();  // lets go of an AMQP connection replaced meanwhile
        if (owner.IsClosed())
            return false;
        base::Result<std::shared_ptr<internal::AmqpChannel>> opened = current()->openChannel();
        if (!opened)
            return false;
        checkChannel_ = std::move(*opened);
    }
    return consumerCountAnswer(queueName, checkChannel_->queueDeclarePassive(queueName));
}

}  // namespace tavix::broker
