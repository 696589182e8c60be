#pragma once

#include "broker/connection.h"
#include "config/environment.h"

namespace tavix::agent {

// The broker connection's settings that a box's environment (the process
// environment, ".env", "tavix.conf") may set, read when the agent dials:
// TAVIX_BROKER_CA_FILE (unset or empty: the system's trust store) and
// TAVIX_BROKER_QUEUE_TYPE (unset or empty: classic). A queue type it does not
// know is logged, one line per call, and classic is used: a box that a typo
// would otherwise stop keeps serving as it did before the setting existed,
// and tavix-doctor reports the value as a problem.
broker::ConnectionOptions brokerOptions(const config::Environment& environment);

}  // namespace tavix::agent
