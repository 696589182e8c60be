/*
 * Pins down the texts made from errno values: a reason alone, one prefixed with the call and its
 * subject, and one held in an Error that also keeps the number. The expected strings are glibc's
 * messages with the first letter in lower case, so another C library's wording would fail them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/system_error.h"

namespace tavix::base {
namespace {

TEST(SystemErrorTest, TextsHaveALowerCaseReason)
{
    EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
    EXPECT_EQ(systemCallError("open", "tavix.conf", EACCES), "open tavix.conf: permission denied");
    EXPECT_EQ(systemCallError("socket", EMFILE), "socket: too many open files");
    const Error error = systemError("rename", "a", EXDEV);
    EXPECT_EQ(error.text(), "rename a: invalid cross-device link");
    EXPECT_EQ(error.systemErrno(), EXDEV);
    // For a number that is no known error only some text is required, as its wording is up to the
    // C library.
    EXPECT_FALSE(errnoText(123456).empty());
}

TEST(SystemErrorTest, SafeFromSeveralThreads)
{
    // Each thread keeps asking for a different text; a shared static buffer
    // (strerror) would hand some of them another thread's text.
    const int codes[] = {ENOENT, EACCES, EBUSY, EXDEV};
    std::vector<std::string> expected;
    for (int code : codes)
        expected.push_back(errnoText(code));
    // Each thread increments only its own element and the totals are read after the joins, so no
    // lock is needed.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (errnoText(codes[t]) != expected[t])
                    ++wrong[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tavix::base
