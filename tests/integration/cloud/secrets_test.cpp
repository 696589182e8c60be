// No error text of the client or of the box's operations, and no log line
// they write, holds a secret: not a token or password from a broken answer,
// not the credentials of the Core API address, of a redirect target or of a
// proxy. Each case plants one known secret and searches everything the call
// left behind.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cloud/operations.h"
#include "cloud_test_support.h"
#include "config/environment.h"

namespace tavix::cloud {
namespace {

using test::configFor;
using test::LogCapture;
using test::startCloud;

const std::string secret = "QzX9kWv7pass";

// Any four characters in a row of the secret count as a leak.
bool leaks(const std::string& text)
{
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i)
        if (text.find(secret.substr(i, 4)) != std::string::npos)
            return true;
    return false;
}

// What one operation left behind: its error text and the log lines.
struct Outcome {
    std::string error;
    std::vector<std::string> log;

    [[nodiscard]] std::string all() const
    {
        std::string text = error;
        for (const std::string& line : log)
            text += "\n" + line;
        return text;
    }
};

// Runs each of the three operations that report errors against `config`.
std::vector<std::pair<std::string, Outcome>> runOperations(const config::Config& config,
                                                           const ExecutorOptions& options = {})
{
    std::vector<std::pair<std::string, Outcome>> outcomes;
    {
        LogCapture log;
        auto result = RegisterTavix(config, options);
        Outcome outcome{result ? "" : result.error().text(), {}};
        outcome.log = log.lines();
        outcomes.emplace_back("RegisterTavix", std::move(outcome));
    }
    {
        LogCapture log;
        auto result = PollingConnectionString(config, options);
        Outcome outcome{result ? "" : result.error().text(), {}};
        outcome.log = log.lines();
        outcomes.emplace_back("PollingConnectionString", std::move(outcome));
    }
    {
        // Its error's text is what the agent logs before it ends the process.
        LogCapture log;
        auto result = TavixToken(config, options);
        Outcome outcome{result ? "" : result.error().text(), {}};
        outcome.log = log.lines();
        outcomes.emplace_back("TavixToken", std::move(outcome));
    }
    return outcomes;
}

TEST(SecretsInErrors, BrokenAnswersAreNeverQuoted)
{
    const std::vector<std::string> answers = {
        // Truncated inside the token.
        R"({"activationCode":"ABC","deviceIdentifier":"d","tavixId":1,"connectionString":"amqp://b","tavixToken":")" +
            secret.substr(0, 9),
        // Truncated inside the broker password.
        R"({"connectionString":"amqp://box:)" + secret.substr(0, 10),
        // Malformed after the secret.
        R"({"tavixToken":")" + secret + R"(" "activationCode":")" + secret + R"("})",
        // A secret as a bare word.
        R"({"tavixToken":)" + secret + "}",
        // A secret in a value of the wrong type.
        R"({"tavixToken":["amqp://box:)" + secret + R"("],"activationCode":1234567890123,"connectionString":{"a":")" +
            secret + R"("}})",
    };
    for (const std::string& body : answers) {
        auto server = startCloud(test::answer(200, body));
        for (const auto& [operation, outcome] : runOperations(configFor(server->baseUrl() + "/api"))) {
            EXPECT_FALSE(outcome.error.empty()) << operation << " must fail on: " << body;
            EXPECT_FALSE(leaks(outcome.all())) << operation << ":\n" << outcome.all();
        }
    }
}

TEST(SecretsInErrors, CredentialsOfTheCoreApiAddressAreNeverQuoted)
{
    const std::string refusing = test::refusingAddress();  // http://127.0.0.1:<port>
    const std::string hostPort = refusing.substr(std::string("http://").size());
    struct Case {
        const char* name;
        std::string url;
        std::string shown;  // what the error says instead
    };
    const Case cases[] = {
        {"refused connection", "http://box:" + secret + "@" + hostPort + "/api", "\"" + refusing + "/api/"},
        {"user name alone", "http://" + secret + "@" + hostPort + "/api", "\"" + refusing + "/api/"},
        {"address that does not parse", "http://box:" + secret + "@" + hostPort + "x/api",
         "\"http://" + hostPort + "x/api/\": invalid port"},
        {"no scheme", "box:" + secret + "@" + hostPort + "/api", "unsupported protocol scheme \"127.0.0.1\""},
    };
    for (const Case& c : cases) {
        for (const auto& [operation, outcome] : runOperations(configFor(c.url))) {
            EXPECT_FALSE(outcome.error.empty()) << c.name << ", " << operation;
            EXPECT_FALSE(leaks(outcome.all())) << c.name << ", " << operation << ":\n" << outcome.all();
            if (operation == "PollingConnectionString") {
                EXPECT_NE(outcome.error.find(c.shown), std::string::npos)
                    << c.name << ": the host stays useful for diagnosis: " << outcome.error;
            }
        }
    }
}

TEST(SecretsInErrors, RedirectTargetsAreNeverQuoted)
{
    const std::string refusing = test::refusingAddress();
    const std::string hostPort = refusing.substr(std::string("http://").size());
    auto server = startCloud([&](const httpd::Request& request) {
        httpd::Response response;
        response.status = 302;
        if (request.path == "/api/tavixes")  // to a dead address with credentials
            response.headers.set("Location", "http://box:" + secret + "@" + hostPort + "/x?token=" + secret);
        else if (request.path == "/api/tavixes/17")  // to an unsupported scheme with credentials
            response.headers.set("Location", "ftp://box:" + secret + "@" + hostPort + "/x");
        else  // round and round, with the token in the query
            response.headers.set("Location", "/api/loop?token=" + secret);
        return response;
    });
    const config::Config config = configFor(server->baseUrl() + "/api");
    for (const auto& [operation, outcome] : runOperations(config)) {
        EXPECT_FALSE(outcome.error.empty()) << operation;
        EXPECT_FALSE(leaks(outcome.all())) << operation << ":\n" << outcome.all();
    }

    auto client = NewClient(config.CoreApiUrl, "tok");
    ASSERT_TRUE(client.has_value());
    auto looping = client->GetHealth(&Context::background());
    ASSERT_FALSE(looping.has_value());
    EXPECT_EQ(looping.error().httpClientCode(), CURLE_TOO_MANY_REDIRECTS);
    EXPECT_EQ(looping.error().text(), "Get \"" + config.CoreApiUrl + "/health\": stopped after 10 redirects");
}

TEST(SecretsInErrors, ProxyCredentialsAreNeverQuoted)
{
    const std::string refusing = test::refusingAddress();
    const std::string hostPort = refusing.substr(std::string("http://").size());
    auto server = startCloud(test::answer(200, "{}"));
    for (const std::string& proxy : {"http://puser:" + secret + "@" + hostPort,   // refused
                                     "bogus://puser:" + secret + "@" + hostPort,  // libcurl quotes it whole
                                     "puser:" + secret + "@[" + hostPort}) {      // does not parse
        auto environment = std::make_shared<config::Environment>();
        environment->set("http_proxy", proxy);
        ExecutorOptions options;
        options.environment = environment;
        for (const auto& [operation, outcome] : runOperations(configFor(server->baseUrl() + "/api"), options)) {
            EXPECT_FALSE(outcome.error.empty()) << proxy << ", " << operation;
            EXPECT_FALSE(leaks(outcome.all())) << proxy << ", " << operation << ":\n" << outcome.all();
        }
    }
    EXPECT_EQ(server->requestCount(), 0u) << "every request had to go through the proxy";
}

// The token goes only where it was meant to: a redirect to another scheme,
// host or port loses "Authorization".
TEST(Redirects, AuthorizationStaysWithTheOriginalOrigin)
{
    auto other = startCloud(test::answer(200, "{}"));
    auto server = startCloud([&](const httpd::Request& request) {
        if (request.path == "/api/health") {
            httpd::Response response;
            response.status = 307;
            response.headers.set("Location", "/api/elsewhere");
            return response;
        }
        if (request.path == "/api/elsewhere") {
            httpd::Response response;
            response.status = 302;
            response.headers.set("Location", other->baseUrl() + "/x");
            return response;
        }
        return httpd::Response::json(404, "{}");
    });
    auto client = NewClient(server->baseUrl() + "/api", "tok");
    ASSERT_TRUE(client.has_value());
    auto response = client->GetHealth(&Context::background());
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    auto first = server->requests();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].headers.get("Authorization"), "Bearer tok") << "same origin";
    auto moved = other->requests();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_FALSE(moved[0].headers.has("Authorization")) << moved[0].head;
}

// 301, 302 and 303 turn a POST into a GET without body or content type; 307
// and 308 keep both (ClientRedirects.TemporaryRedirectKeepsMethodAndBody).
TEST(Redirects, SeeOtherTurnsAPostIntoAGet)
{
    for (int status : {301, 302, 303, 308}) {
        auto server = startCloud([status](const httpd::Request& request) {
            if (request.path == "/tavixes/17") {
                httpd::Response response;
                response.status = status;
                response.headers.set("Location", "/moved");
                return response;
            }
            return httpd::Response::json(200, R"({"tavixToken":"t"})");
        });
        auto client = NewClient(server->baseUrl(), std::vector<ClientOption>{});
        ASSERT_TRUE(client.has_value());
        auto response = client->PostTavixesToken(&Context::background(), 17, {"X"});
        ASSERT_TRUE(response.has_value()) << response.error().text();
        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 2u) << status;
        bool keeps = status == 308;
        EXPECT_EQ(requests[1].method, keeps ? "POST" : "GET") << status;
        EXPECT_EQ(requests[1].body, keeps ? R"({"deviceIdentifier":"X"})" : "") << status;
        EXPECT_EQ(requests[1].headers.has("Content-Type"), keeps) << status << "\n" << requests[1].head;
    }
}

}  // namespace
}  // namespace tavix::cloud
