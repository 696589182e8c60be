
/*
 * Other threads queue these operations through `call` or `post`, and `run` executes them between
 * rounds of reading frames. The operations on an existing channel first look it up with
 * `findChannel`, then make a rabbitmq-c call and turn its outcome into a result. Calls that wait
 * for the broker's answer report failure through `rpcFailed` and plain sends through `sendFailed`;
 * both may end the connection before they return. After a failure, the channel entry found earlier
 * may therefore be gone. A plain send succeeds without the broker's verdict: a later refusal
 * arrives as a close frame in `handleMethod`.
 */
#include "broker/internal/amqp_codec.h"
#include "broker/internal/io_core.h"

// The operations that other threads hand to the I/O thread, one AMQP method
// each, and the clean-up a failed one implies.
namespace tavix::broker::internal {
namespace {

// Statuses that leave the connection usable: the request itself was bad.
bool isLocalFailure(int status)
{
    return status == AMQP_STATUS_INVALID_PARAMETER || status == AMQP_STATUS_TABLE_TOO_BIG ||
           status == AMQP_STATUS_BAD_URL;
}

}  // namespace

// Null when the connection is closed, the number is unknown, or the number now belongs to another
// channel. For example, channel 1 ends and 1 is given out again with a fresh notice: a caller
// still holding the old notice no longer matches. Notices are compared by address, so the caller
// has to keep its own alive. The returned pointer is good until `channelGone` erases the entry.
IoCore::ChannelEntry* IoCore::findChannel(std::uint16_t id, const CloseNotice* notice)
{
    if (!open_)
        return nullptr;
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.notice.get() != notice)
        return nullptr;
    return &it->second;
}

// The kind of reply decides how much ends: a channel close from the broker ends that channel,
// everything else the whole connection, time-outs and library errors included.
base::Error IoCore::rpcFailed(std::uint16_t channel, const amqp_rpc_reply_t& reply)
{
    base::Error error = replyError(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // The close has to be answered before the number can be used again, so close-ok goes out
        // ahead of `channelGone`.
        amqp_channel_close_ok_t ok{};
        if (int status = amqp_send_method(state_.get(), channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            status != AMQP_STATUS_OK) {
            (void)sendFailed(status);
            // The caller still gets the broker's reason for the close, not the failure to answer
            // it.
            return error;
        }
        channelGone(channel, error);
        return error;
    }
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(state_.get(), 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    // The result of sending close-ok does not matter here, since the connection ends either way.
    connectionGone(error);
    return error;
}

// A table that is too big, for example, fails this one request and leaves every channel open; a
// socket error ends all channels along with the connection.
base::Error IoCore::sendFailed(int status)
{
    base::Error error = statusError(status);
    if (!isLocalFailure(status))
        connectionGone(error);
    return error;
}

base::Result<IoCore::OpenedChannel> IoCore::doOpenChannel()
{
    ioThread_.assertOnThread();
    if (!open_)
        return base::fail(notOpenError());
    if (channels_.size() >= channelMax_)
        return base::fail(exceptionError(kChannelError, "no free channel number"));
    // The lowest free number: rabbitmq-c keeps a memory pool (a frame-sized
    // page and more) for every channel number it has seen, for the life of
    // the connection, so a connection that opens a channel for every check
    // must not walk through all the numbers the broker allows. A number whose
    // channel ended is held back until no frames of the old channel can be
    // queued any more.
    std::uint16_t id = 1;
    // With `channelMax_` 3, channels 1 and 2 open and 3 held back, the size check above passes (2
    // < 3), but the loop reaches 3 and fails. Comparing before the increment also keeps `id` from
    // wrapping past 65535.
    while (channels_.contains(id) || heldBack_.contains(id)) {
        if (id >= channelMax_)
            return base::fail(exceptionError(kChannelError, "no free channel number"));
        ++id;
    }

    amqp_channel_open(state_.get(), id);
    // rabbitmq-c keeps only the latest RPC's outcome, so it must be fetched before another call is
    // made on this state.
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        // A refusal closes the channel; it has no entry yet.
        return base::fail(rpcFailed(id, reply));
    }
    ChannelEntry& entry = channels_[id];
    entry.notice = std::make_shared<CloseNotice>();
    return OpenedChannel{id, entry.notice};
}

base::Status IoCore::doCloseChannel(std::uint16_t id, const CloseNotice* notice)
{
    ioThread_.assertOnThread();
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    amqp_rpc_reply_t reply = amqp_channel_close(state_.get(), id, AMQP_REPLY_SUCCESS);
    if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
        // No error in the notice marks a close by the program. This also ends the consumers'
        // streams and holds the number back.
        channelGone(id, std::nullopt);
        return {};
    }
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        // The broker closed it at the same moment; the program's close wins.
        amqp_channel_close_ok_t ok{};
        if (int status = amqp_send_method(state_.get(), id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            status != AMQP_STATUS_OK)
            return base::fail(sendFailed(status));
        // The notice reports an ordinary close, while the caller of this operation still learns
        // the broker's reason.
        channelGone(id, std::nullopt);
        return base::fail(replyError(reply));
    }
    return base::fail(rpcFailed(id, reply));
}

base::Status IoCore::doCloseConnection()
{
    ioThread_.assertOnThread();
    if (!open_)
        return base::fail(notOpenError());
    amqp_rpc_reply_t reply = amqp_connection_close(state_.get(), AMQP_REPLY_SUCCESS);
    // Done whatever the reply was: a failed close leaves nothing usable either. It clears `open_`,
    // so the loop in `run` ends and a second close gets the "not open" error.
    connectionGone(std::nullopt);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError(reply));
    return {};
}

base::Result<QueueInfo> IoCore::doQueueDeclare(std::uint16_t id, const CloseNotice* notice, const std::string& name,
                                               QueueFlags flags, const Table& args)
{
    ioThread_.assertOnThread();
    const amqp_boolean_t passive = flags.has(QueueFlag::kPassive);
    const amqp_boolean_t durable = flags.has(QueueFlag::kDurable);
    const amqp_boolean_t autoDelete = flags.has(QueueFlag::kAutoDelete);
    const amqp_boolean_t exclusive = flags.has(QueueFlag::kExclusive);
    const bool noWait = flags.has(QueueFlag::kNoWait);
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    TableView table(args);
    if (noWait) {
        amqp_queue_declare_t request{};
        request.queue = bytesOf(name);
        request.passive = passive;
        request.durable = durable;
        request.exclusive = exclusive;
        request.auto_delete = autoDelete;
        request.nowait = 1;
        request.arguments = table.get();
        if (int status = amqp_send_method(state_.get(), id, AMQP_QUEUE_DECLARE_METHOD, &request);
            status != AMQP_STATUS_OK)
            return base::fail(sendFailed(status));
        // No answer will come, so the name is the one asked for and both counts are placeholders,
        // not the queue's real figures.
        return QueueInfo{name, 0, 0};
    }
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(state_.get(), id, bytesOf(name), passive, durable, exclusive, autoDelete, table.get());
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr)
        return base::fail(rpcFailed(id, reply));
    return QueueInfo{textOf(ok->queue), ok->message_count, ok->consumer_count};
}

base::Status IoCore::doQos(std::uint16_t id, const CloseNotice* notice, std::uint16_t count, std::uint32_t size,
                           bool global)
{
    ioThread_.assertOnThread();
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    // rabbitmq-c takes the size before the count, the reverse of this method's own parameters.
    amqp_basic_qos(state_.get(), id, size, count, global);
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(rpcFailed(id, reply));
    return {};
}

base::Result<IoCore::Subscription> IoCore::doConsume(std::uint16_t id, const CloseNotice* notice,
                                                     const std::string& queue, const std::string& consumer,
                                                     ConsumeFlags flags, const Table& args)
{
    ioThread_.assertOnThread();
    const amqp_boolean_t autoAck = flags.has(ConsumeFlag::kAutoAck);
    const amqp_boolean_t exclusive = flags.has(ConsumeFlag::kExclusive);
    const amqp_boolean_t noLocal = flags.has(ConsumeFlag::kNoLocal);
    const bool noWait = flags.has(ConsumeFlag::kNoWait);
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    TableView table(args);
    std::string tag = consumer;
    if (noWait) {
        // Deliveries find their consumer by tag, and without an answer a tag chosen by the broker
        // would stay unknown here. Nothing has been sent yet, so the channel is unaffected.
        if (tag.empty())
            return base::fail(base::Error{"a consumer without waiting needs a consumer tag"});
        amqp_basic_consume_t request{};
        request.queue = bytesOf(queue);
        request.consumer_tag = bytesOf(tag);
        request.no_local = noLocal;
        request.no_ack = autoAck;
        request.exclusive = exclusive;
        request.nowait = 1;
        request.arguments = table.get();
        if (int status = amqp_send_method(state_.get(), id, AMQP_BASIC_CONSUME_METHOD, &request);
            status != AMQP_STATUS_OK)
            return base::fail(sendFailed(status));
    } else {
        amqp_basic_consume_ok_t* ok = amqp_basic_consume(state_.get(), id, bytesOf(queue), bytesOf(tag), noLocal,
                                                         autoAck, exclusive, table.get());
        amqp_rpc_reply_t reply = amqp_get_rpc_reply(state_.get());
        if (reply.reply_type != AMQP_RESPONSE_NORMAL || ok == nullptr)
            return base::fail(rpcFailed(id, reply));
        // If the caller left the tag empty, this is the one the broker made up.
        tag = textOf(ok->consumer_tag);
    }
    // Deliveries that arrived during the RPC are still queued inside
    // rabbitmq-c, so registering now loses none.
    auto buffer = std::make_shared<DeliveryBuffer>();
    // The I/O thread pushes into this buffer and the subscriber reads from the same one. `autoAck`
    // is kept so that `refuseDelivery` knows whether an oversized message still has to be
    // rejected.
    channels_[id].consumers[tag] = Consumer{buffer, autoAck != 0};
    return Subscription{std::move(buffer), std::move(tag)};
}

base::Status IoCore::doPublish(std::uint16_t id, const CloseNotice* notice, const std::string& exchange,
                               const std::string& routingKey, PublishFlags flags, const Publishing& message)
{
    ioThread_.assertOnThread();
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    const Properties properties = message.properties();
    PropertiesView props(properties);
    int status =
        amqp_basic_publish(state_.get(), id, bytesOf(exchange), bytesOf(routingKey), flags.has(PublishFlag::kMandatory),
                           flags.has(PublishFlag::kImmediate), &props.get(), bytesOf(message.body));
    // Success means the message was handed to the socket, not that the broker routed or stored it.
    // Publishing to an exchange that does not exist, for example, succeeds here and closes the
    // channel later.
    if (status != AMQP_STATUS_OK)
        return base::fail(sendFailed(status));
    return {};
}

// Delivery tags count per channel, so the notice check keeps a late acknowledgement from settling
// some other message on a newer channel with the same number. With `multiple`, tag 7 settles every
// outstanding delivery up to and including 7.
base::Status IoCore::doAck(std::uint16_t id, const CloseNotice* notice, std::uint64_t deliveryTag, bool multiple)
{
    ioThread_.assertOnThread();
    if (findChannel(id, notice) == nullptr)
        return base::fail(notOpenError());
    if (int status = amqp_basic_ack(state_.get(), id, deliveryTag, multiple); status != AMQP_STATUS_OK)
        return base::fail(sendFailed(status));
    return {};
}

}  // namespace tavix::broker::internal
