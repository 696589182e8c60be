#include <signal.h>

#include "agent/agent_state.h"
#include "agent/shutdown.h"
#include "agent/startup.h"
#include "agent/supervisor.h"
#include "broker/connection.h"
#include "config/config_store.h"

int main(int argc, char** argv)
{
    using namespace tavix;
    // Before any thread exists: termination signals are taken only by the
    // shutdown task, and a peer closing a socket never kills the process.
    agent::blockTerminationSignals();
    ::signal(SIGPIPE, SIG_IGN);

    // Process-wide for the life of the process; never destroyed, since the
    // process ends through exit paths that do not unwind.
    static config::ConfigStore config;
    static agent::AgentState state(config);

    agent::startUp(argc, argv, config);
    agent::startShutdownTask([] {
        if (auto conn = state.conn())
            (void)conn->Close();
    });

    agent::Supervisor(state).run();
}
