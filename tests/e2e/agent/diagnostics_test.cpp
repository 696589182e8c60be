// The operator's command against the tavix binary: a box whose lsusb hangs
// answers its diagnostics at once, and a box that does not exist is
// reported by the broker at once, with the command's exit statuses.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "config/config_file.h"
#include "support/broker_vhost.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"
#include "support/text.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct CommandResult {
    int status = -1;
    std::string output;
    std::chrono::milliseconds took{0};
};

// tavix-diagnostics with `args`; its exit status and standard output.
CommandResult diagnosticsCommand(const std::vector<std::string>& args)
{
    ScratchDir out;
    std::map<std::string, std::string> environment = minimalEnvironment();
    const auto started = std::chrono::steady_clock::now();
    ChildProcess command(TAVIX_DIAGNOSTICS_BINARY, args, {out.path(), environment});
    CommandResult result;
    result.status = command.wait(120s).value_or(-1);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    result.output = command.stdoutText() + command.stderrText();
    return result;
}

class OperatorCommand : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (tavix) {
            tavix->signal(SIGTERM);
            (void)tavix->wait(10s);
        }
    }

    ScratchDir dir;
    StandInCloud cloud;
    BrokerVhost vhost;
    std::unique_ptr<ChildProcess> tavix;
};

TEST_F(OperatorCommand, ABoxWhoseLsusbHangsAnswersAtOnce)
{
    // An lsusb that notes each start and never ends: the box's cycle waits
    // out its 10 s limit on every listing.
    const std::filesystem::path bin = dir / "bin";
    std::filesystem::create_directories(bin);
    dir.write("bin/lsusb", "#!/bin/sh\necho started >> " + (dir / "lsusb.starts").string() + "\nexec sleep 3600\n");
    std::filesystem::permissions(bin / "lsusb", std::filesystem::perms::owner_all);
    dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\nPATH=" + bin.string() + ":/usr/bin:/bin\n");
    auto content = config::formatConfigFile("dev-1", "CODE42", "5151", vhost.url(), {"04b80e15"}, "tok");
    ASSERT_TRUE(content);
    dir.write("tavix.conf", *content);
    tavix = std::make_unique<ChildProcess>(TAVIX_BINARY, std::vector<std::string>{"-v"},
                                           ChildProcess::Options{dir.path(), minimalEnvironment()});
    // The first listing runs out, then the box connects and serves its queue.
    ASSERT_TRUE(tavix->waitForOutput("Open queue: 5151-main", 40s)) << tavix->stdoutText();
    // The next cycle's listing hangs now.
    ASSERT_TRUE(eventually([&] { return occurrences(dir.read("lsusb.starts"), "started") >= 2; }, 40s));

    CommandResult asked = diagnosticsCommand({"--broker", vhost.url(), "--timeout", "5", "--json", "5151"});
    // The lsusb that hangs is still the one of this cycle.
    EXPECT_EQ(occurrences(dir.read("lsusb.starts"), "started"), 2);
    auto json = nlohmann::json::parse(asked.output, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << asked.output;
    ASSERT_EQ(json["boxes"][0]["outcome"], "answered") << asked.output;
    const auto& document = json["boxes"][0]["document"];
    EXPECT_GE(document["timeLimitHits"]["lsusb"].get<int>(), 1) << document.dump();
    EXPECT_EQ(document["lastPass"]["listed"], false);
    EXPECT_TRUE(document["peripherals"][0]["present"].is_null());
    // Served: no trouble; the command says so.
    EXPECT_EQ(asked.status, 0) << asked.output;
    for (const char* secret : {"tok", "CODE42"})
        EXPECT_THAT(document.dump(), Not(HasSubstr(secret)));
}

TEST_F(OperatorCommand, ABoxThatDoesNotExistIsReportedAndTheRunFails)
{
    CommandResult asked = diagnosticsCommand({"--broker", vhost.url(), "--timeout", "60", "6161"});
    EXPECT_EQ(asked.status, 1) << asked.output;
    EXPECT_THAT(asked.output, HasSubstr("box 6161: no queue\n  trouble: no queue 6161-main on the broker"));
    // Settled by the broker's return, long before the time-out.
    EXPECT_LT(asked.took, 30s);

    CommandResult table = diagnosticsCommand({"--broker", vhost.url(), "--timeout", "5", "6161-6163"});
    EXPECT_EQ(table.status, 1) << table.output;
    EXPECT_THAT(table.output, HasSubstr("3 asked, 0 answered, 0 of them in trouble, 3 did not answer:\n"));
}

TEST_F(OperatorCommand, WrongUsageAndAnUnreachableBroker)
{
    EXPECT_EQ(diagnosticsCommand({"--broker", vhost.url()}).status, 2);
    EXPECT_EQ(diagnosticsCommand({"--broker", vhost.url(), "5-3"}).status, 2);
    EXPECT_EQ(diagnosticsCommand({"17"}).status, 2);  // no broker named
    EXPECT_EQ(diagnosticsCommand({"--broker", vhost.url(), "--timeout", "0", "17"}).status, 2);
    CommandResult refused = diagnosticsCommand({"--broker", "amqp://guest:secretpw@127.0.0.1:1/", "17"});
    EXPECT_EQ(refused.status, 3) << refused.output;
    EXPECT_THAT(refused.output, Not(HasSubstr("secretpw")));
}

}  // namespace
}  // namespace tavix::test
