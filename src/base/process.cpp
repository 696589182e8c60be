#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/system_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavix::base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The search path execvp uses when the environment has no PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// How long a killed child may take to be reaped before a thread of its own
// is left to wait for it (a process in an uninterruptible kernel call, such
// as a hung USB transfer, dies only when the call returns).
constexpr milliseconds kReapBound{2000};

// The runs ended by their time limit since start, by program.
std::mutex timeLimitHitsMutex;
std::map<std::string, std::uint64_t> timeLimitHitsByProgram;  // guarded by timeLimitHitsMutex

// The program a run is known by: a shell line's first word ("lsusb" for
// "lsusb | sed ..."), else the program's file name.
std::string programOf(const std::vector<std::string>& argv)
{
    std::string_view word = argv[0];
    if (argv.size() >= 3 && argv[0] == "bash" && argv[1] == "-c") {
        word = argv[2];
        word.remove_prefix(std::min(word.find_first_not_of(" \t"), word.size()));
        word = word.substr(0, word.find_first_of(" \t;|&"));
    }
    if (const auto slash = word.rfind('/'); slash != std::string_view::npos)
        word.remove_prefix(slash + 1);
    return std::string(word);
}

void noteTimeLimitHit(const std::vector<std::string>& argv)
{
    std::lock_guard lock(timeLimitHitsMutex);
    ++timeLimitHitsByProgram[programOf(argv)];
}

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The program file for `name` on the search path `path` ("dir:dir:..."; an
// empty entry is the working directory), as execvp finds it; a name holding
// '/' is taken as it is. The errno of the search otherwise: ENOENT when
// nothing was found, EACCES when only files that cannot be run were.
Result<std::string> lookUp(const std::string& name, std::string_view path)
{
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0)
            return fail(Error{"", errno});
        return name;
    }
    if (name.empty())
        return fail(Error{"", ENOENT});
    int error = ENOENT;
    for (;;) {
        const std::size_t colon = path.find(':');
        const std::string_view dir = path.substr(0, colon);
        std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
            error = EACCES;
        }
        if (colon == std::string_view::npos)
            break;
        path.remove_prefix(colon + 1);
    }
    return fail(Error{"", error});
}

// The PATH entry of `environment`, or the default search path.
std::string_view searchPath(const ChildEnvironment& environment)
{
    for (const std::string& entry : environment) {
        if (entry.starts_with("PATH="))
            return std::string_view(entry).substr(5);
    }
    return kDefaultPath;
}

// Milliseconds left until `deadline` for poll (at least 1 while any is
// left, 0 once it has passed), or -1 without a deadline.
int pollTimeout(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::min<milliseconds::rep>(ms, 60'000));
}

// Appends what `fd` yields to `output` until every writer has closed it.
// False when the deadline passed first.
bool readUntilClosed(int fd, const std::optional<Clock::time_point>& deadline, std::string& output)
{
    char buffer[16384];
    for (;;) {
        const int wait = pollTimeout(deadline);
        if (wait == 0)
            return false;
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        const int polled = ::poll(&ready, 1, wait);
        if (polled < 0 && errno != EINTR)
            return true;  // nothing more can be read; the wait decides
        if (polled <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            return true;
    }
}

// The child's wait status once it has ended; nothing when the deadline
// passed first. The output is closed by now, so the child is normally at
// its very end: the wait is polled in short, growing steps.
Result<std::optional<int>> waitUntil(pid_t pid, const std::optional<Clock::time_point>& deadline)
{
    milliseconds step{1};
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
        if (ended == pid)
            return std::optional(status);
        if (ended < 0 && errno != EINTR)
            return fail(systemError("wait", errno));
        if (ended == 0) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return std::optional<int>();
            std::this_thread::sleep_for(std::min<Clock::duration>(step, left));
            step = std::min(step * 2, milliseconds{50});
        }
    }
}

// Kills the child's whole process group and reaps the child. The child leads
// the group, so the group exists as long as the unreaped child does.
void killGroup(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    auto reaped = waitUntil(pid, Clock::now() + kReapBound);
    if (reaped && !*reaped) {
        // Still not gone: reaped whenever it ends, without holding the caller.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
}

Result<std::string> run(const std::vector<std::string>& argv, const ChildEnvironment* environment,
                        const RunOptions& options)
{
    if (argv.empty())
        return fail("no command given");

    // The program is looked up here rather than by posix_spawnp, so that a
    // missing one is reported as such wherever the spawn cannot pass the
    // child's exec error back (under qemu-user it only sees status 127).
    const char* inheritedPath = environment == nullptr ? std::getenv("PATH") : nullptr;
    auto found = lookUp(argv[0], environment != nullptr     ? searchPath(*environment)
                                 : inheritedPath != nullptr ? std::string_view(inheritedPath)
                                                            : kDefaultPath);
    if (!found)
        return fail(systemError(argv[0], found.error().code));
    const std::string program = std::move(*found);

    std::vector<char*> envp;
    if (environment != nullptr) {
        envp.reserve(environment->size() + 1);
        for (const std::string& entry : *environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return fail(systemError("pipe", errno));
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files.actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    // The agent blocks its termination signals in every thread; the child
    // must start with an empty mask and default dispositions.
    SpawnAttributes spawn;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&spawn.attributes, &empty);
    posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
    // A group of its own, led by the child, so that a time-out ends the
    // command with everything it started.
    posix_spawnattr_setpgroup(&spawn.attributes, 0);
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError =
        environment != nullptr
            ? ::posix_spawn(&pid, program.c_str(), &files.actions, &spawn.attributes, args.data(), envp.data())
            : ::posix_spawn(&pid, program.c_str(), &files.actions, &spawn.attributes, args.data(), environ);
    writeEnd.reset();
    if (spawnError != 0)
        return fail(systemError(argv[0], spawnError));

    const std::optional<Clock::time_point> deadline =
        options.timeLimit > milliseconds::zero() ? std::optional(Clock::now() + options.timeLimit) : std::nullopt;
    std::string output;
    bool timedOut = !readUntilClosed(readEnd.get(), deadline, output);
    readEnd.reset();

    int status = 0;
    if (!timedOut) {
        auto ended = waitUntil(pid, deadline);
        if (!ended)
            return fail(ended.error());
        if (*ended)
            status = **ended;
        else
            timedOut = true;
    }
    if (timedOut) {
        killGroup(pid);
        noteTimeLimitHit(argv);
        return fail("time-out after " + std::to_string(options.timeLimit.count()) + " ms", kTimedOut);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return output;
    if (WIFEXITED(status))
        return fail("exit status " + std::to_string(WEXITSTATUS(status)), WEXITSTATUS(status));
    return fail("signal: " + std::to_string(WTERMSIG(status)), -WTERMSIG(status));
}

}  // namespace

std::map<std::string, std::uint64_t> timeLimitHits()
{
    std::lock_guard lock(timeLimitHitsMutex);
    return timeLimitHitsByProgram;
}

Result<std::string> runCommand(const std::vector<std::string>& argv)
{
    return run(argv, nullptr, {});
}

Result<std::string> runCommand(const std::vector<std::string>& argv, const ChildEnvironment& environment)
{
    return run(argv, &environment, {});
}

Result<std::string> runCommand(const std::vector<std::string>& argv, const ChildEnvironment& environment,
                               const RunOptions& options)
{
    return run(argv, &environment, options);
}

Result<std::string> runShell(const std::string& commandLine)
{
    return run({"bash", "-c", commandLine}, nullptr, {});
}

Result<std::string> runShell(const std::string& commandLine, const ChildEnvironment& environment)
{
    return run({"bash", "-c", commandLine}, &environment, {});
}

Result<std::string> runShell(const std::string& commandLine, const ChildEnvironment& environment,
                             const RunOptions& options)
{
    return run({"bash", "-c", commandLine}, &environment, options);
}

}  // namespace tavix::base
