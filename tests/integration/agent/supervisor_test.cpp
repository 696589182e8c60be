// One pass of the supervisor cycle at a time, in process, against the
// stand-in cloud on loopback and the real RabbitMQ: the order of the steps,
// what each write-back stores, and what a failed write-back does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "agent/box_queue.h"
#include "agent/hotplug.h"
#include "agent/supervisor.h"
#include "agent_test_support.h"
#include "base/tasks.h"
#include "broker/connection.h"
#include "config/config_file.h"
#include "config/environment.h"
#include "devcloud/queue_request.h"
#include "support/broker_vhost.h"
#include "support/ci.h"
#include "support/exit_seam.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/stand_in_cloud.h"
#include "support/tcp_proxy.h"
#include "support/text.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;
using test::ExitCalled;
using test::occurrences;
using ::testing::HasSubstr;

std::vector<std::string> requestLines(const test::StandInCloud& cloud)
{
    std::vector<std::string> lines;
    for (const auto& recorded : cloud.requests())
        lines.push_back(recorded.request.method + " " + recorded.request.path);
    return lines;
}

class SupervisorCycle : public ::testing::Test {
protected:
    void SetUp() override { test::setUpFreshBox(dir, cloud, vhost, store); }
    void TearDown() override { test::closeBox(state); }

    // Runs one pass with the process log captured.
    std::string checkStateLogged()
    {
        test::LogCapture log;
        supervisor.checkState();
        return log.text();
    }

    const config::Config& current() { return *(snapshot_ = store.current()); }

    test::ExitSeam exitSeam;
    test::ScratchDir dir;
    test::StandInCloud cloud;
    test::BrokerVhost vhost;
    std::shared_ptr<config::Environment> sharedEnvironment =
        std::make_shared<config::Environment>(std::map<std::string, std::string>{});
    config::Environment& environment = *sharedEnvironment;
    config::ConfigStore store{sharedEnvironment, dir.path()};
    AgentState state{store};
    Supervisor supervisor{state};

private:
    std::shared_ptr<const config::Config> snapshot_;
};

TEST_F(SupervisorCycle, FreshBoxRegistersThenPollsInTheSameCycle)
{
    std::string log = checkStateLogged();

    EXPECT_THAT(requestLines(cloud), ::testing::ElementsAre("GET /health", "POST /tavixes", "POST /tavixes/1"));
    EXPECT_THAT(log, HasSubstr("no connection string found, continuing polling\n"));

    auto boxes = cloud.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    // Registration stores identity and id and empties the connection string;
    // everything else is copied from the record.
    EXPECT_EQ(current().Identifier, boxes[0].deviceIdentifier);
    EXPECT_EQ(current().ActivationCode, boxes[0].activationCode);
    EXPECT_EQ(current().TavixId, boxes[0].tavixId);
    EXPECT_EQ(current().ConnectionString, "");
    EXPECT_EQ(current().Token, "");
    EXPECT_EQ(dir.read("tavix.conf"), "TAVIX_IDENTIFIER=" + boxes[0].deviceIdentifier +
                                          "\nTAVIX_ACTIVATION_CODE=" + boxes[0].activationCode +
                                          "\nTAVIX_TAVIX_ID=" + std::to_string(boxes[0].tavixId) +
                                          "\nTAVIX_CONNECTION_STRING=\nTAVIX_PERIPHERALS=\nTAVIX_TOKEN=\n");
    EXPECT_FALSE(state.conn());
}

TEST_F(SupervisorCycle, ActivatedBoxStoresConnectionStringAndTokenDialsAndServesInOneCycle)
{
    (void)checkStateLogged();
    ASSERT_TRUE(cloud.activate(current().ActivationCode));
    cloud.clearRequests();

    std::string log = checkStateLogged();
    const std::string tokenPath = "/tavixes/" + std::to_string(current().TavixId);
    // Polling and the token fetch send the same request, one after the other.
    EXPECT_THAT(requestLines(cloud), ::testing::ElementsAre("GET /health", "POST " + tokenPath, "POST " + tokenPath));
    EXPECT_EQ(current().ConnectionString, vhost.url());
    EXPECT_EQ(current().Token, cloud.boxes()[0].token);
    EXPECT_FALSE(current().Token.empty());
    ASSERT_TRUE(state.conn());

    // The box's queue server runs on a task of its own and answers "version".
    const std::string queue = boxQueueName(current().TavixId);
    auto reply = devcloud::sendQueueRequest({vhost.url(), queue, "version", 10s});
    ASSERT_TRUE(reply) << reply.error().text() << "\n" << log;
    EXPECT_EQ(*reply, std::string(version));

    // Later cycles only check: no registration, no polling, no second dial.
    auto conn = state.conn();
    cloud.clearRequests();
    (void)checkStateLogged();
    EXPECT_THAT(requestLines(cloud), ::testing::ElementsAre("GET /health"));
    EXPECT_EQ(state.conn(), conn);
}

TEST_F(SupervisorCycle, FailedWriteBackWhileAwaitingConnectionIsLoggedAndNotReloaded)
{
    (void)checkStateLogged();
    ASSERT_TRUE(cloud.activate(current().ActivationCode));
    std::filesystem::remove(dir / "tavix.conf");
    cloud.clearRequests();

    std::string log = checkStateLogged();
    // WriteConfig logs its error, the cycle logs it again, and stops there.
    EXPECT_THAT(log, HasSubstr("tavix.conf"));
    EXPECT_THAT(requestLines(cloud), ::testing::ElementsAre("GET /health", "POST /tavixes/1"));
    EXPECT_EQ(current().ConnectionString, "");
    EXPECT_FALSE(dir.exists("tavix.conf"));
    EXPECT_FALSE(state.conn());
}

TEST_F(SupervisorCycle, FailedWriteBackOfTheTokenIsLoggedAndNotReloaded)
{
    (void)checkStateLogged();
    ASSERT_TRUE(cloud.activate(current().ActivationCode));
    // Store the connection string only, by hand, as a box that fetched it
    // but lost power before the token arrived.
    ASSERT_TRUE(config::WriteConfig(current().Identifier, current().ActivationCode, std::to_string(current().TavixId),
                                    vhost.url(), {}, "", dir.path()));
    ASSERT_TRUE(store.reload());
    std::filesystem::remove(dir / "tavix.conf");
    cloud.clearRequests();

    std::string log = checkStateLogged();
    EXPECT_THAT(log, HasSubstr("tavix.conf"));
    EXPECT_THAT(requestLines(cloud), ::testing::ElementsAre("GET /health", "POST /tavixes/1"));
    EXPECT_EQ(current().Token, "");
    EXPECT_FALSE(state.conn());
}

TEST_F(SupervisorCycle, UnstorableConnectionStringIsAskedForEachCycleAndLoggedOncePerValue)
{
    (void)checkStateLogged();
    // Longer than a line of tavix.conf may be: it would not read back.
    const std::string unstorable = vhost.url() + "?secret=" + std::string(70000, 'q');
    cloud.setBrokerUrl(unstorable);
    ASSERT_TRUE(cloud.activate(current().ActivationCode));
    cloud.clearRequests();
    const std::string pollPath = "/tavixes/" + std::to_string(current().TavixId);

    std::string log;
    for (int cycle = 0; cycle < 3; ++cycle)
        log += checkStateLogged();
    EXPECT_EQ(cloud.requestCount("POST", pollPath), 3) << "asked again every cycle";
    EXPECT_EQ(occurrences(log, "tavix.conf: cannot store ConnectionString"), 1) << log;
    EXPECT_EQ(log.find("secret="), std::string::npos) << "the value never reaches the log";
    EXPECT_EQ(current().ConnectionString, "");
    EXPECT_FALSE(state.conn());

    // Another value that cannot be stored is reported once more.
    cloud.setBrokerUrl(unstorable + "r");
    log = checkStateLogged();
    log += checkStateLogged();
    EXPECT_EQ(occurrences(log, "tavix.conf: cannot store ConnectionString"), 1) << log;
    EXPECT_EQ(log.find("secret="), std::string::npos);
}

TEST_F(SupervisorCycle, HealthFailureEndsTheProcessWithStatus42)
{
    cloud.setHealthStatus(503);
    try {
        (void)checkStateLogged();
        FAIL() << "the cycle went on";
    } catch (const ExitCalled& exit) {
        EXPECT_EQ(exit.status, 42);
    }
    EXPECT_THAT(requestLines(cloud), ::testing::ElementsAre("GET /health"));
}

// The cloud operation returns the token fetch's failure; the agent logs its
// text as the last line and ends the process with status 1.
TEST_F(SupervisorCycle, TokenAnswerThatDoesNotDecodeEndsTheProcessWithStatus1)
{
    auto server = httpd::Server::start([](const httpd::Request& request) {
        if (request.path == "/health")
            return httpd::Response::json(200, "{}");
        return httpd::Response::withBody(200, "application/json", "");
    });
    ASSERT_TRUE(server);
    dir.write(".env", "TAVIX_CORE_API_URL=" + (*server)->baseUrl() + "\n");
    ASSERT_TRUE(store.update([&](config::Config& next) {
        next.Identifier = "d";
        next.TavixId = 3;
        next.ConnectionString = vhost.url();
    }));

    std::optional<int> status;
    test::LogCapture capture;
    try {
        supervisor.checkState();
    } catch (const ExitCalled& exit) {
        status = exit.status;
    }
    const std::string log = capture.text();
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(log.ends_with("decoding TavixTokenResponse: the body holds no JSON value\n")) << log;
    EXPECT_EQ(current().Token, "");
}

TEST_F(SupervisorCycle, RegistrationAnswerWithoutCodeIsRejectedAndNothingStored)
{
    // Another cloud, one that answers registration without an activation code.
    auto server = httpd::Server::start([](const httpd::Request& request) {
        if (request.path == "/health")
            return httpd::Response::json(200, "{}");
        return httpd::Response::json(400, R"({"deviceIdentifier":"d","tavixId":3})");
    });
    ASSERT_TRUE(server);
    dir.write(".env", "TAVIX_CORE_API_URL=" + (*server)->baseUrl() + "\n");
    ASSERT_TRUE(store.reload());

    std::string log = checkStateLogged();
    EXPECT_THAT(log, HasSubstr("unable to fetch new auth token\n"));
    EXPECT_EQ(current().Identifier, "");
    EXPECT_EQ(dir.read("tavix.conf"), config::kEmptyConfigFile);
}

TEST_F(SupervisorCycle, BrokerDownLogsTheDialFailureTwiceAndDialsAgainNextCycle)
{
    (void)checkStateLogged();
    ASSERT_TRUE(cloud.activate(current().ActivationCode));
    // The broker behind a proxy that refuses (and counts) every connection.
    test::TcpProxy proxy(5672);
    proxy.setRefusing(true);
    cloud.setBrokerUrl(vhost.url(proxy.port()));

    std::string log = checkStateLogged();
    EXPECT_THAT(log, HasSubstr("Failed to connect to message queue: "));
    EXPECT_FALSE(state.conn());
    const int firstDials = proxy.refusedCount();
    EXPECT_GE(firstDials, 1) << "the cycle dialled the broker";
    // "Failed to connect to message queue: <error>" and then "<error>" alone.
    auto first = log.find("Failed to connect to message queue: ");
    auto errorText = log.substr(first + 36, log.find('\n', first) - first - 36);
    EXPECT_THAT(log.substr(log.find('\n', first)), HasSubstr("\n" + errorText + "\n"));

    // The next cycle really dials again.
    log = checkStateLogged();
    EXPECT_FALSE(state.conn());
    EXPECT_GT(proxy.refusedCount(), firstDials) << "no second dial";
    EXPECT_THAT(log, HasSubstr("Failed to connect to message queue: "));

    // Once the broker is back, the next cycle connects.
    proxy.setRefusing(false);
    (void)checkStateLogged();
    EXPECT_TRUE(state.conn());
    EXPECT_GE(proxy.forwardedCount(), 1);
}

// The passive declarations of `queue` (queue.declare with the passive bit)
// among the bytes a client sent.
int passiveDeclarations(const std::string& clientBytes, const std::string& queue)
{
    // class 50, method 10, reserved short, the name as a short string.
    std::string method("\x00\x32\x00\x0a\x00\x00", 6);
    method += static_cast<char>(queue.size());
    method += queue;
    int found = 0;
    for (auto at = clientBytes.find(method); at != std::string::npos; at = clientBytes.find(method, at + 1)) {
        const auto bits = at + method.size();
        if (bits < clientBytes.size() && (clientBytes[bits] & 0x01) != 0)
            ++found;
    }
    return found;
}

TEST_F(SupervisorCycle, ServedBoxAsksTheBrokerOncePerCycleAndAgainOnlyAfterStartingItsServer)
{
    (void)checkStateLogged();
    ASSERT_TRUE(cloud.activate(current().ActivationCode));
    test::TcpProxy proxy(5672);
    cloud.setBrokerUrl(vhost.url(proxy.port()));
    const std::string queue = boxQueueName(current().TavixId);

    // The cycle that finds no consumer starts the server and tests again:
    // the first test, on a queue not yet declared, and the one after.
    (void)checkStateLogged();
    ASSERT_TRUE(state.conn());
    EXPECT_EQ(passiveDeclarations(proxy.clientBytes(), queue), 2);

    // At rest, one check a cycle.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        (void)checkStateLogged();
        EXPECT_EQ(passiveDeclarations(proxy.clientBytes(), queue), 2 + cycle);
    }
}

// A printer removed while the receipt's job is under way (printing waits for
// the spooler) re-arms the receipt: the next cycle prints it again, and the
// one after does not.
TEST_F(SupervisorCycle, PrinterRemovedWhileTheReceiptPrintsGetsItPrintedAgainNextCycle)
{
    std::vector<std::string> printed;
    SupervisorHooks hooks;
    hooks.canPrintActivationCode = [] { return true; };
    hooks.printActivationCode = [&](const std::string& code) {
        printed.push_back(code);
        if (printed.size() == 1) {
            PlugEvent removal;
            removal.action = "remove";
            removal.deviceType = "LP";
            handlePlugEvent(state, removal);
        }
    };
    Supervisor printing(state, hooks);

    for (int cycle = 1; cycle <= 3; ++cycle)
        printing.checkState();

    ASSERT_FALSE(current().ActivationCode.empty());
    EXPECT_EQ(printed, std::vector<std::string>(2, current().ActivationCode));
}

// "amqps": the broker's certificate must chain to the CA file that
// TAVIX_BROKER_CA_FILE names, or else to the system's trust store, which does
// not hold the test CA of the local broker's TLS listener.
TEST_F(SupervisorCycle, AmqpsBrokerIsTrustedThroughTheCaFileSetting)
{
    const std::string testCa = "/etc/rabbitmq/tls-test/ca.pem";
    if (!std::filesystem::exists(testCa)) {
        if (test::underCi())
            FAIL() << testCa << " is missing (scripts/services makes it)";
        GTEST_SKIP() << testCa << " is missing (scripts/services makes it)";
    }
    (void)checkStateLogged();
    ASSERT_TRUE(cloud.activate(current().ActivationCode));
    cloud.setBrokerUrl("amqps://guest:guest@localhost:5671/" + vhost.name());

    std::string log = checkStateLogged();
    EXPECT_THAT(log, HasSubstr("Failed to connect to message queue: dial localhost:5671: "));
    EXPECT_THAT(log, HasSubstr("certificate verify failed: "));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("amqps://")));
    EXPECT_FALSE(state.conn());

    dir.write(".env", "TAVIX_CORE_API_URL=" + cloud.url() + "\nTAVIX_BROKER_CA_FILE=" + testCa + "\n");
    ASSERT_TRUE(store.reload());
    log = checkStateLogged();
    ASSERT_TRUE(state.conn()) << log;
    auto reply = devcloud::sendQueueRequest({vhost.url(), boxQueueName(current().TavixId), "version", 10s});
    ASSERT_TRUE(reply) << reply.error().text() << "\n" << log;
    EXPECT_FALSE(reply->empty());
}

// Lost hot-plug events ask for a pass now: the pause between passes ends at
// once, whether the request came during the pass or during the pause.
TEST_F(SupervisorCycle, RequestedPassEndsThePause)
{
    const auto paused = [&] {
        return std::async(std::launch::async, [&] { state.awaitNextPass(std::chrono::minutes(10)); });
    };
    state.requestPass();
    EXPECT_EQ(paused().wait_for(10s), std::future_status::ready);

    auto pause = paused();
    EXPECT_EQ(pause.wait_for(200ms), std::future_status::timeout) << "the spent request ended a second pause";
    state.requestPass();
    EXPECT_EQ(pause.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tavix::agent
