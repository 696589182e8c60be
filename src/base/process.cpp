#include "base/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/system_error.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tavix::base {
namespace {

// The search path execvp uses when the environment has no PATH.
constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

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

Result<std::string> run(const std::vector<std::string>& argv, const ChildEnvironment* environment)
{
    if (argv.empty())
        return fail("no command given");

    // The program is looked up here rather than by posix_spawnp, so that a
    // missing one is reported as such wherever the spawn cannot pass the
    // child's exec error back (under qemu-user it only sees status 127).
    const char* inheritedPath = environment == nullptr ? std::getenv("PATH") : nullptr;
    auto found = lookUp(argv[0], environment != nullptr ? searchPath(*environment)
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
    posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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

    std::string output;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    readEnd.reset();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return fail(systemError("wait", errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return output;
    if (WIFEXITED(status))
        return fail("exit status " + std::to_string(WEXITSTATUS(status)), WEXITSTATUS(status));
    return fail("signal: " + std::to_string(WTERMSIG(status)), -WTERMSIG(status));
}

}  // namespace

Result<std::string> runCommand(const std::vector<std::string>& argv)
{
    return run(argv, nullptr);
}

Result<std::string> runCommand(const std::vector<std::string>& argv, const ChildEnvironment& environment)
{
    return run(argv, &environment);
}

Result<std::string> runShell(const std::string& commandLine)
{
    return run({"bash", "-c", commandLine}, nullptr);
}

Result<std::string> runShell(const std::string& commandLine, const ChildEnvironment& environment)
{
    return run({"bash", "-c", commandLine}, &environment);
}

}  // namespace tavix::base
