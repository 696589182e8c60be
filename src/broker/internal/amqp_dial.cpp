#include "broker/internal/amqp_dial.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "broker/internal/amqp_error.h"

namespace tavix::broker::internal {
namespace {

timeval timevalOf(std::chrono::microseconds duration)
{
    if (duration.count() < 0)
        duration = std::chrono::microseconds(0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(duration.count() / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(duration.count() % 1000000);
    return tv;
}

// The first error the certificate check of the TLS handshake running on this
// thread met; X509_V_OK when there was none. The handshake runs inside
// amqp_socket_open_noblock, on the dialling thread.
thread_local int tlsVerifyError = X509_V_OK;

int noteVerifyError(int ok, X509_STORE_CTX* store)
{
    if (ok == 0 && tlsVerifyError == X509_V_OK)
        tlsVerifyError = X509_STORE_CTX_get_error(store);
    return ok;
}

// Trust and name checks of an "amqps" socket. The broker's certificate must
// chain to the CA file of the options, or else to the system's trust store,
// and name `host`: an IP address among its IP addresses, anything else among
// its DNS names. OpenSSL checks both during the handshake and ends it on a
// failure; rabbitmq-c's own host-name check, which knows DNS names only, is
// switched off in favour of this.
base::Status setUpTls(amqp_socket_t* socket, const char* host, const std::string& caFile)
{
    auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (caFile.empty()) {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            return base::fail("loading the system's trust store");
    } else if (int status = amqp_ssl_socket_set_cacert(socket, caFile.c_str()); status != AMQP_STATUS_OK) {
        return base::fail(statusError(status, "loading the CA file " + caFile));
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host) != 1 && X509_VERIFY_PARAM_set1_host(param, host, 0) != 1)
        return base::fail("cannot check the broker's certificate for " + std::string(host));
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, noteVerifyError);
    return {};
}

}  // namespace

void StateDeleter::operator()(amqp_connection_state_t state) const
{
    amqp_destroy_connection(state);
}

base::Result<StatePtr> dialState(const std::string& url, const ConnectionOptions& options)
{
    const auto deadline = std::chrono::steady_clock::now() + options.dialTimeout;

    std::string buffer = url;  // amqp_parse_url cuts it up in place
    amqp_connection_info info;
    amqp_default_connection_info(&info);
    if (int status = amqp_parse_url(buffer.data(), &info); status != AMQP_STATUS_OK)
        return base::fail(statusError(status, "invalid broker URL"));
    const std::string vhost = (info.vhost == nullptr || *info.vhost == '\0') ? "/" : info.vhost;

    StatePtr state(amqp_new_connection());
    if (!state)
        return base::fail(statusError(AMQP_STATUS_NO_MEMORY));
    amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(state.get()) : amqp_tcp_socket_new(state.get());
    if (socket == nullptr)
        return base::fail(statusError(AMQP_STATUS_NO_MEMORY, "creating the socket"));
    if (info.ssl) {
        if (base::Status tls = setUpTls(socket, info.host, options.caFile); !tls)
            return base::fail(std::move(tls.error()));
    }

    const std::string where = std::string(info.host) + ":" + std::to_string(info.port);
    timeval connectTimeout = timevalOf(options.dialTimeout);
    tlsVerifyError = X509_V_OK;
    if (int status = amqp_socket_open_noblock(socket, info.host, info.port, &connectTimeout);
        status != AMQP_STATUS_OK) {
        base::Error error = statusError(status, "dial " + where);
        if (tlsVerifyError != X509_V_OK)
            error.message +=
                std::string(": certificate verify failed: ") + X509_verify_cert_error_string(tlsVerifyError);
        return base::fail(std::move(error));
    }

    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    timeval handshakeTimeout = timevalOf(left);
    if (int status = amqp_set_handshake_timeout(state.get(), &handshakeTimeout); status != AMQP_STATUS_OK)
        return base::fail(statusError(status));

    // The login always announces the locale "en_US"; it offers no setting.
    // rabbitmq-c merges these client properties into its own (product,
    // version, platform, capabilities). Announcing consumer_cancel_notify
    // makes the broker send basic.cancel when a consumer's queue is deleted
    // or its node goes down; without it the broker drops the consumer
    // silently and the subscription would wait for deliveries for ever.
    amqp_table_entry_t capability{};
    capability.key = amqp_cstring_bytes("consumer_cancel_notify");
    capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    capability.value.value.boolean = 1;
    amqp_table_entry_t capabilities{};
    capabilities.key = amqp_cstring_bytes("capabilities");
    capabilities.value.kind = AMQP_FIELD_KIND_TABLE;
    capabilities.value.value.table.num_entries = 1;
    capabilities.value.value.table.entries = &capability;
    amqp_table_t clientProperties{1, &capabilities};

    const int heartbeat = static_cast<int>(options.heartbeat.count());
    amqp_rpc_reply_t reply =
        amqp_login_with_properties(state.get(), vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, heartbeat, &clientProperties,
                                   AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL)
        return base::fail(replyError(reply));
    return state;
}

}  // namespace tavix::broker::internal
