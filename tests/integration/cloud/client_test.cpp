// The Core API client against a loopback server: what reaches the wire.

#include <curl/curl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud/core_client.h"
#include "cloud/operations.h"
#include "cloud_test_support.h"

namespace tavix::cloud {
namespace {

using test::answer;
using test::startCloud;

// Registered during static initialization, so it is in place before the first test runs.
// GoogleTest owns the object and deletes it; the pointer exists only to make the call happen and
// must not be deleted here.
[[maybe_unused]] testing::Environment* const noProxy = testing::AddGlobalTestEnvironment(new test::NoProxyForLoopback);

// At namespace scope, so the captureless lambdas in the table below can use it.
const Context* const ctx = &Context::background();

// One client call paired with the request it has to produce. The call takes the client as an
// argument, so the same table runs against every base address.
struct Operation {
    const char* name;
    std::function<base::Result<Response>(const Client&)> call;
    std::string method;
    std::string path;  // below the base path
    // Empty when the header must be absent, not merely blank.
    std::optional<std::string> contentType;
    std::string body;
};

// The bodies are compared as text, so they also fix the order of the JSON keys and the lack of
// spaces.
std::vector<Operation> operations()
{
    return {
        {"auto-register", [](const Client& c) { return c.PostTavixes(ctx, PostTavixesJSONRequestBody::object()); },
         "POST", "/tavixes", "application/json", "{}"},
        {"token", [](const Client& c) { return c.PostTavixesToken(ctx, 17, {"X"}); }, "POST", "/tavixes/17",
         "application/json", R"({"deviceIdentifier":"X"})"},
        {"peripheral, absent name",
         [](const Client& c) {
             // An absent name leaves the key out of the JSON altogether.
             return c.PostTavixesPeripherals(ctx, 17, {"0fe61234", std::nullopt, "CASH_DRAWER"});
         },
         "POST", "/tavixes/17/peripherals", "application/json", R"({"identifier":"0fe61234","type":"CASH_DRAWER"})"},
        {"peripheral, empty name",
         [](const Client& c) {
             // An empty name is still a name: the key is sent with "" and must not be dropped like
             // an absent one.
             return c.PostTavixesPeripherals(ctx, 17, {"0fe61234", "", "RECEIPT_PRINTER"});
         },
         "POST", "/tavixes/17/peripherals", "application/json",
         R"({"identifier":"0fe61234","name":"","type":"RECEIPT_PRINTER"})"},
        {"health", [](const Client& c) { return c.GetHealth(ctx); }, "GET", "/health", std::nullopt, ""},
    };
}

// The prefix is what remains of the suffix once a closing slash and a query are gone:
// "/api/?debug=1" must send the token call to "/api/tavixes/17".
struct BaseCase {
    const char* name;
    std::string suffix;      // appended to the server's address
    std::string pathPrefix;  // where the operation paths land
};

class RequestsOnTheWire : public testing::TestWithParam<BaseCase> {};

TEST_P(RequestsOnTheWire, MethodPathHeadersAndBody)
{
    const BaseCase& base = GetParam();
    auto server = startCloud(answer(200, "{}"));
    auto client = NewClient(server->baseUrl() + base.suffix, "tok");
    ASSERT_TRUE(client.has_value()) << client.error().text();

    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        // The server lives through all the operations, so its record is emptied for requests[0] to
        // belong to the current one.
        server->clearRequests();
        auto response = op.call(*client);
        ASSERT_TRUE(response.has_value()) << response.error().text();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "{}");
        EXPECT_EQ(response->headers.get("content-type"), "application/json");

        auto requests = server->requests();
        ASSERT_EQ(requests.size(), 1u);
        const httpd::Request& r = requests[0];
        EXPECT_EQ(r.method, op.method);
        EXPECT_EQ(r.target, base.pathPrefix + op.path);
        // Both sides are optional, so for the health check this requires that the header is
        // missing.
        EXPECT_EQ(r.headers.get("Content-Type"), op.contentType);
        // The lookup above returns one value and would not reveal a header sent twice.
        EXPECT_LE(r.headers.count("Content-Type"), 1u);
        EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok");
        EXPECT_EQ(r.headers.count("Authorization"), 1u);
        // libcurl can add "Expect: 100-continue" to a POST by itself, which would cost a wait for
        // the server's go-ahead.
        EXPECT_FALSE(r.headers.has("Expect"));
        EXPECT_FALSE(r.headers.has("Transfer-Encoding"));
        EXPECT_EQ(r.body, op.body);
        // A POST announces its exact length, "2" for the body {}. A GET must not send the header
        // at all, not even as 0.
        if (op.method == "POST")
            EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(op.body.size()));
        else
            EXPECT_FALSE(r.headers.has("Content-Length"));
    }
}

// The first two bases must give the same paths, as must the last three.
INSTANTIATE_TEST_SUITE_P(Bases, RequestsOnTheWire,
                         testing::Values(BaseCase{"no path", "", ""}, BaseCase{"root", "/", ""},
                                         BaseCase{"api", "/api", "/api"}, BaseCase{"api slash", "/api/", "/api"},
                                         BaseCase{"api with query", "/api/?debug=1", "/api"}),
                         [](const testing::TestParamInfo<BaseCase>& caseInfo) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "api slash" becomes "api_slash". Names must still differ
                             // after the replacement. The cast is needed because isalnum is
                             // undefined for negative char values.
                             for (char ch : std::string(caseInfo.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Two kinds of editor show the order in two ways: one adds a header each time it runs, the other
// leaves a single value, that of the last to run.
TEST(ClientEditors, ClientWideBeforePerCallOnTheWire)
{
    auto server = startCloud(answer(200, "{}"));
    auto addHeader = [](std::string value) -> RequestEditorFn {
        // `value` is captured by copy because the editor outlives the call to addHeader.
        return [value](const Context&, Request& request) -> base::Status {
            request.headers.add("X-Editor", value);
            return {};
        };
    };
    auto client = NewClient(server->baseUrl(), {WithRequestEditorFn(bearerTokenEditor("client")),
                                                WithRequestEditorFn(addHeader("client"))});
    ASSERT_TRUE(client.has_value());
    auto response = client->GetHealth(ctx, {addHeader("call"), bearerTokenEditor("call")});
    ASSERT_TRUE(response.has_value()) << response.error().text();

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> order;
    // The fields are walked in the order they arrived, since a lookup by name would lose the
    // sequence.
    for (const auto& [name, value] : requests[0].headers.fields())
        if (name == "X-Editor")
            order.push_back(value);
    EXPECT_EQ(order, (std::vector<std::string>{"client", "call"}));
    // The per-call token replaces the client-wide one instead of joining it; two Authorization
    // headers would be ambiguous to the server.
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer call");
    EXPECT_EQ(requests[0].headers.count("Authorization"), 1u);
}

// An editor's error ends the operation before later editors run and before anything is sent, and
// it reaches the caller without a method or address in front of it.
TEST(ClientEditors, FailingClientWideEditorStopsTheOperation)
{
    auto server = startCloud(answer(200, "{}"));
    bool perCallRan = false;
    RequestEditorFn refuse = [](const Context&, Request&) -> base::Status { return base::fail("editor refused"); };
    // Captures by reference to report back to the test, so it must not be called after the test's
    // locals are gone.
    RequestEditorFn perCall = [&](const Context&, Request&) -> base::Status {
        perCallRan = true;
        return {};
    };
    auto client = NewClient(server->baseUrl(), {WithRequestEditorFn(refuse)});
    ASSERT_TRUE(client.has_value());

    struct Call {
        const char* name;
        std::function<base::Result<Response>()> run;
    };
    // Each operation is tried, since each has to pass on its own editors and stop at the same
    // point.
    for (const Call& call : {
             Call{"auto-register",
                  [&] { return client->PostTavixes(ctx, PostTavixesJSONRequestBody::object(), {perCall}); }},
             Call{"token", [&] { return client->PostTavixesToken(ctx, 1, {"X"}, {perCall}); }},
             Call{"peripheral",
                  [&] {
                      return client->PostTavixesPeripherals(ctx, 1, {"i", "n", "CASH_DRAWER"}, {perCall});
                  }},
             Call{"health", [&] { return client->GetHealth(ctx, {perCall}); }},
         }) {
        auto response = call.run();
        ASSERT_FALSE(response.has_value()) << call.name;
        EXPECT_EQ(response.error().text(), "editor refused") << call.name;
    }
    EXPECT_FALSE(perCallRan);
    EXPECT_EQ(server->requestCount(), 0u);
    // Not even a connection is opened, which a count of requests alone would not show.
    EXPECT_EQ(server->connectionCount(), 0u);
}

TEST(ClientContext, MissingContextSendsNothing)
{
    auto server = startCloud(answer(200, "{}"));
    auto client = NewClient(server->baseUrl(), "tok");
    ASSERT_TRUE(client.has_value());
    // The four calls all run while the list is built, before the first pass of the loop. A null
    // context comes back as an error value, so callers get a result to check and not a crash.
    for (auto response :
         {client->GetHealth(nullptr), client->PostTavixes(nullptr, PostTavixesJSONRequestBody::object()),
          client->PostTavixesToken(nullptr, 1, {"X"}),
          client->PostTavixesPeripherals(nullptr, 1, {"i", std::nullopt, "CASH_DRAWER"})}) {
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().text(), "nil context");
    }
    EXPECT_EQ(server->requestCount(), 0u);
    EXPECT_EQ(server->connectionCount(), 0u);
}

// An HTTP error status is not a failed call: the result holds a value for 404 or 500 too, and the
// caller has to look at `status`.
TEST(ClientStatus, EveryStatusIsAResponse)
{
    for (int status : {201, 204, 400, 401, 404, 500, 503}) {
        // HTTP allows no body with a 204, so that case expects an empty one.
        auto server = startCloud(answer(status, status == 204 ? "" : R"({"error":"x"})"));
        auto client = NewClient(server->baseUrl(), "tok");
        ASSERT_TRUE(client.has_value());
        auto response = client->PostTavixesToken(ctx, 3, {"X"});
        ASSERT_TRUE(response.has_value()) << status << ": " << response.error().text();
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->body, status == 204 ? "" : R"({"error":"x"})");
    }
}

TEST(ClientStatus, RefusedConnectionIsAnError)
{
    // Creating the client does not connect, so it succeeds even here; the failure shows at the
    // first call.
    auto client = NewClient(test::refusingAddress() + "/api", "tok");
    ASSERT_TRUE(client.has_value());
    auto response = client->GetHealth(ctx);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().httpClientCode(), CURLE_COULDNT_CONNECT);
    // `Server` already ends in a slash, so "health" is appended without one. Only the start is
    // compared, because the rest is the transport's own wording.
    EXPECT_TRUE(response.error().text().starts_with("Get \"" + client->Server + "health\": "))
        << response.error().text();
}

// An empty address is accepted at construction and turned into "/". The operation's URL is then
// "/tavixes", which has no scheme, and sending it is what fails.
TEST(ClientStatus, EmptyBaseAddressFailsInTheExecutor)
{
    auto client = NewClient("", "tok");
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->Server, "/");
    auto response = client->PostTavixes(ctx, PostTavixesJSONRequestBody::object());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().text(), "Post \"/tavixes\": unsupported protocol scheme \"\"");
}

// /r/<n> redirects to /r/<n-1>; /r/0 answers 200; /loop redirects to itself.
httpd::Response redirecting(const httpd::Request& request)
{
    if (request.path == "/loop")
        return {302,
                [] {
                    httpd::Headers h;
                    h.set("Location", "/loop");
                    return h;
                }(),
                ""};
    if (request.path.starts_with("/r/")) {
        // "/r/3" leads to "/r/2", "/r/1" and "/r/0": three redirects, four requests. std::stoi
        // throws if no number follows the prefix.
        int n = std::stoi(request.path.substr(3));
        if (n == 0)
            return httpd::Response::json(200, R"({"at":"end"})");
        httpd::Response response;
        response.status = 307;
        response.headers.set("Location", "/r/" + std::to_string(n - 1));
        return response;
    }
    return httpd::Response::json(404, "{}");
}

TEST(ClientRedirects, FollowsUpToTenRedirects)
{
    auto server = startCloud(redirecting);
    // Assembled by hand, without a base address or editors, because the executor is called
    // directly with complete URLs.
    Client client;
    client.Client = newDefaultExecutor();

    struct Case {
        std::string path;
        bool succeeds;
    };
    // "/r/10" needs exactly the ten redirects allowed, and "/r/11" one more. The loop shows that
    // the limit also ends a chain with no end.
    for (const Case& c : {Case{"/r/1", true}, Case{"/r/10", true}, Case{"/r/11", false}, Case{"/loop", false}}) {
        server->clearRequests();
        Request request;
        request.method = "GET";
        request.url = server->baseUrl() + c.path;
        // The request carries its own context here, as no client operation is there to set it.
        request.context = ctx;
        auto response = client.Client->Do(request);
        EXPECT_EQ(response.has_value(), c.succeeds) << c.path;
        if (c.succeeds) {
            EXPECT_EQ(response->status, 200);
            EXPECT_EQ(response->body, R"({"at":"end"})");
            EXPECT_FALSE(response->headers.has("Location")) << "headers of the final answer only";
        } else {
            EXPECT_EQ(response.error().httpClientCode(), CURLE_TOO_MANY_REDIRECTS) << c.path;
            // The first request plus ten followed redirects make 11. For "/r/11" the last one sent
            // is "/r/1", whose answer asks for an eleventh redirect that is not followed.
            EXPECT_EQ(server->requestCount(), 11u) << c.path;
        }
    }
}

// A 307 requires the same method and body at the new address. If the POST turned into a GET, the
// device identifier would be lost on the way.
TEST(ClientRedirects, TemporaryRedirectKeepsMethodAndBody)
{
    auto server = startCloud([](const httpd::Request& request) {
        if (request.path == "/tavixes/17") {
            httpd::Response response;
            response.status = 307;
            response.headers.set("Location", "/moved/tavixes/17");
            return response;
        }
        return httpd::Response::json(200, R"({"tavixToken":"t"})");
    });
    auto client = NewClient(server->baseUrl(), std::vector<ClientOption>{});
    ASSERT_TRUE(client.has_value());
    auto response = client->PostTavixesToken(ctx, 17, {"X"});
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(response->status, 200);
    auto requests = server->requests();
    // Both the redirected request and the repeated one reach this server, so index 1 is the one
    // after the redirect.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/moved/tavixes/17");
    EXPECT_EQ(requests[1].body, R"({"deviceIdentifier":"X"})");
}

// The threads share one client with no lock around it, so the client must allow simultaneous
// calls.
TEST(ClientConcurrency, OneClientOnSeveralThreads)
{
    auto server = startCloud(answer(200, "{}"));
    auto client = NewClient(server->baseUrl(), "tok");
    ASSERT_TRUE(client.has_value());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // `i` is captured by copy because the loop changes it while the threads run. The other
    // captures are references, valid because the threads are joined before the test ends.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 5; ++j) {
                auto response = client->PostTavixesToken(ctx, i, {"X" + std::to_string(j)});
                // Successes are counted and judged after the join, since a fatal assertion inside
                // a thread would only leave that thread's function.
                if (response && response->status == 200)
                    ok.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    // Four threads of five calls make 20. The server's count must match too, so no call was lost
    // or sent twice.
    EXPECT_EQ(ok.load(), 20);
    EXPECT_EQ(server->requestCount(), 20u);
}

}  // namespace
}  // namespace tavix::cloud
