/*
 * Checks that readFile returns a file whole or fails with an errno, never with a shortened text.
 * The limit is tried on a regular file of known size and on a FIFO whose writer doesn't stop by
 * itself.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "support/scratch_dir.h"

namespace tavix::base {
namespace {

using test::ScratchDir;

TEST(ReadFileTest, ReadsWholeFilesUpToTheLimitAndRefusesLongerOnes)
{
    ScratchDir dir;
    dir.write("exact", std::string(40000, 'x'));
    dir.write("empty", "");
    // The relative target is resolved from the link's own directory, so the working directory
    // doesn't matter.
    ASSERT_EQ(::symlink("exact", (dir / "link").c_str()), 0);

    Result<std::string> exact = readFile(dir / "exact", 40000);
    ASSERT_TRUE(exact.has_value()) << exact.error().text();
    EXPECT_EQ(*exact, std::string(40000, 'x'));
    EXPECT_EQ(readFile(dir / "link", 40000).value_or("?").size(), 40000u);  // followed
    EXPECT_EQ(readFile(dir / "empty").value_or("?"), "");

    // The limit is inclusive: 40000 bytes fit a limit of 40000 and fail one of 39999.
    Result<std::string> longer = readFile(dir / "exact", 39999);
    ASSERT_FALSE(longer.has_value());
    EXPECT_EQ(longer.error().systemErrno(), EFBIG);

    Result<std::string> missing = readFile(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().systemErrno(), ENOENT);
    Result<std::string> directory = readFile(dir.path());
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().systemErrno(), EISDIR);
}

// A FIFO (or a device) has no end and no offsets: the limit bounds what a
// writer that never stops can make the reader hold.
TEST(ReadFileTest, EndlessInputStopsAtTheLimit)
{
    ScratchDir dir;
    const std::filesystem::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer finds the reader gone: EPIPE instead of the signal.
    struct sigaction ignore {
    }, previous{};
    // The signal's disposition belongs to the whole process, so it is changed before the writer
    // starts and restored after the join.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own
    // thread.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        const std::string chunk(4096, 'y');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        ::close(fd);
    });
    // 24 chunks of 4096 make 98304 bytes, so the 25th crosses the limit. readFile must close the
    // FIFO on failure too: that makes the writer's next write fail and lets the join return.
    Result<std::string> content = readFile(fifo, 100000);
    writer.join();
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().systemErrno(), EFBIG);
}

}  // namespace
}  // namespace tavix::base
