#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tavix::base {

// Runs host commands and captures their standard output. Standard input is
// /dev/null and standard error is discarded. The call waits for the command
// to end; a command that cannot be started or exits non-zero is a failure
// ("exit status N", or "signal: N" when killed).
//
// Reentrant: each call has its own child and pipe.

// Direct form: `argv[0]` looked up on PATH, started with the rest as arguments.
[[nodiscard]] Result<std::string> runCommand(const std::vector<std::string>& argv);

// Shell form: `bash -c commandLine`; a pipeline's outcome is its last command's.
[[nodiscard]] Result<std::string> runShell(const std::string& commandLine);

}  // namespace tavix::base
