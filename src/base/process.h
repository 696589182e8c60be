#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tavix::base {

// Runs host commands and captures their standard output: one call,
// runCommand, with its options in RunOptions, and runShell, a thin wrapper
// for a shell line. Standard input is /dev/null and standard error is
// discarded. The call waits for the command to end and returns everything it
// wrote to standard output (any bytes, NULs included); a command that cannot
// be started or does not succeed is a failure: a process error
// (Error::termination(): "exit status N", or "signal: N" when a signal ended
// it), or a system error "<program>: <errno text>" when it cannot be started.
//
// A command is done when it ends, whoever else still holds its standard
// output: output still open then is read for 100 ms more at most (or not at
// all, RunOptions::captureOutput), and whatever the command left running in
// its process group is killed (SIGKILL) before the run returns. A helper
// that moved itself out of the group (setsid) is out of reach and lives on;
// it no longer holds the run up.
//
// The child starts with an empty signal mask and default dispositions for the
// signals the agent blocks or ignores, and with no descriptor of the agent's
// but its three standard ones (every descriptor of the agent is close-on-exec).
//
// Which environment the child gets (RunOptions::environment):
// - None given: the process's own environment (`environ`), unchanged. That
//   is the environment the process was started with: settings that the agent
//   loads from its files (".env", "tavix.conf") are NOT in it, since the
//   agent never calls setenv. Tests and tools that load no such files run
//   commands so.
// - One given: the child gets exactly those "NAME=value" entries and nothing
//   else. The agent's modules pass the configuration's overlay
//   (config::childEnvironment()), so that proxy settings and the like from
//   ".env" reach the commands they run. A bare program name is then looked
//   up on the PATH of that environment (the system's default path when it
//   has none), as the child would see it.
//
// Time limit: every run has one (RunOptions::timeLimit). The child starts as
// the leader of a process group of its own, so that everything it starts (the
// commands of a shell line, their helpers) can be ended with it. When the
// limit passes before the command has ended, the whole group is killed with
// SIGKILL at once, the child is reaped, and the run fails with "time-out
// after <N> ms" (an error whose timedOut() is true), whatever the command
// printed. SIGKILL rather than SIGTERM and a grace: the tools run here (lsusb,
// sed, grep, lpr) have nothing to tidy that SIGTERM would let them do (they
// catch no signals, and the spooler drops a request that never completed), a
// command that outlived a limit far above its usual time has nothing to gain
// from more, and SIGKILL cannot be caught or ignored by a hung tool. A
// process that moved itself out of the group (setsid) is out of reach.
//
// Reentrant: each call has its own child and pipe.

// "NAME=value" entries, the environment a child process starts with.
using ChildEnvironment = std::vector<std::string>;

// The limit of a run that names none: bounds the tools and checks that have
// no limit of their own (tavix-doctor's).
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{60'000};

struct RunOptions {
    // The child's whole environment; none: the process's own (see above).
    std::optional<ChildEnvironment> environment = std::nullopt;
    // How long the command may run; zero or less means no limit.
    std::chrono::milliseconds timeLimit = kDefaultTimeLimit;
    // False: the command's standard output goes to /dev/null like its
    // standard error, and the run returns empty text.
    bool captureOutput = true;
};

// For tests of what a time limit does: while an instance exists, the time
// limits of runs no longer pass by the clock; they pass when the test calls
// expire(), for every run still going then and every run started after.
// A test waits until the hung command has started what it starts, then ends
// the run, so that a loaded machine cannot make the limit come first. The
// time-out still reads "time-out after <N> ms" with the run's own limit.
// One instance at a time; expire() may be called from any thread.
class HeldTimeLimits {
public:
    HeldTimeLimits();
    ~HeldTimeLimits();
    HeldTimeLimits(const HeldTimeLimits&) = delete;
    HeldTimeLimits& operator=(const HeldTimeLimits&) = delete;

    void expire();
};

// How many runs of this process its time limit has ended, by program: a
// shell line's first word ("lsusb" for "lsusb | sed ..."), else the file
// name of the program run. Programs never ended are absent. Thread-safe.
[[nodiscard]] std::map<std::string, std::uint64_t> timeLimitHits();

// `argv[0]` looked up on PATH (see above), started with the rest as
// arguments. Nothing passes through a shell.
[[nodiscard]] Result<std::string> runCommand(const std::vector<std::string>& argv, const RunOptions& options = {});

// `bash -c commandLine`; a pipeline's outcome is its last command's.
// Values placed into `commandLine` must be quoted with shellQuote (base/shell.h).
[[nodiscard]] Result<std::string> runShell(const std::string& commandLine, const RunOptions& options = {});

}  // namespace tavix::base
