#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/system_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavix::base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The search path execvp uses when the environment has no PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// How long output that is still open when the command has ended is read on:
// what a helper the command left behind writes in that time is kept, and
// the run does not wait for it any longer.
constexpr milliseconds kOutputGrace{100};

// How long a killed child may take to be reaped before a thread of its own
// is left to wait for it (a process in an uninterruptible kernel call, such
// as a hung USB transfer, dies only when the call returns).
constexpr milliseconds kReapBound{2000};

// The runs ended by their time limit since start, by program.
Mutex timeLimitHitsMutex;
std::map<std::string, std::uint64_t> timeLimitHitsByProgram GUARDED_BY(timeLimitHitsMutex);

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
    MutexLock lock(timeLimitHitsMutex);
    ++timeLimitHitsByProgram[programOf(argv)];
}

// While a test holds the time limits (HeldTimeLimits): an event descriptor
// that its expire() makes readable for good.
Mutex heldLimitsMutex;
std::shared_ptr<const UniqueFd> heldExpiry GUARDED_BY(heldLimitsMutex);

std::shared_ptr<const UniqueFd> currentHeldExpiry()
{
    MutexLock lock(heldLimitsMutex);
    return heldExpiry;
}

// A run's time limit: a point on the steady clock, or, while a test holds
// the limits, the moment its descriptor `expiry` becomes readable.
struct TimeLimit {
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<const UniqueFd> expiry;
};

// Starts `program` with stdin /dev/null, stdout `outputFd` (/dev/null when
// it is -1), stderr /dev/null, an empty signal mask, default dispositions for the signals the
// agent blocks or ignores, in a process group of its own (so that a time-out
// ends the command with everything it started), and killed when the thread
// that started it ends (PR_SET_PDEATHSIG): a command must not outlive the
// agent, or a killed agent's lpr would still hand a job over that nobody
// answers. The death signal stays across exec, so it covers a shell line's
// single command too (bash -c runs it in place). The pid, or the errno of
// fork or exec.
Result<pid_t> spawnChild(const char* program, char* const* args, char* const* envp, int outputFd)
{
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return fail(Error::system("", errno));
    UniqueFd errorRead(errorPipe[0]);
    UniqueFd errorWrite(errorPipe[1]);
    sigset_t empty;
    sigemptyset(&empty);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child of a threaded process: only async-signal-safe calls.
        int error = 0;
        ::setpgid(0, 0);
        for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGCHLD})
            ::sigaction(signal, &byDefault, nullptr);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(127);  // the parent ended already
        // Close-on-exec: only the three standard descriptors reach the command.
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int out = outputFd >= 0 ? outputFd : err;
        if (in < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0)
            error = errno;
        else
            ::execve(program, args, envp);
        if (error == 0)
            error = errno;
        (void)!::write(errorPipe[1], &error, sizeof error);
        ::_exit(127);
    }
    if (pid < 0)
        return fail(Error::system("", errno));
    errorWrite.reset();
    int error = 0;
    ssize_t got = 0;
    do
        got = ::read(errorRead.get(), &error, sizeof error);
    while (got < 0 && errno == EINTR);
    if (got == sizeof error) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(Error::system("", error));
    }
    return pid;
}

// The program file for `name` on the search path `path` ("dir:dir:..."; an
// empty entry is the working directory), as execvp finds it; a name holding
// '/' is taken as it is. The errno of the search otherwise: ENOENT when
// nothing was found, EACCES when only files that cannot be run were.
Result<std::string> lookUp(const std::string& name, std::string_view path)
{
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) != 0)
            return fail(Error::system("", errno));
        return name;
    }
    if (name.empty())
        return fail(Error::system("", ENOENT));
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
    return fail(Error::system("", error));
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

// True once the child has ended; it stays unreaped (a zombie that keeps its
// process group's id from being taken by another process).
bool hasEnded(pid_t pid)
{
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR)
            return true;  // nothing to wait for: reaping will tell
    }
}

// Waits until the child has ended, reading its output into `output`
// meanwhile and closing `outputFd` once every writer has closed it. False
// when the time limit passed first. `exitFd`, where the kernel has pidfds,
// wakes the wait at the child's end; without one the child is looked at in
// short, growing steps.
bool awaitEnd(pid_t pid, const UniqueFd& exitFd, UniqueFd& outputFd, const TimeLimit& limit, std::string& output)
{
    char buffer[16384];
    milliseconds step{1};
    for (;;) {
        if (hasEnded(pid))
            return true;
        int wait = pollTimeout(limit.deadline);
        if (wait == 0)
            return false;
        pollfd ready[3];
        nfds_t count = 0;
        const nfds_t outputAt = count;
        if (outputFd.isValid())
            ready[count++] = pollfd{.fd = outputFd.get(), .events = POLLIN, .revents = 0};
        const nfds_t expiryAt = count;
        if (limit.expiry)
            ready[count++] = pollfd{.fd = limit.expiry->get(), .events = POLLIN, .revents = 0};
        if (exitFd.isValid()) {
            ready[count++] = pollfd{.fd = exitFd.get(), .events = POLLIN, .revents = 0};
        } else {
            const auto stepMs = static_cast<int>(step.count());
            wait = wait < 0 ? stepMs : std::min(wait, stepMs);
            step = std::min(step * 2, milliseconds{50});
        }
        if (::poll(ready, count, wait) <= 0)
            continue;
        if (limit.expiry && ready[expiryAt].revents != 0)
            return hasEnded(pid);
        if (!outputFd.isValid() || ready[outputAt].revents == 0)
            continue;
        const ssize_t n = ::read(outputFd.get(), buffer, sizeof(buffer));
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            outputFd.reset();
            step = milliseconds{1};  // the command is normally at its very end now
        }
    }
}

// The child's wait status once it has ended; nothing when the deadline
// passed first. Only used on a killed child, which is normally at its very
// end: the wait is polled in short, growing steps.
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

}  // namespace

Result<std::string> runCommand(const std::vector<std::string>& argv, const RunOptions& options)
{
    if (argv.empty())
        return fail("no command given");
    const ChildEnvironment* environment = options.environment ? &*options.environment : nullptr;

    // The program is looked up here rather than by posix_spawnp, so that a
    // missing one is reported as such wherever the spawn cannot pass the
    // child's exec error back (under qemu-user it only sees status 127).
    const char* inheritedPath = environment == nullptr ? std::getenv("PATH") : nullptr;
    auto found = lookUp(argv[0], environment != nullptr     ? searchPath(*environment)
                                 : inheritedPath != nullptr ? std::string_view(inheritedPath)
                                                            : kDefaultPath);
    if (!found)
        return fail(systemError(argv[0], found.error().systemErrno()));
    const std::string program = std::move(*found);

    std::vector<char*> envp;
    if (environment != nullptr) {
        envp.reserve(environment->size() + 1);
        for (const std::string& entry : *environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    // Without capture, the child's output goes to /dev/null (-1 below).
    UniqueFd readEnd;
    UniqueFd writeEnd;
    if (options.captureOutput) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return fail(systemError("pipe", errno));
        readEnd.reset(pipeFds[0]);
        writeEnd.reset(pipeFds[1]);
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    auto spawned =
        spawnChild(program.c_str(), args.data(), environment != nullptr ? envp.data() : environ, writeEnd.get());
    writeEnd.reset();
    if (!spawned)
        return fail(systemError(argv[0], spawned.error().systemErrno()));
    const pid_t pid = *spawned;

    TimeLimit limit;
    if (options.timeLimit > milliseconds::zero()) {
        limit.expiry = currentHeldExpiry();
        if (!limit.expiry)
            limit.deadline = Clock::now() + options.timeLimit;
    }
    // A command is done when it ends, not when its output closes: a helper
    // it started may keep the output open for long after (a daemon that left
    // the group, a background job). Where the kernel has no pidfds (before
    // Linux 5.3), the wait looks at the child in steps instead.
    const UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::string output;
    if (!awaitEnd(pid, exitFd, readEnd, limit, output)) {
        killGroup(pid);
        noteTimeLimitHit(argv);
        return fail(
            Error::own("time-out after " + std::to_string(options.timeLimit.count()) + " ms", Condition::kTimedOut));
    }
    if (readEnd.isValid()) {
        const Clock::time_point graceEnd = Clock::now() + kOutputGrace;
        (void)readUntilClosed(readEnd.get(), limit.deadline ? std::min(*limit.deadline, graceEnd) : graceEnd, output);
        readEnd.reset();
    }
    // Whatever the command left running in its group ends with it; the
    // child, not yet reaped, still holds the group's id.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return fail(systemError("wait", errno));
    }
    const Termination end = Termination::fromWaitStatus(status);
    if (end.succeeded())
        return output;
    return fail(Error::process(end));
}

HeldTimeLimits::HeldTimeLimits()
{
    auto expiry = std::make_shared<const UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    MutexLock lock(heldLimitsMutex);
    heldExpiry = std::move(expiry);
}

HeldTimeLimits::~HeldTimeLimits()
{
    MutexLock lock(heldLimitsMutex);
    heldExpiry.reset();
}

void HeldTimeLimits::expire()
{
    const auto expiry = currentHeldExpiry();
    const std::uint64_t one = 1;
    if (expiry)
        (void)!::write(expiry->get(), &one, sizeof one);
}

std::map<std::string, std::uint64_t> timeLimitHits()
{
    MutexLock lock(timeLimitHitsMutex);
    return timeLimitHitsByProgram;
}

Result<std::string> runShell(const std::string& commandLine, const RunOptions& options)
{
    return runCommand({"bash", "-c", commandLine}, options);
}

}  // namespace tavix::base
