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

void AgentState::requestPass()
{
    {
        base::MutexLock lock(passMutex_);
        passWanted_ = true;
    }
    passRequested_.notifyAll();
}

void AgentState::awaitNextPass(std::chrono::milliseconds pause)
{
    base::MutexLock lock(passMutex_);
    (void)passRequested_.waitFor(lock, pause, [&]() REQUIRES(passMutex_) { return passWanted_; });
    passWanted_ = false;
}

void KeyedTurns::inTurn(const std::string& key, const std::function<void()>& work)
{
    std::shared_ptr<base::Mutex> turn;
    {
        base::MutexLock lock(mutex_);
        std::shared_ptr<base::Mutex>& slot = turns_[key];
        if (!slot)
            slot = std::make_shared<base::Mutex>();
        turn = slot;
    }
    base::MutexLock held(*turn);
    work();
}

}  // namespace tavix::agent
