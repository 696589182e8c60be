#pragma once

#include <memory>
#include <utility>

// A Delivery's channel (types.h declares it, opaque): the AMQP channel the
// delivery arrived on, which its answer and its acknowledgement go out on (a
// reopened channel would not know its delivery tag). Named in the public
// namespace, where types.h declares it; Delivery's ack is defined with the
// AMQP channel (amqp_channel.cpp).
namespace tavix::broker {

namespace internal {
class AmqpChannel;
}

class DeliveryChannel {
public:
    explicit DeliveryChannel(std::shared_ptr<internal::AmqpChannel> amqp) : amqp_(std::move(amqp)) {}

    internal::AmqpChannel& amqp() const { return *amqp_; }

private:
    const std::shared_ptr<internal::AmqpChannel> amqp_;
};

}  // namespace tavix::broker
