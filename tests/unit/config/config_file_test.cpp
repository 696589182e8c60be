#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/state_file.h"
#include "config/config_file.h"
#include "config/config_store.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace tavix::config {
namespace {

using test::FileSizeLimit;
using test::ScratchDir;

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Names in the directory other than the given ones (left-over temporaries).
std::vector<std::string> strayFiles(const ScratchDir& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = entry.path().filename();
        if (name != "tavix.conf" && name != ".env")
            names.push_back(name);
    }
    return names;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

TEST(CreateConfig, WritesSixEmptyLinesOwnerOnly)
{
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        ScratchDir dir;
        UmaskGuard guard(mask);
        ASSERT_TRUE(CreateConfig(dir.path()).has_value());
        EXPECT_EQ(dir.read("tavix.conf"), "TAVIX_IDENTIFIER=\nTAVIX_ACTIVATION_CODE=\nTAVIX_TAVIX_ID=0\n"
                                          "TAVIX_CONNECTION_STRING=\nTAVIX_PERIPHERALS=\nTAVIX_TOKEN=\n");
        EXPECT_EQ(modeOf(dir / "tavix.conf"), 0600) << "umask " << mask;
    }
}

TEST(CreateConfig, FailsWhenDirectoryMissing)
{
    ScratchDir dir;
    auto created = CreateConfig(dir / "missing");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(),
              "open " + (dir / "missing" / "tavix.conf").string() + ": no such file or directory");
}

TEST(CreateConfig, TemplateWriteFailureLeavesNoFileAndIsAnError)
{
    ScratchDir dir;
    testing::internal::CaptureStdout();
    base::Status created;
    {
        // Below the 107 bytes of content.
        FileSizeLimit limit(100);
        created = CreateConfig(dir.path());
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // Nothing was created, so start-up must not go on to a load that fails
    // for a misleading reason: the failure is returned.
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().text(), "write " + (dir / "tavix.conf").string() + ": file too large");
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(dir.exists("tavix.conf"));
    EXPECT_TRUE(strayFiles(dir).empty());
    ASSERT_TRUE(CreateConfig(dir.path()).has_value());
    EXPECT_EQ(dir.read("tavix.conf"), kEmptyConfigFile);
    EXPECT_EQ(modeOf(dir / "tavix.conf"), 0600);
}

TEST(CreateConfig, WorksWithoutHardLinks)
{
    // vfat and many FUSE mounts: neither RENAME_NOREPLACE nor link().
    base::detail::simulateNoLinkFileSystem(true);
    ScratchDir dir;
    auto created = CreateConfig(dir.path());
    base::detail::simulateNoLinkFileSystem(false);
    ASSERT_TRUE(created.has_value()) << created.error().text();
    EXPECT_EQ(dir.read("tavix.conf"), kEmptyConfigFile);
    EXPECT_EQ(modeOf(dir / "tavix.conf"), 0600);
    EXPECT_TRUE(strayFiles(dir).empty());
}

TEST(CreateConfig, KeepsAFileThatExists)
{
    ScratchDir dir;
    dir.write("tavix.conf", "TAVIX_TOKEN=kept\n");
    ASSERT_TRUE(CreateConfig(dir.path()).has_value());
    EXPECT_EQ(dir.read("tavix.conf"), "TAVIX_TOKEN=kept\n");
}

TEST(CreateConfig, DanglingLinkGetsItsTargetCreated)
{
    // A read-only root file system links tavix.conf to persistent storage;
    // at first start the target does not exist yet.
    ScratchDir dir;
    std::filesystem::create_directories(dir / "persistent");
    std::filesystem::create_symlink(dir / "persistent" / "tavix.conf", dir / "tavix.conf");
    ASSERT_TRUE(CreateConfig(dir.path()).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "tavix.conf"));
    EXPECT_EQ(dir.read("persistent/tavix.conf"), kEmptyConfigFile);
    EXPECT_EQ(modeOf(dir / "persistent" / "tavix.conf"), 0600);
}

TEST(WriteConfig, WritesTheTargetOfALinkAndKeepsTheLink)
{
    ScratchDir dir;
    std::filesystem::create_directories(dir / "persistent");
    dir.write("persistent/tavix.conf", std::string(kEmptyConfigFile));
    ASSERT_EQ(::chmod((dir / "persistent" / "tavix.conf").c_str(), 0600), 0);
    std::filesystem::create_symlink("persistent/tavix.conf", dir / "tavix.conf");

    ASSERT_TRUE(WriteConfig("dev", "CODE", "7", "", {}, "tok", dir.path()).has_value());
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "tavix.conf"));
    const std::string expected = formatConfigFile("dev", "CODE", "7", "", {}, "tok").value();
    EXPECT_EQ(dir.read("persistent/tavix.conf"), expected);
    EXPECT_EQ(modeOf(dir / "persistent" / "tavix.conf"), 0600);
    EXPECT_EQ(strayFiles(dir), std::vector<std::string>{"persistent"});
}

TEST(WriteConfig, DanglingLinkIsMissingAndNotCreated)
{
    ScratchDir dir;
    std::filesystem::create_symlink(dir / "nowhere.conf", dir / "tavix.conf");
    EXPECT_FALSE(WriteConfig("dev", "c", "1", "", {}, "", dir.path()).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.conf"));
}

TEST(WriteConfig, WritesSixLinesInOrder)
{
    ScratchDir dir;
    dir.write("tavix.conf", "");
    ASSERT_TRUE(
        WriteConfig("dev-1", "CODE", "42", "amqps://h/vh", {"0416abcd", "04b80202"}, "tok", dir.path()).has_value());
    EXPECT_EQ(dir.read("tavix.conf"),
              "TAVIX_IDENTIFIER=dev-1\nTAVIX_ACTIVATION_CODE=CODE\nTAVIX_TAVIX_ID=42\n"
              "TAVIX_CONNECTION_STRING=amqps://h/vh\nTAVIX_PERIPHERALS=0416abcd,04b80202\nTAVIX_TOKEN=tok\n");
    EXPECT_TRUE(strayFiles(dir).empty());
}

TEST(WriteConfig, ShorterValuesLeaveNothingOfOlderContent)
{
    ScratchDir dir;
    dir.write("tavix.conf", std::string(4096, '#') + "\n" + std::string(100, 'x') + "=1\n");
    ASSERT_TRUE(WriteConfig("", "", "0", "", {}, "", dir.path()).has_value());
    EXPECT_EQ(dir.read("tavix.conf"), kEmptyConfigFile);
}

TEST(WriteConfig, MissingFileIsAnErrorAndNotCreated)
{
    ScratchDir dir;
    auto written = WriteConfig("dev", "c", "1", "", {}, "", dir.path());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "open " + (dir / "tavix.conf").string() + ": no such file or directory");
    EXPECT_FALSE(dir.exists("tavix.conf"));
    EXPECT_TRUE(strayFiles(dir).empty());
}

TEST(WriteConfig, KeepsTheFileMode)
{
    ScratchDir dir;
    dir.write("tavix.conf", "");
    ASSERT_EQ(::chmod((dir / "tavix.conf").c_str(), 0640), 0);
    ASSERT_TRUE(WriteConfig("dev", "c", "1", "", {}, "", dir.path()).has_value());
    EXPECT_EQ(modeOf(dir / "tavix.conf"), 0640);
}

TEST(WriteConfig, RefusalLeavesFileUntouched)
{
    ScratchDir dir;
    dir.write("tavix.conf", "TAVIX_TOKEN=old\n");
    auto written = WriteConfig("dev", "c", "1", "", {}, "\"#\"\n", dir.path());
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().text().find("Token"), std::string::npos) << written.error().text();
    EXPECT_EQ(dir.read("tavix.conf"), "TAVIX_TOKEN=old\n");
    EXPECT_TRUE(strayFiles(dir).empty());
}

TEST(WriteConfig, RefusesPeripheralListsThatReadBackDifferently)
{
    const std::vector<std::string> lists[] = {{"a,b"}, {""}, {"  "}};
    for (const auto& list : lists) {
        auto content = formatConfigFile("", "", "0", "", list, "");
        ASSERT_FALSE(content.has_value());
        EXPECT_NE(content.error().text().find("Peripherals"), std::string::npos);
    }
    EXPECT_TRUE(formatConfigFile("", "", "0", "", {"", ""}, "").has_value());
    EXPECT_TRUE(formatConfigFile("", "", "0", "", {" ", ""}, "").has_value());
}

// The check before registering a device is the writer's own rule: it says
// "refused" exactly where writing the list with the entry would fail.
TEST(CheckPeripheralEntry, RefusesWhatTheWriterRefuses)
{
    const struct {
        const char* name;
        std::vector<std::string> list;
        std::string entry;
        bool storable;
    } cases[] = {
        {"Ordinary", {}, "04b80e15", true},
        {"AfterOthers", {"0416abcd"}, "04b80e15", true},
        {"Comma", {}, "04b8,0e15", false},
        {"CommaAfterOthers", {"0416abcd"}, "04b8,", false},
        {"NulByte", {"0416abcd"}, std::string("04b8\0e15", 8), false},
        {"BlankAlone", {}, "  ", false},
        {"BlankBesideOthers", {"0416abcd"}, "  ", true},
        {"UpperCase", {}, "04B80E15", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;  // refusals are logged; not looked at here
        auto checked = checkPeripheralEntry(c.list, c.entry);
        EXPECT_EQ(checked.has_value(), c.storable);
        if (!checked) {
            EXPECT_TRUE(checked.error().refusedByWriter());
            EXPECT_THAT(checked.error().text(), ::testing::StartsWith("tavix.conf: cannot store Peripherals: "));
        }
        std::vector<std::string> extended = c.list;
        extended.push_back(c.entry);
        EXPECT_EQ(formatConfigFile("", "", "0", "", extended, "").has_value(), c.storable);
    }
}

// A device listed on every pass is refused on every pass; the log says so
// the first time for each identifier, whatever else the list holds, and
// the writer does not repeat it either.
TEST(CheckPeripheralEntry, RefusalIsLoggedOncePerEntry)
{
    static int round = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++round);
    const std::string first = "04b8," + tag;
    const std::string second = "0416," + tag;
    test::LogCapture log;
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_FALSE(checkPeripheralEntry({}, first));
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("tavix.conf: cannot store Peripherals: an entry holds ','"));
    EXPECT_FALSE(checkPeripheralEntry({"04b80e15"}, first));
    EXPECT_FALSE(formatConfigFile("", "", "0", "", {first}, ""));
    ScratchDir dir;
    dir.write("tavix.conf", "");
    EXPECT_FALSE(WriteConfig("", "", "0", "", {first}, "", dir.path()));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(checkPeripheralEntry({}, second));
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(WriteConfig, FailedWriteKeepsOldContentAndIsReported)
{
    ScratchDir dir;
    const std::string old = "TAVIX_TOKEN=old\n";
    dir.write("tavix.conf", old);
    // The write of the new content fails part-way, as on a full disk. The
    // old content stays, and the caller learns that the values were not
    // stored (it must not reload as if they were).
    base::Status written;
    {
        FileSizeLimit limit(40);
        written = WriteConfig("dev", "c", "1", "", {}, "new", dir.path());
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "write " + (dir / "tavix.conf").string() + ": file too large");
    EXPECT_EQ(dir.read("tavix.conf"), old);
    EXPECT_TRUE(strayFiles(dir).empty());
}

struct NamedValue {
    const char* name;
    std::string value;
    std::string line;  // how the token line is stored
};

class WriteReadBackTest : public testing::TestWithParam<NamedValue> {};

TEST_P(WriteReadBackTest, ValueSurvivesWriteAndReload)
{
    ScratchDir dir;
    dir.write(".env", "TAVIX_CORE_API_URL=https://api\n");
    ASSERT_TRUE(CreateConfig(dir.path()).has_value());
    const std::string& v = GetParam().value;
    ASSERT_TRUE(WriteConfig(v, v, "5", v, {v, v}, v, dir.path()).has_value());
    EXPECT_NE(dir.read("tavix.conf").find("\n" + GetParam().line + "\n"), std::string::npos) << dir.read("tavix.conf");
    Environment environment;
    auto config = loadEnvConfig(environment, dir.path());
    ASSERT_TRUE(config.has_value()) << config.error().text();
    EXPECT_EQ(*config, (Config{v, 5, v, v, {v, v}, v, "https://api"}));
}

const NamedValue kNamedValues[] = {
    {"Plain", "abc", "TAVIX_TOKEN=abc"},
    {"BrokerPassword", "amqps://user:pa$$W0RD@host/vh", "TAVIX_TOKEN=\"amqps://user:pa\\$\\$W0RD@host/vh\""},
    {"ReferenceToEarlierLine", "${TAVIX_IDENTIFIER}", "TAVIX_TOKEN=\"\\${TAVIX_IDENTIFIER}\""},
    {"Hash", "ab#cd", "TAVIX_TOKEN=\"ab#cd\""},
    {"TrailingBlanks", "tok  ", "TAVIX_TOKEN=\"tok  \""},
    {"LineBreak", "one\ntwo", "TAVIX_TOKEN=\"one\\ntwo\""},
    {"Quoted", "'q'", "TAVIX_TOKEN=\"'q'\""},
    {"Backslashes", "C:\\dir\\n", "TAVIX_TOKEN=C:\\dir\\n"},
};

INSTANTIATE_TEST_SUITE_P(Values, WriteReadBackTest, testing::ValuesIn(kNamedValues),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace tavix::config
