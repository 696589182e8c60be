// The journal on a real file system that fails: a small tmpfs in a mount
// namespace of the test's own, filled up, with a directory that refuses new
// files, a bind-mounted journal, no descriptors left, and crashes (a killed
// process) in the middle of a rewrite.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/journal.h"
#include "base/termination.h"
#include "support/child_process.h"
#include "support/ci.h"
#include "support/scratch_dir.h"

namespace tavix::base {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLimit = 1 << 20;
constexpr uid_t kServiceUser = 65534;  // nobody

std::vector<std::string> numbered(const std::string& prefix, int count)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(prefix + std::to_string(i) + std::string(100, '.'));
    return out;
}

std::uintmax_t framedSize(const std::vector<std::string>& records)
{
    std::uintmax_t size = 0;
    for (const std::string& record : records)
        size += Journal::frame(record).size();
    return size;
}

// Runs `body` in a forked child; how the child ended.
base::Termination inChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return base::Termination::fromWaitStatus(status);
}

class JournalOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            if (test::underCi())
                FAIL() << "needs root for a mount namespace";
            GTEST_SKIP() << "needs root for a mount namespace";
        }
        // The mounts below are seen by this test process alone.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        fs::create_directory(disk_);
        ASSERT_EQ(::mount("tavix-test", disk_.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0);
        mounted_ = true;
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(disk_.c_str(), MNT_DETACH);
    }

    // The records of the journal at `path`, read as the agent's next start
    // does.
    static std::vector<std::string> readBack(const fs::path& path)
    {
        std::vector<std::string> records;
        Result<Journal> journal = Journal::open(path, kLimit, records);
        EXPECT_TRUE(journal.has_value()) << journal.error().text();
        return records;
    }

    // A journal at `path` holding `records`.
    static Journal journalWith(const fs::path& path, const std::vector<std::string>& records)
    {
        std::vector<std::string> none;
        Result<Journal> journal = Journal::open(path, kLimit, none);
        EXPECT_TRUE(journal.has_value()) << journal.error().text();
        for (const std::string& record : records)
            EXPECT_TRUE(journal->append(record).has_value());
        return std::move(*journal);
    }

    std::vector<std::string> namesOnDisk() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk_))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::ScratchDir scratch_;
    fs::path disk_ = scratch_ / "disk";
    bool mounted_ = false;
};

// A full disk stops a rewrite before it changes anything: the journal goes on
// in its file, whole, appends made meanwhile included, and no new file is
// left. Once there is room, appends and rewrites work again.
TEST_F(JournalOnDisk, FullFileSystemLeavesTheJournalWhole)
{
    const fs::path path = disk_ / "requests.journal";
    std::vector<std::string> expected = numbered("r", 200);  // about 22 KiB
    Journal journal = journalWith(path, expected);
    {
        // Fill the rest of the tmpfs.
        int fd = ::open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    Result<Journal::Rewrite> rewrite = journal.startRewrite();
    ASSERT_TRUE(rewrite.has_value()) << rewrite.error().text();
    EXPECT_FALSE(rewrite->write(numbered("kept", 100)).has_value());
    Status finished = journal.finishRewrite(std::move(*rewrite));
    ASSERT_FALSE(finished.has_value());
    EXPECT_NE(finished.error().text().find("no space left on device"), std::string::npos) << finished.error().text();
    EXPECT_FALSE(journal.append(std::string(8192, 'x')).has_value()) << "no room for a record either";
    EXPECT_EQ(namesOnDisk(), (std::vector<std::string>{"filler", "requests.journal"}));

    fs::remove(disk_ / "filler");
    ASSERT_TRUE(journal.append("after").has_value());
    expected.push_back("after");
    EXPECT_EQ(readBack(path), expected);
    ASSERT_TRUE(journal.rewrite({"kept"}).has_value());
    ASSERT_TRUE(journal.append("last").has_value());
    EXPECT_EQ(readBack(path), (std::vector<std::string>{"kept", "last"}));
}

// A rewrite that cannot even open its new file (no descriptor left, where a
// reopen after the rename used to fail) leaves the journal in its file, and
// later appends reach that file.
TEST_F(JournalOnDisk, NoDescriptorLeftForARewriteLosesNoLaterAppend)
{
    const fs::path path = disk_ / "requests.journal";
    Journal journal = journalWith(path, {"one", "two"});
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Every descriptor the limit allows taken, so the next open fails.
    struct rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        taken.push_back(fd);

    Status rewritten = journal.rewrite({"two"});
    const Status appended = journal.append("three");

    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : taken)
        ::close(fd);
    ASSERT_FALSE(rewritten.has_value());
    EXPECT_NE(rewritten.error().text().find("too many open files"), std::string::npos) << rewritten.error().text();
    ASSERT_TRUE(appended.has_value()) << appended.error().text();
    ASSERT_TRUE(journal.append("four").has_value());
    EXPECT_EQ(readBack(path), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(namesOnDisk(), std::vector<std::string>{"requests.journal"});
}

// Where the directory refuses new files (a service user that may write the
// journal but not its directory) and where the journal is a bind-mounted
// file (no rename over it), the rewrite happens in place: the same file,
// cut to the new records, which read back with the appends that follow.
TEST_F(JournalOnDisk, RewriteInPlaceWhereNoNewFileCanTakeTheJournalsPlace)
{
    struct Case {
        const char* name;
        bool serviceUser;
        bool bindMounted;
    };
    ASSERT_EQ(::chmod(scratch_.path().c_str(), 0711), 0);  // the service user reaches the tmpfs
    for (const Case& c : {Case{"directory refuses new files", true, false}, Case{"bind-mounted file", false, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path dir = disk_ / (c.serviceUser ? "user" : "mounted");
        fs::create_directory(dir);
        const fs::path path = dir / "requests.journal";
        const fs::path backing = disk_ / "backing.journal";
        if (c.bindMounted) {
            std::ofstream(backing).close();
            std::ofstream(path).close();
            ASSERT_EQ(::mount(backing.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
        }
        const base::Termination status = inChild([&] {
            if (c.serviceUser) {
                (void)journalWith(path, {});
                if (::chown(path.c_str(), kServiceUser, kServiceUser) != 0 || ::setgid(kServiceUser) != 0 ||
                    ::setuid(kServiceUser) != 0)
                    return 90;
            }
            Journal journal = journalWith(path, numbered("old", 50));
            const std::size_t before = journal.size();
            if (!journal.rewrite(numbered("kept", 3)))
                return 1;
            if (journal.size() >= before || !journal.append("after"))
                return 2;
            return 0;
        });
        ASSERT_EQ(status, base::Termination::exited(0));
        std::vector<std::string> expected = numbered("kept", 3);
        expected.push_back("after");
        EXPECT_EQ(readBack(path), expected);
        EXPECT_EQ(fs::file_size(path), framedSize(expected)) << "cut to the records";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir))
            names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"requests.journal"});
        if (c.bindMounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
}

// A process killed in the middle of a rewrite: while it writes its new file
// (the file stays behind and the next open removes it), and in place while
// it appends the copy (cut short by the file size limit, whose signal ends
// the process mid-write). Either way the journal reads back as before.
TEST_F(JournalOnDisk, CrashInTheMiddleOfARewriteLeavesTheOldRecords)
{
    const std::vector<std::string> old = numbered("old", 50);
    const fs::path path = disk_ / "requests.journal";
    {
        (void)journalWith(path, old);
        const base::Termination status = inChild([&] {
            std::vector<std::string> records;
            Result<Journal> journal = Journal::open(path, kLimit, records);
            Result<Journal::Rewrite> rewrite = journal->startRewrite();
            if (!rewrite || !rewrite->write(numbered("kept", 3)))
                return 1;
            ::raise(SIGKILL);
            return 2;
        });
        ASSERT_EQ(status, base::Termination::signaled(SIGKILL));
        ASSERT_EQ(namesOnDisk().size(), 2u) << "the new file stays behind";
        EXPECT_EQ(readBack(path), old);
        EXPECT_EQ(namesOnDisk(), std::vector<std::string>{"requests.journal"});
    }
    {
        fs::create_directory(disk_ / "mounted");
        const fs::path mounted = disk_ / "mounted" / "requests.journal";
        std::ofstream(mounted).close();
        ASSERT_EQ(::mount(path.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0);
        const std::uintmax_t size = fs::file_size(path);
        const base::Termination status = inChild([&] {
            std::vector<std::string> records;
            Result<Journal> journal = Journal::open(mounted, kLimit, records);
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = size + 40;  // the copy is cut short after 40 bytes
            if (!journal || ::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                return 1;
            (void)journal->rewrite(numbered("kept", 3));
            return 2;
        });
        ASSERT_EQ(status, base::Termination::signaled(SIGXFSZ));
        EXPECT_EQ(fs::file_size(path), size + 40);
        EXPECT_EQ(readBack(mounted), old);
        EXPECT_EQ(fs::file_size(path), size);
        ::umount2(mounted.c_str(), MNT_DETACH);
    }
}

}  // namespace
}  // namespace tavix::base
