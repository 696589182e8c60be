/*
 * Tests the log's replaceable line sink and its memory of recent failure lines. Most tests install
 * a lambda that captures lines in local vectors, and take it out before those vectors go away,
 * because the sink is shared by the whole process. Two tests point descriptor 2 at a scratch file
 * instead, to read the stamped line that the standard sink writes. The failure tests clear the
 * kept lines first, since these outlive a single test too.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "support/scratch_dir.h"

namespace tavix::base {
namespace {

using ::testing::ElementsAre;

// Points standard error at a file while it lives, so a test can read what
// the log's own sink wrote.
class StderrToFile {
public:
    // The copy of descriptor 2 is taken in the initializer list, before the body replaces it;
    // taken later it would refer to the file.
    explicit StderrToFile(const std::filesystem::path& path) : path_(path), saved_(::dup(STDERR_FILENO))
    {
        // Text still buffered belongs to the old target and must leave before the switch.
        std::fflush(stderr);
        // Needed only until dup2 has copied it: descriptor 2 then keeps the file open by itself.
        UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        EXPECT_TRUE(file.isValid());
        ::dup2(file.get(), STDERR_FILENO);
    }
    ~StderrToFile()
    {
        // Flushed while descriptor 2 is still the file, or buffered text would appear on the
        // restored standard error.
        std::fflush(stderr);
        ::dup2(saved_.get(), STDERR_FILENO);
    }

    // Opens the file anew by path, so reading does not move the writing position, and each call
    // returns everything written since construction.
    std::string text() const
    {
        std::fflush(stderr);
        std::ifstream in(path_);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

private:
    std::filesystem::path path_;
    UniqueFd saved_;
};

TEST(LogSink, TakesEachMessageAloneInsteadOfTheChosenSink)
{
    test::ScratchDir dir;
    // Declared after the directory, so standard error is restored before the directory object is
    // destroyed.
    StderrToFile written(dir / "stderr");
    std::vector<std::string> lines;
    const log::LineSink replaced = log::useSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    // An empty function means no replacement was active, so earlier tests have removed theirs.
    EXPECT_FALSE(replaced);
    // One trailing newline is dropped on the way to the sink; a newline inside a message does not
    // split it.
    log::line("one\n");
    log::line("two\nlines");
    log::printf("%s %d", "three", 3);
    (void)log::useSinkForTesting({});
    EXPECT_THAT(lines, ElementsAre("one", "two\nlines", "three 3"));
    EXPECT_EQ(written.text(), "");

    // Cleared, the log writes to the chosen sink again, stamped.
    log::line("after");
    // regex_match must cover the whole text, so exactly one stamped line was written.
    EXPECT_TRUE(std::regex_match(written.text(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} after\n)")))
        << written.text();
    EXPECT_THAT(lines, ElementsAre("one", "two\nlines", "three 3"));
}

TEST(LogSink, SinkHandedBackIsTheOneReplacedSoCapturesNest)
{
    std::vector<std::string> outer;
    std::vector<std::string> inner;
    const log::LineSink none = log::useSinkForTesting([&](std::string_view line) { outer.emplace_back(line); });
    log::line("a");
    log::LineSink replaced = log::useSinkForTesting([&](std::string_view line) { inner.emplace_back(line); });
    ASSERT_TRUE(replaced);
    log::line("b");
    // Puts the outer sink back and receives the inner one in the same variable, which is why
    // calling it below adds to `inner`.
    replaced = log::useSinkForTesting(std::move(replaced));
    log::line("c");
    ASSERT_TRUE(replaced);
    replaced("not through the log");
    (void)log::useSinkForTesting(none);
    EXPECT_THAT(outer, ElementsAre("a", "c"));
    EXPECT_THAT(inner, ElementsAre("b", "not through the log"));
}

TEST(LogSink, LinesOfSeveralThreadsArriveWhole)
{
    // The vector has no lock: the test relies on the log calling its sink for one line at a time.
    std::vector<std::string> lines;
    (void)log::useSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < 100; ++i)
                log::printf("writer %d line %03d", w, i);
        });
    // Every writer must have finished before the sink is removed, or its late lines would miss the
    // vector.
    for (auto& writer : writers)
        writer.join();
    (void)log::useSinkForTesting({});
    ASSERT_EQ(lines.size(), 400u);
    for (const std::string& line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(writer \d line \d{3})"))) << line;
}

TEST(LogFailures, KeepsTheLast20FailureLinesAsWrittenOldestFirst)
{
    log::clearRecentFailuresForTesting();
    std::vector<std::string> written;
    (void)log::useSinkForTesting([&](std::string_view line) { written.emplace_back(line); });
    log::line("Open queue: 17-main");
    for (int i = 0; i < 25; ++i)
        log::failuref("Failed to publish a message: attempt %02d", i);
    log::failure("Unable to read status:  time-out\n");
    log::printf("Written %d bytes", 1);
    (void)log::useSinkForTesting({});

    // Each failure line goes to the log like any other.
    EXPECT_EQ(written.size(), 28u);
    // Index 26 follows one plain line (0) and the 25 attempts (1 to 25).
    EXPECT_EQ(written[26], "Unable to read status:  time-out");
    const std::vector<std::string> kept = log::recentFailures();
    ASSERT_EQ(kept.size(), log::kKeptFailures);
    const std::regex stamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::vector<std::string> messages;
    for (const std::string& line : kept) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, stamped)) << line;
        messages.push_back(match[1]);
    }
    // There were 26 failures and 20 are kept, so attempts 00 to 05 have dropped out. Attempt 06 is
    // at index 0, attempt 24 at 18 and the time-out at 19. The plain lines before and after take
    // no place.
    EXPECT_EQ(messages.front(), "Failed to publish a message: attempt 06");
    EXPECT_EQ(messages[18], "Failed to publish a message: attempt 24");
    EXPECT_EQ(messages.back(), "Unable to read status:  time-out");
}

TEST(LogFailures, TheKeptLineIsTheLineTheSinkWrote)
{
    test::ScratchDir dir;
    log::clearRecentFailuresForTesting();
    std::string text;
    {
        StderrToFile written(dir / "stderr");
        log::useStderr();
        log::failure("Failed to set QoS: planted");
        text = written.text();
    }
    ASSERT_EQ(log::recentFailures().size(), 1u);
    // The kept line has the stamp but no newline. Comparing it whole shows that both places got
    // the same stamp, not two taken separately.
    EXPECT_EQ(text, log::recentFailures().front() + "\n");
}

}  // namespace
}  // namespace tavix::base
