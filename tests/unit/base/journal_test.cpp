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

#include "base/byte_order.h"
#include "base/crc32.h"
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
        // Without root this is a missing privilege; a file system (or an
        // emulator) without the attribute cannot run the case at all.
        const int error = errno;
        if (test::underCi() && (error == EPERM || error == EACCES))
            FAIL() << "cannot set the immutable attribute (needs root): " << std::strerror(error);
        GTEST_SKIP() << "cannot set the immutable attribute: " << std::strerror(error);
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

// Appends made while a rewrite writes its new file are carried over into it,
// and every append after the rewrite goes to the new file, not to the one it
// replaced.
TEST(Journal, RewriteBesideAppendsKeepsThemAndLaterAppendsGoToTheNewFile)
{
    ScratchDir dir;
    std::vector<std::string> records;
    Result<Journal> journal = Journal::open(dir / "j", kLimit, records);
    ASSERT_TRUE(journal.has_value());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(journal->append("old" + std::to_string(i)).has_value());
    struct stat before {};
    ASSERT_EQ(::stat((dir / "j").c_str(), &before), 0);

    Result<Journal::Rewrite> rewrite = journal->startRewrite();
    ASSERT_TRUE(rewrite.has_value()) << rewrite.error().text();
    EXPECT_FALSE(journal->startRewrite().has_value()) << "one rewrite at a time";
    ASSERT_TRUE(journal->append("during write").has_value());
    ASSERT_TRUE(rewrite->write({"kept"}).has_value());
    ASSERT_TRUE(journal->append("after write").has_value());
    ASSERT_TRUE(journal->finishRewrite(std::move(*rewrite)).has_value());
    ASSERT_TRUE(journal->append("after finish").has_value());

    struct stat after {};
    ASSERT_EQ(::stat((dir / "j").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced through a new file";
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_EQ(journal->size(), static_cast<std::size_t>(after.st_size));
    EXPECT_EQ(readBack(dir / "j"), (std::vector<std::string>{"kept", "during write", "after write", "after finish"}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Journal, ARecordMayNotPassForARewritesCopy)
{
    ScratchDir dir;
    std::vector<std::string> records;
    Result<Journal> journal = Journal::open(dir / "j", kLimit, records);
    ASSERT_TRUE(journal.has_value());
    Status refused = journal->append(std::string("\xffTAVIX-REWRITE", 14) + Journal::frame("forged"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().systemErrno(), EINVAL);
    EXPECT_EQ(journal->size(), 0u);
}

TEST(Journal, OpenRemovesTheNewFilesOfRewritesACrashLeft)
{
    ScratchDir dir;
    dir.write("j", Journal::frame("kept"));
    dir.write("j.tmp-a1b2c3", Journal::frame("half a rewrite"));
    dir.write("k.tmp-a1b2c3", "another file's");
    EXPECT_EQ(readBack(dir / "j"), std::vector<std::string>{"kept"});
    EXPECT_FALSE(dir.exists("j.tmp-a1b2c3"));
    EXPECT_TRUE(dir.exists("k.tmp-a1b2c3"));
}

// A rewrite in place first appends its new content as one marked copy with
// a footer that points at it, then writes the content over the start and
// cuts the file. These are the files a crash can leave at each step; each
// must read back as the old records or the new ones, whole, and the file
// must be a plain journal again afterwards.
TEST(Journal, RewriteInPlaceCutShortReadsBackOldOrNewWhole)
{
    const std::string oldRecords = Journal::frame("old-1") + Journal::frame("old-2") + Journal::frame("old-3");
    const std::string newRecords = Journal::frame("new-1");
    const std::string copy = Journal::frame(std::string("\xffTAVIX-REWRITE", 14) + newRecords);
    const auto footer = [](std::size_t at) {
        std::string out("TVXR");
        appendLittleEndian32(out, static_cast<std::uint32_t>(at));
        appendLittleEndian32(out, 0);
        appendLittleEndian32(out, crc32(out));
        return out;
    };
    const std::vector<std::string> before{"old-1", "old-2", "old-3"};
    const std::vector<std::string> after{"new-1"};
    std::string headOverwritten = oldRecords;
    headOverwritten.replace(0, newRecords.size(), newRecords);
    std::string garbledCopy = copy;
    garbledCopy[copy.size() / 2] ^= 0x20;
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {"copy cut short", oldRecords + copy.substr(0, copy.size() - 3), before},
        {"copy garbled, footer whole", oldRecords + garbledCopy + footer(oldRecords.size()), before},
        {"copy whole, footer cut short", oldRecords + copy + footer(oldRecords.size()).substr(0, 9), after},
        {"copy and footer whole", oldRecords + copy + footer(oldRecords.size()), after},
        {"start overwritten, not cut yet", headOverwritten + copy + footer(oldRecords.size()), after},
        {"start half overwritten", newRecords.substr(0, 5) + oldRecords.substr(5) + copy + footer(oldRecords.size()),
         after},
        {"copy whole, footer garbled", oldRecords + copy + footer(3), after},
        {"copy cut short, a footer after it", oldRecords + copy.substr(0, copy.size() - 3) + footer(3), before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.write("j", c.file);
        std::vector<std::string> records;
        Result<Journal> journal = Journal::open(dir / "j", kLimit, records);
        ASSERT_TRUE(journal.has_value()) << journal.error().text();
        EXPECT_EQ(records, c.records);
        ASSERT_TRUE(journal->append("next").has_value());
        std::vector<std::string> expected = c.records;
        expected.push_back("next");
        EXPECT_EQ(readBack(dir / "j"), expected);
    }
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
