#include "broker/connection.h"

#include <utility>

#include "broker/channel.h"
#include "broker/internal/amqp_channel.h"
#include "broker/internal/amqp_connection.h"
#include "broker/internal/queue_claims.h"
#include "broker/tasks.h"

namespace tavix::broker {

Connection::Connection(PassKey, std::string url, ConnectionOptions options, std::shared_ptr<AmqpConnection> current)
    : url_(std::move(url)),
      options_(options),
      current_(std::move(current)),
      history_{std::chrono::system_clock::now(), std::nullopt, 0},
      queueClaims_(std::make_unique<QueueClaims>())
{
}

Connection::~Connection() = default;

base::Result<std::shared_ptr<Connection>> Dial(const std::string& url, const ConnectionOptions& options)
{
    base::Result<std::shared_ptr<AmqpConnection>> amqp = AmqpConnection::open(url, options);
    if (!amqp)
        return base::fail(std::move(amqp.error()));
    auto connection = std::make_shared<Connection>(Connection::PassKey{}, url, options, std::move(*amqp));
    startTask([connection] { Connection::redialTask(connection); });
    return connection;
}

std::shared_ptr<AmqpConnection> Connection::current() const
{
    std::lock_guard lock(mutex_);
    return current_;
}

Connection::LinkHistory Connection::linkHistory() const
{
    std::lock_guard lock(mutex_);
    return history_;
}

bool Connection::isUp() const
{
    return current()->isOpen();
}

int Connection::heartbeatSeconds() const
{
    return current()->heartbeatSeconds();
}

base::Result<std::shared_ptr<broker::Channel>> Connection::Channel()
{
    base::Result<std::shared_ptr<AmqpChannel>> amqp = current()->openChannel();
    if (!amqp)
        return base::fail(std::move(amqp.error()));
    return std::make_shared<broker::Channel>(broker::Channel::PassKey{}, shared_from_this(), std::move(*amqp));
}

bool Connection::hasConsumer(const std::string& queueName)
{
    std::lock_guard lock(checkMutex_);
    if (!checkChannel_ || !checkChannel_->isOpen()) {
        checkChannel_.reset();  // lets go of an AMQP connection replaced meanwhile
        if (IsClosed())
            return false;
        base::Result<std::shared_ptr<AmqpChannel>> opened = current()->openChannel();
        if (!opened)
            return false;
        checkChannel_ = std::move(*opened);
    }
    return consumerCountAnswer(queueName, checkChannel_->queueDeclarePassive(queueName));
}

base::Status Connection::Close()
{
    closed_.store(true);
    wakeAll();
    return current()->close();
}

bool Connection::awaitSubscribed(const std::string& queue, std::chrono::milliseconds timeout) const
{
    return queueClaims_->awaitSubscribed(queue, timeout);
}

void Connection::wakeAll()
{
    // Taking the lock orders this wake-up after any waiter's last check.
    std::lock_guard lock(pauseMutex_);
    pauseEnded_.notify_all();
}

// The close notice of an AMQP connection keeps its outcome, so a connection
// that dies before the task looks at it still counts as an unexpected close;
// only the program's own close ends the task.
void Connection::redialTask(const std::shared_ptr<Connection>& self)
{
    for (;;) {
        std::shared_ptr<const CloseNotice> notice = self->current()->notifyClose();
        if (!notice->wait())
            return;  // closed by the program
        {
            std::lock_guard lock(self->mutex_);
            self->history_.lostAt = std::chrono::system_clock::now();
        }
        for (;;) {
            if (!self->pause())
                return;  // closed by the program
            base::Result<std::shared_ptr<AmqpConnection>> next = AmqpConnection::open(self->url_, self->options_);
            if (!next)
                continue;
            std::shared_ptr<AmqpConnection> replaced = *next;
            {
                std::lock_guard lock(self->mutex_);
                std::swap(self->current_, replaced);
                self->history_.dialledAt = std::chrono::system_clock::now();
                ++self->history_.redials;
            }
            // A Close that came during the dial closed the old connection
            // only; close the new one too, which ends this task.
            if (self->IsClosed())
                (void)(*next)->close();
            // Queue servers waiting for the connection subscribe again now.
            self->wakeAll();
            break;  // `replaced` goes here, outside the lock
        }
    }
}

}  // namespace tavix::broker
