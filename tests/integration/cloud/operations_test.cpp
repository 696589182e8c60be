// The box's cloud operations against a loopback server playing the cloud.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/operations.h"
#include "cloud_test_support.h"

namespace tavix::cloud {
namespace {

using test::answer;
using test::ExitSeam;
using test::LogCapture;
using test::startCloud;

// Settings no operation may send are filled in too.
config::Config configFor(const std::string& coreApiUrl)
{
    // The base settings are TavixId 17, Identifier "X" and Token "tok", which is where the
    // "/tavixes/17" targets, the "X" bodies and "Bearer tok" expected below come from. The test::
    // qualifier is needed: a plain configFor would call this function again without end.
    config::Config config = test::configFor(coreApiUrl);
    config.ConnectionString = "ignored";
    config.ActivationCode = "ignored";
    return config;
}

// ---- what each operation sends ----

TEST(OperationRequests, HealthCarriesTheToken)
{
    struct Case {
        const char* name;
        std::string token;
        std::string expected;   // the value as the server reads it
        std::string onTheWire;  // the header line as sent
    };
    // The empty token shows why both forms are checked. The line goes out as "Authorization:
    // Bearer " with a trailing space, but the server's parsed value is "Bearer" without it, so the
    // parsed value alone could not show what was sent.
    for (const Case& c : {Case{"token", "tok", "Bearer tok", "Authorization: Bearer tok\r\n"},
                          Case{"empty token", "", "Bearer", "Authorization: Bearer \r\n"}}) {
        auto server = startCloud(answer(200, ""));
        config::Config config = configFor(server->baseUrl() + "/api");
        config.Token = c.token;
        EXPECT_TRUE(CanPhoneHome(config)) << c.name;
        auto requests = server->requests();
        // A fatal check, because the lines below index requests[0]. On failure it leaves the whole
        // test, so the remaining case is not run.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].method, "GET") << c.name;
        EXPECT_EQ(requests[0].target, "/api/health") << c.name;
        EXPECT_EQ(requests[0].headers.get("Authorization"), c.expected) << c.name;
        EXPECT_NE(requests[0].head.find(c.onTheWire), std::string::npos) << c.name << ":\n" << requests[0].head;
        EXPECT_FALSE(requests[0].headers.has("Content-Type")) << c.name;
        EXPECT_EQ(requests[0].body, "") << c.name;
    }
}

// One answer body serves all three operations, each picking out the keys it needs. The config does
// hold the token "tok", so a missing Authorization header means the operation left it out, not
// that there was none to send.
TEST(OperationRequests, RegistrationPollingAndTokenCarryNoToken)
{
    auto server = startCloud(answer(200, R"({"connectionString":"amqp://b","tavixToken":"t","activationCode":"A"})"));
    // The trailing slash is deliberate: "/api/" must still give "/api/tavixes", just as "/api"
    // gives "/api/health" in the test above, with no doubled slash.
    config::Config config = configFor(server->baseUrl() + "/api/");

    // The order of these three calls fixes the order of the recorded requests, which are matched
    // by index with the expected table below.
    ASSERT_TRUE(RegisterTavix(config).has_value());
    ASSERT_TRUE(PollingConnectionString(config).has_value());
    EXPECT_EQ(TavixToken(config).value_or(""), "t");

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u);
    struct Expected {
        const char* name;
        std::string target;
        std::string body;
    };
    // Polling and token send identical requests. They differ in what they read from the answer:
    // connectionString for one, tavixToken for the other.
    const Expected expected[] = {
        {"registration", "/api/tavixes", "{}"},
        {"polling", "/api/tavixes/17", R"({"deviceIdentifier":"X"})"},
        {"token", "/api/tavixes/17", R"({"deviceIdentifier":"X"})"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, expected[i].target);
        EXPECT_EQ(requests[i].body, expected[i].body);
        EXPECT_EQ(requests[i].headers.get("Content-Type"), "application/json");
        EXPECT_FALSE(requests[i].headers.has("Authorization"));
    }
}

// Both servers run at the same time, so they have different ports. A client kept from the first
// call would answer "one" again or send the old id and identifier.
TEST(OperationRequests, EachCallBuildsItsClientFromTheGivenConfig)
{
    auto first = startCloud(answer(200, R"({"connectionString":"one"})"));
    auto second = startCloud(answer(200, R"({"connectionString":"two"})"));
    EXPECT_EQ(PollingConnectionString(configFor(first->baseUrl())).value_or(""), "one");
    config::Config config = configFor(second->baseUrl());
    // A negative id is written into the path as it stands, giving "/tavixes/-4".
    config.TavixId = -4;
    config.Identifier = "Y";
    EXPECT_EQ(PollingConnectionString(config).value_or(""), "two");
    auto requests = second->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/tavixes/-4");
    EXPECT_EQ(requests[0].body, R"({"deviceIdentifier":"Y"})");
}

// ---- health check ----

TEST(CanPhoneHome, YesExactlyForStatus200)
{
    struct Case {
        int status;
        bool expected;
    };
    // 201 and 204 are success codes too, yet they count as no: the check is for 200 itself, not
    // for the 2xx range.
    for (const Case& c :
         {Case{200, true}, Case{201, false}, Case{204, false}, Case{404, false}, Case{500, false}, Case{503, false}}) {
        auto server = startCloud(answer(c.status, ""));
        EXPECT_EQ(CanPhoneHome(configFor(server->baseUrl())), c.expected) << c.status;
        // One request per call, even after a 503: a bad status is not retried.
        EXPECT_EQ(server->requestCount(), 1u) << c.status;
    }
}

TEST(CanPhoneHome, NoWhenTheRequestFails)
{
    // Four ways to fail without an answer: a refused connection, an empty address, a host with a
    // space in it and a scheme other than http. The caller gets a plain false for each, and no log
    // line tells them apart.
    for (const std::string& address :
         {test::refusingAddress(), std::string(), std::string("http://bad host/"), std::string("ftp://127.0.0.1:1/")}) {
        LogCapture log;
        EXPECT_FALSE(CanPhoneHome(configFor(address))) << address;
        EXPECT_TRUE(log.lines().empty()) << address;
    }
}

// ---- registration ----

TEST(RegisterTavix, ReturnsTheThreeValues)
{
    auto server =
        startCloud(answer(201, R"({"activationCode":"ABC123","deviceIdentifier":"dev-9","tavixId":42,"extra":true})"));
    LogCapture log;
    auto record = RegisterTavix(configFor(server->baseUrl()));
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(*record, (TavixAutoRegisterResponse{"ABC123", "dev-9", 42}));
}

// The answer is valid JSON without the expected keys, so it decodes to empty fields and id 0. A
// caller therefore can't take has_value() alone as proof that the box was registered.
TEST(RegisterTavix, StatusIsNotExamined)
{
    auto server = startCloud(answer(400, R"({"message":"bad request"})"));
    auto record = RegisterTavix(configFor(server->baseUrl()));
    ASSERT_TRUE(record.has_value()) << record.error().text();
    EXPECT_EQ(record->ActivationCode, "");
    EXPECT_EQ(record->TavixId, 0);
}

TEST(RegisterTavix, FailuresAreLoggedAsOneLineAndReturned)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // The 502 case fails because HTML is not JSON, not because of its status. 4294967296 is 2^32,
    // one more than the largest unsigned 32-bit number, so it must be refused rather than wrapped
    // to 0.
    for (const Case& c :
         {Case{"empty body", 200, ""}, Case{"HTML", 502, "<html><body>Bad Gateway</body></html>"},
          Case{"wrong type", 200, R"({"tavixId":"42"})"}, Case{"id out of range", 200, R"({"tavixId":4294967296})"}}) {
        // The handler holds c by reference. That works because the server is destroyed at the end
        // of each pass, before c names the next case.
        auto server = startCloud(httpd::Handler(
            [&](const httpd::Request&) { return httpd::Response::withBody(c.status, "text/html", c.body); }));
        LogCapture log;
        auto record = RegisterTavix(configFor(server->baseUrl()));
        auto lines = log.lines();
        ASSERT_FALSE(record.has_value()) << c.name;
        // Comparing with a one-element list checks the count and the text together: a missing
        // line, a second line or an added prefix would each fail.
        EXPECT_EQ(lines, std::vector<std::string>{record.error().text()}) << c.name;
    }

    // The same rule for a request that gets no answer at all, where the error comes from the
    // connection instead of the decoding.
    LogCapture log;
    auto record = RegisterTavix(configFor(test::refusingAddress()));
    auto lines = log.lines();
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(lines, std::vector<std::string>{record.error().text()});
}

// ---- polling ----

TEST(PollingConnectionString, ReturnsTheConnectionStringOrTheWaitingError)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> expected;  // nothing: the waiting error
    };
    // A missing, null or empty connection string all mean "keep waiting". So does a 500 whose body
    // is a JSON object without the key, while a 404 that carries a connection string succeeds.
    for (const Case& c : {
             Case{"activated", 200, R"({"connectionString":"amqps://u:p@broker/v","tavixToken":"t"})",
                  "amqps://u:p@broker/v"},
             Case{"status not examined", 404, R"({"connectionString":"amqp://b"})", "amqp://b"},
             Case{"not yet activated", 200, R"({"tavixId":17,"tavixToken":""})", std::nullopt},
             Case{"empty connection string", 200, R"({"connectionString":""})", std::nullopt},
             Case{"null connection string", 200, R"({"connectionString":null})", std::nullopt},
             Case{"error answer", 500, R"({"error":"later"})", std::nullopt},
         }) {
        auto server = startCloud(answer(c.status, c.body));
        LogCapture log;
        auto polled = PollingConnectionString(configFor(server->baseUrl()));
        EXPECT_TRUE(log.lines().empty()) << c.name;
        if (c.expected) {
            ASSERT_TRUE(polled.has_value()) << c.name << ": " << polled.error().text();
            EXPECT_EQ(*polled, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(polled.has_value()) << c.name;
            EXPECT_EQ(polled.error().text(), "no connection string found, continuing polling") << c.name;
        }
    }
}

// Registration logs failures of this kind itself; polling leaves that to its caller.
TEST(PollingConnectionString, FailuresAreReturnedNotLogged)
{
    auto html = startCloud(answer(200, "<html></html>"));
    auto wrongType = startCloud(answer(200, R"({"connectionString":5})"));
    for (const std::string& address : {html->baseUrl(), wrongType->baseUrl(), test::refusingAddress()}) {
        LogCapture log;
        auto polled = PollingConnectionString(configFor(address));
        EXPECT_TRUE(log.lines().empty()) << address;
        ASSERT_FALSE(polled.has_value()) << address;
        // The text must differ from the waiting error, so that a broken answer or a dead address
        // is not mistaken for a box that is not yet activated.
        EXPECT_NE(polled.error().text(), "no connection string found, continuing polling") << address;
    }
}

// ---- token ----

TEST(TavixToken, ReturnsTheTokenWhateverTheStatus)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;
    };
    // Unlike polling, a missing or null value is no error here: the call succeeds with an empty
    // token, so callers must check for emptiness themselves.
    for (const Case& c : {
             Case{"token", 200, R"({"connectionString":"amqp://b","tavixId":17,"tavixToken":"secret"})", "secret"},
             Case{"no token key", 200, R"({"connectionString":"amqp://b"})", ""},
             Case{"null token", 200, R"({"tavixToken":null})", ""},
             Case{"error status", 500, R"({"tavixToken":"t5"})", "t5"},
         }) {
        auto server = startCloud(answer(c.status, c.body));
        LogCapture log;
        auto token = TavixToken(configFor(server->baseUrl()));
        // This tests whether there is a value, not what it holds, so the cases expecting an empty
        // token pass it.
        ASSERT_TRUE(token) << c.name << ": " << token.error().text();
        EXPECT_EQ(*token, c.expected) << c.name;
        EXPECT_TRUE(log.lines().empty()) << c.name;
    }
}

// The process does not end here: the agent decides that (its token fetch
// logs the error's text and ends the process with status 1).
TEST(TavixToken, FailuresAreReturnedNotLogged)
{
    auto empty = startCloud(answer(200, ""));
    auto html = startCloud(answer(200, "<!DOCTYPE html><html></html>"));
    auto wrongType = startCloud(answer(200, R"({"tavixToken":1})"));
    for (const std::string& address :
         {empty->baseUrl(), html->baseUrl(), wrongType->baseUrl(), test::refusingAddress()}) {
        ExitSeam exitSeam;  // an exit would throw here
        LogCapture log;
        auto token = TavixToken(configFor(address));
        ASSERT_FALSE(token) << address;
        EXPECT_FALSE(token.error().text().empty()) << address;
        EXPECT_TRUE(log.lines().empty()) << address;
    }
}

TEST(TavixToken, EmptyBodyGivesTheDecodingError)
{
    auto server = startCloud(answer(200, ""));
    auto token = TavixToken(configFor(server->baseUrl()));
    ASSERT_FALSE(token);
    // An empty body is an error, whereas a JSON object without the token key is not. The text
    // names the type being decoded, which tells this failure from one in the request.
    EXPECT_EQ(token.error().text(), "decoding TavixTokenResponse: the body holds no JSON value");
}

}  // namespace
}  // namespace tavix::cloud
