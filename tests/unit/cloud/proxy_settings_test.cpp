#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cloud/proxy_settings.h"

namespace tavix::cloud {
namespace {

struct ProxyCase {
    const char* name;
    std::map<std::string, std::string> environment;
    const char* scheme;
    ProxySettings expected;
};

TEST(ProxyFromEnvironment, FollowsTheUsualPrecedence)
{
    const ProxyCase cases[] = {
        {"nothing set", {}, "https", {}},
        {"lower-case https_proxy", {{"https_proxy", "http://p:1"}}, "https", {"http://p:1", ""}},
        {"upper-case HTTPS_PROXY", {{"HTTPS_PROXY", "http://P:1"}}, "https", {"http://P:1", ""}},
        {"lower case wins over upper case",
         {{"https_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://P:1"}},
         "https",
         {"http://p:1", ""}},
        {"empty lower case hides upper case and all_proxy",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://P:1"}, {"all_proxy", "http://a:1"}},
         "https",
         {"", ""}},
        {"http_proxy for http", {{"http_proxy", "http://p:1"}}, "http", {"http://p:1", ""}},
        {"HTTP_PROXY when http_proxy is unset", {{"HTTP_PROXY", "http://P:1"}}, "http", {"http://P:1", ""}},
        {"http_proxy before HTTP_PROXY",
         {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://P:1"}},
         "http",
         {"http://p:1", ""}},
        {"empty http_proxy hides HTTP_PROXY", {{"http_proxy", ""}, {"HTTP_PROXY", "http://P:1"}}, "http", {"", ""}},
        {"empty http_proxy hides HTTP_PROXY and all_proxy",
         {{"http_proxy", ""}, {"HTTP_PROXY", "http://P:1"}, {"all_proxy", "http://a:1"}},
         "http",
         {"", ""}},
        {"HTTP_PROXY before all_proxy",
         {{"HTTP_PROXY", "http://P:1"}, {"all_proxy", "http://a:1"}},
         "http",
         {"http://P:1", ""}},
        {"HTTP_PROXY does not serve https", {{"HTTP_PROXY", "http://P:1"}}, "https", {"", ""}},
        {"http_proxy does not serve https", {{"http_proxy", "http://p:1"}}, "https", {}},
        {"https_proxy does not serve http", {{"https_proxy", "http://p:1"}}, "http", {}},
        {"all_proxy for both", {{"all_proxy", "socks5://a:1"}}, "https", {"socks5://a:1", ""}},
        {"ALL_PROXY when all_proxy is unset", {{"ALL_PROXY", "http://A:1"}}, "http", {"http://A:1", ""}},
        {"all_proxy before ALL_PROXY",
         {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://A:1"}},
         "http",
         {"http://a:1", ""}},
        {"scheme proxy before all_proxy",
         {{"https_proxy", "http://p:1"}, {"all_proxy", "http://a:1"}},
         "https",
         {"http://p:1", ""}},
        {"scheme in upper case", {{"https_proxy", "http://p:1"}}, "HTTPS", {"http://p:1", ""}},
        {"no_proxy",
         {{"http_proxy", "http://p:1"}, {"no_proxy", "127.0.0.1,.local"}},
         "http",
         {"http://p:1", "127.0.0.1,.local"}},
        {"NO_PROXY when no_proxy is unset", {{"NO_PROXY", "*"}}, "https", {"", "*"}},
        {"no_proxy before NO_PROXY", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, "https", {"", "a"}},
        {"empty no_proxy hides NO_PROXY", {{"no_proxy", ""}, {"NO_PROXY", "b"}}, "https", {"", ""}},
    };
    for (const ProxyCase& c : cases) {
        auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.environment.find(std::string(name));
            if (it == c.environment.end())
                return std::nullopt;
            return it->second;
        };
        ProxySettings settings = proxyFromEnvironment(c.scheme, lookup);
        EXPECT_EQ(settings.proxy, c.expected.proxy) << c.name;
        EXPECT_EQ(settings.noProxy, c.expected.noProxy) << c.name;
    }
}

TEST(WithoutUserinfo, RemovesUserAndPasswordOnly)
{
    struct Case {
        const char* address;
        const char* clean;
        const char* userinfo;
    };
    const Case cases[] = {
        {"https://user:pw@core.example.com/api/tavixes", "https://core.example.com/api/tavixes", "user:pw"},
        {"https://token@core.example.com:8443/api", "https://core.example.com:8443/api", "token"},
        {"http://user:p@ss@h/x", "http://h/x", "user:p@ss"},
        {"http://u:pw@[::1]:80/x?y=@z#@f", "http://[::1]:80/x?y=@z#@f", "u:pw"},
        {"http://h/api/@home", "http://h/api/@home", ""},
        {"http://h?q=a@b", "http://h?q=a@b", ""},
        {"https://core.example.com/api", "https://core.example.com/api", ""},
        {"user:secret@proxy:3128", "proxy:3128", "user:secret"},
        {"admin:secret@core.example.com/api/tavixes", "core.example.com/api/tavixes", "admin:secret"},
        {"HTTP://U:P@H/", "HTTP://H/", "U:P"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutUserinfo(c.address), c.clean) << c.address;
        EXPECT_EQ(userinfoOf(c.address), c.userinfo) << c.address;
    }
}

}  // namespace
}  // namespace tavix::cloud
