// The host command lines, run against fake lsusb and lpr scripts on PATH.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "base/process.h"
#include "config/environment.h"
#include "peripheral/host_commands.h"
#include "peripheral/peripheral.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/time_limits.h"

namespace tavix::peripheral {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A listing as lsusb prints it.
constexpr const char* kListing = "Bus 001 Device 001: ID 1d6b:0002 Linux Foundation 2.0 root hub\n"
                                 "Bus 001 Device 004: ID 04b8:0e15 Seiko Epson Corp. TM-T20II\n"
                                 "Bus 001 Device 005: ID 1a2b:3c4d\n"
                                 "a line without ids\n";

constexpr const char* kVerbose = "Device Descriptor:\n"
                                 "  idVendor           0x04b8 Seiko Epson Corp.\n"
                                 "  iManufacturer           1 EPSON\n"
                                 "  iProduct                2 TM-T20II Receipt  \n"
                                 "  iSerial                 3 X5ZZ012345\n";

// Fake host tools in a directory put in front of PATH in the commands'
// environment. Each records its arguments (NUL-terminated) in
// <dir>/<tool>.args.
class FakeTools : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* path = std::getenv("PATH");
        env = {"PATH=" + dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"), "LC_ALL=C"};
        commandVariables.set("PATH", env[0].substr(5));
        commandVariables.set("LC_ALL", "C");
        tools.environment = sharedVariables;
    }

    Peripheral record(std::string vendor, std::string product)
    {
        Peripheral p;
        p.VendorId = std::move(vendor);
        p.ProductId = std::move(product);
        return p;
    }

    // `body` runs after the arguments are recorded.
    void tool(const std::string& name, const std::string& body)
    {
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" +
                             (dir / (name + ".args")).string() + "'\n" + body + "\n";
        dir.write(name, script);
        fs::permissions(dir / name, fs::perms::owner_all);
    }

    std::vector<std::string> recordedArgs(const std::string& name) const
    {
        std::vector<std::string> args;
        if (!dir.exists(name + ".args"))
            return args;
        std::string text = dir.read(name + ".args");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(text.substr(start, end - start));
        return args;
    }

    test::ScratchDir dir;
    base::ChildEnvironment env;
    // The same variables as `env`, as the records' tools read them.
    std::shared_ptr<config::Environment> sharedVariables = std::make_shared<config::Environment>();
    config::Environment& commandVariables = *sharedVariables;
    PeripheralTools tools;
};

TEST_F(FakeTools, DeviceListReducesIdLines)
{
    dir.write("listing", kListing);
    tool("lsusb", "cat '" + (dir / "listing").string() + "'");
    auto listed = commands::deviceList(env);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, "1d6b:0002\n04b8:0e15\n1a2b:3c4d\na line without ids\n");
    EXPECT_THAT(recordedArgs("lsusb"), ElementsAre());
}

TEST_F(FakeTools, DeviceListFailsWithLsusb)
{
    tool("lsusb", "echo 'ID 1a2b:3c4d'; exit 1");
    // The pipeline's outcome is sed's, which succeeds.
    EXPECT_TRUE(commands::deviceList(env));
    EXPECT_EQ(commands::kDeviceListLine, R"(lsusb | sed -e 's/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g')");
}

TEST_F(FakeTools, ProductNameFromTheVerboseListing)
{
    dir.write("verbose", kVerbose);
    tool("lsusb", "cat '" + (dir / "verbose").string() + "'");
    EXPECT_EQ(commands::productName("04b8", "0e15", env), "TM-T20II Receipt");
    EXPECT_THAT(recordedArgs("lsusb"), ElementsAre("-v", "-d", "04b8:0e15"));
}

// The name is trimmed of Unicode white space around it (a device may pad its
// product string with no-break or ideographic spaces); inside it, and bytes
// that are not UTF-8, stay.
TEST_F(FakeTools, ProductNameTrimsUnicodeWhiteSpace)
{
    struct Case {
        const char* name;
        std::string productLine;  // after "iProduct 2 "
        std::string expected;
    };
    const Case cases[] = {
        {"NoBreakSpaces", "\xC2\xA0TM-T20II\xC2\xA0", "TM-T20II"},
        {"IdeographicSpaces", "\xE3\x80\x80TM-T20II\xE3\x80\x80\xE3\x80\x80", "TM-T20II"},
        {"MixedWithAsciiBlanks", " \t\xC2\xA0\vTM-T20II\v\xE3\x80\x80 \r", "TM-T20II"},
        {"InnerNoBreakSpaceKept", "TM\xC2\xA0T20II\xC2\xA0", "TM\xC2\xA0T20II"},
        {"OnlyWhiteSpace", "\xC2\xA0\xE3\x80\x80", ""},
        {"Latin1NoBreakSpaceIsNotUtf8", "\xA0TM-T20II\xA0", "\xA0TM-T20II\xA0"},
    };
    for (const Case& c : cases) {
        dir.write("verbose", "  iProduct                2 " + c.productLine + "\n");
        tool("lsusb", "cat '" + (dir / "verbose").string() + "'");
        EXPECT_EQ(commands::productName("04b8", "0e15", env), c.expected) << c.name;
    }
}

TEST_F(FakeTools, ProductNameEmptyWithoutProductString)
{
    tool("lsusb", "echo 'Device Descriptor:'");
    EXPECT_EQ(commands::productName("04b8", "0e15", env), "");
    tool("lsusb", "exit 1");
    EXPECT_EQ(commands::productName("04b8", "0e15", env), "");
}

TEST_F(FakeTools, QuotedLinesBehaveAsTheUnquotedOnesForOrdinaryIds)
{
    dir.write("verbose", kVerbose);
    tool("lsusb", "cat '" + (dir / "verbose").string() + "'");
    EXPECT_EQ(commands::productNameLine("04b8", "0e15"),
              "lsusb -v -d '04b8:0e15' | grep iProduct | sed 's/.*[0-9] //'");
    auto quoted = base::runShell(commands::productNameLine("04b8", "0e15"), {.environment = env});
    auto plain = base::runShell("lsusb -v -d 04b8:0e15 | grep iProduct | sed 's/.*[0-9] //'", {.environment = env});
    ASSERT_TRUE(quoted && plain);
    EXPECT_EQ(*quoted, *plain);
    EXPECT_EQ(commands::printJobLine("04b8-0e15", "/tmp/1765856000123"), "lpr -P '04b8-0e15' '/tmp/1765856000123'");
}

TEST_F(FakeTools, PresenceNeedsSuccessAndOutput)
{
    tool("lsusb", R"(if [ "$2" = "1a2b:3c4d" ]; then echo "Bus 001 Device 005: ID 1a2b:3c4d"; else exit 1; fi)");
    Peripheral present = record("1a2b", "3c4d");
    EXPECT_TRUE(present.IsConnected(tools));
    Peripheral absent = present;
    absent.ProductId = "9999";
    EXPECT_FALSE(absent.IsConnected(tools));
    EXPECT_THAT(recordedArgs("lsusb"), ElementsAre("-d", "1a2b:3c4d", "-d", "1a2b:9999"));

    tool("lsusb", "exit 0");  // success without output
    EXPECT_FALSE(present.IsConnected(tools));
}

TEST_F(FakeTools, PresenceFalseWhenLsusbCannotStart)
{
    Peripheral p = record("1a2b", "3c4d");
    // No lsusb anywhere.
    tools.environment =
        std::make_shared<config::Environment>(std::map<std::string, std::string>{{"PATH", dir.path().string()}});
    EXPECT_FALSE(p.IsConnected(tools));
}

TEST_F(FakeTools, PrintJobHandsTheFileToLpr)
{
    tool("lpr", "cat \"$3\" > '" + (dir / "printed").string() + "'");
    dir.write("job", "bytes");
    EXPECT_TRUE(commands::printJob("1a2b-3c4d", (dir / "job").string(), env));
    EXPECT_THAT(recordedArgs("lpr"), ElementsAre("-P", "1a2b-3c4d", (dir / "job").string()));
    EXPECT_EQ(dir.read("printed"), "bytes");

    tool("lpr", "exit 3");
    auto failed = commands::printJob("1a2b-3c4d", (dir / "job").string(), env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "exit status 3");
}

// A tool that never ends, and leaves a grandchild that never ends either:
// each command gives up at its limit with its own failure value, and kills
// the tool's whole process group on the way. The limit passes once the tool
// has started its grandchild (held limits), however slowly it starts.
TEST_F(FakeTools, HungToolsFailAtTheirTimeLimit)
{
    using namespace std::chrono_literals;
    constexpr auto limit = 300ms;
    constexpr auto generousBound = 20s;
    const std::string pids = (dir / "pids").string();
    const std::string hang = "sleep 1000 & echo $! >> '" + pids + "'; echo $$ >> '" + pids + "'; sleep 1000";

    struct Case {
        const char* name;
        const char* tool;
        std::function<void()> callAndCheck;
    };
    const Case cases[] = {
        {"DeviceListFails", "lsusb",
         [&] {
             auto listed = commands::deviceList(env, limit);
             ASSERT_FALSE(listed);
             EXPECT_TRUE(listed.error().timedOut());
         }},
        {"ProductNameIsEmpty", "lsusb", [&] { EXPECT_EQ(commands::productName("04b8", "0e15", env, limit), ""); }},
        {"DeviceIsNotPresent", "lsusb",
         [&] {
             Peripheral p = record("04b8", "0e15");
             PeripheralTools limited = tools;
             limited.commandTimeLimits.presence = limit;
             EXPECT_FALSE(p.IsConnected(limited));
         }},
        {"PrintJobFails", "lpr",
         [&] {
             dir.write("job", "bytes");
             auto handed = commands::printJob("04b8-0e15", (dir / "job").string(), env, limit);
             ASSERT_FALSE(handed);
             EXPECT_EQ(handed.error().text(), "time-out after 300 ms");
         }},
        {"PrintAnswersError", "lpr",
         [&] {
             test::ScratchDir printDir;
             Peripheral p = record("04b8", "0e15");
             p.SetDeviceLP();
             PeripheralTools limited = tools;
             limited.commandTimeLimits.printJob = limit;
             limited.printFiles.directory = printDir.path().string();
             broker::Reply reply = p.Print(limited, "receipt");
             EXPECT_EQ(reply.text, "ERROR");
             ASSERT_TRUE(reply.error);
             EXPECT_TRUE(reply.error->timedOut());
             EXPECT_TRUE(fs::is_empty(printDir.path())) << "print file left behind";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pids);
        tool(c.tool, hang);
        {
            test::LimitsExpireWhen bothStarted([&] { return test::recordedPids(pids).size() == 2; });
            c.callAndCheck();
        }
        const auto started = test::recordedPids(pids);
        EXPECT_EQ(started.size(), 2u);
        EXPECT_TRUE(test::waitUntilEnded(started, generousBound));
    }
}

// Ids from outside (a USB listing, an event, tavix.conf) holding shell syntax
// reach each tool as plain arguments, and nothing else runs.
TEST_F(FakeTools, ShellSyntaxInIdsStaysPlainText)
{
    const std::string marker = (dir / "pwned").string();
    const std::string hostile[] = {
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "1a2b; touch " + marker,
        "1a2b' ; touch " + marker + " ; '",
        "\"; touch " + marker + "; \"",
        "a b\tc",
        "x | touch " + marker,
        "x && touch " + marker + " #",
        "$HOME ${PATH} *",
        "line\ntouch " + marker,
        "-rf",
        "",
    };
    tool("lsusb", "echo 'iProduct 2 Name'");
    tool("lpr", "exit 0");
    for (const std::string& id : hostile) {
        SCOPED_TRACE(id);
        fs::remove(dir / "lsusb.args");
        fs::remove(dir / "lpr.args");

        EXPECT_EQ(commands::productName(id, id, env), "Name");
        EXPECT_THAT(recordedArgs("lsusb"), ElementsAre("-v", "-d", id + ":" + id));

        fs::remove(dir / "lsusb.args");
        Peripheral p = record(id, "3c4d");
        EXPECT_TRUE(p.IsConnected(tools));
        EXPECT_THAT(recordedArgs("lsusb"), ElementsAre("-d", id + ":3c4d"));

        EXPECT_TRUE(commands::printJob(id + "-" + id, id, env));
        EXPECT_THAT(recordedArgs("lpr"), ElementsAre("-P", id + "-" + id, id));

        EXPECT_FALSE(fs::exists(marker));
    }
}

TEST_F(FakeTools, PrintThroughLprQuotesTheQueueName)
{
    const std::string marker = (dir / "pwned").string();
    tool("lpr", "cat \"$3\" > '" + (dir / "printed").string() + "'");
    Peripheral p = record("$(touch " + marker + ")", "x;touch " + marker);
    p.SetDeviceLP();
    broker::Reply reply = p.Print(tools, "payload");
    EXPECT_EQ(reply.text, "OK");
    auto args = recordedArgs("lpr");
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], p.VendorId + "-" + p.ProductId);
    EXPECT_EQ(dir.read("printed"), "payload");
    EXPECT_FALSE(fs::exists(args[2])) << "print file left behind";
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(FakeTools, CommandsGetTheGivenEnvironmentOnly)
{
    tool("lpr",
         "printf '%s|%s|%s' \"$CUPS_SERVER\" \"$https_proxy\" \"${HOME-unset}\" > '" + (dir / "seen").string() + "'");
    Peripheral p = record("1a2b", "3c4d");
    commandVariables.set("CUPS_SERVER", "/run/cups/other.sock");
    commandVariables.set("https_proxy", "http://proxy.example:3128");
    p.SetDeviceLP();
    EXPECT_EQ(p.Print(tools, "x").text, "OK");
    EXPECT_EQ(dir.read("seen"), "/run/cups/other.sock|http://proxy.example:3128|unset");
}

// The tools read their environment at each command: what a later load of
// ".env" and "tavix.conf" sets reaches the next command.
TEST_F(FakeTools, EnvironmentIsReadAtEachCommand)
{
    tool("lsusb", "echo \"${TAVIX_TEST_MARK-unset}\" >> '" + (dir / "seen").string() + "'; echo found");
    Peripheral p = record("1a2b", "3c4d");
    EXPECT_TRUE(p.IsConnected(tools));
    commandVariables.set("TAVIX_TEST_MARK", "from .env");
    EXPECT_TRUE(p.IsConnected(tools));
    EXPECT_EQ(dir.read("seen"), "unset\nfrom .env\n");
}

TEST_F(FakeTools, WithoutAnEnvironmentTheCommandsGetNone)
{
    EXPECT_TRUE(PeripheralTools{}.commandEnvironment().empty());
    EXPECT_THAT(tools.commandEnvironment(), ::testing::UnorderedElementsAre(env[0], "LC_ALL=C"));
}

}  // namespace
}  // namespace tavix::peripheral
