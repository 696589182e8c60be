#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/process.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/time_limits.h"

namespace tavix::base {
namespace {

using testing::HasSubstr;
using namespace std::chrono_literals;

TEST(RunCommandTest, DirectFormPassesArgumentsLiterally)
{
    auto out = runCommand({"printf", "%s|%s|%s", "a b", "$(echo no)", "*"});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "a b|$(echo no)|*");
}

TEST(RunCommandTest, ShellFormRunsPipelines)
{
    auto out = runShell("printf 'b\\na\\n' | sort");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "a\nb\n");
}

TEST(RunCommandTest, StandardErrorIsDiscardedAndStandardInputEmpty)
{
    // `cat` would wait for ever if standard input were the caller's.
    auto out = runShell("echo out; echo err >&2; cat");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "out\n");
}

TEST(RunCommandTest, CapturesLargeOutputWithNulBytesWhole)
{
    // Far more than a pipe holds, with NUL bytes at the start and the end.
    constexpr std::size_t kMiB = 1024 * 1024;
    auto out = runShell("printf 'a\\0b'; head -c 3145728 /dev/zero | tr '\\0' x; printf '\\0z'");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    ASSERT_EQ(out->size(), 3 + 3 * kMiB + 2);
    EXPECT_EQ(out->substr(0, 3), std::string("a\0b", 3));
    EXPECT_EQ(out->substr(out->size() - 2), std::string("\0z", 2));
    EXPECT_EQ(out->find_first_not_of('x', 3), 3 + 3 * kMiB);
}

struct FailureCase {
    const char* name;
    const char* commandLine;
    std::string message;
    Termination end;
};

class RunFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(RunFailureTest, ReportsHowTheCommandEnded)
{
    auto out = runShell(GetParam().commandLine);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), GetParam().message);
    EXPECT_EQ(out.error().kind(), ErrorKind::kProcess);
    EXPECT_EQ(out.error().termination(), GetParam().end);
    EXPECT_EQ(out.error().endedBySignal(), GetParam().end.endedBySignal());
    EXPECT_FALSE(out.error().timedOut());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunFailureTest,
    testing::Values(FailureCase{"False", "echo partial; false", "exit status 1", Termination::exited(1)},
                    FailureCase{"ExitStatus", "exit 3", "exit status 3", Termination::exited(3)},
                    FailureCase{"PipelineLastCommandCounts", "true | exit 7", "exit status 7", Termination::exited(7)},
                    FailureCase{"KilledBySignal", "kill -TERM $$", "signal: 15", Termination::signaled(SIGTERM)},
                    FailureCase{"KilledByKill", "kill -KILL $$", "signal: 9", Termination::signaled(SIGKILL)}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(RunCommandTest, ChildStartsWithEmptySignalMask)
{
    // The agent blocks its termination signals in every thread; a child that
    // inherited the mask would survive its own SIGTERM and print.
    sigset_t blocked;
    sigset_t saved;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved), 0);
    auto out = runShell("kill -TERM $$; echo survived");
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().text(), "signal: 15");
}

TEST(RunCommandTest, MissingProgramIsAFailure)
{
    auto inherited = runCommand({"tavix-no-such-program"});
    ASSERT_FALSE(inherited.has_value());
    EXPECT_EQ(inherited.error().text(), "tavix-no-such-program: no such file or directory");
    EXPECT_EQ(inherited.error().systemErrno(), ENOENT);

    auto given = runCommand({"tavix-no-such-program"}, {.environment = ChildEnvironment{"PATH=/usr/bin:/bin"}});
    ASSERT_FALSE(given.has_value());
    EXPECT_EQ(given.error().text(), "tavix-no-such-program: no such file or directory");

    auto absolute = runCommand({"/nonexistent/tavix"});
    ASSERT_FALSE(absolute.has_value());
    EXPECT_EQ(absolute.error().text(), "/nonexistent/tavix: no such file or directory");

    EXPECT_FALSE(runCommand({}).has_value());
}

TEST(RunCommandTest, GivenEnvironmentIsAllTheChildGets)
{
    const ChildEnvironment environment = {"PATH=/usr/bin:/bin", "https_proxy=http://127.0.0.1:3128",
                                          "TAVIX_WITH_SPACE=a b=c"};
    auto direct = runCommand({"env"}, {.environment = environment});
    ASSERT_TRUE(direct.has_value()) << direct.error().text();
    EXPECT_EQ(*direct, "PATH=/usr/bin:/bin\nhttps_proxy=http://127.0.0.1:3128\nTAVIX_WITH_SPACE=a b=c\n");

    auto shell = runShell("printf '%s|%s' \"$https_proxy\" \"${HOME-unset}\"", {.environment = environment});
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    EXPECT_EQ(*shell, "http://127.0.0.1:3128|unset");
}

TEST(RunCommandTest, InheritedFormHandsDownTheProcessEnvironment)
{
    ASSERT_EQ(::setenv("TAVIX_PROCESS_TEST", "inherited value", 1), 0);
    auto out = runShell("printf %s \"$TAVIX_PROCESS_TEST\"");
    ::unsetenv("TAVIX_PROCESS_TEST");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "inherited value");
}

TEST(RunCommandTest, ProgramIsLookedUpOnThePathOfTheGivenEnvironment)
{
    test::ScratchDir dir;
    dir.write("tavix-probe", "#!/bin/sh\necho \"found $0\"\n");
    ASSERT_EQ(::chmod((dir / "tavix-probe").c_str(), 0755), 0);
    dir.write("tavix-plain", "#!/bin/sh\necho never\n");  // not executable
    const std::string path = "PATH=/nonexistent:" + dir.path().string() + ":/usr/bin:/bin";

    auto found = runCommand({"tavix-probe"}, {.environment = ChildEnvironment{path}});
    ASSERT_TRUE(found.has_value()) << found.error().text();
    EXPECT_EQ(*found, "found " + (dir / "tavix-probe").string() + "\n");

    // The process's own PATH does not hold the scratch directory.
    EXPECT_FALSE(runCommand({"tavix-probe"}).has_value());

    auto refused = runCommand({"tavix-plain"}, {.environment = ChildEnvironment{path}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "tavix-plain: permission denied");

    // Without PATH the system's default path serves.
    auto fallback = runCommand({"printf", "ok"}, {.environment = ChildEnvironment{"LANG=C"}});
    ASSERT_TRUE(fallback.has_value()) << fallback.error().text();
    EXPECT_EQ(*fallback, "ok");
}

const ChildEnvironment kPlainPath = {"PATH=/usr/bin:/bin"};

// Far above the time limits below, far below "hangs".
constexpr auto kGenerousBound = 20s;
constexpr auto kShortLimit = 300ms;

struct HangCase {
    const char* name;
    // A shell line that records the id of every process it starts, the
    // shell's included, in the file $PIDS, and does not end by itself.
    const char* commandLine;
    // How many ids it records once everything has started.
    std::size_t pids;
};

class RunTimeLimitTest : public testing::TestWithParam<HangCase> {};

// Every way a command can fail to end: the run ends at the limit, fails
// with the time-out, and nothing the command started is left running. The
// limit passes once the command has started everything (held limits), so a
// slow start cannot make the kill come first.
TEST_P(RunTimeLimitTest, HungCommandIsKilledWithEverythingItStarted)
{
    test::ScratchDir dir;
    const std::string pids = (dir / "pids").string();
    const ChildEnvironment environment = {"PATH=/usr/bin:/bin", "PIDS=" + pids};
    Result<std::string> out;
    {
        test::LimitsExpireWhen allStarted([&] { return test::recordedPids(pids).size() == GetParam().pids; });
        out = runShell(GetParam().commandLine, {.environment = environment, .timeLimit = kShortLimit});
    }
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_EQ(out.error().text(), "time-out after 300 ms");
    EXPECT_TRUE(out.error().timedOut());
    const auto started = test::recordedPids(pids);
    ASSERT_EQ(started.size(), GetParam().pids);
    EXPECT_TRUE(test::waitUntilEnded(started, kGenerousBound));
}

// By the clock: a hung command ends at its limit, not long after.
TEST(RunCommandTest, HungCommandEndsAtItsLimitByTheClock)
{
    const auto start = std::chrono::steady_clock::now();
    auto out = runShell("exec sleep 1000", {.environment = kPlainPath, .timeLimit = kShortLimit});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().timedOut());
    EXPECT_GE(took, kShortLimit);
    EXPECT_LT(took, kGenerousBound);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunTimeLimitTest,
    testing::Values(HangCase{"KeepsItsOutputOpen", "echo partial; sleep 1000 & echo $! $$ >> \"$PIDS\"; wait", 2},
                    HangCase{"ClosesItsOutputAndGoesOn", "exec >&-; sleep 1000 & echo $! $$ >> \"$PIDS\"; wait", 2},
                    HangCase{"WaitsForAHungGrandchild",
                             "echo $$ >> \"$PIDS\"; bash -c 'echo $$ >> \"$PIDS\"; exec sleep 1000'; echo never", 2},
                    HangCase{
                        "GrandchildIgnoresTerminationSignals",
                        "echo $$ >> \"$PIDS\"; bash -c 'trap \"\" TERM INT HUP; echo $$ >> \"$PIDS\"; sleep 1000 & "
                        "echo $! >> \"$PIDS\"; wait'",
                        3}),
    [](const auto& c) { return std::string(c.param.name); });

// A command is done when it exits, whoever still holds its output: a helper
// it left behind does not hold the run up to its time limit. One left in
// the command's group is ended with it; one that moved out of the group
// (setsid, as a spooler's helper may) is out of reach and lives on.
TEST(RunCommandTest, CommandIsDoneWhenItExitsWhileAHelperHoldsItsOutput)
{
    // This helper records its id once it is out of the group, and the
    // command ends only then.
    const std::string leavesTheGroup = "echo out; setsid bash -c 'echo $$ >> \"$PIDS\"; exec sleep 1000' & "
                                       "while ! [ -s \"$PIDS\" ]; do sleep 0.01; done";
    struct Case {
        const char* name;
        std::string commandLine;
        RunOptions options;
        const char* output;
        bool helperEnded;
    };
    const Case cases[] = {
        {"helper in the group",
         "echo out; sleep 1000 & echo $! >> \"$PIDS\"; exit 0",
         {.timeLimit = 20s},
         "out\n",
         true},
        {"helper out of the group", leavesTheGroup + "; exit 0", {.timeLimit = 20s}, "out\n", false},
        {"helper out of the group, output not captured",
         leavesTheGroup,
         {.timeLimit = 20s, .captureOutput = false},
         "",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        const std::string pids = (dir / "pids").string();
        RunOptions options = c.options;
        options.environment = {"PATH=/usr/bin:/bin", "PIDS=" + pids};
        auto out = runShell(c.commandLine, options);
        const std::vector<pid_t> helpers = test::recordedPids(pids);
        ASSERT_EQ(helpers.size(), 1u);
        const bool ended = test::waitUntilEnded(helpers, c.helperEnded ? kGenerousBound : 200ms);
        if (!ended)
            ::kill(helpers[0], SIGKILL);
        ASSERT_TRUE(out.has_value()) << out.error().text();
        EXPECT_EQ(*out, c.output);
        EXPECT_EQ(ended, c.helperEnded);
    }
}

TEST(RunCommandTest, UncapturedOutputStillReportsHowTheCommandEnded)
{
    auto failed = runShell("echo out; exit 3", {.environment = kPlainPath, .captureOutput = false});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "exit status 3");
    auto hung = runShell("sleep 1000", {.environment = kPlainPath, .timeLimit = 300ms, .captureOutput = false});
    ASSERT_FALSE(hung.has_value());
    EXPECT_TRUE(hung.error().timedOut());
}

TEST(RunCommandTest, DirectFormHasTheTimeLimitToo)
{
    auto out = runCommand({"sleep", "1000"}, {.environment = kPlainPath, .timeLimit = kShortLimit});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().timedOut());
    EXPECT_FALSE(out.error().termination().has_value());
}

TEST(RunCommandTest, CommandWithinItsLimitIsNotTouched)
{
    auto out = runShell("sleep 0.1; echo done", {.environment = kPlainPath, .timeLimit = 10s});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, "done\n");
    auto failed = runShell("exit 4", {.environment = kPlainPath, .timeLimit = 10s});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(), "exit status 4");
}

TEST(RunCommandTest, ChildLeadsAProcessGroupOfItsOwn)
{
    // Field 5 of /proc/<pid>/stat is the process group; the shell's equals
    // its own id, not the test process's group (which a time-out must never
    // reach).
    auto out = runShell("read -r stat < /proc/$$/stat; set -- ${stat##*)}; echo \"$$ $3\"");
    ASSERT_TRUE(out.has_value()) << out.error().text();
    const std::string pid = out->substr(0, out->find(' '));
    const std::string group = out->substr(out->find(' ') + 1, out->size() - out->find(' ') - 2);
    EXPECT_EQ(pid, group);
    EXPECT_NE(group, std::to_string(::getpgrp()));
}

// True once `pid` has ended (gone, or a zombie its new parent has yet to
// reap).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A command must not outlive the process that runs it: a killed agent's lpr
// would otherwise go on and hand over a job that nobody answers.
TEST(RunCommandTest, CommandEndsWhenTheProcessThatRanItIsKilled)
{
    test::ScratchDir dir;
    const std::string pidFile = (dir / "pid").string();
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
        // The command replaces the shell, as "lpr -P q file" does.
        (void)runShell("echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile + "'; exec sleep 60",
                       {.environment = kPlainPath, .timeLimit = 0ms});
        ::_exit(0);
    }
    std::string pidText;
    for (int i = 0; i < 1000 && pidText.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(pidFile);
        std::getline(in, pidText);
    }
    ASSERT_FALSE(pidText.empty()) << "the command did not start";
    const pid_t command = std::stoi(pidText);
    EXPECT_FALSE(ended(command));
    ::kill(runner, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = ended(command);
        if (!gone)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the command outlived the process that ran it";
    if (!gone)
        ::kill(command, SIGKILL);
}

}  // namespace
}  // namespace tavix::base
