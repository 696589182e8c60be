#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/termination.h"
#include "support/child_process.h"

namespace tavix::base {
namespace {

// The same number from different sources: each error answers only for its
// own kind, so that errno 28 (ENOSPC) never reads as curl's 28 (a time-out),
// an exit status never as a signal, and a reply code never as an errno.
TEST(ErrorKindTest, AnErrorAnswersOnlyForItsOwnKind)
{
    struct Case {
        const char* name;
        Error error;
        ErrorKind kind;
        bool timedOut;
        int systemErrno;
        int brokerReplyCode;
        int httpClientCode;
        Condition condition;
        std::optional<Termination> termination;
    };
    const Case cases[] = {
        {"plain", Error{"x"}, ErrorKind::kOwn, false, 0, 0, 0, Condition::kNone, std::nullopt},
        {"own time-out", Error::own("x", Condition::kTimedOut), ErrorKind::kOwn, true, 0, 0, 0, Condition::kTimedOut,
         std::nullopt},
        {"errno 28", Error::system("x", ENOSPC), ErrorKind::kSystem, false, ENOSPC, 0, 0, Condition::kNone,
         std::nullopt},
        {"errno ETIMEDOUT", Error::system("x", ETIMEDOUT), ErrorKind::kSystem, true, ETIMEDOUT, 0, 0, Condition::kNone,
         std::nullopt},
        {"curl 28", Error::httpClient("x", 28), ErrorKind::kHttpClient, true, 0, 0, 28, Condition::kNone, std::nullopt},
        {"curl 7", Error::httpClient("x", 7), ErrorKind::kHttpClient, false, 0, 0, 7, Condition::kNone, std::nullopt},
        {"reply 404", Error::broker("x", 404), ErrorKind::kBroker, false, 0, 404, 0, Condition::kNone, std::nullopt},
        {"exit status 28", Error::process(Termination::exited(28)), ErrorKind::kProcess, false, 0, 0, 0,
         Condition::kNone, Termination::exited(28)},
        {"signal 9", Error::process(Termination::signaled(SIGKILL)), ErrorKind::kProcess, false, 0, 0, 0,
         Condition::kNone, Termination::signaled(SIGKILL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.timedOut(), c.timedOut);
        EXPECT_EQ(c.error.systemErrno(), c.systemErrno);
        EXPECT_EQ(c.error.brokerReplyCode(), c.brokerReplyCode);
        EXPECT_EQ(c.error.httpClientCode(), c.httpClientCode);
        EXPECT_EQ(c.error.condition(), c.condition);
        EXPECT_EQ(c.error.termination(), c.termination);
        EXPECT_EQ(c.error.endedBySignal(), c.termination && c.termination->endedBySignal());
        EXPECT_FALSE(c.error.refusedByWriter());
    }
    EXPECT_TRUE(Error::own("x", Condition::kValueRefused).refusedByWriter());
}

TEST(ErrorKindTest, AProcessErrorSaysHowTheProcessEnded)
{
    EXPECT_EQ(Error::process(Termination::exited(3)).text(), "exit status 3");
    EXPECT_EQ(Error::process(Termination::signaled(SIGTERM)).text(), "signal: 15");
    EXPECT_EQ(Error::process("lpr: exit status 1", Termination::exited(1)).text(), "lpr: exit status 1");
    // Exit status 0 after a signal's number: never mistaken for success.
    EXPECT_FALSE(Termination::signaled(SIGKILL).succeeded());
    EXPECT_EQ(Termination::signaled(SIGKILL).exitStatus(), 0);
}

// The runner and the test support read a wait status the same way.
TEST(TerminationTest, FromAWaitStatus)
{
    struct Case {
        int status;
        Termination end;
        int shellStatus;
    };
    const Case cases[] = {
        {0, Termination::exited(0), 0},
        {3 << 8, Termination::exited(3), 3},
        {255 << 8, Termination::exited(255), 255},
        {SIGKILL, Termination::signaled(SIGKILL), 128 + SIGKILL},
        {SIGSEGV | 0x80, Termination::signaled(SIGSEGV), 128 + SIGSEGV},  // with a core dump
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const Termination end = Termination::fromWaitStatus(c.status);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(end.succeeded(), c.status == 0);
        EXPECT_EQ(end.shellStatus(), c.shellStatus);
    }
    // 128 + 9 as an exit status is no signal.
    EXPECT_NE(Termination::exited(128 + SIGKILL), Termination::signaled(SIGKILL));
}

}  // namespace
}  // namespace tavix::base
