#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "broker/internal/close_notice.h"
#include "broker/settings.h"

namespace tavix::broker::internal {

class AmqpChannel;
class IoCore;

// One AMQP 0-9-1 connection on rabbitmq-c. A thread of its own (the I/O
// thread) owns the library's connection state: it keeps heartbeats flowing,
// reads every frame, routes deliveries to their consumers' streams and runs
// the operations that other threads hand to it, one at a time; callers wait
// for their result. No caller's code ever runs on the I/O thread.
//
// Once closed, by the program or unexpectedly, the object stays closed and
// every operation fails at once with the "not open" error (code 504).
//
// Thread-safe.
class AmqpConnection : public std::enable_shared_from_this<AmqpConnection> {
public:
    // Connects to an AMQP URI ("amqp://user:password@host:port/vhost", or
    // "amqps://..." for TLS, the broker's certificate verified against the
    // CA file of `options` or the system's trust store) with the heartbeat of
    // `options`.
    [[nodiscard]] static base::Result<std::shared_ptr<AmqpConnection>> open(const std::string& url,
                                                                            const ConnectionOptions& options = {});

    // Closes the connection in the orderly way if still open.
    ~AmqpConnection();
    AmqpConnection(const AmqpConnection&) = delete;
    AmqpConnection& operator=(const AmqpConnection&) = delete;

    // channel.open on a new channel.
    [[nodiscard]] base::Result<std::shared_ptr<AmqpChannel>> openChannel();

    // connection.close by the program: close notices end without an error.
    [[nodiscard]] base::Status close();

    bool isOpen() const;

    // How the connection ends: the error of an unexpected close, or nothing
    // when the program closed it. Readable before and after the close.
    std::shared_ptr<const CloseNotice> notifyClose() const;

    // The heartbeat interval agreed with the broker, in seconds.
    int heartbeatSeconds() const;

private:
    explicit AmqpConnection(std::shared_ptr<IoCore> core);

    std::shared_ptr<IoCore> core_;
    std::thread io_;
};

}  // namespace tavix::broker::internal
