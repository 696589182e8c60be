#include "devcloud/queue_request.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <sys/time.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "devcloud/cloud_state.h"

namespace tavix::devcloud {
namespace {

using Clock = std::chrono::steady_clock;
constexpr amqp_channel_t kChannelId = 1;
constexpr std::chrono::milliseconds kRetryDelay{250};

std::string bytesText(amqp_bytes_t bytes)
{
    return bytes.len == 0 ? std::string() : std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

// The connection with the broker: closed politely (if it got that far) and
// destroyed when the object goes away.
class Connection {
public:
    Connection() : state_(amqp_new_connection()) {}
    ~Connection()
    {
        // The request's own deadline may have passed; the goodbye gets a moment of its own.
        timeval closeTimeout{1, 0};
        amqp_set_rpc_timeout(state_, &closeTimeout);
        if (channelOpen_)
            amqp_channel_close(state_, kChannelId, AMQP_REPLY_SUCCESS);
        if (loggedIn_)
            amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(state_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    amqp_connection_state_t get() const { return state_; }
    void setLoggedIn() { loggedIn_ = true; }
    void setChannelOpen() { channelOpen_ = true; }
    // After the broker closed the channel or the connection it is not closed again.
    void setClosed()
    {
        channelOpen_ = false;
        loggedIn_ = false;
    }

private:
    amqp_connection_state_t state_;
    bool loggedIn_ = false;
    bool channelOpen_ = false;
};

// Owns a delivered or returned message.
struct EnvelopeGuard {
    amqp_envelope_t* envelope;
    ~EnvelopeGuard() { amqp_destroy_envelope(envelope); }
};
struct MessageGuard {
    amqp_message_t* message;
    ~MessageGuard() { amqp_destroy_message(message); }
};

timeval remainingUntil(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() < 0)
        left = std::chrono::microseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(left.count() / 1'000'000);
    tv.tv_usec = static_cast<suseconds_t>(left.count() % 1'000'000);
    return tv;
}

// The one place where rabbitmq-c's replies become errors.
base::Error replyError(const std::string& what, const amqp_rpc_reply_t& reply)
{
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return base::Error{what + ": no error"};
    case AMQP_RESPONSE_NONE:
        return base::Error{what + ": missing reply"};
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return base::Error{what + ": " + amqp_error_string2(reply.library_error)};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            return base::Error::broker(what + ": connection closed by the broker: " + bytesText(close->reply_text),
                                       close->reply_code);
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
            return base::Error::broker(what + ": channel closed by the broker: " + bytesText(close->reply_text),
                                       close->reply_code);
        }
        return base::Error{what + ": unexpected answer from the broker"};
    }
    return base::Error{what + ": unknown failure"};
}

base::Error statusError(const std::string& what, int status)
{
    return base::Error{what + ": " + amqp_error_string2(status)};
}

base::Error timedOut(const QueueRequest& request)
{
    return base::Error::own("no reply on queue " + request.queue + " within " +
                                std::to_string(request.timeout.count()) + " ms",
                            base::Condition::kTimedOut);
}

// Reads the frame that made amqp_consume_message stop: a returned message
// (unroutable), a close from the broker, or something to skip.
base::Status handleOtherFrame(Connection& connection, const QueueRequest& request, Clock::time_point deadline)
{
    amqp_frame_t frame;
    timeval tv = remainingUntil(deadline);
    const int status = amqp_simple_wait_frame_noblock(connection.get(), &frame, &tv);
    if (status == AMQP_STATUS_TIMEOUT)
        return base::fail(timedOut(request));
    if (status != AMQP_STATUS_OK)
        return base::fail(statusError("reading from the broker", status));
    if (frame.frame_type != AMQP_FRAME_METHOD)
        return {};
    switch (frame.payload.method.id) {
    case AMQP_BASIC_RETURN_METHOD: {
        const auto* returned = static_cast<const amqp_basic_return_t*>(frame.payload.method.decoded);
        const std::string reason = bytesText(returned->reply_text);
        const std::string routingKey = bytesText(returned->routing_key);
        amqp_message_t message;
        amqp_rpc_reply_t reply = amqp_read_message(connection.get(), frame.channel, &message, 0);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            return base::fail(replyError("reading a returned message", reply));
        MessageGuard guard{&message};
        return base::fail(
            base::Error::own("no queue named " + routingKey + " (the broker returned the request: " + reason + ")",
                             base::Condition::kNotFound));
    }
    case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
        connection.setClosed();
        return base::fail(
            base::Error::broker("channel closed by the broker: " + bytesText(close->reply_text), close->reply_code));
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
        connection.setClosed();
        return base::fail(
            base::Error::broker("connection closed by the broker: " + bytesText(close->reply_text), close->reply_code));
    }
    default:
        return {};
    }
}

}  // namespace

base::Result<std::string> sendQueueRequest(const QueueRequest& request)
{
    const Clock::time_point deadline = Clock::now() + request.timeout;

    std::vector<char> url(request.brokerUrl.begin(), request.brokerUrl.end());
    url.push_back('\0');
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (amqp_parse_url(url.data(), &info) != AMQP_STATUS_OK)
        return base::fail("not a broker URL: " + request.brokerUrl);
    if (info.ssl)
        return base::fail("amqps URLs are not supported; use amqp://");
    // "amqp://host/" names the default virtual host here, as it does for the
    // agent's broker client, rather than a virtual host with an empty name.
    std::string vhost = info.vhost;
    if (vhost.empty())
        vhost = "/";

    Connection connection;
    if (connection.get() == nullptr)
        return base::fail("cannot create a broker connection");
    amqp_socket_t* socket = amqp_tcp_socket_new(connection.get());  // owned by the connection
    if (socket == nullptr)
        return base::fail("cannot create a socket");
    timeval connectTimeout = remainingUntil(deadline);
    const int opened = amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout);
    if (opened != AMQP_STATUS_OK) {
        return base::fail(
            statusError("connecting to " + std::string(info.host) + ":" + std::to_string(info.port), opened));
    }
    timeval rpcTimeout = remainingUntil(deadline);
    amqp_set_handshake_timeout(connection.get(), &rpcTimeout);
    amqp_set_rpc_timeout(connection.get(), &rpcTimeout);

    amqp_rpc_reply_t reply = amqp_login(connection.get(), vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                        AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError("logging in to the broker", reply));
    connection.setLoggedIn();

    amqp_channel_open(connection.get(), kChannelId);
    reply = amqp_get_rpc_reply(connection.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError("opening a channel", reply));
    connection.setChannelOpen();

    // A reply queue of our own: named by the broker, gone with the connection.
    amqp_queue_declare_ok_t* declared =
        amqp_queue_declare(connection.get(), kChannelId, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    reply = amqp_get_rpc_reply(connection.get());
    if (declared == nullptr || reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError("declaring the reply queue", reply));
    const std::string replyQueue = bytesText(declared->queue);

    amqp_basic_consume(connection.get(), kChannelId, bytesOf(replyQueue), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    reply = amqp_get_rpc_reply(connection.get());
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError("consuming the reply queue", reply));

    const std::string correlationId = newToken();
    std::string contentType = "text/plain";
    const auto publish = [&]() -> base::Status {
        // The request expires with our patience: nobody should open a drawer
        // hours later for a requester that has long given up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::string expiration = std::to_string(std::max<long long>(left.count(), 1));
        amqp_basic_properties_t properties{};
        properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                            AMQP_BASIC_EXPIRATION_FLAG;
        properties.content_type = bytesOf(contentType);
        properties.expiration = bytesOf(expiration);
        properties.reply_to = bytesOf(replyQueue);
        properties.correlation_id = bytesOf(correlationId);
        const int published = amqp_basic_publish(connection.get(), kChannelId, amqp_empty_bytes, bytesOf(request.queue),
                                                 1, 0, &properties, bytesOf(request.body));
        if (published != AMQP_STATUS_OK)
            return base::fail(statusError("publishing the request", published));
        return {};
    };
    if (auto published = publish(); !published)
        return base::fail(published.error());

    // While the queue does not exist (an agent that has not declared it yet),
    // the broker returns the request; it is published again a little later.
    std::optional<base::Error> returned;
    const Clock::time_point never = Clock::time_point::max();
    Clock::time_point republishAt = never;
    for (;;) {
        if (republishAt != never && Clock::now() >= republishAt) {
            republishAt = never;
            if (auto published = publish(); !published)
                return base::fail(published.error());
        }
        amqp_maybe_release_buffers(connection.get());
        amqp_envelope_t envelope;
        timeval tv = remainingUntil(std::min(republishAt, deadline));
        reply = amqp_consume_message(connection.get(), &envelope, &tv, 0);
        if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
            EnvelopeGuard guard{&envelope};
            const amqp_basic_properties_t& got = envelope.message.properties;
            if ((got._flags & AMQP_BASIC_CORRELATION_ID_FLAG) != 0 && bytesText(got.correlation_id) == correlationId)
                return bytesText(envelope.message.body);
            continue;  // a stray message: not ours
        }
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) {
            if (Clock::now() < deadline)
                continue;  // time to publish again
            base::Error error = timedOut(request);
            if (returned) {
                error = base::Error::own(error.message + ": " + returned->message, base::Condition::kNotFound);
            }
            return base::fail(std::move(error));
        }
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
            reply.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
            auto handled = handleOtherFrame(connection, request, deadline);
            if (!handled && handled.error().condition() == base::Condition::kNotFound) {
                returned = handled.error();
                republishAt = std::min(Clock::now() + kRetryDelay, deadline);
                continue;
            }
            if (!handled)
                return base::fail(handled.error());
            continue;
        }
        return base::fail(replyError("waiting for the reply", reply));
    }
}

}  // namespace tavix::devcloud
