#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/termination.h"

namespace tavix::base {

// Shows a Termination in a failed expectation ("exit status 1", "signal: 9").
void PrintTo(const Termination& end, std::ostream* out);

}  // namespace tavix::base

namespace tavix::test {

// The exit status of a process that exited; -1 when a signal ended it or it
// had not ended (for tests that compare exit statuses only).
int exitStatusOf(const std::optional<base::Termination>& end);

// A program started as a child process for process-level tests: its own
// working directory and environment, standard output and standard error
// collected by background readers. The child is killed if still running when
// the object goes away.
class ChildProcess {
public:
    struct Options {
        std::filesystem::path workingDirectory;
        // The whole environment of the child (no inheritance), NAME -> value.
        std::map<std::string, std::string> environment;
    };

    ChildProcess(const std::string& program, const std::vector<std::string>& args, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;

    // Waits for the child to end; how it ended, or nothing when it is still
    // running after `timeout`.
    std::optional<base::Termination> wait(std::chrono::milliseconds timeout);

    // Waits until standard output (or standard error) contains `text`.
    bool waitForStdout(const std::string& text, std::chrono::milliseconds timeout);
    bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until standard output or standard error contains `text`.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

    std::string stdoutText() const;
    std::string stderrText() const;

private:
    void readInto(int fd, std::string& target);
    bool waitForText(const std::string& which, const std::string& text, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    std::optional<base::Termination> status_;
    mutable std::mutex mutex_;
    std::string stdout_;
    std::string stderr_;
    std::thread stdoutReader_;
    std::thread stderrReader_;
};

// The environment a test child starts from: PATH and HOME, nothing else.
std::map<std::string, std::string> minimalEnvironment();

// The process ids a test script recorded in `file`, one decimal id per line
// (as `echo $$ >> file` writes them); none when the file does not exist.
std::vector<pid_t> recordedPids(const std::filesystem::path& file);

// Waits until none of `pids` runs any more (gone, or a zombie left for its
// parent to reap); false when one still runs after `timeout`.
bool waitUntilEnded(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout);

}  // namespace tavix::test
