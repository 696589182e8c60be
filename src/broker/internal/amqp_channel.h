#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "broker/internal/close_notice.h"
#include "broker/internal/delivery_stream.h"
#include "broker/types.h"

namespace tavix::broker::internal {

class AmqpConnection;
class IoCore;

// One AMQP channel of an AmqpConnection. Its operations run on the
// connection's I/O thread; the caller waits for the broker's answer where the
// method has one. A channel that the broker closed (an exception such as
// not-found or access-refused) or whose connection is gone stays closed:
// every operation then fails at once with the "not open" error.
//
// Thread-safe.
class AmqpChannel : public std::enable_shared_from_this<AmqpChannel> {
public:
    AmqpChannel(std::shared_ptr<AmqpConnection> connection, std::shared_ptr<IoCore> core, std::uint16_t id,
                std::shared_ptr<CloseNotice> notice);

    std::uint16_t id() const { return id_; }
    bool isOpen() const { return !notice_->finished(); }

    // How the channel ends: the error of an unexpected close, or nothing when
    // the program closed the channel or its connection.
    std::shared_ptr<const CloseNotice> notifyClose() const { return notice_; }

    // queue.declare; with kNoWait nothing is awaited and the counts are 0;
    // with kPassive as queueDeclarePassive.
    [[nodiscard]] base::Result<QueueInfo> queueDeclare(const std::string& name, QueueFlags flags,
                                                       const Table& args = {});
    // queue.declare with passive set: creates nothing; a missing queue is an
    // error and makes the broker close the channel.
    [[nodiscard]] base::Result<QueueInfo> queueDeclarePassive(const std::string& name);
    // basic.qos.
    [[nodiscard]] base::Status qos(std::uint16_t prefetchCount, std::uint32_t prefetchSize, bool global);
    // basic.consume. The stream carries the deliveries of this subscription.
    [[nodiscard]] base::Result<std::shared_ptr<DeliveryStream>> consume(const std::string& queue,
                                                                        const std::string& consumer, ConsumeFlags flags,
                                                                        const Table& args = {});
    // basic.publish; done once the message is written to the connection.
    [[nodiscard]] base::Status publish(const std::string& exchange, const std::string& routingKey,
                                       const Publishing& message, PublishFlags flags = {});
    // basic.publish without waiting for it to be written; `failed`, when
    // set, is called with the error on the connection's I/O thread (keep it
    // short: it must not block or call back into the broker module), or at
    // once on the calling thread when the channel is already closed.
    // Operations of one connection run in the order they were called.
    using PublishFailed = void (*)(const base::Error&);
    void publishNoWait(const std::string& exchange, const std::string& routingKey, Publishing message,
                       PublishFlags flags, PublishFailed failed);
    // basic.ack.
    [[nodiscard]] base::Status ack(std::uint64_t deliveryTag, bool multiple);
    // basic.ack without waiting for it to be sent; its outcome is not
    // reported. Operations of one connection run in the order they were
    // called, so anything called before goes out first.
    void ackNoWait(std::uint64_t deliveryTag, bool multiple);
    // channel.close with reply code 200; close notices end without an error.
    [[nodiscard]] base::Status close();

private:
    std::shared_ptr<AmqpConnection> connection_;  // kept alive while its channels are
    std::shared_ptr<IoCore> core_;
    std::uint16_t id_;
    std::shared_ptr<CloseNotice> notice_;
};

}  // namespace tavix::broker::internal
