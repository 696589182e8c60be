#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"

namespace tavix::base {

void PrintTo(const Termination& end, std::ostream* out)
{
    *out << end.text();
}

}  // namespace tavix::base

namespace tavix::test {

int exitStatusOf(const std::optional<base::Termination>& end)
{
    return end && !end->endedBySignal() ? end->exitStatus() : -1;
}

std::map<std::string, std::string> minimalEnvironment()
{
    const char* path = std::getenv("PATH");
    return {{"PATH", path ? path : "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/tmp"}};
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Options& options)
{
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> envStrings;
    for (const auto& [name, value] : options.environment)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : envStrings)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string cwd = options.workingDirectory.string();

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull >= 0)
            ::dup2(devNull, STDIN_FILENO);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    stdoutReader_ = std::thread([this, fd = out[0]] { readInto(fd, stdout_); });
    stderrReader_ = std::thread([this, fd = err[0]] { readInto(fd, stderr_); });
}

ChildProcess::~ChildProcess()
{
    if (!status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (stdoutReader_.joinable())
        stdoutReader_.join();
    if (stderrReader_.joinable())
        stderrReader_.join();
}

void ChildProcess::readInto(int fd, std::string& target)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(mutex_);
        target.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
}

void ChildProcess::signal(int signo) const
{
    ::kill(pid_, signo);
}

std::optional<base::Termination> ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (status_)
        return status_;
    const bool ended = eventually(
        [&] {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) != pid_)
                return false;
            status_ = base::Termination::fromWaitStatus(raw);
            return true;
        },
        timeout);
    if (!ended)
        return std::nullopt;
    // The pipes close once the child is gone; let the readers finish so the
    // output is complete.
    if (stdoutReader_.joinable())
        stdoutReader_.join();
    if (stderrReader_.joinable())
        stderrReader_.join();
    return status_;
}

bool ChildProcess::waitForText(const std::string& which, const std::string& text, std::chrono::milliseconds timeout)
{
    return eventually(
        [&] {
            std::lock_guard lock(mutex_);
            bool inStdout = which != "stderr" && stdout_.find(text) != std::string::npos;
            bool inStderr = which != "stdout" && stderr_.find(text) != std::string::npos;
            return inStdout || inStderr;
        },
        timeout);
}

bool ChildProcess::waitForStdout(const std::string& text, std::chrono::milliseconds timeout)
{
    return waitForText("stdout", text, timeout);
}

bool ChildProcess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout)
{
    return waitForText("stderr", text, timeout);
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    return waitForText("either", text, timeout);
}

std::string ChildProcess::stdoutText() const
{
    std::lock_guard lock(mutex_);
    return stdout_;
}

std::string ChildProcess::stderrText() const
{
    std::lock_guard lock(mutex_);
    return stderr_;
}

std::vector<pid_t> recordedPids(const std::filesystem::path& file)
{
    std::vector<pid_t> pids;
    std::ifstream in(file);
    for (long pid = 0; in >> pid;)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

namespace {

// Whether `pid` names a process that has not ended: one whose state in
// /proc/<pid>/stat is neither Z (zombie) nor X (dead).
bool stillRuns(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return false;
    // "pid (comm) S ...": the state follows the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

bool waitUntilEnded(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout)
{
    return eventually([&] { return std::none_of(pids.begin(), pids.end(), stillRuns); }, timeout);
}

}  // namespace tavix::test
