#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "broker/queue_type.h"

// The settings of a broker connection, shared by the public face
// (connection.h) and the client inside it.
namespace tavix::broker {

// The setting (environment or ".env") that names the PEM file of the
// certificate authorities an "amqps" broker must chain to; unset or empty:
// the system's trust store.
inline constexpr std::string_view kBrokerCaFileVariable = "TAVIX_BROKER_CA_FILE";

// The one pause of every recovery loop: redial, renewed subscription.
inline constexpr std::chrono::seconds delay{5};
// The heartbeat interval proposed to the broker.
inline constexpr std::chrono::seconds kHeartbeat{10};
// The largest message body taken from the broker. Requests are commands and
// texts to print; a receipt with a raster logo is well under 1 MiB.
inline constexpr std::size_t kMaxBodySize = 16 * 1024 * 1024;

// The settings of one broker connection and of everything recovering on it.
// The defaults are the agent's; tests shorten the timings.
struct ConnectionOptions {
    // Proposed to the broker at login; the shorter of this and the broker's
    // proposal applies (this one when the broker proposes none). A peer
    // silent for two intervals counts as lost, and so does one that stops
    // reading: no single send or request may take longer than that.
    std::chrono::seconds heartbeat = kHeartbeat;
    // The pause before each redial and each renewed subscription. The
    // program's own close ends a pause at once.
    std::chrono::milliseconds pause = delay;
    // A delivery whose announced body is larger is not taken: it is rejected
    // without requeueing (dropped or dead-lettered by the broker) and logged.
    std::size_t maxBodySize = kMaxBodySize;
    // "amqps" only: the PEM file of the certificate authorities the broker's
    // certificate must chain to; empty: the system's trust store.
    std::string caFile;
    // The type every queue server on the connection declares its queue with.
    QueueType queueType = QueueType::kClassic;
    // Bounds connecting and the AMQP handshake of each dial together.
    std::chrono::milliseconds dialTimeout = std::chrono::seconds(30);
};

}  // namespace tavix::broker
