#include "agent/agent_state.h"

namespace tavix::agent {

peripheral::PeripheralTools agentTools(const config::Environment& environment,
                                       std::shared_ptr<peripheral::HidBackend> hid)
{
    peripheral::PeripheralTools tools;
    tools.hid = std::move(hid);
    tools.environment = &environment;
    tools.cloud.environment = &environment;
    return tools;
}

}  // namespace tavix::agent
