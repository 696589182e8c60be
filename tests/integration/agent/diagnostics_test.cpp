// The box's "diagnostics" on its own queue, asked through the real RabbitMQ
// the way tavix-diagnostics asks: the document, its bound, the secrets it
// never shows, a printer in trouble, a broker link cut and back, a box
// that does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/box_diagnostics.h"
#include "agent/box_queue.h"
#include "agent_test_support.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/version.h"
#include "broker/carried_out_requests.h"
#include "broker/connection.h"
#include "broker/queue_server.h"
#include "config/config_file.h"
#include "config/environment.h"
#include "diagnostics/box_report.h"
#include "diagnostics/document.h"
#include "diagnostics/inquiry.h"
#include "diagnostics/peripheral_state.h"
#include "peripheral/peripheral.h"
#include "spooler/spooler.h"
#include "support/broker_vhost.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/spooler.h"
#include "support/tcp_proxy.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int32_t kBoxId = 4711;
constexpr const char* kToken = "tok-planted-9f8e7d";
// As the connection string carries it, and as it is.
constexpr const char* kPassword = "pw%2Fplanted%2B1c2b";
constexpr const char* kPasswordDecoded = "pw/planted+1c2b";
constexpr const char* kCode = "CODE-planted-77";

// The spooler's answers a test sets, standing in for the printing's own
// record of them.
class SetPrinterQueueStates : public diagnostics::PrinterQueueStates {
public:
    void set(const std::string& queue, diagnostics::PrinterQueueState state)
    {
        std::lock_guard lock(mutex_);
        states_[queue] = std::move(state);
    }
    std::optional<diagnostics::PrinterQueueState> lastAnswer(const std::string& queue) const override
    {
        std::lock_guard lock(mutex_);
        auto found = states_.find(queue);
        if (found == states_.end())
            return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, diagnostics::PrinterQueueState> states_;
};

class BoxDiagnostics : public ::testing::Test {
protected:
    void SetUp() override { base::log::clearRecentFailuresForTesting(); }
    void TearDown() override { test::closeBox(state); }

    // A configured box whose connection string (with a user of its own
    // and a planted password) is `brokerUrl`, token and code planted too.
    void configure(const std::string& brokerUrl, const std::vector<std::string>& peripherals = {})
    {
        auto content =
            config::formatConfigFile("dev-4711", kCode, std::to_string(kBoxId), brokerUrl, peripherals, kToken);
        ASSERT_TRUE(content);
        // The cloud is never called here.
        dir.write(".env", "TAVIX_CORE_API_URL=http://127.0.0.1:9/\n");
        dir.write("tavix.conf", *content);
        ASSERT_TRUE(store.reload());
    }

    // Dials `url` (the box's own is not dialled: its password is planted)
    // and serves the box's queue with the box's handler.
    void serveBox(const std::string& url)
    {
        broker::ConnectionOptions options;
        options.pause = 500ms;
        auto conn = broker::Dial(url, options);
        ASSERT_TRUE(conn) << conn.error().text();
        state.setConn(*conn);
        base::startTask(
            [conn = *conn, handler = boxRequestHandler(state)] { broker::Serve(conn, boxQueueName(kBoxId), handler); });
        ASSERT_TRUE(vhost.waitForConsumers(boxQueueName(kBoxId), 1));
    }

    diagnostics::BoxAnswer ask(std::int32_t id = kBoxId, std::chrono::milliseconds timeout = 10s)
    {
        diagnostics::Inquiry inquiry;
        inquiry.brokerUrl = vhost.url();
        inquiry.boxIds = {id};
        inquiry.timeout = timeout;
        auto answers = diagnostics::askBoxes(inquiry);
        EXPECT_TRUE(answers) << (answers ? "" : answers.error().text());
        if (!answers || answers->size() != 1)
            return {};
        return answers->front();
    }

    json documentOf(const diagnostics::BoxAnswer& answer)
    {
        EXPECT_EQ(answer.outcome, diagnostics::BoxAnswer::Outcome::kAnswered);
        return json::parse(answer.body, nullptr, false);
    }

    std::string plantedUrl() const
    {
        std::string url = vhost.url();
        return "amqp://box4711:" + std::string(kPassword) + "@" + url.substr(url.find('@') + 1);
    }

    test::ScratchDir dir;
    test::BrokerVhost vhost;
    std::shared_ptr<config::Environment> sharedEnvironment =
        std::make_shared<config::Environment>(std::map<std::string, std::string>{});
    config::Environment& environment = *sharedEnvironment;
    config::ConfigStore store{sharedEnvironment, dir.path()};
    AgentState state{store};
};

TEST_F(BoxDiagnostics, AnswersWithTheDocumentAsJsonOtherBodiesAsBefore)
{
    configure(plantedUrl());
    state.setCarriedOutRequests(broker::CarriedOutRequests::open(dir / "requests.journal"));
    serveBox(vhost.url());

    diagnostics::BoxAnswer answer = ask();
    EXPECT_EQ(answer.contentType, "application/json");
    json document = documentOf(answer);
    ASSERT_FALSE(document.is_discarded()) << answer.body;
    EXPECT_EQ(document["format"], diagnostics::kFormatVersion);
    EXPECT_EQ(document["box"]["version"], "v" TAVIX_VERSION);
    EXPECT_EQ(document["box"]["tavixId"], kBoxId);
    EXPECT_EQ(document["box"]["identifier"], "dev-4711");
    EXPECT_EQ(document["broker"]["connected"], true);
    EXPECT_EQ(document["broker"]["redials"], 0);
    EXPECT_EQ(document["broker"]["heartbeatSeconds"], 10);
    EXPECT_EQ(document["broker"]["queueType"], "classic");
    EXPECT_EQ(document["carriedOutRequests"]["kept"], "on disk");
    EXPECT_TRUE(document["recentFailures"].is_array());

    // Exact, as "version" is: anything else keeps its old answer.
    auto handler = boxRequestHandler(state);
    EXPECT_EQ(handler("version").text, std::string(version));
    for (const std::string other : {"Diagnostics", "diagnostics\n", " diagnostics", ""}) {
        broker::Reply reply = handler(other);
        EXPECT_EQ(reply.text, "unknown action") << other;
        EXPECT_FALSE(reply.contentType) << other;
    }
}

TEST_F(BoxDiagnostics, APrinterInTroubleIsNamedWithItsReasons)
{
    configure(plantedUrl(), {"04b80e15"});
    auto spooler = std::make_shared<SetPrinterQueueStates>();
    diagnostics::PrinterQueueState outOfPaper;
    outOfPaper.at = std::chrono::system_clock::now();
    outOfPaper.accepting = true;
    outOfPaper.state = "stopped";
    outOfPaper.reasons = {"media-empty-error", "cover-open-error"};
    outOfPaper.jobsHeld = 1;
    spooler->set("04b8-0e15", outOfPaper);
    state.setPrinterQueueStates(spooler);
    serveBox(vhost.url());

    diagnostics::BoxAnswer answer = ask();
    json document = documentOf(answer);
    ASSERT_EQ(document["peripherals"].size(), 1u);
    const json& printer = document["peripherals"][0];
    EXPECT_EQ(printer["queue"], std::to_string(kBoxId) + "-04b8-0e15");
    EXPECT_EQ(printer["spooler"]["reasons"], json({"media-empty-error", "cover-open-error"}));
    EXPECT_EQ(printer["spooler"]["state"], "stopped");
    EXPECT_THAT(printer["trouble"].get<std::string>(), HasSubstr("media-empty-error, cover-open-error"));

    diagnostics::BoxSummary box = diagnostics::summarize(answer);
    ASSERT_EQ(box.printersInTrouble.size(), 1u);
    EXPECT_EQ(box.printersInTrouble[0],
              "04b8:0e15: accepting jobs, stopped (media-empty-error, cover-open-error), 1 job held");
    EXPECT_FALSE(diagnostics::allWell({box}));
}

// The spooler's answer as printing learnt it on the real CUPS: a receipt
// whose printer stopped the queue. The document says what the spooler says.
TEST_F(BoxDiagnostics, APrinterThatStoppedItsQueueIsReportedAsTheSpoolerSaysIt)
{
    TAVIX_REQUIRE_SPOOLER();
    auto [vendor, product] = test::freshPrinterIds();
    test::CaptureQueue queue(vendor + "-" + product, test::CaptureQueue::Printer::kWithFaults);
    queue.setFault("stop");
    configure(plantedUrl(), {vendor + product});
    environment.set("PATH", "/usr/bin:/bin");
    serveBox(vhost.url());

    peripheral::Peripheral printer;
    printer.TavixId = kBoxId;
    printer.VendorId = vendor;
    printer.ProductId = product;
    printer.SetDeviceLP();
    EXPECT_EQ(printer.Print(state.tools(), "receipt\n").text, "ERROR");

    auto session = spooler::Session::connect(state.tools().commandEnvironment());
    ASSERT_TRUE(session);
    auto said = session->printer(queue.name());
    ASSERT_TRUE(said);
    ASSERT_EQ(said->state, spooler::kPrinterStopped);

    json document = documentOf(ask());
    ASSERT_EQ(document["peripherals"].size(), 1u);
    const json& part = document["peripherals"][0];
    EXPECT_EQ(part["spooler"]["queue"], queue.name());
    EXPECT_EQ(part["spooler"]["state"], "stopped");
    EXPECT_EQ(part["spooler"]["accepting"], said->accepting);
    EXPECT_EQ(part["spooler"]["reasons"], json(said->reasons));
    ASSERT_TRUE(part["trouble"].is_string()) << part.dump();
    EXPECT_THAT(part["trouble"].get<std::string>(), HasSubstr("stopped"));
    for (const std::string& reason : said->reasons)
        EXPECT_THAT(part["trouble"].get<std::string>(), HasSubstr(reason));
}

TEST_F(BoxDiagnostics, NoSecretEverAppearsEvenWhereALogLineCarriedOne)
{
    configure(plantedUrl(), {"04b80e15"});
    serveBox(vhost.url());
    {
        test::LogCapture quiet;
        base::log::failuref("Failed to connect to message queue: %s rejected for %s with code %s", kPasswordDecoded,
                            kToken, kCode);
        base::log::failure("dial amqp://box4711:" + std::string(kPassword) + "@host: refused");
    }
    diagnostics::BoxAnswer answer = ask();
    ASSERT_EQ(answer.outcome, diagnostics::BoxAnswer::Outcome::kAnswered);
    const std::string rendered = diagnostics::renderJson({diagnostics::summarize(answer)}) +
                                 diagnostics::renderOne(diagnostics::summarize(answer));
    for (const std::string& text : {answer.body, rendered}) {
        for (const char* secret : {kToken, kPassword, kPasswordDecoded, kCode})
            EXPECT_THAT(text, Not(HasSubstr(secret))) << secret;
    }
    // The lines are there, with the secrets replaced.
    EXPECT_THAT(answer.body, HasSubstr("Failed to connect to message queue: *** rejected for *** with code ***"));
    EXPECT_THAT(answer.body, HasSubstr("dial amqp://box4711:***@host: refused"));
}

TEST_F(BoxDiagnostics, StaysUnder16KiBDroppingOldFailuresThenPeripherals)
{
    std::vector<std::string> peripherals;
    for (int i = 0; i < 400; ++i) {
        char entry[9];
        std::snprintf(entry, sizeof entry, "%04x%04x", 0x1000 + i, i);
        peripherals.emplace_back(entry);
    }
    configure(plantedUrl(), peripherals);
    {
        test::LogCapture quiet;
        for (int i = 0; i < 30; ++i)
            base::log::failure("Failed to record a carried-out request: " + std::string(3000, 'x'));
    }
    const std::string text = diagnosticsDocument(state);
    EXPECT_LE(text.size(), diagnostics::kMaxBytes);
    json document = json::parse(text, nullptr, false);
    ASSERT_FALSE(document.is_discarded());
    EXPECT_GT(document["omitted"]["peripherals"].get<int>(), 0);
    EXPECT_EQ(document["omitted"]["recentFailures"], 20);
    EXPECT_EQ(document["peripherals"].size() + document["omitted"]["peripherals"].get<std::size_t>(), 400u);

    // With few peripherals the failure lines fit, each cut to its bound.
    configure(plantedUrl(), {"04b80e15"});
    json small = json::parse(diagnosticsDocument(state));
    ASSERT_GT(small["recentFailures"].size(), 0u);
    EXPECT_EQ(small["recentFailures"].size() + small["omitted"]["recentFailures"].get<std::size_t>(), 20u);
    for (const json& line : small["recentFailures"]) {
        EXPECT_LE(line.get<std::string>().size(), diagnostics::kMaxLineBytes);
        EXPECT_TRUE(line.get<std::string>().ends_with("xxx..."));
    }
}

TEST_F(BoxDiagnostics, ALinkCutAndBackShowsItsRedialAndWhenItWasLost)
{
    test::TcpProxy proxy(5672);
    configure(plantedUrl());
    serveBox(vhost.url(proxy.port()));
    const auto before = std::chrono::system_clock::now() - 1s;
    proxy.cutAll();
    // Answered again once the box redialled and subscribed again.
    diagnostics::BoxAnswer answer;
    ASSERT_TRUE(test::eventually(
        [&] {
            answer = ask(kBoxId, 2s);
            return answer.outcome == diagnostics::BoxAnswer::Outcome::kAnswered;
        },
        30s));
    json document = documentOf(answer);
    EXPECT_EQ(document["broker"]["connected"], true);
    EXPECT_GE(document["broker"]["redials"].get<int>(), 1);
    ASSERT_TRUE(document["broker"]["lostAt"].is_string()) << document["broker"].dump();
    EXPECT_GE(document["broker"]["lostAt"].get<std::string>(), diagnostics::isoTime(before));
    EXPECT_GE(document["broker"]["since"].get<std::string>(), document["broker"]["lostAt"].get<std::string>());
    EXPECT_EQ(diagnostics::summarize(answer).redials, document["broker"]["redials"].get<std::uint64_t>());
}

TEST_F(BoxDiagnostics, ABoxThatDoesNotExistIsReportedByTheBrokerAtOnce)
{
    // A long time-out: only the broker's return of the request can settle it
    // before the run ends.
    const auto started = std::chrono::steady_clock::now();
    diagnostics::BoxAnswer answer = ask(kBoxId + 1, 60s);
    EXPECT_EQ(answer.outcome, diagnostics::BoxAnswer::Outcome::kNoQueue);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_THAT(diagnostics::summarize(answer).trouble.front(), HasSubstr("no queue 4712-main"));
}

}  // namespace
}  // namespace tavix::agent
