#include "cloud/proxy_settings.h"

#include <initializer_list>

#include "base/ascii.h"

namespace tavix::cloud {
namespace {

// The first of `names` that is set.
std::optional<std::string> firstSet(const EnvironmentLookup& lookup, std::initializer_list<std::string> names)
{
    for (const std::string& name : names)
        if (auto value = lookup(name))
            return value;
    return std::nullopt;
}

bool isSchemeCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

ProxySettings proxyFromEnvironment(std::string_view scheme, const EnvironmentLookup& lookup)
{
    ProxySettings settings;
    if (!lookup)
        return settings;
    const std::string lower = base::asciiLower(scheme) + "_proxy";
    std::optional<std::string> proxy = firstSet(lookup, {lower, base::asciiUpper(lower)});
    if (!proxy)
        proxy = firstSet(lookup, {"all_proxy", "ALL_PROXY"});
    settings.proxy = proxy.value_or("");
    settings.noProxy = firstSet(lookup, {"no_proxy", "NO_PROXY"}).value_or("");
    return settings;
}

namespace {

// Where the user information of `address` stands: between "<scheme>://" (or
// the start, for an address without a scheme) and the last '@' before the
// path. Its offset and length with the '@'; length 0 when there is none.
std::pair<std::size_t, std::size_t> userinfoSpan(std::string_view address)
{
    std::size_t start = 0;
    if (std::size_t separator = address.find("://"); separator != std::string_view::npos) {
        bool scheme = separator > 0;
        for (std::size_t i = 0; i < separator && scheme; ++i)
            scheme = isSchemeCharacter(address[i]);
        if (scheme)
            start = separator + 3;
    }
    std::size_t end = address.find_first_of("/?#", start);
    if (end == std::string_view::npos)
        end = address.size();
    std::size_t at = address.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos)
        return {start, 0};
    return {start, at + 1};
}

}  // namespace

std::string withoutUserinfo(std::string_view address)
{
    auto [start, length] = userinfoSpan(address);
    std::string out(address);
    out.erase(start, length);
    return out;
}

std::string userinfoOf(std::string_view address)
{
    auto [start, length] = userinfoSpan(address);
    return length == 0 ? std::string() : std::string(address.substr(start, length - 1));
}

}  // namespace tavix::cloud
