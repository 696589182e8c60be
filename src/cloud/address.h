#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavix::cloud {

// An absolute or relative address split into its parts (RFC 3986). Parts
// keep their escaped form.
struct Address {
    std::string scheme;  // lower case; empty when absent
    bool hasAuthority = false;
    std::string authority;  // userinfo@host:port
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The address as text; bytes that may not stand in a path are escaped.
    [[nodiscard]] std::string text() const;
};

// Parses an address, refusing control characters, bad escapes, a bad port,
// a missing scheme before ':' and a colon in the first segment of a relative
// path.
[[nodiscard]] base::Result<Address> parseAddress(std::string_view text);

// RFC 3986 section 5.2.4.
[[nodiscard]] std::string removeDotSegments(std::string_view path);

// Resolves a reference that is a relative path (no scheme, authority, query
// or fragment) against `base`: scheme and authority of `base`, the merged
// path with dot segments removed, no query, no fragment.
[[nodiscard]] Address resolveRelativePath(const Address& base, std::string_view relativePath);

// The address of an API operation: `operationPath` (beginning with "/") made
// relative ("." in front) and resolved against `server`. With a server
// "http://h/api/" the operation "/tavixes" goes to "http://h/api/tavixes".
[[nodiscard]] base::Result<std::string> operationAddress(std::string_view server, std::string_view operationPath);

// Escapes text for use as one path segment (a path parameter of style
// "simple").
[[nodiscard]] std::string escapePathSegment(std::string_view text);

}  // namespace tavix::cloud
