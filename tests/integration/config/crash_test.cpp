// A writer killed at random moments never leaves a torn "tavix.conf".
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "support/scratch_dir.h"

namespace tavix::config {
namespace {

struct Values {
    std::string identifier, code, id, connection;
    std::vector<std::string> peripherals;
    std::string token;
};

// Names in `dir` that start with "tavix.conf.tmp-".
std::vector<std::string> temporaries(const test::ScratchDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename();
        if (name.starts_with("tavix.conf.tmp-"))
            names.push_back(name);
    }
    return names;
}

std::string contentOf(const Values& v)
{
    auto content = formatConfigFile(v.identifier, v.code, v.id, v.connection, v.peripherals, v.token);
    EXPECT_TRUE(content.has_value());
    return content.value_or("");
}

[[noreturn]] void writeForever(const std::filesystem::path& dir, const Values& a, const Values& b, int ready)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (unsigned i = 0;; ++i) {
        const Values& v = i % 2 == 0 ? b : a;
        (void)WriteConfig(v.identifier, v.code, v.id, v.connection, v.peripherals, v.token, dir);
        if (ready >= 0) {
            (void)!::write(ready, "x", 1);
            ::close(ready);
            ready = -1;
        }
    }
}

TEST(WriteConfigCrash, KilledWriterLeavesOneWholeContent)
{
    test::ScratchDir dir;
    // Different lengths, so a torn or mixed file cannot pass for either.
    const Values a{"dev-a", "AAAA", "1", "", {}, ""};
    const Values b{"device-identifier-b",
                   "BBBBBBBB",
                   "-2147483648",
                   "amqps://user:pa$$W0RD@host/vh",
                   {"0416abcd", "04b80202"},
                   std::string(3000, 't') + " #x"};
    const std::string contentA = contentOf(a);
    const std::string contentB = contentOf(b);
    dir.write("tavix.conf", contentA);

    std::mt19937 random(4242);
    std::uniform_int_distribution<int> delayMicroseconds(0, 40000);
    constexpr int kRounds = 200;
    int seenA = 0;
    int seenB = 0;
    int leftBehind = 0;
    for (int round = 0; round < kRounds; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            writeForever(dir.path(), a, b, ready[1]);
        }
        ::close(ready[1]);
        char byte;
        // Wait for the first complete write, then let the child run on for a
        // random while before killing it.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));

        // A writer killed between creating its temporary file and renaming
        // it leaves the file behind (it may hold the token); start-up
        // removes it.
        if (!temporaries(dir).empty())
            ++leftBehind;
        removeConfigTemporaries(dir.path());
        ASSERT_EQ(temporaries(dir), std::vector<std::string>{}) << "round " << round;

        const std::string content = dir.read("tavix.conf");
        if (content == contentA)
            ++seenA;
        else if (content == contentB)
            ++seenB;
        else
            FAIL() << "round " << round << ": torn content of " << content.size() << " bytes";
    }
    // The child really alternated: the killed moments found both contents.
    EXPECT_GT(seenA, 0);
    EXPECT_GT(seenB, 0);
    RecordProperty("temporaries_left_by_kills", leftBehind);
}

TEST(WriteConfigCrash, WriterThatSurvivesLeavesNoTemporaries)
{
    test::ScratchDir dir;
    const Values a{"dev-a", "AAAA", "1", "", {}, "secret-token-a"};
    const Values b{"dev-b", "BBBB", "2", "amqp://h/", {"04b80202"}, "secret-token-b"};
    dir.write("tavix.conf", contentOf(a));
    for (int i = 0; i < 50; ++i) {
        const Values& v = i % 2 == 0 ? b : a;
        ASSERT_TRUE(WriteConfig(v.identifier, v.code, v.id, v.connection, v.peripherals, v.token, dir.path()));
    }
    EXPECT_EQ(dir.read("tavix.conf"), contentOf(a));
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavix::config
