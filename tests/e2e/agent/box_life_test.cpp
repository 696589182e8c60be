// The life of a box: the tavix binary in a scratch working directory against
// the stand-in cloud and the real RabbitMQ, driven as an operator would (the
// devcloud binary activates the box and sends requests).
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "agent/box_queue.h"
#include "base/process.h"
#include "config/config_file.h"
#include "httpd/http_server.h"
#include "support/broker_vhost.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"
#include "support/tcp_proxy.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A cycle every 15 s: two cycles and a margin.
constexpr auto twoCycles = 40s;

// Each test gets a directory, cloud and broker vhost of its own, and calls start() itself once the
// files it needs are written.
class BoxLife : public ::testing::Test {
protected:
    // The cloud passes this URL on at activation, so an activated box connects to this test's
    // vhost.
    void SetUp() override { cloud.setBrokerUrl(vhost.url()); }

    void TearDown() override
    {
        // Null when the test never started the binary, or has seen it exit and called reset().
        if (tavix) {
            tavix->signal(SIGTERM);
            (void)tavix->wait(10s);
        }
    }

    // The child is launched here, so a test that wants a stored configuration writes tavix.conf
    // before calling this.
    void start(const std::string& coreApiUrl)
    {
        dir.write(".env", "TAVIX_CORE_API_URL=" + coreApiUrl + "\n");
        tavix = std::make_unique<ChildProcess>(TAVIX_BINARY, std::vector<std::string>{"-v"},
                                               ChildProcess::Options{dir.path(), minimalEnvironment()});
    }

    // All of stdout, then all of stderr: lines of different streams are not in time order.
    std::string log() const { return tavix->stdoutText() + tavix->stderrText(); }

    // What the devcloud binary does for an operator, against the same state.
    base::Result<std::string> devcloud(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{DEVCLOUD_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return base::runCommand(argv);
    }

    // Goes to the vhost directly, even in the test that puts a proxy before the broker, so the
    // proxy affects the box alone.
    base::Result<std::string> request(const std::string& queue, const std::string& body)
    {
        return devcloud({"request", "--broker-url", vhost.url(), "--timeout", "10", queue, body});
    }

    std::string configured(const std::string& connectionString, const std::string& token, int tavixId)
    {
        auto content =
            config::formatConfigFile("dev-1", "CODE42", std::to_string(tavixId), connectionString, {}, token);
        // A formatting error gives empty text here, not a failed assertion.
        return content ? *content : std::string();
    }

    ScratchDir dir;
    StandInCloud cloud;
    BrokerVhost vhost;
    // Declared last so that it is destroyed first, before the directory, cloud and vhost the child
    // works with.
    std::unique_ptr<ChildProcess> tavix;
};

TEST_F(BoxLife, FreshBoxRegistersAwaitsActivationThenServesItsQueue)
{
    start(cloud.url());
    // Registration is over once this line appears; reading the cloud's boxes or tavix.conf earlier
    // would race with the child.
    ASSERT_TRUE(tavix->waitForOutput("no connection string found, continuing polling", 10s)) << log();

    auto boxes = cloud.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    const auto& box = boxes[0];
    const std::string id = std::to_string(box.tavixId);
    // Compares the whole file, so the order of the keys and the ones still without a value count
    // too.
    EXPECT_EQ(dir.read("tavix.conf"), "TAVIX_IDENTIFIER=" + box.deviceIdentifier +
                                          "\nTAVIX_ACTIVATION_CODE=" + box.activationCode + "\nTAVIX_TAVIX_ID=" + id +
                                          "\nTAVIX_CONNECTION_STRING=\nTAVIX_PERIPHERALS=\nTAVIX_TOKEN=\n");

    // Activation only changes the cloud's state. The box learns of it at a later poll, hence the
    // longer wait below.
    auto activated = devcloud({"activate", box.activationCode, "--state", cloud.statePath()});
    ASSERT_TRUE(activated) << activated.error().text();

    ASSERT_TRUE(tavix->waitForOutput("Open queue: " + id + "-main", twoCycles)) << log();
    const std::string stored = dir.read("tavix.conf");
    EXPECT_THAT(stored, HasSubstr("TAVIX_CONNECTION_STRING=" + vhost.url() + "\n"));
    // Asks the cloud again, because `box` belongs to the list fetched before activation.
    EXPECT_THAT(stored, HasSubstr("TAVIX_TOKEN=" + cloud.boxes()[0].token + "\n"));

    auto reply = request(id + "-main", "version");
    ASSERT_TRUE(reply) << reply.error().text() << log();
    EXPECT_EQ(*reply, std::string(agent::version));
    // Action names are case-sensitive, and an unknown one still gets a reply, so the request
    // itself succeeds.
    auto other = request(id + "-main", "Version");
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, "unknown action");
}

TEST_F(BoxLife, ConfiguredBoxGoesStraightToTheBroker)
{
    dir.write("tavix.conf", configured(vhost.url(), "tok", 4242));
    start(cloud.url());
    ASSERT_TRUE(tavix->waitForOutput("Open queue: 4242-main", 10s)) << log();
    auto reply = request("4242-main", "version");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, std::string(agent::version));
    // With connection string and token both stored, the box has no reason to make either call.
    EXPECT_EQ(cloud.requestCount("POST", "/tavixes"), 0);
    EXPECT_EQ(cloud.requestCount("POST", "/tavixes/4242"), 0);
}

TEST_F(BoxLife, HealthFailureEndsTheProcessWith42EvenWhenServing)
{
    dir.write("tavix.conf", configured(vhost.url(), "tok", 4343));
    start(cloud.url());
    ASSERT_TRUE(tavix->waitForOutput("Open queue: 4343-main", 10s)) << log();
    // Set only once the box is serving, so a later cycle has to notice it; that is why the wait
    // covers two cycles.
    cloud.setHealthStatus(503);
    EXPECT_EQ(tavix->wait(twoCycles), base::Termination::exited(42)) << log();
    EXPECT_THAT(log(), HasSubstr("unable to connect to Orvel Core\n"));
    // The process has already ended, so TearDown must not signal it.
    tavix.reset();
}

TEST_F(BoxLife, FailingTokenCallEndsTheProcessWithStatus1)
{
    // Health succeeds and every other path gets a 502, so the exit status comes from the token
    // call (1), not from the health check (42).
    auto server = httpd::Server::start([](const httpd::Request& request) {
        if (request.path == "/health")
            return httpd::Response::json(200, "{}");
        return httpd::Response::withBody(502, "text/html", "<html>bad gateway</html>");
    });
    ASSERT_TRUE(server);
    // Activated (connection string stored) but without a token yet.
    dir.write("tavix.conf", configured(vhost.url(), "", 4444));
    start((*server)->baseUrl());
    EXPECT_EQ(tavix->wait(10s), base::Termination::exited(1)) << log();
    tavix.reset();
}

TEST_F(BoxLife, BrokerDownWhenAuthorisedIsDialledEachCycleUntilItComesBack)
{
    TcpProxy proxy(5672);
    // Refuses from before the start, so the box's first dial is sure to fail.
    proxy.setRefusing(true);
    dir.write("tavix.conf", configured(vhost.url(proxy.port()), "tok", 4545));
    start(cloud.url());

    // The dial failure is logged twice: with the fixed text, then alone. Wait
    // until both lines are whole: the second may follow the first a moment later.
    const std::regex bothLines("Failed to connect to message queue: ([^\n]+)\n([^\n]+\n)");
    // `match` points into this string, so it has to outlive `match` and stay unchanged after the
    // search succeeds. The lambda assigns it again only while the lines are incomplete.
    std::string first;
    std::smatch match;
    ASSERT_TRUE(eventually(
        [&] {
            first = log();
            return std::regex_search(first, match, bothLines);
        },
        10s))
        << first;
    const std::string reason = match[1];
    const std::string alone = match[2];
    EXPECT_TRUE(std::regex_search(alone, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << alone;
    // The time stamp takes 20 characters: 10 of date, a space, 8 of time and a space. The extra
    // character compared is the line's end, so nothing may follow the reason.
    EXPECT_EQ(alone.substr(20, reason.size() + 1), reason + "\n") << alone;

    // The box is not restarted: the same process must connect at one of its next cycles.
    proxy.setRefusing(false);
    ASSERT_TRUE(tavix->waitForOutput("Open queue: 4545-main", twoCycles)) << log();
    auto reply = request("4545-main", "version");
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, std::string(agent::version));
}

}  // namespace
}  // namespace tavix::test
