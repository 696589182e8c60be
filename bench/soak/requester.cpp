/*
 * Speaks AMQP to the local broker over a single channel. The constructor logs in, declares the
 * reply queue and starts consuming from it, so send can name that queue as reply-to and receive
 * can wait on it. Failed calls end in an exception, while a quiet wait is an ordinary empty
 * result.
 */
#include "soak/requester.h"

#include <amqp_tcp_socket.h>

#include <stdexcept>

namespace tavix::bench {
namespace {

constexpr std::uint16_t kChannel = 1;

// Lends the string's memory without copying, so the text must outlive the call that uses the
// result.
amqp_bytes_t bytesOf(const std::string& text)
{
    return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

std::string textOf(const amqp_bytes_t& bytes)
{
    return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

}  // namespace

Requester::Requester(const std::string& vhost) : state_(amqp_new_connection())
{
    amqp_socket_t* socket = amqp_tcp_socket_new(state_);
    if (socket == nullptr || amqp_socket_open(socket, "127.0.0.1", 5672) != AMQP_STATUS_OK) {
        amqp_destroy_connection(state_);
        throw std::runtime_error("cannot reach the broker on 127.0.0.1:5672");
    }
    check(amqp_login(state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"),
          "login");
    amqp_channel_open(state_, kChannel);
    check(amqp_get_rpc_reply(state_), "channel.open");
    // The empty name lets the broker choose one; it is read back after the check, as the result is
    // null on failure.
    amqp_queue_declare_ok_t* declared =
        amqp_queue_declare(state_, kChannel, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "queue.declare");
    replyQueue_ = textOf(declared->queue);
    amqp_basic_consume(state_, kChannel, bytesOf(replyQueue_), amqp_empty_bytes, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(state_), "basic.consume");
}

Requester::~Requester()
{
    (void)amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(state_);
}

void Requester::check(amqp_rpc_reply_t reply, const char* what)
{
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        throw std::runtime_error(std::string("the requester's ") + what + " failed");
}

void Requester::send(const std::string& queue, const std::string& body, const std::string& correlationId)
{
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG | AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.reply_to = bytesOf(replyQueue_);
    props.correlation_id = bytesOf(correlationId);
    props.content_type = amqp_cstring_bytes("text/plain");
    // Not mandatory: a message that no queue takes is dropped without an error here and shows up
    // as a missing reply.
    if (amqp_basic_publish(state_, kChannel, amqp_empty_bytes, bytesOf(queue), 0, 0, &props, bytesOf(body)) !=
        AMQP_STATUS_OK)
        throw std::runtime_error("the requester's publish failed");
}

std::optional<Requester::Reply> Requester::receive(std::chrono::microseconds timeout)
{
    // Gives back the memory of earlier messages, which would otherwise pile up over a long run;
    // replies already returned are copies.
    amqp_maybe_release_buffers(state_);
    const auto micros = std::max<long long>(timeout.count(), 1);
    timeval wait{static_cast<time_t>(micros / 1'000'000), static_cast<suseconds_t>(micros % 1'000'000)};
    amqp_envelope_t envelope;
    amqp_rpc_reply_t result = amqp_consume_message(state_, &envelope, &wait, 0);
    // A timeout arrives as a library exception, so it has to be picked out before check, which
    // throws on anything but a normal reply.
    if (result.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && result.library_error == AMQP_STATUS_TIMEOUT)
        return std::nullopt;
    check(result, "basic.consume");
    Reply reply;
    if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG)
        reply.correlationId = textOf(envelope.message.properties.correlation_id);
    reply.body = textOf(envelope.message.body);
    amqp_destroy_envelope(&envelope);
    return reply;
}

}  // namespace tavix::bench
