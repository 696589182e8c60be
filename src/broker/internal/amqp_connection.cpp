#include "broker/internal/amqp_connection.h"

#include "broker/internal/amqp_channel.h"
#include "broker/internal/io_core.h"

namespace tavix::broker::internal {

base::Result<std::shared_ptr<AmqpConnection>> AmqpConnection::open(const std::string& url,
                                                                   const ConnectionOptions& options)
{
    base::Result<StatePtr> state = dialState(url, options);
    if (!state)
        return base::fail(std::move(state.error()));
    auto core = std::make_shared<IoCore>(std::move(*state), options);
    std::shared_ptr<AmqpConnection> connection(new AmqpConnection(core));
    // The thread holds the core only, never the connection object, so the
    // object is never destroyed on its own I/O thread.
    connection->io_ = std::thread([core] { core->run(); });
    return connection;
}

AmqpConnection::AmqpConnection(std::shared_ptr<IoCore> core) : core_(std::move(core)) {}

AmqpConnection::~AmqpConnection()
{
    core_->requestStop();
    if (io_.joinable())
        io_.join();
}

base::Result<std::shared_ptr<AmqpChannel>> AmqpConnection::openChannel()
{
    base::Result<IoCore::OpenedChannel> opened = core_->call([&] { return core_->doOpenChannel(); });
    if (!opened)
        return base::fail(std::move(opened.error()));
    return std::make_shared<AmqpChannel>(shared_from_this(), core_, opened->id, std::move(opened->notice));
}

base::Status AmqpConnection::close()
{
    return core_->call([&] { return core_->doCloseConnection(); });
}

bool AmqpConnection::isOpen() const
{
    return !core_->closeNotice()->finished();
}

std::shared_ptr<const CloseNotice> AmqpConnection::notifyClose() const
{
    return core_->closeNotice();
}

int AmqpConnection::heartbeatSeconds() const
{
    return core_->heartbeatSeconds();
}

}  // namespace tavix::broker::internal
