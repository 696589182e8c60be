#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/journal.h"
#include "base/unique_fd.h"
#include "support/ci.h"
#include "support/file_size_limit.h"
#include "support/scratch_dir.h"

namespace tavix::base {
namespace {

using test::ScratchDir;

constexpr std::size_t kLimit = 1 << 20;

std::vector<std::string> readBack(const std::filesystem::path& path, std::size_t limit = kLimit)
{
    std::vector<std::string> records;
    Result<Journal> journal = Journal::open(path, limit, records);
    EXPECT_TRUE(journal.has_value()) << journal.error().text();
    return records;
}

TEST(Journal, AppendedRecordsReadBackInOrderAcrossReopensAndTheFileIsPrivate)
{
    ScratchDir dir;
    const auto path = dir / "requests.journal";
    const std::vector<std::string> written{"one", std::string("\0two\n", 5), "", std::string(70000, 'x')};
    {
        std::vector<std::string> records;
        Result<Journal> journal = Journal::open(path, kLimit, records);
        ASSERT_TRUE(journal.has_value()) << journal.error().text();
        EXPECT_TRUE(records.empty());
        for (const std::string& record : written)
            ASSERT_TRUE(journal->append(record).has_value());
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readBack(path), written);
}

// What a power cut or a bad sector can leave at the end of the file: the
// whole records before it are kept, the rest is cut off, and appends go on
// right after the last whole record.
TEST(Journal, TornOrGarbledTailIsCutOffAndAppendsFollowTheLastWholeRecord)
{
    const std::string first = Journal::frame("first");
    const std::string second = Journal::frame("second");
    std::string flipped = second;
    flipped.back() ^= 0x01;
    struct Case {
        const char* name;
        std::string tail;
    };
    const Case cases[] = {
        {"header cut short", second.substr(0, 5)},
        {"record cut short", second.substr(0, second.size() - 1)},
        {"a flipped bit", flipped},
        {"zeros of an extended file", std::string(64, '\0')},
        {"length past the limit", std::string("\xff\xff\xff\x7f", 4) + std::string(8, 'z')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("j", first + c.tail + Journal::frame("after the damage"));
        std::vector<std::string> records;
        Result<Journal> journal = Journal::open(dir / "j", kLimit, records);
        ASSERT_TRUE(journal.has_value());
        EXPECT_EQ(records, std::vector<std::string>{"first"});
        EXPECT_EQ(dir.read("j"), first);
        ASSERT_TRUE(journal->append("next").has_value());
        EXPECT_EQ(readBack(dir / "j"), (std::vector<std::string>{"first", "next"}));
    }
}

TEST(Journal, RecordsPastTheReadLimitAreDropped)
{
    ScratchDir dir;
    dir.write("j", Journal::frame(std::string(40, 'a')) + Journal::frame(std::string(40, 'b')));
    EXPECT_EQ(readBack(dir / "j", 60), std::vector<std::string>{std::string(40, 'a')});
}

TEST(Journal, RewriteKeepsOnlyTheGivenRecordsThroughALinkAndAppendsGoOn)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "data");
    std::filesystem::create_symlink("data/real.journal", dir / "j");
    std::vector<std::string> records;
    Result<Journal> journal = Journal::open(dir / "j", kLimit, records);
    ASSERT_TRUE(journal.has_value());
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(journal->append("r" + std::to_string(i)).has_value());
    ASSERT_TRUE(journal->rewrite({"r8", "r9"}).has_value());
    ASSERT_TRUE(journal->append("r10").has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "j"));
    EXPECT_EQ(journal->size(), std::filesystem::file_size(dir / "data" / "real.journal"));
    EXPECT_EQ(readBack(dir / "j"), (std::vector<std::string>{"r8", "r9", "r10"}));
}

TEST(Journal, AFailedAppendLeavesNoPartialRecord)
{
    ScratchDir dir;
    std::vector<std::string> records;
    Result<Journal> journal = Journal::open(dir / "j", kLimit, records);
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(journal->append("kept").has_value());
    {
        test::FileSizeLimit limit(journal->size() + 10);  // a disk that fills up mid-record
        Status failed = journal->append(std::string(100, 'x'));
        ASSERT_FALSE(failed.has_value());
        EXPECT_NE(failed.error().text().find("write "), std::string::npos) << failed.error().text();
    }
    ASSERT_TRUE(journal->append("later").has_value());
    EXPECT_EQ(readBack(dir / "j"), (std::vector<std::string>{"kept", "later"}));
}

// Sets or clears the file's immutable attribute (root only): while it is
// set, every write and every truncation of the file fails with EPERM.
bool setImmutable(const std::filesystem::path& path, bool on)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd.isValid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// When even the cut back after a failed append fails, whatever the append
// left past the last whole record must not stay in the file: the failure
// says so, appends write nothing while the file cannot be cut, and once it
// can, the journal goes on from its last whole record.
TEST(Journal, ACutBackThatFailsIsRetriedBeforeTheNextAppend)
{
    ScratchDir dir;
    std::vector<std::string> records;
    Result<Journal> journal = Journal::open(dir / "j", kLimit, records);
    ASSERT_TRUE(journal.has_value());
    ASSERT_TRUE(journal->append("kept").has_value());
    if (!setImmutable(dir / "j", true)) {
        if (test::underCi())
            FAIL() << "cannot set the immutable attribute (needs root): " << std::strerror(errno);
        GTEST_SKIP() << "cannot set the immutable attribute (needs root)";
    }
    Status failed = journal->append("refused");
    Status alsoFailed = journal->append("refused too");
    ASSERT_TRUE(setImmutable(dir / "j", false));
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().text().find("write "), std::string::npos) << failed.error().text();
    EXPECT_NE(failed.error().text().find("truncate "), std::string::npos) << failed.error().text();
    ASSERT_FALSE(alsoFailed.has_value());
    EXPECT_NE(alsoFailed.error().text().find("truncate "), std::string::npos) << alsoFailed.error().text();
    EXPECT_EQ(journal->size(), Journal::frame("kept").size());

    ASSERT_TRUE(journal->append("later").has_value());
    EXPECT_EQ(readBack(dir / "j"), (std::vector<std::string>{"kept", "later"}));
}

TEST(Journal, OpenFailureNamesTheFile)
{
    ScratchDir dir;
    std::vector<std::string> records;
    Result<Journal> journal = Journal::open(dir / "missing" / "j", kLimit, records);
    ASSERT_FALSE(journal.has_value());
    EXPECT_NE(journal.error().text().find("missing/j"), std::string::npos) << journal.error().text();
}

}  // namespace
}  // namespace tavix::base
