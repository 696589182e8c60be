#pragma once

#include <functional>

namespace tavix::agent {

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread. Called first thing
// in main, before any thread exists, so every later thread inherits the mask
// and a termination signal can only be taken by the shutdown task: one that
// arrives during start-up waits until the task runs.
void blockTerminationSignals();

// Starts the shutdown task: it waits for the first termination signal, logs
// "Shutting down Tavix...", runs `releaseResources` (closing the broker
// connection and whatever else is open) and ends the process with status 0.
// Requests in flight, print jobs and configuration writes are cut off.
void startShutdownTask(std::function<void()> releaseResources);

}  // namespace tavix::agent
