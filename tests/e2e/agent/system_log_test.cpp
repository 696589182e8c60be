// The system-log path: inside a private mount namespace the test mounts an
// empty /dev, binds its own datagram socket at /dev/log and starts tavix
// there, so what tavix sends to "the system log" arrives at the test.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "base/system_error.h"
#include "support/ci.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::string datagrams;  // every datagram received, each as sent
    std::string output;     // tavix's standard output and error
    std::string failure;    // set when the namespace could not be made
};

void writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Runs in a forked, single-threaded child: sets up the namespace, starts
// tavix with `args`, collects datagrams until `expected` has arrived, then
// sends SIGTERM and collects the rest. Reports through `report`.
[[noreturn]] void runInPrivateNamespace(const ScratchDir& dir, const std::vector<std::string>& args,
                                        const std::string& expected, int report)
{
    auto bail = [&](const std::string& why) {
        writeAll(report, "F" + base::systemCallError(why, errno));
        ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0)
        bail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        bail("make mounts private");
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        bail("mount /dev");
    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        bail("bind /dev/log");

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        bail("pipe");
    pid_t tavix = ::fork();
    if (tavix == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::dup2(output[1], STDERR_FILENO);
        if (::chdir(dir.path().c_str()) != 0)
            ::_exit(126);
        std::vector<std::string> argStrings{TAVIX_BINARY};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argStrings)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path, nullptr};
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(output[1]);

    std::string datagrams;
    std::string out;
    bool signalled = false;
    bool outputOpen = true;
    auto receive = [&](int timeoutMs) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {outputOpen ? output[0] : -1, POLLIN, 0}};
        if (::poll(fds, 2, timeoutMs) <= 0)
            return false;
        char buffer[8192];
        if (fds[0].revents & POLLIN) {
            ssize_t n = ::recv(sock, buffer, sizeof(buffer), 0);
            if (n > 0)
                datagrams.append(buffer, static_cast<size_t>(n)).push_back('\0');
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(output[0], buffer, sizeof(buffer));
            if (n > 0)
                out.append(buffer, static_cast<size_t>(n));
            else
                outputOpen = false;
        }
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        receive(100);
        if (!signalled && (datagrams.find(expected) != std::string::npos || out.find(expected) != std::string::npos)) {
            ::kill(tavix, SIGTERM);
            signalled = true;
        }
        int status = 0;
        if (::waitpid(tavix, &status, WNOHANG) == tavix) {
            while (receive(200)) {
            }  // drain what was sent just before the end
            break;
        }
    }
    ::kill(tavix, SIGKILL);
    ::waitpid(tavix, nullptr, 0);
    writeAll(report, "D" + std::to_string(datagrams.size()) + "\n" + datagrams + out);
    ::_exit(0);
}

Outcome runWithSystemLog(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& expected)
{
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        runInPrivateNamespace(dir, args, expected, report[1]);
    }
    ::close(report[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);

    Outcome outcome;
    if (text.empty() || text[0] == 'F') {
        outcome.failure = text.empty() ? "no report" : text.substr(1);
        return outcome;
    }
    size_t newline = text.find('\n');
    size_t size = std::stoul(text.substr(1, newline - 1));
    outcome.datagrams = text.substr(newline + 1, size);
    outcome.output = text.substr(newline + 1 + size);
    return outcome;
}

class SystemLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            // CI runs as root: there a missing namespace is a failure.
            if (underCi())
                FAIL() << "needs root for a private mount namespace, and CI runs as root";
            GTEST_SKIP() << "needs root for a private mount namespace";
        }
        dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\n");
    }

    ScratchDir dir;
    StandInCloud cloud;
};

TEST_F(SystemLog, LinesGoToTheSystemLogWithPriorityFiveAndTheTag)
{
    Outcome outcome = runWithSystemLog(dir, {}, "no connection string found, continuing polling");
    ASSERT_EQ(outcome.failure, "");
    // "<5>Mmm dd hh:mm:ss tavix[PID]: YYYY/MM/DD hh:mm:ss message\n", one line per datagram.
    const std::regex datagram(
        R"(<5>[A-Z][a-z]{2} [ 0-9]\d \d{2}:\d{2}:\d{2} tavix\[\d+\]: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]+\n)");
    size_t start = 0;
    int count = 0;
    bool sawShutdown = false;
    while (start < outcome.datagrams.size()) {
        size_t end = outcome.datagrams.find('\0', start);
        std::string one = outcome.datagrams.substr(start, end - start);
        EXPECT_TRUE(std::regex_match(one, datagram)) << one;
        sawShutdown = sawShutdown || one.ends_with(" Shutting down Tavix...\n");
        ++count;
        start = end + 1;
    }
    EXPECT_GE(count, 2);
    EXPECT_TRUE(sawShutdown) << outcome.datagrams;
    // Nothing is logged anywhere else.
    EXPECT_EQ(outcome.output, "");
}

TEST_F(SystemLog, VerboseSendsLinesToStandardOutputInstead)
{
    Outcome outcome = runWithSystemLog(dir, {"-v"}, "no connection string found, continuing polling");
    ASSERT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.datagrams, "");
    EXPECT_NE(outcome.output.find("Shutting down Tavix..."), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tavix::test
