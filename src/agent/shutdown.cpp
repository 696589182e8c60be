/*
 * Termination signals are taken synchronously by one detached thread, so the release callback runs
 * in ordinary thread context, not inside a signal handler, and one shared signal set keeps the
 * blocked and awaited signals the same.
 */
#include "agent/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "agent/process_end.h"
#include "base/log.h"

namespace tavix::agent {
namespace {

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGQUIT);
    return set;
}

}  // namespace

void blockTerminationSignals()
{
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void startShutdownTask(std::function<void()> releaseResources)
{
    std::thread([release = std::move(releaseResources)] {
        sigset_t set = terminationSignals();
        siginfo_t info;
        // EINTR only restarts the wait; any other error leaves the loop and goes on to the
        // shutdown steps.
        while (sigwaitinfo(&set, &info) < 0) {
            if (errno != EINTR)
                break;
        }
        base::log::line("Shutting down Tavix...");
        if (release)
            release();
        exitAfterShutdown();
    }).detach();
}

}  // namespace tavix::agent
