// The agent's decisions to end the process: what each one says on the way
// out, and with which status it ends (through the exit seam).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/process_end.h"
#include "support/exit_seam.h"
#include "support/log_capture.h"

namespace tavix::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What one call left behind; the optional tells a call that returned from one that ended with
// status 0.
struct Ending {
    std::optional<int> status;  // nothing: the call returned
    std::vector<std::string> logged;
    std::string stderrText;
};

// Runs one decision inside the test process. The exit seam turns the exit into a thrown
// ExitCalled, so control comes back here with the status, and a call that simply returns leaves
// status empty.
Ending run(const std::function<void()>& call)
{
    test::ExitSeam exitSeam;
    Ending ending;
    {
        // Both captures begin before the call and are read inside this block, while the log
        // capture still exists.
        test::LogCapture log;
        ::testing::internal::CaptureStderr();
        try {
            call();
        } catch (const test::ExitCalled& exit) {
            ending.status = exit.status;
        }
        // Reached after a return and after a caught exit alike. It also ends the stderr capture,
        // which has to happen before the next run starts one, as GoogleTest allows one at a time.
        ending.stderrText = ::testing::internal::GetCapturedStderr();
        ending.logged = log.lines();
    }
    return ending;
}

TEST(ProcessEnd, EachDecisionLogsItsLineAndEndsWithItsStatus)
{
    const base::Error unreadable{"open tavix.conf: permission denied"};
    // The calls are wrapped so that the table can hold them unexecuted until run() has the seam in
    // place.
    const struct {
        const char* name;
        std::function<void()> call;
        int status;
        std::vector<std::string> logged;
    } cases[] = {
        {"load failure",
         [&] { exitOnLoadFailure(unreadable); },
         1,
         {"Failed to load environment variable: open tavix.conf: permission denied"}},
        {"fatal error",
         [] { exitOnFatalError("Unable to connect to Netlink Kobject UEvent socket"); },
         1,
         {"Unable to connect to Netlink Kobject UEvent socket"}},
        {"cloud unreachable", [] { exitOnCloudUnreachable(); }, 42, {"unable to connect to Orvel Core"}},
        {"shutdown", [] { exitAfterShutdown(); }, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Ending ending = run(c.call);
        // An empty optional equals no int, so a decision that returned instead of exiting fails
        // here, even where 0 is expected.
        EXPECT_EQ(ending.status, c.status);
        EXPECT_EQ(ending.logged, c.logged);
    }
}

TEST(ProcessEnd, CommandLineEndingsWriteToStandardError)
{
    // Asking for usage ends with 0, a bad command line with 2; both texts reach stderr unchanged,
    // with nothing added.
    Ending usage = run([] { exitAfterUsage("Usage of tavix:\n"); });
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.stderrText, "Usage of tavix:\n");
    EXPECT_THAT(usage.logged, IsEmpty());

    Ending bad = run([] { exitOnBadCommandLine("flag provided but not defined: -x\nUsage of tavix:\n"); });
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.stderrText, "flag provided but not defined: -x\nUsage of tavix:\n");
}

// Only a failed reload ends the process; a write that was refused is the
// caller's to handle, and success returns.
TEST(ProcessEnd, OnlyAFailedReloadAfterAWriteEndsTheProcess)
{
    using Step = config::UpdateError::Step;
    // Both failures below carry this same error, so the step alone decides the outcome.
    const base::Error error{"malformed line 3"};
    EXPECT_EQ(run([] { exitOnReloadFailure(config::UpdateStatus{}); }).status, std::nullopt);
    Ending written =
        run([&] { exitOnReloadFailure(std::unexpected(config::UpdateError{.step = Step::kWrite, .error = error})); });
    // A refused write leaves no trace here: no exit and no log line, as the caller still has to
    // deal with it.
    EXPECT_EQ(written.status, std::nullopt);
    EXPECT_THAT(written.logged, IsEmpty());

    Ending reloaded =
        run([&] { exitOnReloadFailure(std::unexpected(config::UpdateError{.step = Step::kReload, .error = error})); });
    // Same status and same log prefix as a failure to load at start.
    EXPECT_EQ(reloaded.status, 1);
    EXPECT_THAT(reloaded.logged, ElementsAre("Failed to load environment variable: malformed line 3"));
}

}  // namespace
}  // namespace tavix::agent
