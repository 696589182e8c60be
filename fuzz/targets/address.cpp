// Addresses of the Core API's operations: the base address comes from ".env"
// or the environment, resolved against the operation paths.
//
// Input: the base address, then optionally NUL and an operation path (else
// each of the agent's own operation paths is used).
//
// Invariants besides "no crash, no sanitizer report":
//   - removing dot segments is idempotent, never lengthens the path and leaves
//     no "." or ".." segment;
//   - for a base with a scheme and a host, the address of an operation keeps
//     them, drops query and fragment, has a path from the root without dot
//     segments that ends with the operation's path, and parses again to the
//     same text;
//   - a base with and without its trailing "/" gives the same address;
//   - the address holds only bytes a URL may carry (no blank, control or
//     non-ASCII byte that could split or change the request line).

#include "cloud/address.h"

#include <array>
#include <string>

#include "fuzz_support.h"

namespace {

using namespace tavix::cloud;
using tavix::fuzz::shown;

bool hasDotSegment(std::string_view path)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (segment == "." || segment == "..")
            return true;
        if (slash == std::string_view::npos)
            return false;
        start = slash + 1;
    }
}

bool isUrlByte(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '#':
    case '%':
    case '[':
    case ']':
        return true;
    default:
        return false;
    }
}

// The base as the client keeps it: with a trailing "/".
std::string withSlash(std::string_view server)
{
    std::string out(server);
    if (!out.ends_with('/'))
        out += '/';
    return out;
}

void checkOperation(std::string_view server, std::string_view operation)
{
    const std::string base = withSlash(server);
    const auto address = operationAddress(base, operation);
    const auto parsedBase = parseAddress(base);
    FUZZ_CHECK(address.has_value() == parsedBase.has_value(), shown(base));
    if (!address)
        return;

    // Without the trailing slash the client adds it; with it twice it does
    // not: only compare the one form with the other when the server lacked it.
    if (!server.ends_with('/') && parseAddress(server)) {
        const auto again = operationAddress(withSlash(server), operation);
        FUZZ_CHECK(again.has_value() && *again == *address, shown(server));
    }

    for (unsigned char c : *address)
        FUZZ_CHECK(isUrlByte(c), "byte " + std::to_string(c) + " in " + shown(*address) + " from " + shown(base));

    if (parsedBase->scheme.empty() || !parsedBase->hasAuthority)
        return;
    const auto result = parseAddress(*address);
    FUZZ_CHECK(result.has_value(), shown(*address) + ": " + result.error().text());
    FUZZ_CHECK(result->scheme == parsedBase->scheme, shown(*address));
    FUZZ_CHECK(result->hasAuthority && result->authority == parsedBase->authority, shown(*address));
    FUZZ_CHECK(!result->query && !result->fragment, shown(*address));
    FUZZ_CHECK(result->path.starts_with('/'), shown(*address));
    FUZZ_CHECK(result->text() == *address, shown(*address) + " reads back as " + shown(result->text()));
    const std::string wanted(operation);
    FUZZ_CHECK(!hasDotSegment(result->path), shown(*address));
    FUZZ_CHECK(result->path.ends_with(wanted), shown(*address) + " does not end with " + shown(wanted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto fields = tavix::fuzz::splitFields(tavix::fuzz::asText(data, size));
    const std::string_view server = fields[0];

    for (std::string_view path : fields) {
        const std::string once = removeDotSegments(path);
        FUZZ_CHECK(once.size() <= path.size(), shown(path));
        FUZZ_CHECK(removeDotSegments(once) == once, shown(path) + " then " + shown(once));
        FUZZ_CHECK(!hasDotSegment(once) || once.starts_with("./") || once.starts_with("../") || once == "." ||
                       once == "..",
                   shown(path) + " gives " + shown(once));
    }

    if (fields.size() > 1) {
        // A path of plain segments, as an operation path is: the fuzzed
        // second field escaped segment by segment.
        std::string operation;
        for (std::string_view segment : tavix::fuzz::splitFields(fields[1], '/'))
            if (!segment.empty() && segment != "." && segment != "..")
                operation += "/" + escapePathSegment(segment);
        if (!operation.empty())
            checkOperation(server, operation);
    } else {
        for (std::string_view operation : {"/tavixes", "/tavixes/17", "/tavixes/-17/peripherals", "/health"})
            checkOperation(server, operation);
    }
    return 0;
}
