/*
 * Gathers the agent's exits: the message goes to the log or to standard error first, then
 * base::exitProcess ends the process with the matching status.
 */
#include "agent/process_end.h"

#include <cstdio>
#include <string>

#include "base/exit.h"
#include "base/log.h"

namespace tavix::agent {
namespace {

[[noreturn]] void exitWithStderr(std::string_view text, int status)
{
    // Written by length, because a string_view need not end in a null byte.
    std::fwrite(text.data(), 1, text.size(), stderr);
    base::exitProcess(status);
}

}  // namespace

void exitOnLoadFailure(const base::Error& error)
{
    exitOnFatalError(config::loadFailureMessage(error));
}

void exitOnReloadFailure(const config::UpdateStatus& stored)
{
    // Success is tested first, since error() is only meaningful on a failure. A failed write, step
    // kWrite, returns to the caller.
    if (!stored && stored.error().step == config::UpdateError::Step::kReload)
        exitOnLoadFailure(stored.error().error);
}

void exitOnFatalError(std::string_view line)
{
    base::log::failure(line);
    base::exitProcess(kExitFailure);
}

void exitOnCloudUnreachable()
{
    base::log::failure("unable to connect to Orvel Core");
    base::exitProcess(kExitCloudUnreachable);
}

void exitAfterShutdown()
{
    base::exitProcess(kExitStopped);
}

void exitAfterUsage(std::string_view usage)
{
    exitWithStderr(usage, kExitStopped);
}

void exitOnBadCommandLine(std::string_view text)
{
    exitWithStderr(text, kExitBadCommandLine);
}

}  // namespace tavix::agent
