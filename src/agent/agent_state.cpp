#include "agent/agent_state.h"

namespace tavix::agent {

peripheral::PeripheralTools agentTools(std::shared_ptr<const config::Environment> environment,
                                       std::shared_ptr<peripheral::HidBackend> hid)
{
    peripheral::PeripheralTools tools;
    tools.hid = std::move(hid);
    tools.cloud.environment = environment;
    tools.environment = std::move(environment);
    return tools;
}

}  // namespace tavix::agent
