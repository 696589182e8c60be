/*
 * Exercises UniqueFd, the owner of a file descriptor, against real kernel descriptors. The tests
 * keep the raw number beside the owner and ask the kernel whether it is still open after
 * destruction, move, release, reset or close. Such answers hold only while nothing else in the
 * process opens a descriptor in between, because the kernel gives out the lowest free number
 * again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include "base/unique_fd.h"

namespace tavix::base {
namespace {

bool isOpen(int fd)
{
    // F_GETFD only reads the descriptor's flags, so asking changes nothing; it fails for a number
    // that is not open.
    return ::fcntl(fd, F_GETFD) != -1;
}

static_assert(!std::is_copy_constructible_v<UniqueFd>);
static_assert(!std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd>);

TEST(UniqueFdTest, ClosesWhenItGoesAway)
{
    int raw = -1;
    {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.isValid());
        raw = fd.get();
        EXPECT_TRUE(isOpen(raw));
    }
    EXPECT_FALSE(isOpen(raw));
}

TEST(UniqueFdTest, MovingHandsOverOwnership)
{
    UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = first.get();
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.isValid());  // NOLINT(bugprone-use-after-move): moved-from state is specified
    EXPECT_EQ(second.get(), raw);

    UniqueFd third(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int other = third.get();
    // The target already owns a descriptor here, so the assignment has to close that one as well
    // as take over raw.
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_FALSE(isOpen(other)) << "the descriptor replaced by assignment must be closed";
    EXPECT_TRUE(isOpen(raw));
}

TEST(UniqueFdTest, ReleaseAndReset)
{
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = fd.release();
    EXPECT_FALSE(fd.isValid());
    EXPECT_TRUE(isOpen(raw));
    // After release() nothing but the test is responsible for raw; giving it back lets the reset()
    // below close it.
    fd.reset(raw);
    EXPECT_EQ(fd.get(), raw);
    fd.reset();
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(fd.get(), -1);
}

TEST(UniqueFdTest, CloseReportsItsOutcome)
{
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = fd.get();
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.isValid());
    EXPECT_FALSE(isOpen(raw));
    EXPECT_EQ(fd.close(), 0) << "closing an empty owner is not an error";

    // A descriptor that is not open (taken by someone else's close) fails.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);
    UniqueFd stale(pipeFds[0]);
    EXPECT_EQ(stale.close(), EBADF);
    ::close(pipeFds[1]);
}

TEST(UniqueFdTest, NegativeValuesHoldNothing)
{
    UniqueFd fd(-5);
    EXPECT_FALSE(fd.isValid());
    EXPECT_EQ(fd.get(), -1);
}

}  // namespace
}  // namespace tavix::base
