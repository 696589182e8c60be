/*
 * Tests writing, resolving and cleaning up state files in a real scratch directory. Besides the
 * content, the tests look at inode numbers, mode bits and directory listings, because a
 * replacement by rename or a leftover temporary does not show in the content. Conditions that are
 * hard to get from a real disk, such as missing hard links or a failing write, are switched on for
 * one scope and must be off again before the next test.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/state_file.h"
#include "support/file_size_limit.h"
#include "support/scratch_dir.h"

namespace tavix::base {
namespace {

namespace fs = std::filesystem;
using test::FileSizeLimit;
using test::ScratchDir;

// Follows symbolic links, so it describes the target. On failure it records a test failure and
// returns a zeroed structure, and the calling test goes on.
struct stat statOf(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Sorted, because directory iteration has no fixed order and callers compare whole lists.
// Subdirectories are listed by name but not entered.
std::vector<std::string> namesIn(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Turns the simulation on for its lifetime, also when an ASSERT leaves the test early. The
// destructor sets it to false, not to its former value, so two of these must not be nested.
class NoLinkFileSystem {
public:
    NoLinkFileSystem() { detail::simulateNoLinkFileSystem(true); }
    ~NoLinkFileSystem() { detail::simulateNoLinkFileSystem(false); }
};

TEST(StateFileTest, ReplacesAtomicallyKeepingTheMode)
{
    ScratchDir dir;
    dir.write("state", "old content that is longer\n");
    // Set explicitly so that the expected mode does not depend on the umask or on how the scratch
    // file was made.
    ASSERT_EQ(::chmod((dir / "state").c_str(), 0640), 0);
    const ino_t before = statOf(dir / "state").st_ino;

    auto written = writeStateFile(dir / "state", "new\n");
    ASSERT_TRUE(written.has_value()) << written.error().error.text();
    EXPECT_EQ(dir.read("state"), "new\n");
    // The mask removes the file type bits and keeps the permission and special bits.
    EXPECT_EQ(statOf(dir / "state").st_mode & 07777, 0640u);
    // The old file still holds its inode while its replacement is made, so the numbers must
    // differ; writing in place would have kept the number.
    EXPECT_NE(statOf(dir / "state").st_ino, before) << "a new file renamed into place";
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state"});
}

TEST(StateFileTest, FollowsSymbolicLinksAndKeepsThem)
{
    ScratchDir dir;
    fs::create_directories(dir / "persistent/etc");
    dir.write("persistent/etc/state", "old\n");
    // work/state -> ../persistent/link -> etc/state (relative links).
    fs::create_directories(dir / "work");
    // A relative target counts from the directory of its own link: "etc/state" is looked up in
    // persistent, not in work where the chain starts.
    fs::create_symlink("etc/state", dir / "persistent/link");
    fs::create_symlink("../persistent/link", dir / "work/state");

    auto written = writeStateFile(dir / "work/state", "new\n");
    ASSERT_TRUE(written.has_value()) << written.error().error.text();
    // Renaming onto the given path would have put a regular file where the link was.
    EXPECT_TRUE(fs::is_symlink(dir / "work/state"));
    EXPECT_TRUE(fs::is_symlink(dir / "persistent/link"));
    EXPECT_EQ(dir.read("persistent/etc/state"), "new\n");
    EXPECT_EQ(namesIn(dir / "persistent/etc"), std::vector<std::string>{"state"});
    EXPECT_EQ(namesIn(dir / "work"), std::vector<std::string>{"state"});

    auto real = resolveStateFile(dir / "work/state");
    ASSERT_TRUE(real.has_value());
    // Both sides are made canonical because the resolved path may be spelled differently, for
    // instance with "..", and still name the same file.
    EXPECT_EQ(fs::canonical(*real), fs::canonical(dir / "persistent/etc/state"));
}

TEST(StateFileTest, CreatesTheTargetOfADanglingLink)
{
    ScratchDir dir;
    fs::create_directories(dir / "persistent");
    fs::create_symlink(dir / "persistent/state", dir / "state");

    // Exclusive applies to the file at the end of the link. A plain open with O_CREAT and O_EXCL
    // on this path would fail with EEXIST, as the link itself exists.
    auto created = writeStateFile(dir / "state", "fresh\n", WriteFlags::kCreate | WriteFlags::kExclusive, 0600);
    ASSERT_TRUE(created.has_value()) << created.error().error.text();
    EXPECT_TRUE(fs::is_symlink(dir / "state"));
    EXPECT_EQ(dir.read("persistent/state"), "fresh\n");
    EXPECT_EQ(statOf(dir / "persistent/state").st_mode & 07777, 0600u);
}

TEST(StateFileTest, MissingFileIsNotCreatedWithoutTheFlag)
{
    ScratchDir dir;
    auto written = writeStateFile(dir / "state", "x");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().error.text(), "open " + (dir / "state").string() + ": no such file or directory");
    // The error carries this flag beside the cause, so a caller can tell whether the old state
    // still stands.
    EXPECT_FALSE(written.error().fileChanged);
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(StateFileTest, ExclusiveCreationLeavesAnExistingFileAlone)
{
    ScratchDir dir;
    dir.write("state", "kept\n");
    auto created = writeStateFile(dir / "state", "x", WriteFlags::kCreate | WriteFlags::kExclusive);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().error.systemErrno(), EEXIST);
    EXPECT_EQ(dir.read("state"), "kept\n");

    // Without `exclusive` an existing file is replaced.
    ASSERT_TRUE(writeStateFile(dir / "state", "replaced\n", WriteFlags::kCreate).has_value());
    EXPECT_EQ(dir.read("state"), "replaced\n");
}

TEST(StateFileTest, CreatesOnAFileSystemWithoutHardLinks)
{
    // Neither RENAME_NOREPLACE nor link() works there (vfat, many FUSE
    // mounts): the file is created directly.
    NoLinkFileSystem noLinks;
    ScratchDir dir;
    // This umask would cut 0640 down to 0600 at creation, so the mode expected below shows that
    // the umask does not limit the result. It is restored before the first ASSERT, which could
    // otherwise leave it set for later tests.
    const mode_t oldMask = ::umask(077);
    auto created = writeStateFile(dir / "state", "fresh\n", WriteFlags::kCreate | WriteFlags::kExclusive, 0640);
    ::umask(oldMask);
    ASSERT_TRUE(created.has_value()) << created.error().error.text();
    EXPECT_EQ(dir.read("state"), "fresh\n");
    EXPECT_EQ(statOf(dir / "state").st_mode & 07777, 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state"});
}

TEST(StateFileTest, FailedWriteOfTheTemporaryKeepsTheOldContentAndIsReported)
{
    ScratchDir dir;
    dir.write("state", "old\n");
    StateFileStatus written;
    {
        // The limit of 10 is below the 100 characters, so the write fails. The block lifts it
        // before the checks.
        FileSizeLimit limit(10);
        written = writeStateFile(dir / "state", std::string(100, 'n'));
    }
    ASSERT_FALSE(written.has_value());
    // The message names the state file the caller asked for, not the temporary that was being
    // written.
    EXPECT_EQ(written.error().error.text(), "write " + (dir / "state").string() + ": file too large");
    EXPECT_FALSE(written.error().fileChanged);
    EXPECT_EQ(dir.read("state"), "old\n");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state"});
}

TEST(StateFileTest, RemovesOnlyItsOwnTemporariesBesideTheRealFile)
{
    ScratchDir dir;
    fs::create_directories(dir / "real");
    dir.write("real/state", "x");
    fs::create_symlink("real/state", dir / "state");
    // Only the first two match: the others have nothing after the dash, belong to another file,
    // lack the dash or lie beside the link.
    for (const char* name : {"real/state.tmp-a1B2c3", "real/state.tmp-zzzzzz", "real/state.tmp-", "real/other.tmp-a1",
                             "real/state.tmpx", "state.tmp-outside"})
        dir.write(name, "token");
    fs::create_directories(dir / "real/state.tmp-dir");

    // Called through the link, yet it cleans the directory of the link's target.
    EXPECT_EQ(removeStateFileTemporaries(dir / "state"), 2u);
    // The state file itself and the directory named like a temporary stay as well.
    EXPECT_EQ(namesIn(dir / "real"),
              (std::vector<std::string>{"other.tmp-a1", "state", "state.tmp-", "state.tmp-dir", "state.tmpx"}));
    EXPECT_TRUE(dir.exists("state.tmp-outside")) << "only the real file's directory is cleaned";
}

}  // namespace
}  // namespace tavix::base
