// tavix.conf on real installations: a service user that may write the file
// but not its directory, and the file bind-mounted on its own.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "support/ci.h"
#include "support/scratch_dir.h"
#include "support/text.h"

namespace tavix::config {
namespace {

namespace fs = std::filesystem;
using test::underCi;
using testing::HasSubstr;

constexpr uid_t kServiceUser = 65534;  // nobody
constexpr gid_t kServiceGroup = 65534;

struct ChildOutcome {
    int status = -1;  // exit status, or -1 when killed
    std::string stderrText;
};

// Runs `body` in a forked child with standard error captured; its return
// value is the child's exit status.
ChildOutcome runInChild(const std::function<int()>& body)
{
    int pipeFds[2];
    EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDERR_FILENO);
        ::_exit(body());
    }
    ::close(pipeFds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        outcome.stderrText.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    return outcome;
}

std::string contentOf(std::string_view identifier, std::string_view token)
{
    return formatConfigFile(identifier, "CODE", "12", "", {}, token).value();
}

ino_t inodeOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle)
{
    std::vector<std::string> found;
    for (const std::string& line : test::nonEmptyLines(text))
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
    return found;
}

// The service user may write tavix.conf but not the working directory (the
// installer made both, as root). Every write must still land, in place, and
// the log says so once.
TEST(ConfigOnInstallation, ServiceUserWithoutWritableDirectory)
{
    test::ScratchDir dir;
    const fs::path conf = dir / "tavix.conf";
    dir.write("tavix.conf", std::string(kEmptyConfigFile));
    ASSERT_EQ(::chmod(conf.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        // Root's directory, readable but not writable by the service user.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::chown(conf.c_str(), kServiceUser, kServiceGroup), 0);
    } else {
        ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    }
    const ino_t before = inodeOf(conf);

    ChildOutcome child = runInChild([&] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kServiceGroup) != 0 || ::setuid(kServiceUser) != 0))
            return 90;
        if (::geteuid() == 0)
            return 91;  // the test would prove nothing as root
        if (!WriteConfig("dev-1", "CODE", "12", "", {}, "first", dir.path()))
            return 1;
        if (!WriteConfig("dev-1", "CODE", "12", "", {}, "second", dir.path()))
            return 2;
        return 0;
    });
    ::chmod(dir.path().c_str(), 0700);

    ASSERT_EQ(child.status, 0) << child.stderrText;
    EXPECT_EQ(dir.read("tavix.conf"), contentOf("dev-1", "second"));
    EXPECT_EQ(inodeOf(conf), before) << "rewritten in place";
    const auto notes = linesWith(child.stderrText, "rewriting it in place");
    ASSERT_EQ(notes.size(), 1u) << child.stderrText;
    EXPECT_THAT(notes[0],
                HasSubstr(conf.string() + ": cannot replace the file atomically (create " + conf.string() + ".tmp-"));
    EXPECT_THAT(notes[0], HasSubstr(": permission denied); rewriting it in place"));
    EXPECT_EQ(linesWith(child.stderrText, "first").size() + linesWith(child.stderrText, "second").size(), 0u)
        << "no value reaches the log";
}

// A container mounts tavix.conf on its own: rename over a mount point fails
// with EBUSY, so the file is rewritten in place.
TEST(ConfigOnInstallation, SingleFileBindMount)
{
    if (::geteuid() != 0 && !underCi())
        GTEST_SKIP() << "needs root for a mount namespace";
    test::ScratchDir dir;
    fs::create_directories(dir / "work");
    dir.write("backing.conf", std::string(kEmptyConfigFile));
    dir.write("work/tavix.conf", "placeholder\n");

    ChildOutcome child = runInChild([&] {
        if (::unshare(CLONE_NEWNS) != 0)
            return 90;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 91;
        if (::mount((dir / "backing.conf").c_str(), (dir / "work/tavix.conf").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 92;
        if (!WriteConfig("dev-2", "CODE", "12", "", {}, "tok", dir / "work"))
            return 1;
        return 0;
    });

    ASSERT_EQ(child.status, 0) << child.stderrText;
    EXPECT_EQ(dir.read("backing.conf"), contentOf("dev-2", "tok"));
    EXPECT_EQ(dir.read("work/tavix.conf"), "placeholder\n");
    EXPECT_EQ(linesWith(child.stderrText, "rewriting it in place").size(), 1u) << child.stderrText;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "work"))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"tavix.conf"}) << "no temporary file left behind";
}

// The service user cannot create tavix.conf in a directory it cannot write:
// a real failure, reported.
TEST(ConfigOnInstallation, CreationRefusedIsReported)
{
    test::ScratchDir dir;
    const bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(dir.path().c_str(), root ? 0755 : 0555), 0);
    ChildOutcome child = runInChild([&] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kServiceGroup) != 0 || ::setuid(kServiceUser) != 0))
            return 90;
        auto created = CreateConfig(dir.path());
        if (created)
            return 1;
        return created.error().text() == "open " + (dir / "tavix.conf").string() + ": permission denied" ? 0 : 2;
    });
    ::chmod(dir.path().c_str(), 0700);
    ASSERT_EQ(child.status, 0) << child.stderrText;
    EXPECT_FALSE(dir.exists("tavix.conf"));
}

}  // namespace
}  // namespace tavix::config
