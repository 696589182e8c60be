#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::cloud {

// Looks up one environment variable; nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The proxy of one request as libcurl would take it from the environment.
struct ProxySettings {
    // Proxy address; empty: connect directly.
    std::string proxy;
    // Hosts reached directly whatever `proxy` says (libcurl's no-proxy list:
    // comma-separated names or addresses, "*" for all); empty: none.
    std::string noProxy;

    bool operator==(const ProxySettings&) const = default;
};

// The usual proxy variables, for a request whose address has `scheme` (any
// letter case):
// - the proxy is "<scheme>_proxy" in lower case, else "<SCHEME>_PROXY" in
//   upper case (HTTP_PROXY for http too: libcurl leaves it out for fear of
//   CGI programs, which get it from a request's "Proxy:" header, but the
//   agent is no CGI program and the box's set-up may name only HTTP_PROXY);
//   failing both, "all_proxy", else "ALL_PROXY";
// - the no-proxy list is "no_proxy", else "NO_PROXY".
// A variable that is set counts even when empty, so an empty lower-case name
// hides its upper-case form; an empty proxy means no proxy.
[[nodiscard]] ProxySettings proxyFromEnvironment(std::string_view scheme, const EnvironmentLookup& lookup);

// `address` (an absolute URL or a proxy setting such as "user:pw@proxy:3128")
// without its user information: "https://user:pw@host/api" becomes
// "https://host/api". Used wherever an address may reach a log line.
[[nodiscard]] std::string withoutUserinfo(std::string_view address);

// The user information of `address` ("user:pw"), without the '@'; empty when
// it has none.
[[nodiscard]] std::string userinfoOf(std::string_view address);

}  // namespace tavix::cloud
