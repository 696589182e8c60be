#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tavix::base {

// Runs host commands and captures their standard output. Standard input is
// /dev/null and standard error is discarded. The call waits for the command
// to end and returns everything it wrote to standard output (any bytes, NULs
// included); a command that cannot be started or exits non-zero is a failure
// ("exit status N", or "signal: N" when killed; "<program>: <errno text>"
// when it cannot be started).
//
// The child starts with an empty signal mask and default dispositions for the
// signals the agent blocks or ignores, and with no descriptor of the agent's
// but its three standard ones (every descriptor of the agent is close-on-exec).
//
// Which environment the child gets:
// - The forms without `environment` hand down the process's own environment
//   (`environ`) unchanged. That is the environment the process was started
//   with: settings that the agent loads from its files (".env", "tavix.conf")
//   are NOT in it, since the agent never calls setenv. Tests and tools that
//   load no such files use these forms.
// - The forms with `environment` give the child exactly those "NAME=value"
//   entries and nothing else. The agent's modules pass the configuration's
//   overlay (config::childEnvironment()), so that proxy settings and the like
//   from ".env" reach the commands they run. A bare program name in the
//   direct form is then looked up on the PATH of that environment (the
//   system's default path when it has none), as the child would see it.
//
// Reentrant: each call has its own child and pipe.

// "NAME=value" entries, the environment a child process starts with.
using ChildEnvironment = std::vector<std::string>;

// Direct form: `argv[0]` looked up on PATH (see above), started with the rest
// as arguments. Nothing passes through a shell.
[[nodiscard]] Result<std::string> runCommand(const std::vector<std::string>& argv);
[[nodiscard]] Result<std::string> runCommand(const std::vector<std::string>& argv,
                                             const ChildEnvironment& environment);

// Shell form: `bash -c commandLine`; a pipeline's outcome is its last command's.
// Values placed into `commandLine` must be quoted with shellQuote (base/shell.h).
[[nodiscard]] Result<std::string> runShell(const std::string& commandLine);
[[nodiscard]] Result<std::string> runShell(const std::string& commandLine, const ChildEnvironment& environment);

}  // namespace tavix::base
