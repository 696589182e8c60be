// Temporary print files: always new, never through a planted link, unique
// within one millisecond, removed when the job ends.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "peripheral/peripheral.h"
#include "peripheral/print_file.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace tavix::peripheral {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::int64_t kMs = 1765856000123;

PrintFileOptions fixedClock(const test::ScratchDir& dir)
{
    return PrintFileOptions{.directory = dir.path().string(), .clockMs = [] { return kMs; }};
}

TEST(PrintFile, HoldsThePayloadAndGoesAway)
{
    test::ScratchDir dir;
    const std::string payload("\x1b@\0\xc3\xa6\xff end", 10);
    std::string path;
    {
        auto file = PrintFile::create(payload, fixedClock(dir));
        ASSERT_TRUE(file) << file.error().text();
        path = file->path();
        EXPECT_EQ(path, (dir.path() / std::to_string(kMs)).string());
        EXPECT_EQ(dir.read(std::to_string(kMs)), payload);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(PrintFile, DefaultsToMillisecondNameUnderTmp)
{
    auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto file = PrintFile::create("x");
    ASSERT_TRUE(file) << file.error().text();
    const std::string& path = file->path();
    ASSERT_TRUE(path.starts_with("/tmp/"));
    std::string name = path.substr(5);
    std::string stamp = name.substr(0, name.find('-'));
    EXPECT_GE(std::stoll(stamp), before);
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(PrintFile, ModeIsReadWriteForAllUnderTheUmask)
{
    test::ScratchDir dir;
    mode_t old = ::umask(022);
    auto file = PrintFile::create("x", fixedClock(dir));
    ::umask(old);
    ASSERT_TRUE(file);
    struct stat info {};
    ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST(PrintFile, PlantedLinksAreNeverFollowed)
{
    test::ScratchDir dir;
    test::ScratchDir elsewhere;
    elsewhere.write("victim", "precious");
    // A link to an existing file, then a dangling link, at the first two names.
    fs::create_symlink(elsewhere / "victim", dir / std::to_string(kMs));
    fs::create_symlink(elsewhere / "created-through-link", dir / (std::to_string(kMs) + "-1"));
    dir.write(std::to_string(kMs) + "-2", "someone else's file");
    {
        auto file = PrintFile::create("job bytes", fixedClock(dir));
        ASSERT_TRUE(file) << file.error().text();
        EXPECT_EQ(file->path(), (dir.path() / (std::to_string(kMs) + "-3")).string());
        EXPECT_FALSE(fs::is_symlink(file->path()));
        EXPECT_EQ(dir.read(std::to_string(kMs) + "-3"), "job bytes");
    }
    EXPECT_EQ(elsewhere.read("victim"), "precious");
    EXPECT_FALSE(elsewhere.exists("created-through-link"));
    EXPECT_EQ(dir.read(std::to_string(kMs) + "-2"), "someone else's file");
    EXPECT_TRUE(fs::is_symlink(dir / std::to_string(kMs)));
}

TEST(PrintFile, JobsOfTheSameMillisecondGetTheirOwnFiles)
{
    test::ScratchDir dir;
    constexpr int kJobs = 8;
    std::barrier start(kJobs);
    std::vector<std::string> paths(kJobs);
    std::vector<std::string> contents(kJobs);
    std::barrier created(kJobs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJobs; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto file = PrintFile::create("job " + std::to_string(i), fixedClock(dir));
            if (file) {
                paths[i] = file->path();
                std::ifstream in(paths[i]);
                std::getline(in, contents[i]);
            }
            created.arrive_and_wait();  // all files exist at once
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i)
        EXPECT_EQ(contents[i], "job " + std::to_string(i));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PrintFile, CreationFailureNamesThePath)
{
    PrintFileOptions options{.directory = "/nonexistent-tavix-dir", .clockMs = [] { return kMs; }};
    auto file = PrintFile::create("x", options);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), "open /nonexistent-tavix-dir/1765856000123: no such file or directory");
}

// A payload the file cannot take whole (here the process's file size limit,
// which fails writes as a full disk does) is an error, and the part written
// goes at once: no file is left to hand to the spooler.
TEST(PrintFile, PayloadThatDoesNotFitIsAnErrorAndLeavesNoFile)
{
    const std::string receipt(15360, 'r');
    const struct {
        const char* name;
        rlim_t room;
    } cases[] = {{"NothingFits", 0}, {"PartFits", 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir;
        auto file = [&] {
            test::FileSizeLimit limit(c.room);
            return PrintFile::create(receipt, fixedClock(dir));
        }();
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text(), "write " + (dir.path() / std::to_string(kMs)).string() + ": file too large");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

TEST(RemoveFile, FailureLogsTwoLines)
{
    test::LogCapture log;
    removeFile("/nonexistent-tavix-dir/1");
    EXPECT_THAT(log.lines(), ElementsAre("unable to remove tmp print file",
                                         "remove /nonexistent-tavix-dir/1: no such file or directory"));
}

}  // namespace
}  // namespace tavix::peripheral
