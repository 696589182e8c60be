/*
 * Opens a logged-in AMQP connection from a broker URL, over TLS or plain TCP as the URL asks. The
 * steps run in a fixed order: parse, create the state and its socket, set up TLS, connect, log in.
 * Connecting and the login handshake share one time budget, and the first step that fails ends the
 * dial with an error.
 */
#include "broker/amqp_dial.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <chrono>

#include "broker/amqp_error.h"

namespace tavix::broker {
namespace {

constexpr std::chrono::seconds kDialTimeout{30};
constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";

timeval timevalOf(std::chrono::microseconds duration)
{
    // The time left is negative once the deadline has passed; it becomes a zero timeout, as a
    // negative timeval is not valid. Otherwise 2,500,000 microseconds split into 2 s and 500,000
    // us.
    if (duration.count() < 0)
        duration = std::chrono::microseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(duration.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(duration.count() % 1000000);
    return tv;
}

}  // namespace

void StateDeleter::operator()(amqp_connection_state_t state) const
{
    amqp_destroy_connection(state);
}

base::Result<StatePtr> dialState(const std::string& url, const ConnectionOptions& options)
{
    const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;

    // The strings in `info` point into this buffer afterwards, so it must live until amqp_login
    // has read the user and password.
    std::string buffer = url;  // amqp_parse_url cuts it up in place
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (int status = amqp_parse_url(buffer.data(), &info); status != AMQP_STATUS_OK)
        return base::fail(statusError(status, "invalid broker URL"));
    const std::string vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;

    // Owned from here on, so each early return below destroys the connection. The socket belongs
    // to the state and is not freed separately.
    StatePtr state(amqp_new_connection());
    if (!state)
        return base::fail(statusError(AMQP_STATUS_NO_MEMORY));
    amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(state.get()) : amqp_tcp_socket_new(state.get());
    if (socket == nullptr)
        return base::fail(statusError(AMQP_STATUS_NO_MEMORY, "creating the socket"));
    if (info.ssl) {
        if (int status = amqp_ssl_socket_set_cacert(socket, kCaBundle); status != AMQP_STATUS_OK)
            return base::fail(statusError(status, "loading the CA bundle"));
        // Peer and host name checks have to be set before the socket is opened, since opening it
        // performs the TLS handshake.
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
    }

    const std::string where = std::string(info.host) + ":" + std::to_string(info.port);
    timeval connectTimeout = timevalOf(kDialTimeout);
    if (int status = amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout);
        status != AMQP_STATUS_OK)
        return base::fail(statusError(status, "dial " + where));

    // Login gets only what connecting left over: after 10 s of connecting, 20 s remain.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    timeval handshakeTimeout = timevalOf(left);
    if (int status = amqp_set_handshake_timeout(state.get(), &handshakeTimeout); status != AMQP_STATUS_OK)
        return base::fail(statusError(status));

    // amqp_login always announces the locale "en_US"; it offers no setting.
    const int heartbeat = static_cast<int>(options.heartbeat.count());
    // The 0 sets no channel limit of our own, and the heartbeat is in seconds.
    amqp_rpc_reply_t reply = amqp_login(state.get(), vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat,
                                        AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError(reply));
    return state;
}

}  // namespace tavix::broker
