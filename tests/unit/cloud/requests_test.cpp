#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/core_client.h"
#include "cloud/core_types.h"

namespace tavix::cloud {
namespace {

constexpr const char* server = "http://core.example/api/";

TEST(RecordEncoding, BodiesOnTheWire)
{
    struct Case {
        const char* name;
        base::Result<std::string> encoded;
        std::string expected;
    };
    nlohmann::json members = {{"zeta", 1}, {"alpha", "x"}};
    const Case cases[] = {
        {"empty registration object", encodeJson(PostTavixesJSONRequestBody::object()), "{}"},
        {"registration members sorted", encodeJson(members), R"({"alpha":"x","zeta":1})"},
        {"token body", encodeJson(PostTavixesTokenJSONRequestBody{"X"}), R"({"deviceIdentifier":"X"})"},
        {"token body, empty identifier", encodeJson(PostTavixesTokenJSONRequestBody{}), R"({"deviceIdentifier":""})"},
        {"token body, quotes escaped", encodeJson(PostTavixesTokenJSONRequestBody{"a\"b"}),
         R"({"deviceIdentifier":"a\"b"})"},
        {"peripheral, absent name", encodeJson(TavixPeripheralCreate{"0fe6-1", std::nullopt, "CASH_DRAWER"}),
         R"({"identifier":"0fe6-1","type":"CASH_DRAWER"})"},
        {"peripheral, empty name", encodeJson(TavixPeripheralCreate{"0fe6-1", "", "RECEIPT_PRINTER"}),
         R"({"identifier":"0fe6-1","name":"","type":"RECEIPT_PRINTER"})"},
        {"peripheral, name", encodeJson(TavixPeripheralCreate{"i", "Epson", "unknown_type"}),
         R"({"identifier":"i","name":"Epson","type":"unknown_type"})"},
        {"invalid UTF-8 replaced", encodeJson(PostTavixesTokenJSONRequestBody{"a\xff"}),
         "{\"deviceIdentifier\":\"a\xEF\xBF\xBD\"}"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.encoded.has_value()) << c.name;
        EXPECT_EQ(*c.encoded, c.expected) << c.name;
    }
}

TEST(RequestBuilders, MethodHeadersAndBody)
{
    struct Case {
        const char* name;
        base::Result<Request> request;
        std::string method;
        std::optional<std::string> contentType;
        std::string body;
    };
    const Case cases[] = {
        {"registration", NewPostTavixesRequest(server, PostTavixesJSONRequestBody::object()), "POST",
         "application/json", "{}"},
        {"token", NewPostTavixesTokenRequest(server, 17, {"X"}), "POST", "application/json",
         R"({"deviceIdentifier":"X"})"},
        {"peripheral", NewPostTavixesPeripheralsRequest(server, 17, {"i", std::nullopt, "CASH_DRAWER"}), "POST",
         "application/json", R"({"identifier":"i","type":"CASH_DRAWER"})"},
        {"health", NewGetHealthRequest(server), "GET", std::nullopt, ""},
        {"registration with body", NewPostTavixesRequestWithBody(server, "text/plain", "raw"), "POST", "text/plain",
         "raw"},
        {"token with body", NewPostTavixesTokenRequestWithBody(server, 1, "application/x", "b"), "POST",
         "application/x", "b"},
        {"peripheral with body", NewPostTavixesPeripheralsRequestWithBody(server, 1, "application/y", "c"), "POST",
         "application/y", "c"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.request.has_value()) << c.name;
        EXPECT_EQ(c.request->method, c.method) << c.name;
        EXPECT_EQ(c.request->headers.get("content-type"), c.contentType) << c.name;
        EXPECT_EQ(c.request->headers.fields().size(), c.contentType ? 1u : 0u) << c.name;
        EXPECT_EQ(c.request->body, c.body) << c.name;
        EXPECT_EQ(c.request->context, nullptr) << c.name;
    }
}

TEST(BearerTokenEditor, SetsOrReplacesAuthorization)
{
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::string> before;
        std::string expected;
    };
    for (const Case& c : {
             Case{"token", "tok", std::nullopt, "Bearer tok"},
             Case{"empty token", "", std::nullopt, "Bearer "},
             Case{"replaces an earlier value", "tok", "Basic dXNlcg==", "Bearer tok"},
         }) {
        Request request;
        if (c.before)
            request.headers.add("authorization", *c.before);
        auto status = bearerTokenEditor(c.token)(Context::background(), request);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(request.headers.get("Authorization"), c.expected) << c.name;
        EXPECT_EQ(request.headers.fields().size(), 1u) << c.name;
    }
}

TEST(NewClientOptions, AppliedInOrderAndTheFirstFailureEndsConstruction)
{
    std::vector<std::string> ran;
    auto note = [&](std::string name, bool ok) -> ClientOption {
        return [&ran, name, ok](Client&) -> base::Status {
            ran.push_back(name);
            if (!ok)
                return base::fail("option " + name + " failed");
            return {};
        };
    };
    auto client = NewClient("http://core.example", {note("a", true), note("b", false), note("c", true)});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().text(), "option b failed");
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
}

TEST(NewClientOptions, EditorsKeptInOrderAndDefaultExecutorSet)
{
    auto client = NewClient("http://core.example",
                            {WithRequestEditorFn(bearerTokenEditor("a")), WithRequestEditorFn(bearerTokenEditor("b"))});
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->RequestEditors.size(), 2u);
    EXPECT_NE(client->Client, nullptr);

    Request request;
    ASSERT_TRUE(client->applyEditors(Context::background(), request, {}).has_value());
    EXPECT_EQ(request.headers.get("Authorization"), "Bearer b");
}

TEST(ApplyEditors, ClientWideFirstThenPerCallAndStopsAtTheFirstFailure)
{
    std::vector<std::string> ran;
    auto editor = [&](std::string name, bool ok) -> RequestEditorFn {
        return [&ran, name, ok](const Context&, Request&) -> base::Status {
            ran.push_back(name);
            if (!ok)
                return base::fail(name + " refused");
            return {};
        };
    };
    Client client;
    client.RequestEditors = {editor("client1", true), editor("client2", true)};
    Request request;
    ASSERT_TRUE(client.applyEditors(Context::background(), request, {editor("call1", true), editor("call2", true)}));
    EXPECT_EQ(ran, (std::vector<std::string>{"client1", "client2", "call1", "call2"}));

    ran.clear();
    client.RequestEditors = {editor("client1", false), editor("client2", true)};
    auto status = client.applyEditors(Context::background(), request, {editor("call1", true)});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().text(), "client1 refused");
    EXPECT_EQ(ran, (std::vector<std::string>{"client1"}));
}

}  // namespace
}  // namespace tavix::cloud
