/*
 * Turns a wait status into either a signal or an exit status, testing for the signal first because
 * WEXITSTATUS means nothing for a signalled child.
 */
#include "base/termination.h"

#include <sys/wait.h>

namespace tavix::base {

Termination Termination::fromWaitStatus(int status)
{
    if (WIFSIGNALED(status))
        return signaled(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

std::string Termination::text() const
{
    if (signal_ != 0)
        return "signal: " + std::to_string(signal_);
    return "exit status " + std::to_string(status_);
}

}  // namespace tavix::base
