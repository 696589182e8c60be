#pragma once

#include <string_view>

#include "base/result.h"
#include "config/config_store.h"

// Every decision of the agent to end the process, in one place. Each function
// writes what the agent says on the way out and then ends the process through
// base::exitProcess (tests catch it with base::setExitHandlerForTesting).
// The modules below the agent never end the process: they return errors, and
// the agent decides here.
//
// Any thread.
namespace tavix::agent {

// The exit statuses of the agent (the README's "Exit statuses").
inline constexpr int kExitStopped = 0;            // a termination signal, or the usage was asked for
inline constexpr int kExitFailure = 1;            // the box cannot go on: configuration, token, hot-plug
inline constexpr int kExitBadCommandLine = 2;     // a flag the agent does not know
inline constexpr int kExitCloudUnreachable = 42;  // the cloud did not answer its health check

// The configuration can no longer be loaded: logs
// config::loadFailureMessage(error), exit 1.
[[noreturn]] void exitOnLoadFailure(const base::Error& error);

// After a write of "tavix.conf" through the store: a reload that failed ends
// the process as exitOnLoadFailure does; anything else returns.
void exitOnReloadFailure(const config::UpdateStatus& stored);

// A condition the agent cannot run under: logs `line` (one log line; a single
// trailing line feed is dropped, base::log::line), exit 1.
[[noreturn]] void exitOnFatalError(std::string_view line);

// The cloud did not answer the cycle's health check: logs "unable to connect
// to Orvel Core", exit 42.
[[noreturn]] void exitOnCloudUnreachable();

// The shutdown task has released what was open: exit 0, nothing logged.
[[noreturn]] void exitAfterShutdown();

// The command line asked for the usage: writes `usage` to standard error,
// exit 0.
[[noreturn]] void exitAfterUsage(std::string_view usage);

// The command line holds a bad flag: writes `text` (the error and the usage)
// to standard error, exit 2.
[[noreturn]] void exitOnBadCommandLine(std::string_view text);

}  // namespace tavix::agent
