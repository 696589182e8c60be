// Proxies set in ".env" alone: the agent keeps them in its own environment,
// which libcurl cannot see, so the executor hands them over itself. A
// loopback server stands in for the proxy: a plain-http request through a
// proxy names the whole address in its request line, which the proxy
// records and answers as the cloud would.

#include <gtest/gtest.h>

#include <string>

#include "cloud/operations.h"
#include "cloud_test_support.h"
#include "config/environment.h"
#include "support/scratch_dir.h"

namespace tavix::cloud {
namespace {

using test::configFor;
using test::startCloud;

// The agent's environment as start-up builds it: loaded from ".env" (and
// "tavix.conf", absent here) in a scratch working directory, nothing from the
// process environment.
class DotenvProxy : public testing::Test {
protected:
    void load(const std::string& dotenv)
    {
        dir.write(".env", dotenv);
        config::loadEnvFiles(*environment, dir.path());
        options.environment = environment;
    }

    tavix::test::ScratchDir dir;
    std::shared_ptr<config::Environment> environment = std::make_shared<config::Environment>();
    // What the agent hands to the operations: its environment.
    ExecutorOptions options;
    std::unique_ptr<httpd::Server> proxy =
        startCloud([](const httpd::Request&) { return httpd::Response::json(200, R"({"tavixToken":"via proxy"})"); });
    std::unique_ptr<httpd::Server> cloud =
        startCloud([](const httpd::Request&) { return httpd::Response::json(200, R"({"tavixToken":"direct"})"); });
};

TEST_F(DotenvProxy, RequestsGoThroughTheProxyNamedInDotenv)
{
    // A name that resolves nowhere: only the proxy can reach it.
    load("TAVIX_CORE_API_URL=http://core.invalid/api\nhttp_proxy=" + proxy->baseUrl() + "\n");
    const config::Config config = configFor("http://core.invalid/api");

    EXPECT_TRUE(CanPhoneHome(config, options));
    EXPECT_EQ(TavixToken(config, options).value_or(""), "via proxy");
    auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "http://core.invalid/api/health");
    EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer tok");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].target, "http://core.invalid/api/tavixes/17");
    EXPECT_EQ(requests[1].body, R"({"deviceIdentifier":"X"})");
}

TEST_F(DotenvProxy, PrecedenceAndNoProxyOfTheUsualVariables)
{
    struct Case {
        const char* name;
        std::string dotenv;  // "<proxy>" stands for the proxy's address
        bool viaProxy;
    };
    const Case cases[] = {
        {"http_proxy", "http_proxy=<proxy>", true},
        {"all_proxy", "all_proxy=<proxy>", true},
        {"ALL_PROXY", "ALL_PROXY=<proxy>", true},
        {"HTTP_PROXY", "HTTP_PROXY=<proxy>", true},
        {"http_proxy before HTTP_PROXY", "http_proxy=<proxy>\nHTTP_PROXY=http://127.0.0.1:9", true},
        {"empty http_proxy hides HTTP_PROXY", "http_proxy=\nHTTP_PROXY=<proxy>", false},
        {"https_proxy does not serve http", "https_proxy=<proxy>", false},
        {"empty http_proxy hides all_proxy", "http_proxy=\nall_proxy=<proxy>", false},
        {"no_proxy names the host", "http_proxy=<proxy>\nno_proxy=example.com,127.0.0.1", false},
        {"NO_PROXY names the host", "http_proxy=<proxy>\nNO_PROXY=127.0.0.1", false},
        {"no_proxy for every host", "all_proxy=<proxy>\nno_proxy=*", false},
        {"no_proxy names another host", "http_proxy=<proxy>\nno_proxy=example.com", true},
        {"empty no_proxy hides NO_PROXY", "http_proxy=<proxy>\nno_proxy=\nNO_PROXY=127.0.0.1", true},
    };
    for (const Case& c : cases) {
        std::string dotenv = c.dotenv;
        for (std::size_t at; (at = dotenv.find("<proxy>")) != std::string::npos;)
            dotenv.replace(at, 7, proxy->baseUrl());
        // Each case in an environment of its own.
        auto fresh = std::make_shared<config::Environment>();
        dir.write(".env", dotenv + "\n");
        config::loadEnvFiles(*fresh, dir.path());
        ExecutorOptions freshOptions;
        freshOptions.environment = fresh;
        proxy->clearRequests();
        cloud->clearRequests();

        EXPECT_EQ(TavixToken(configFor(cloud->baseUrl()), freshOptions).value_or(""),
                  c.viaProxy ? "via proxy" : "direct")
            << c.name;
        EXPECT_EQ(proxy->requestCount(), c.viaProxy ? 1u : 0u) << c.name;
        EXPECT_EQ(cloud->requestCount(), c.viaProxy ? 0u : 1u) << c.name;
    }
}

// Each hop of a redirect gets the proxy settings of its own address: here
// the first goes directly (no_proxy), the second through the proxy.
TEST_F(DotenvProxy, EachRedirectHopIsRoutedOnItsOwn)
{
    cloud->setHandler([](const httpd::Request&) {
        httpd::Response response;
        response.status = 307;
        response.headers.set("Location", "http://moved.invalid/api/health");
        return response;
    });
    load("http_proxy=" + proxy->baseUrl() + "\nno_proxy=127.0.0.1\n");
    EXPECT_TRUE(CanPhoneHome(configFor(cloud->baseUrl() + "/api"), options));
    ASSERT_EQ(cloud->requestCount(), 1u);
    auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://moved.invalid/api/health");
    EXPECT_FALSE(requests[0].headers.has("Authorization")) << "another host";
}

// Without proxy variables in the agent's environment nothing goes through a
// proxy, whatever the process environment says: it is not read behind the
// agent's back.
TEST_F(DotenvProxy, TheProcessEnvironmentIsNotReadBehindTheAgentsBack)
{
    // No other thread reads the environment while these change.
    ::setenv("http_proxy", proxy->baseUrl().c_str(), 1);
    ::setenv("no_proxy", "", 1);
    ::setenv("NO_PROXY", "", 1);
    load("TAVIX_CORE_API_URL=" + cloud->baseUrl() + "\n");
    std::string token = TavixToken(configFor(cloud->baseUrl()), options).value_or("");
    ::unsetenv("http_proxy");
    test::NoProxyForLoopback().SetUp();
    EXPECT_EQ(token, "direct");
    EXPECT_EQ(proxy->requestCount(), 0u);
}

}  // namespace
}  // namespace tavix::cloud
