#pragma once

#include <amqp.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "broker/settings.h"

// Opening a broker connection: URI, TCP or TLS socket, login. Internal to the
// broker module.
namespace tavix::broker::internal {

struct StateDeleter {
    void operator()(amqp_connection_state_t state) const;
};
using StatePtr = std::unique_ptr<amqp_connection_state_t_, StateDeleter>;

// Opens the TCP or TLS connection for an AMQP URI and logs in: PLAIN, the
// URI's virtual host, the heartbeat of `options`, the library's own locale
// ("en_US"), channel maximum and frame size. For "amqps" the broker's
// certificate is verified, chain and name, against the CA file of `options`
// or the system's trust store. Connect and handshake together are bounded by
// the options' dial time-out (30 s). Error texts name host and port (and why a certificate was refused),
// never the URI's user or password.
//
// Thread-safe (each call builds its own state).
[[nodiscard]] base::Result<StatePtr> dialState(const std::string& url, const ConnectionOptions& options);

}  // namespace tavix::broker::internal
