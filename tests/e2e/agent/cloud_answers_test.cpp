// The tavix binary against a loopback server playing the cloud (or a proxy
// in front of it): proxies given in ".env" alone, answers it must survive
// (a huge health answer, bytes that are not UTF-8) and broken answers whose
// secrets must stay out of the log.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "config/config_file.h"
#include "httpd/http_server.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

const std::string secret = "QzX9kWv7pass";
constexpr auto aCycle = 25s;

class CloudAnswers : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (tavix) {
            tavix->signal(SIGTERM);
            (void)tavix->wait(10s);
        }
    }

    void serve(httpd::Handler handler)
    {
        auto started = httpd::Server::start(std::move(handler));
        ASSERT_TRUE(started) << started.error().text();
        server = std::move(*started);
    }

    void start(const std::string& dotenv)
    {
        dir.write(".env", dotenv);
        tavix = std::make_unique<ChildProcess>(TAVIX_BINARY, std::vector<std::string>{"-v"},
                                               ChildProcess::Options{dir.path(), minimalEnvironment()});
    }

    // A box registered as 77, with or without connection string and token.
    void registered(const std::string& connectionString, const std::string& token)
    {
        auto content = config::formatConfigFile("dev-1", "CODE", "77", connectionString, {}, token);
        ASSERT_TRUE(content);
        dir.write("tavix.conf", *content);
    }

    std::string log() const { return tavix->stdoutText() + tavix->stderrText(); }

    ScratchDir dir;
    std::unique_ptr<httpd::Server> server;
    std::unique_ptr<ChildProcess> tavix;
};

// The cloud's answers by path, wherever the path stands in the target (a
// request through a proxy names the whole address).
httpd::Response cloudAnswer(const httpd::Request& request)
{
    if (request.path.ends_with("/health"))
        return httpd::Response::json(200, "{}");
    if (request.path.ends_with("/tavixes"))
        return httpd::Response::json(200, R"({"activationCode":"CODE","deviceIdentifier":"dev-1","tavixId":77})");
    return httpd::Response::json(200, R"({"connectionString":"","tavixId":77})");
}

TEST_F(CloudAnswers, ProxyGivenOnlyInDotenvCarriesEveryCloudCall)
{
    serve(cloudAnswer);
    // The cloud's name resolves nowhere: only the proxy reaches it.
    start("TAVIX_CORE_API_URL=http://core.invalid/api\nhttp_proxy=" + server->baseUrl() + "\n");
    ASSERT_TRUE(tavix->waitForOutput("no connection string found, continuing polling", aCycle)) << log();
    auto requests = server->requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "http://core.invalid/api/health");
    EXPECT_EQ(requests[1].target, "http://core.invalid/api/tavixes");
    EXPECT_EQ(requests[2].target, "http://core.invalid/api/tavixes/77");
    EXPECT_NE(dir.read("tavix.conf").find("TAVIX_IDENTIFIER=dev-1"), std::string::npos) << dir.read("tavix.conf");
}

TEST_F(CloudAnswers, HugeHealthAnswerAndStrayLatin1BytesKeepTheBoxGoing)
{
    serve([](const httpd::Request& request) {
        if (request.path == "/health") {
            httpd::Response response = httpd::Response::json(200, std::string(64 * 1024, ' '));
            response.endlessBody = true;
            return response;
        }
        if (request.path == "/tavixes")
            return httpd::Response::json(200, "{\"shop\":\"Caf\xE9\",\"activationCode\":\"CODE\","
                                              "\"deviceIdentifier\":\"dev-1\",\"tavixId\":77}");
        return httpd::Response::json(200, "{\"note\":\"d\xE9j\xE0\",\"connectionString\":\"\"}");
    });
    start("TAVIX_CORE_API_URL=" + server->baseUrl() + "\n");
    ASSERT_TRUE(tavix->waitForOutput("no connection string found, continuing polling", aCycle)) << log();
    EXPECT_NE(dir.read("tavix.conf").find("TAVIX_ACTIVATION_CODE=CODE"), std::string::npos) << dir.read("tavix.conf");
    EXPECT_EQ(tavix->wait(0ms), std::nullopt) << "still running:\n" << log();
}

TEST_F(CloudAnswers, BrokenPollingAnswerKeepsTheBrokerPasswordOutOfTheLog)
{
    serve([](const httpd::Request& request) {
        if (request.path == "/health")
            return httpd::Response::json(200, "");
        return httpd::Response::json(200, R"({"tavixId":77,"connectionString":"amqp://box:)" + secret);
    });
    registered("", "");
    start("TAVIX_CORE_API_URL=" + server->baseUrl() + "\n");
    ASSERT_TRUE(tavix->waitForOutput("decoding TavixTokenResponse: malformed JSON", aCycle)) << log();
    EXPECT_EQ(log().find(secret.substr(0, 4)), std::string::npos) << log();
}

TEST_F(CloudAnswers, TruncatedTokenAnswerKeepsTheTokenOutOfTheLog)
{
    serve([](const httpd::Request& request) {
        if (request.path == "/health")
            return httpd::Response::json(200, "");
        return httpd::Response::json(200, R"({"connectionString":"amqp://b/","tavixToken":")" + secret);
    });
    registered("amqp://127.0.0.1:1/", "");
    start("TAVIX_CORE_API_URL=" + server->baseUrl() + "\n");
    EXPECT_EQ(tavix->wait(aCycle), base::Termination::exited(1)) << log();
    EXPECT_NE(log().find("decoding TavixTokenResponse: malformed JSON"), std::string::npos) << log();
    EXPECT_EQ(log().find(secret.substr(0, 4)), std::string::npos) << log();
}

TEST_F(CloudAnswers, CredentialsOfTheCoreApiAddressStayOutOfTheLog)
{
    // Registration fails against an address whose server closes at once.
    serve([](const httpd::Request& request) {
        if (request.path == "/health")
            return httpd::Response::json(200, "");
        httpd::Response response;
        response.status = 302;
        response.headers.set("Location", "ftp://box:" + secret + "@127.0.0.1/");
        return response;
    });
    const std::string hostPort = server->baseUrl().substr(std::string("http://").size());
    start("TAVIX_CORE_API_URL=http://box:" + secret + "@" + hostPort + "\n");
    ASSERT_TRUE(tavix->waitForOutput("redirect to unsupported protocol scheme", aCycle)) << log();
    EXPECT_NE(log().find("Post \"http://" + hostPort + "/tavixes\""), std::string::npos) << log();
    EXPECT_EQ(log().find(secret.substr(0, 4)), std::string::npos) << log();
}

}  // namespace
}  // namespace tavix::test
