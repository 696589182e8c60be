#pragma once

#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "broker/queue_server.h"

namespace tavix::agent {

// The box's diagnostics document (keys in the README, "Diagnostics"): the
// box, its cloud calls, its broker link, each stored peripheral, the record
// of carried-out requests, host commands ended by their time limit and the
// last failure lines of the log. Built from what the agent already holds:
// it runs no host command and calls neither the cloud nor the broker, so it
// is ready within milliseconds whatever hangs. At most
// diagnostics::kMaxBytes (older failure lines, then peripherals, are left
// out to stay under it).
//
// Never holds the token, the connection string's password or the
// activation code: they appear nowhere in it, even where a text the box
// received carries them (they are replaced by "***").
//
// Thread-safe.
[[nodiscard]] std::string diagnosticsDocument(const AgentState& state);

// The texts that the document must never show: the token, the broker
// password (as written in the connection string, and decoded) and the
// activation code; shorter than 3 bytes: left out.
[[nodiscard]] std::vector<std::string> diagnosticsSecrets(const config::Config& config);

// The box's request handler: "diagnostics" (exactly) is answered with the
// document, content type "application/json"; everything else as Action
// answers it.
[[nodiscard]] broker::RequestHandler boxRequestHandler(AgentState& state);

}  // namespace tavix::agent
