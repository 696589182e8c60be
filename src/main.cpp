#include <signal.h>

#include <thread>

#include "agent/shutdown.h"
#include "agent/startup.h"
#include "config/config_store.h"

int main(int argc, char** argv)
{
    using namespace tavix;
    // Before any thread exists: termination signals are taken only by the
    // shutdown task, and a peer closing a socket never kills the process.
    agent::blockTerminationSignals();
    ::signal(SIGPIPE, SIG_IGN);

    static config::ConfigStore config;
    agent::startUp(argc, argv, config);
    agent::startShutdownTask([] {});

    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}
