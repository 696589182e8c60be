#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "agent/agent_state.h"
#include "agent/hotplug.h"
#include "agent/peripheral_hooks.h"
#include "agent/shutdown.h"
#include "agent/startup.h"
#include "agent/supervisor.h"
#include "broker/carried_out_requests.h"
#include "broker/connection.h"
#include "config/config_store.h"
#include "config/environment.h"

namespace {

// The orderly close waits for the broker's answer; a broker that has gone
// silent must not hold up the exit for long.
constexpr auto kBrokerCloseBound = std::chrono::seconds(3);

void closeBrokerConnection(const std::shared_ptr<tavix::broker::Connection>& conn)
{
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([conn, closed] {
        (void)conn->Close();
        closed->set_value();
    }).detach();
    done.wait_for(kBrokerCloseBound);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace tavix;
    // Before any thread exists: termination signals are taken only by the
    // shutdown task, and a peer closing a socket never kills the process.
    agent::blockTerminationSignals();
    ::signal(SIGPIPE, SIG_IGN);

    // Process-wide for the life of the process; never destroyed, since the
    // process ends through exit paths that do not unwind.
    // The environment is the process's, overlaid by ".env" and "tavix.conf";
    // the agent hands it, with the other tools, to the modules below it.
    static config::ConfigStore config(config::sharedProcessEnvironment());
    static agent::AgentState state(config, agent::agentTools(config.sharedEnvironment()));

    agent::startUp(argc, argv, config);
    // A print or a drawer opening whose acknowledgement got lost is not done
    // again when the broker delivers it once more, across restarts too.
    state.setCarriedOutRequests(
        broker::CarriedOutRequests::open(config::filePath(config.directory(), agent::kCarriedOutRequestsFileName)));
    // The hot-plug monitor's stop signal, once the monitor runs.
    static std::atomic<agent::UeventMonitor*> udevMonitor{nullptr};

    agent::startShutdownTask([] {
        if (auto conn = state.conn())
            closeBrokerConnection(conn);
        if (auto* monitor = udevMonitor.load())
            monitor->stop();
    });

    // The monitor lives for the process: the event task reads from it.
    udevMonitor.store(agent::setUpHotplug([](const agent::PlugEvent& event) { agent::handlePlugEvent(state, event); },
                                          [] { state.requestPass(); })
                          .release());

    agent::Supervisor(state, agent::peripheralHooks(state)).run();
}
