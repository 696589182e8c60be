// A cloud that accepts connections and never answers: every call gives up
// after the executor's time-out instead of hanging.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cloud/core_types.h"
#include "cloud/curl_doer.h"
#include "cloud/operations.h"
#include "cloud_test_support.h"

namespace tavix::cloud {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far above the 300 ms time-out, far below "hangs".
constexpr auto generousBound = 20s;

class SilentCloud : public testing::Test {
protected:
    SilentCloud()
    {
        options_.connectTimeout = 300ms;
        options_.totalTimeout = 300ms;
        server_->setSilent(true);
        config_.CoreApiUrl = server_->baseUrl();
        config_.TavixId = 17;
        config_.Identifier = "X";
    }

    // Runs `call`, checks that it returned within the bound and that the
    // request did reach the server.
    void within(const std::function<void()>& call)
    {
        std::size_t before = server_->requestCount();
        auto start = Clock::now();
        call();
        EXPECT_LT(Clock::now() - start, generousBound);
        EXPECT_EQ(server_->requestCount(), before + 1);
    }

    std::unique_ptr<httpd::Server> server_ = test::startCloud(nullptr);
    // What the agent would hand to the operations, with short time-outs.
    ExecutorOptions options_;
    config::Config config_;
};

TEST_F(SilentCloud, ClientCallFailsWithATimeOut)
{
    auto client = NewClient(server_->baseUrl(), "tok", options_);
    ASSERT_TRUE(client.has_value());
    within([&] {
        auto response = client->PostTavixesToken(&Context::background(), 17, {"X"});
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().httpClientCode(), CURLE_OPERATION_TIMEDOUT);
        EXPECT_NE(response.error().text().find("time-out"), std::string::npos) << response.error().text();
    });
}

TEST_F(SilentCloud, ExplicitExecutorUsesItsOwnOptions)
{
    // A client without one would wait 30 s (the default options).
    auto client = NewClient(server_->baseUrl(), {withHttpRequestDoer(std::make_shared<CurlDoer>(ExecutorOptions{
                                                    .connectTimeout = 300ms, .totalTimeout = 300ms, .caFile = {}}))});
    ASSERT_TRUE(client.has_value());
    within([&] {
        auto response = client->GetHealth(&Context::background());
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().httpClientCode(), CURLE_OPERATION_TIMEDOUT);
    });
}

TEST_F(SilentCloud, HealthCheckSaysNo)
{
    within([&] { EXPECT_FALSE(CanPhoneHome(config_, options_)); });
}

TEST_F(SilentCloud, RegistrationFailsAndLogs)
{
    within([&] {
        test::LogCapture log;
        auto record = RegisterTavix(config_, options_);
        auto lines = log.lines();
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(lines, std::vector<std::string>{record.error().text()});
    });
}

TEST_F(SilentCloud, PollingFails)
{
    within([&] {
        auto polled = PollingConnectionString(config_, options_);
        ASSERT_FALSE(polled.has_value());
        EXPECT_EQ(polled.error().httpClientCode(), CURLE_OPERATION_TIMEDOUT);
    });
}

TEST_F(SilentCloud, TokenFetchFailsWithoutALogLine)
{
    within([&] {
        test::LogCapture log;
        auto token = TavixToken(config_, options_);
        ASSERT_FALSE(token.has_value());
        EXPECT_EQ(token.error().httpClientCode(), CURLE_OPERATION_TIMEDOUT);
        EXPECT_TRUE(log.lines().empty());
    });
}

// A peripheral registration that got no answer (silence until the time-out,
// nothing listening) is told from one that got an answer the client could
// not use, and from an address that does not parse: only the first kind
// ends an inventory pass.
TEST_F(SilentCloud, NoAnswerIsToldFromAnAnswerThatFails)
{
    auto registrationError = [this](const std::string& url) -> base::Error {
        auto client = NewClient(url, "tok", options_);
        if (!client)
            return client.error();
        auto response =
            client->PostTavixesPeripherals(&Context::background(), 17, {"17-04b8-0e15", "TM-T20", "RECEIPT_PRINTER"});
        if (!response)
            return response.error();
        auto decoded = decodeTavixPeripheral(response->body);
        return decoded ? base::Error{"decoded"} : decoded.error();
    };
    auto garbled = test::startCloud(test::answer(200, "<html>busy</html>"));
    auto answering = test::startCloud(test::answer(404, R"({"error":"NOT_FOUND"})"));
    const struct {
        const char* name;
        std::string url;
        bool noAnswer;
    } cases[] = {
        {"Silent", server_->baseUrl(), true},
        {"NothingListening", test::refusingAddress(), true},
        {"BodyDoesNotDecode", garbled->baseUrl(), false},
        {"ErrorAnswerDecodes", answering->baseUrl(), false},
        {"AddressDoesNotParse", "http://[::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Error error = registrationError(c.url);
        EXPECT_EQ(isNoAnswer(error), c.noAnswer) << error.text();
    }
}

TEST(ExecutorOptions, DefaultsAreTenAndThirtySeconds)
{
    ExecutorOptions options;
    EXPECT_EQ(options.connectTimeout, 10s);
    EXPECT_EQ(options.totalTimeout, 30s);
    EXPECT_TRUE(options.caFile.empty());
}

}  // namespace
}  // namespace tavix::cloud
