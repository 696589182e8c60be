// What the box reads of the cloud's answers: bodies up to a cap, none at all
// for the health check, and text that is not UTF-8.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <string>

#include "cloud/operations.h"
#include "cloud_test_support.h"

namespace tavix::cloud {
namespace {

using test::configFor;
using test::LogCapture;
using test::startCloud;

// The client calls take their context by pointer, and one background context serves the whole
// file.
const Context* const ctx = &Context::background();

// With `endless` set, `body` is only a chunk that the server repeats, so the answer has no final
// size and the reader has to stop by itself.
httpd::Response bodyOf(int status, std::string body, bool endless = false)
{
    httpd::Response response = httpd::Response::json(status, std::move(body));
    response.endlessBody = endless;
    return response;
}

// A JSON text of exactly `size` bytes: {"tavixToken":"t","pad":"xxx..."}.
std::string jsonOfSize(std::size_t size)
{
    // The wrapper is 25 bytes of head and 2 of tail, so a size of 100 gets 73 fillers. Below 27
    // the unsigned subtraction would wrap around, so `size` must be at least that.
    const std::string head = R"({"tavixToken":"t","pad":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The cap is inclusive: a body of exactly that many bytes is a normal answer, and one byte more is
// the failure tested next.
TEST(AnswerSize, BodyUpToTheCapIsRead)
{
    auto server = startCloud([](const httpd::Request&) { return bodyOf(200, jsonOfSize(kMaxResponseBodySize)); });
    auto client = NewClient(server->baseUrl(), std::vector<ClientOption>{});
    ASSERT_TRUE(client.has_value());
    auto response = client->PostTavixesToken(ctx, 17, {"X"});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    // An equal size shows that the body was not silently cut at the cap.
    EXPECT_EQ(response->body.size(), kMaxResponseBodySize);
    // The same body goes through a whole operation here. The error is about the absent field, so
    // the JSON was read to its closing brace; a size or parse failure would give another text.
    EXPECT_EQ(PollingConnectionString(configFor(server->baseUrl())).error().text(),
              "no connection string found, continuing polling");
}

TEST(AnswerSize, LargerBodyFailsTheRequestWithoutQuotingIt)
{
    const std::string filler(64 * 1024, 'x');  // sent again and again
    struct Case {
        const char* name;
        httpd::Response answer;
    };
    // The first two answers are a single byte over the cap, once with their length announced and
    // once without. The last two have no end, and the status 500 one shows that the cap holds for
    // error answers too.
    const Case cases[] = {
        {"announced by its length", bodyOf(200, jsonOfSize(kMaxResponseBodySize + 1))},
        {"without a length",
         [] {
             httpd::Response response = bodyOf(200, jsonOfSize(kMaxResponseBodySize + 1));
             // With no length announced, the size can only be found by counting the bytes as they
             // arrive.
             response.headers.set("Transfer-Encoding", "identity");
             return response;
         }()},
        {"never ending", bodyOf(200, R"({"tavixToken":"t","pad":")" + filler, true)},
        {"never ending, status 500", bodyOf(500, filler, true)},
    };
    for (const Case& c : cases) {
        // The handler keeps a reference to `c`, which is fine because `cases` outlives the server
        // made in each pass.
        auto server = startCloud([&](const httpd::Request&) { return c.answer; });
        auto client = NewClient(server->baseUrl() + "/api", std::vector<ClientOption>{});
        ASSERT_TRUE(client.has_value());
        auto response = client->PostTavixesToken(ctx, 17, {"X"});
        ASSERT_FALSE(response.has_value()) << c.name;
        // Comparing the whole text, not a part of it, is what proves that none of the body is
        // quoted. The message names the method, the address and the cap.
        EXPECT_EQ(response.error().text(),
                  "Post \"" + server->baseUrl() + "/api/tavixes/17\": response body larger than 4 MiB")
            << c.name;
        // The cap has to end the never-ending answers, not a deadline that happens to run out
        // first.
        EXPECT_FALSE(response.error().timedOut()) << c.name;

        // The capture starts after the direct call above, so it holds only what RegisterTavix
        // logs.
        LogCapture log;
        auto registered = RegisterTavix(configFor(server->baseUrl() + "/api"));
        auto lines = log.lines();
        ASSERT_FALSE(registered.has_value()) << c.name;
        // One line per failed registration: the error is logged once, with the address of the
        // registration call, which carries no id.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], "Post \"" + server->baseUrl() + "/api/tavixes\": response body larger than 4 MiB")
            << c.name;
    }
}

// The health check judges the status alone, whatever the body.
TEST(HealthCheck, ReadsNoBody)
{
    const std::string big(kMaxResponseBodySize + 1, 'x');
    const std::string filler(64 * 1024, 'x');  // sent again and again
    struct Case {
        const char* name;
        httpd::Response answer;
        bool healthy;
    };
    // Bodies that fail a token request in the test above leave the verdict unchanged here: 200 is
    // healthy and 503 is not, even when the body never ends.
    const Case cases[] = {
        {"200 with a body over the cap", bodyOf(200, big), true},
        {"200 with a never-ending body", bodyOf(200, filler, true), true},
        {"200 with no body", bodyOf(200, ""), true},
        {"503 with a body over the cap", bodyOf(503, big), false},
        {"503 with a never-ending body", bodyOf(503, filler, true), false},
    };
    for (const Case& c : cases) {
        auto server = startCloud([&](const httpd::Request&) { return c.answer; });
        EXPECT_EQ(CanPhoneHome(configFor(server->baseUrl() + "/api")), c.healthy) << c.name;
        // Neither a 503 nor an oversized body makes the check ask a second time.
        EXPECT_EQ(server->requestCount(), 1u) << c.name;
    }
}

TEST(HealthCheck, FollowsARedirectToABodyItDoesNotRead)
{
    // The first path answers with a redirect that has a short body, and any other path with a body
    // that never ends. The check can only return if it stops at the final status.
    auto server = startCloud([](const httpd::Request& request) {
        if (request.path == "/api/health") {
            httpd::Response response = bodyOf(302, "moved");
            response.headers.set("Location", "/api/health-now");
            return response;
        }
        return bodyOf(200, std::string(64 * 1024, 'x'), true);
    });
    EXPECT_TRUE(CanPhoneHome(configFor(server->baseUrl() + "/api")));
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/health-now");
    // The token is sent again after the redirect, which stays on the same server.
    EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer tok");
}

// A stray Latin-1 byte in the service's answer does not stop the box.
TEST(AnswerText, BytesThatAreNotUtf8DoNotFailTheOperations)
{
    // Registration posts to /tavixes; the polling and token calls share the second answer, each
    // taking its own field from it. A hex escape in a C++ string takes in every hex digit after
    // it, so the character following \xE9 or \xE0 must not be one.
    auto server = startCloud([](const httpd::Request& request) {
        if (request.path == "/tavixes")
            return bodyOf(200, "{\"shop\":\"Caf\xE9 Nord\",\"activationCode\":\"AB\xE9\",\"deviceIdentifier\":\"d\","
                               "\"tavixId\":3}");
        return bodyOf(200,
                      "{\"note\":\"d\xE9j\xE0 activ\xE9\",\"connectionString\":\"amqp://b\",\"tavixToken\":\"t\"}");
    });
    config::Config config = configFor(server->baseUrl());
    auto registered = RegisterTavix(config);
    ASSERT_TRUE(registered.has_value()) << registered.error().text();
    // The single byte E9 comes out as the three bytes EF BF BD, the UTF-8 form of the replacement
    // character U+FFFD. The text around it is kept, so "AB" survives.
    EXPECT_EQ(*registered, (TavixAutoRegisterResponse{"AB\xEF\xBF\xBD", "d", 3}));
    auto connectionString = PollingConnectionString(config);
    ASSERT_TRUE(connectionString.has_value()) << connectionString.error().text();
    // The stray bytes sit in `note`, so the fields beside them come through unchanged.
    EXPECT_EQ(*connectionString, "amqp://b");
    EXPECT_EQ(TavixToken(config).value_or(""), "t");
}

}  // namespace
}  // namespace tavix::cloud
