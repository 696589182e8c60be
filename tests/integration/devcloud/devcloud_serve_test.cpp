// `devcloud serve` as a process, driven over HTTP and by further devcloud
// processes sharing its state file.

#include <signal.h>

#include <regex>

#include "devcloud_helpers.h"
#include "support/scratch_dir.h"

namespace tavix::test::devcloud_tests {
namespace {

constexpr const char* brokerUrl = "amqp://guest:guest@127.0.0.1:5672/";

TEST(DevcloudServe, BoxGetsConnectionStringAndTokenOnceAnOperatorActivatesIt)
{
    ScratchDir dir;
    const std::string state = (dir / "state.json").string();
    ServeProcess serve({"--state", state, "--broker-url", brokerUrl});
    ASSERT_NE(serve.port(), 0) << serve.child().stdoutText() << serve.child().stderrText();

    const HttpAnswer registered = httpRequest(serve.port(), "POST", "/tavixes", "{}");
    ASSERT_EQ(registered.status, 200) << registered.body;
    const auto record = parseJson(registered.body);
    ASSERT_TRUE(record.is_object()) << registered.body;
    EXPECT_EQ(record["tavixId"], 1);
    const std::string code = record["activationCode"].get<std::string>();
    const std::string identifier = record["deviceIdentifier"].get<std::string>();
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z0-9]{6}"))) << code;
    EXPECT_FALSE(identifier.empty());
    EXPECT_EQ(registered.body.find("\"activationCode\""), 1u) << "keys in the record's order: " << registered.body;
    EXPECT_NE(registered.head.find("application/json"), std::string::npos) << registered.head;

    const std::string tokenBody = nlohmann::json{{"deviceIdentifier", identifier}}.dump();
    const HttpAnswer waiting = httpRequest(serve.port(), "POST", "/tavixes/1", tokenBody);
    ASSERT_EQ(waiting.status, 200);
    EXPECT_EQ(parseJson(waiting.body), (nlohmann::json{{"connectionString", ""}, {"tavixId", 1}, {"tavixToken", ""}}));

    // Not the box's identifier, or no such box.
    EXPECT_EQ(httpRequest(serve.port(), "POST", "/tavixes/1", R"({"deviceIdentifier":"someone-else"})").status, 404);
    EXPECT_EQ(httpRequest(serve.port(), "POST", "/tavixes/2", tokenBody).status, 404);

    // An unknown code is refused and changes nothing.
    const Finished unknown = runDevcloud({"activate", "NOSUCH", "--state", state});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("NOSUCH"), std::string::npos) << unknown.err;

    // The operator types the code, in lower case as it happens.
    std::string typed = code;
    for (char& c : typed)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Finished activated = runDevcloud({"activate", typed, "--state", state});
    ASSERT_EQ(activated.status, 0) << activated.err;

    const HttpAnswer ready = httpRequest(serve.port(), "POST", "/tavixes/1", tokenBody);
    ASSERT_EQ(ready.status, 200);
    const auto answer = parseJson(ready.body);
    EXPECT_EQ(answer["connectionString"], brokerUrl);
    EXPECT_EQ(answer["tavixId"], 1);
    const std::string token = answer["tavixToken"].get<std::string>();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    // The same answer on the next call: the token stays.
    EXPECT_EQ(parseJson(httpRequest(serve.port(), "POST", "/tavixes/1", tokenBody).body)["tavixToken"], token);

    const Finished listing = runDevcloud({"boxes", "--state", state});
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(listing.out.find("Box 1"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find(code), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find(" activated"), std::string::npos) << listing.out;

    // One readable line per request.
    EXPECT_TRUE(serve.child().waitForStdout("POST /tavixes -> 200", 5s)) << serve.child().stdoutText();
    EXPECT_TRUE(serve.child().waitForStdout("POST /tavixes/2 -> 404", 5s)) << serve.child().stdoutText();

    serve.child().signal(SIGTERM);
    EXPECT_EQ(serve.child().wait(10s), base::Termination::exited(0));
}

TEST(DevcloudServe, HealthStatusIsSetAtStartAndSwitchedWhileServing)
{
    ScratchDir dir;
    const std::string state = (dir / "state.json").string();
    ServeProcess serve({"--state", state, "--health-status", "503"});
    ASSERT_NE(serve.port(), 0) << serve.child().stderrText();

    EXPECT_EQ(httpRequest(serve.port(), "GET", "/health").status, 503);
    ASSERT_EQ(runDevcloud({"health", "200", "--state", state}).status, 0);
    EXPECT_EQ(httpRequest(serve.port(), "GET", "/health").status, 200);
    ASSERT_EQ(runDevcloud({"health", "500", "--state", state}).status, 0);
    EXPECT_EQ(httpRequest(serve.port(), "GET", "/health").status, 500);
    EXPECT_EQ(runDevcloud({"health", "abc", "--state", state}).status, 2);

    serve.child().signal(SIGINT);
    EXPECT_EQ(serve.child().wait(10s), base::Termination::exited(0));
}

TEST(DevcloudServe, PeripheralsNeedTheBoxsBearerToken)
{
    ScratchDir dir;
    const std::string state = (dir / "state.json").string();
    ServeProcess serve({"--state", state, "--auto-activate"});
    ASSERT_NE(serve.port(), 0) << serve.child().stderrText();

    const auto box = parseJson(httpRequest(serve.port(), "POST", "/tavixes", "{}").body);
    const auto other = parseJson(httpRequest(serve.port(), "POST", "/tavixes", "{}").body);
    ASSERT_TRUE(box.is_object() && other.is_object());
    ASSERT_EQ(other["tavixId"], 2);
    const auto tokenOf = [&](const nlohmann::json& registered) {
        const std::string id = std::to_string(registered["tavixId"].get<int>());
        const auto answer =
            parseJson(httpRequest(serve.port(), "POST", "/tavixes/" + id,
                                  nlohmann::json{{"deviceIdentifier", registered["deviceIdentifier"]}}.dump())
                          .body);
        EXPECT_EQ(answer["connectionString"], "amqp://guest:guest@127.0.0.1:5672/") << "activated at once";
        return answer["tavixToken"].get<std::string>();
    };
    const std::string token = tokenOf(box);
    const std::string otherToken = tokenOf(other);
    ASSERT_FALSE(token.empty());
    ASSERT_NE(token, otherToken);

    const std::string drawer = R"({"identifier":"04165011","type":"CASH_DRAWER"})";
    EXPECT_EQ(httpRequest(serve.port(), "POST", "/tavixes/1/peripherals", drawer).status, 401);
    EXPECT_EQ(httpRequest(serve.port(), "POST", "/tavixes/1/peripherals", drawer, {"Authorization: Bearer "}).status,
              401);
    EXPECT_EQ(
        httpRequest(serve.port(), "POST", "/tavixes/1/peripherals", drawer, {"Authorization: Bearer " + otherToken})
            .status,
        401);

    const HttpAnswer created =
        httpRequest(serve.port(), "POST", "/tavixes/1/peripherals",
                    R"({"identifier":"04165011","name":"","type":"CASH_DRAWER"})", {"Authorization: Bearer " + token});
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"tavixId":1,"tavixPeripheralId":1,"identifier":"04165011","name":"","status":"ACTIVE",)"
                            R"("type":"CASH_DRAWER"})");
    const HttpAnswer printer =
        httpRequest(serve.port(), "POST", "/tavixes/1/peripherals",
                    R"({"identifier":"0fe60811","type":"RECEIPT_PRINTER"})", {"Authorization: Bearer " + token});
    ASSERT_EQ(printer.status, 200) << printer.body;
    EXPECT_EQ(parseJson(printer.body)["tavixPeripheralId"], 2);

    const Finished listing = runDevcloud({"boxes", "--state", state});
    EXPECT_NE(listing.out.find("CASH_DRAWER  04165011"), std::string::npos) << listing.out;
    EXPECT_NE(listing.out.find("RECEIPT_PRINTER  0fe60811"), std::string::npos) << listing.out;
}

TEST(DevcloudCommandLine, UsageAndWrongUsage)
{
    const Finished help = runDevcloud({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: devcloud"), std::string::npos);
    EXPECT_EQ(runDevcloud({}).status, 2);
    EXPECT_EQ(runDevcloud({"fly"}).status, 2);
    EXPECT_EQ(runDevcloud({"serve", "--port"}).status, 2);
    EXPECT_EQ(runDevcloud({"request", "only-a-queue"}).status, 2);
}

}  // namespace
}  // namespace tavix::test::devcloud_tests
