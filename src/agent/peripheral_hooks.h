#pragma once

#include "agent/agent_state.h"
#include "agent/supervisor.h"

namespace tavix::agent {

// The cycle's peripheral slots: the inventory pass at its head, the
// activation-code receipt on `lineprint` while the box awaits activation, and
// the attachment pass at its end.
SupervisorHooks peripheralHooks(AgentState& state);

}  // namespace tavix::agent
