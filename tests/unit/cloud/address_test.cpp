#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "cloud/address.h"
#include "cloud/core_client.h"

namespace tavix::cloud {
namespace {

// A client whose executor is never used: these tests only build requests.
Client clientFor(const std::string& server)
{
    auto client = NewClient(server, std::vector<ClientOption>{});
    EXPECT_TRUE(client.has_value());
    return client.value_or(Client{});
}

struct AddressCase {
    const char* name;
    std::string server;
    std::string expectedServer;  // Client::Server after NewClient
    std::string root;            // where the operation paths land
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

class OperationAddresses : public testing::TestWithParam<AddressCase> {};

TEST_P(OperationAddresses, ResolveAgainstTheBaseAddress)
{
    const AddressCase& c = GetParam();
    Client client = clientFor(c.server);
    EXPECT_EQ(client.Server, c.expectedServer);

    auto health = NewGetHealthRequest(client.Server);
    auto tavixes = NewPostTavixesRequest(client.Server, PostTavixesJSONRequestBody::object());
    auto token = NewPostTavixesTokenRequest(client.Server, 17, {"X"});
    auto peripherals = NewPostTavixesPeripheralsRequest(client.Server, 17, {"id", std::nullopt, "CASH_DRAWER"});
    ASSERT_TRUE(health && tavixes && token && peripherals);
    EXPECT_EQ(health->url, c.root + "health");
    EXPECT_EQ(tavixes->url, c.root + "tavixes");
    EXPECT_EQ(token->url, c.root + "tavixes/17");
    EXPECT_EQ(peripherals->url, c.root + "tavixes/17/peripherals");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OperationAddresses,
    testing::Values(
        AddressCase{"host only", "http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        AddressCase{"host with slash", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        AddressCase{"base path", "http://core.example/api", "http://core.example/api/", "http://core.example/api/"},
        AddressCase{"base path with slash", "http://core.example/api/", "http://core.example/api/",
                    "http://core.example/api/"},
        AddressCase{"deeper base path", "https://core.example:8443/v1/core", "https://core.example:8443/v1/core/",
                    "https://core.example:8443/v1/core/"},
        AddressCase{"scheme in capitals", "HTTP://core.example/api/", "HTTP://core.example/api/",
                    "http://core.example/api/"},
        AddressCase{"IPv6 host", "http://[::1]:9000/api", "http://[::1]:9000/api/", "http://[::1]:9000/api/"},
        AddressCase{"dot segments in the base", "http://core.example/a/../b/./", "http://core.example/a/../b/./",
                    "http://core.example/b/"},
        AddressCase{"query and fragment of the base dropped", "http://core.example/api/?x=1#top",
                    "http://core.example/api/?x=1#top/", "http://core.example/api/"},
        // NewClient appends its "/" to the whole text, so here it lands in
        // the query and the base path keeps no trailing "/": the last path
        // segment is replaced, as reference resolution does.
        AddressCase{"query after a path without slash", "http://core.example/api?x=1", "http://core.example/api?x=1/",
                    "http://core.example/"},
        AddressCase{"escaped base path kept", "http://core.example/a%20b/", "http://core.example/a%20b/",
                    "http://core.example/a%20b/"},
        AddressCase{"empty base", "", "/", "/"}),
    [](const testing::TestParamInfo<AddressCase>& caseInfo) {
        std::string name;
        for (char ch : std::string(caseInfo.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(OperationAddresses, BuildersAloneMergeLikeReferenceResolution)
{
    // Without NewClient's trailing "/", the last base segment is replaced.
    auto request = NewGetHealthRequest("http://core.example/api");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->url, "http://core.example/health");
}

TEST(OperationAddresses, NegativeIdInDecimal)
{
    auto request = NewPostTavixesTokenRequest("http://core.example/", -5, {"X"});
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->url, "http://core.example/tavixes/-5");
}

TEST(OperationAddresses, UnparsableBasesFail)
{
    struct Bad {
        std::string server;
        std::string message;
    };
    for (const Bad& bad : {
             Bad{"http://core.example:port/", "invalid port \":port\" after host"},
             Bad{"http://core.example/%zz/", "invalid URL escape \"%zz\""},
             Bad{"http://core example/", "invalid character \" \" in host name"},
             Bad{"http://core.example/\n", "invalid control character in URL"},
             Bad{":core.example/", "missing protocol scheme"},
             Bad{"1http://core.example/", "first path segment in URL cannot contain colon"},
         }) {
        auto request = NewPostTavixesRequest(bad.server, PostTavixesJSONRequestBody::object());
        ASSERT_FALSE(request.has_value()) << bad.server;
        EXPECT_EQ(request.error().text(), "parse \"" + bad.server + "\": " + bad.message);
    }
}

TEST(OperationAddresses, UserInformationAURLCannotCarryFails)
{
    // Bytes that would reach the request address unescaped. The error names
    // the address without its user information (a password) and quotes no
    // part of it.
    struct Bad {
        std::string server;
        std::string reason;
        std::string userinfo;
    };
    for (const Bad& bad : {
             Bad{"http://us er@core.example/", "net/url: invalid userinfo", "us er"},
             Bad{"http://\xff@core.example/", "net/url: invalid userinfo", "\xff"},
             Bad{"http://u\"x@core.example/", "net/url: invalid userinfo", "u\"x"},
             Bad{"http://u:p%zz@core.example/", "net/url: invalid userinfo", "p%zz"},
             Bad{"http://u:secret@core.example:port/", "invalid port \":port\" after host", "secret"},
         }) {
        auto request = NewGetHealthRequest(bad.server);
        ASSERT_FALSE(request.has_value()) << bad.server;
        EXPECT_NE(request.error().text().find(bad.reason), std::string::npos) << request.error().text();
        EXPECT_EQ(request.error().text().find(bad.userinfo), std::string::npos) << request.error().text();
        EXPECT_NE(request.error().text().find("core.example"), std::string::npos) << request.error().text();
    }
}

TEST(OperationAddresses, UserInformationKept)
{
    auto request = NewGetHealthRequest("http://u%40x:p;w=1@core.example/");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->url, "http://u%40x:p;w=1@core.example/health");
}

TEST(RemoveDotSegments, ExamplesOfTheStandard)
{
    EXPECT_EQ(removeDotSegments("/a/b/c/./../../g"), "/a/g");
    EXPECT_EQ(removeDotSegments("mid/content=5/../6"), "mid/6");
    EXPECT_EQ(removeDotSegments("/api/./tavixes"), "/api/tavixes");
    EXPECT_EQ(removeDotSegments("/../x"), "/x");
    EXPECT_EQ(removeDotSegments("/a/.."), "/");
}

}  // namespace
}  // namespace tavix::cloud
