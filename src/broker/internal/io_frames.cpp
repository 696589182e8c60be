#include <chrono>
#include <string>

#include "base/log.h"
#include "broker/internal/amqp_codec.h"
#include "broker/internal/io_core.h"

// Incoming frames on the I/O thread: deliveries assembled from their method,
// header and body frames, the broker's closes and cancels, and how a channel
// or the connection ends for those waiting on it.
namespace tavix::broker::internal {
namespace {

// Frames handled in one go before posted operations get their turn.
constexpr int kFramesPerRound = 64;

}  // namespace

// Reads every frame available without waiting; false when it stopped early
// because more are waiting. rabbitmq-c sends due heartbeats and detects the
// broker's missed heartbeats inside this wait (a zero time-out would skip that
// check, so the wait is one microsecond).
bool IoCore::readFrames()
{
    for (int handled = 0; handled < kFramesPerRound; ++handled) {
        amqp_frame_t frame;
        timeval tick{0, 1};
        int status = amqp_simple_wait_frame_noblock(state_.get(), &frame, &tick);
        if (status == AMQP_STATUS_TIMEOUT) {
            // Nothing is queued any more: the pools can be recycled and the
            // numbers of ended channels given out again.
            amqp_maybe_release_buffers(state_.get());
            heldBack_.clear();
            return true;
        }
        if (status != AMQP_STATUS_OK) {
            connectionGone(statusError(status));
            return true;
        }
        handleFrame(frame);
        if (!open_)
            return true;
    }
    return false;
}

void IoCore::handleFrame(const amqp_frame_t& frame)
{
    const std::uint16_t channel = frame.channel;
    if (frame.frame_type == AMQP_FRAME_METHOD) {
        handleMethod(channel, frame.payload.method);
        return;
    }
    auto it = channels_.find(channel);
    if (it == channels_.end() || !it->second.pending)
        return;  // content for a channel that is gone
    ChannelEntry& entry = it->second;
    PendingDelivery& pending = *entry.pending;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
        const auto* props = static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded);
        Properties properties = propertiesOf(*props);
        pending.delivery.contentType = std::move(properties.contentType);
        pending.delivery.correlationId = std::move(properties.correlationId);
        pending.delivery.replyTo = std::move(properties.replyTo);
        pending.delivery.messageId = std::move(properties.messageId);
        pending.bodySize = frame.payload.properties.body_size;
        pending.haveHeader = true;
        // The announced size is the broker's word only: nothing is set
        // aside for a body over the limit, and its fragments are skipped.
        if (pending.bodySize > maxBodySize_)
            pending.refused = true;
        else
            pending.delivery.body.reserve(static_cast<std::size_t>(pending.bodySize));
    } else if (frame.frame_type == AMQP_FRAME_BODY && pending.haveHeader) {
        const amqp_bytes_t& fragment = frame.payload.body_fragment;
        pending.received += fragment.len;
        if (!pending.refused)
            pending.delivery.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    } else {
        return;
    }
    if (pending.haveHeader && pending.received >= pending.bodySize) {
        if (pending.refused)
            refuseDelivery(channel, entry);
        else
            completeDelivery(channel, entry);
    }
}

void IoCore::refuseDelivery(std::uint16_t channel, ChannelEntry& entry)
{
    const PendingDelivery pending = std::move(*entry.pending);
    entry.pending.reset();
    base::log::failuref("Refused a message of %llu bytes from queue %s: larger than %zu bytes",
                        static_cast<unsigned long long>(pending.bodySize), pending.delivery.routingKey.c_str(),
                        maxBodySize_);
    auto consumer = entry.consumers.find(pending.delivery.consumerTag);
    if (consumer == entry.consumers.end() || consumer->second.autoAck)
        return;  // nothing to settle
    if (int status = amqp_basic_reject(state_.get(), channel, pending.delivery.deliveryTag, 0);
        status != AMQP_STATUS_OK)
        (void)sendFailed(status);
}

void IoCore::completeDelivery(std::uint16_t, ChannelEntry& entry)
{
    Delivery delivery = std::move(entry.pending->delivery);
    entry.pending.reset();
    auto consumer = entry.consumers.find(delivery.consumerTag);
    if (consumer != entry.consumers.end())
        consumer->second.buffer->push(std::move(delivery));
    delivered_ = true;
}

void IoCore::handleMethod(std::uint16_t channel, const amqp_method_t& method)
{
    switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        base::Error error = exceptionError(close->reply_code, textOf(close->reply_text));
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(state_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        connectionGone(std::move(error));
        return;
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        base::Error error = exceptionError(close->reply_code, textOf(close->reply_text));
        amqp_channel_close_ok_t ok{};
        if (int status = amqp_send_method(state_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            status != AMQP_STATUS_OK) {
            (void)sendFailed(status);
            return;
        }
        channelGone(channel, std::move(error));
        return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
        auto it = channels_.find(channel);
        if (it == channels_.end())
            return;
        const auto* deliver = static_cast<const amqp_basic_deliver_t*>(method.decoded);
        PendingDelivery pending;
        pending.delivery.consumerTag = textOf(deliver->consumer_tag);
        pending.delivery.deliveryTag = deliver->delivery_tag;
        pending.delivery.redelivered = deliver->redelivered != 0;
        pending.delivery.exchange = textOf(deliver->exchange);
        pending.delivery.routingKey = textOf(deliver->routing_key);
        it->second.pending = std::move(pending);
        return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
        // The broker cancelled a consumer (its queue went away, for example):
        // that subscription's stream ends; the channel stays open.
        const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
        auto it = channels_.find(channel);
        if (it != channels_.end()) {
            auto consumer = it->second.consumers.find(textOf(cancel->consumer_tag));
            if (consumer != it->second.consumers.end()) {
                consumer->second.buffer->end();
                it->second.consumers.erase(consumer);
            }
        }
        if (!cancel->nowait) {
            amqp_basic_cancel_ok_t ok{};
            ok.consumer_tag = cancel->consumer_tag;
            if (int status = amqp_send_method(state_.get(), channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
                status != AMQP_STATUS_OK)
                (void)sendFailed(status);
        }
        return;
    }
    default:
        return;  // connection.blocked, basic.return, ...: nothing to do here
    }
}

void IoCore::channelGone(std::uint16_t id, std::optional<base::Error> error)
{
    auto it = channels_.find(id);
    if (it == channels_.end())
        return;
    for (auto& [tag, consumer] : it->second.consumers)
        consumer.buffer->end();
    it->second.notice->finish(std::move(error));
    channels_.erase(it);
    heldBack_.insert(id);
}

void IoCore::connectionGone(std::optional<base::Error> error)
{
    if (stalled_.load()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadTime_).count();
        error = base::Error{"broker stopped reading or answering: no progress for " + std::to_string(seconds) + " s"};
    }
    open_ = false;
    while (!channels_.empty())
        channelGone(channels_.begin()->first, error);
    notice_->finish(std::move(error));
}

}  // namespace tavix::broker::internal
