/*
 * Splits URL text into parts, checks them, and joins a server address with an API path into the
 * URL of a request. operationAddress drives the main route: parseAddress cuts up and validates the
 * server text, resolveRelativePath merges the paths and cleans them with removeDotSegments, and
 * Address::text() writes the result. Parts stay percent-escaped throughout, so existing escapes
 * are neither decoded nor escaped again. The bad... helpers return an error text, and nullopt
 * means the part is acceptable.
 */
#include "cloud/address.h"

#include <cstdio>

#include "cloud/proxy_settings.h"

namespace tavix::cloud {
namespace {

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c)
{
    switch (c) {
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
        return true;
    default:
        return false;
    }
}

bool isPathChar(char c)
{
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// The unsigned parameter makes a byte such as 0xE9 print as "%E9"; a negative char would widen to
// an int with eight hex digits. The buffer holds '%', two digits and the terminating zero.
std::string percent(unsigned char c)
{
    char out[4];
    std::snprintf(out, sizeof out, "%%%02X", c);
    return out;
}

base::Error parseError(std::string_view text, std::string reason)
{
    // The address is shown without its user information (a password).
    return base::Error{"parse \"" + withoutUserinfo(text) + "\": " + std::move(reason)};
}

// Checks that every '%' starts a two-digit hexadecimal escape.
std::optional<std::string> badEscape(std::string_view part)
{
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%')
            continue;
        // The size test comes first so that no index runs past the end: in "a%2" the '%' is at 1,
        // and 1 + 2 reaches the size 3.
        if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) {
            std::string_view bad = part.substr(i, 3);
            return "invalid URL escape \"" + std::string(bad) + "\"";
        }
    }
    return std::nullopt;
}

std::optional<std::string> badHostPort(std::string_view hostPort)
{
    std::string_view host = hostPort;
    std::string_view port;
    if (hostPort.starts_with('[')) {
        std::size_t close = hostPort.find(']');
        if (close == std::string_view::npos)
            return std::string("missing ']' in host");
        host = hostPort.substr(0, close + 1);
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return "invalid port \"" + std::string(after) + "\" after host";
            port = after.substr(1);
        }
        // The brackets are stripped before the check. A colon is allowed here because IPv6
        // literals contain it.
        for (char c : host.substr(1, host.size() - 2))
            if (!isHex(c) && c != ':' && c != '.' && c != '%')
                return "invalid character \"" + std::string(1, c) + "\" in host name";
    } else {
        // Splits at the last colon, so "h:80:90" gives the host "h:80", which the host loop then
        // refuses for its colon. An empty port, as in "h:", passes.
        if (std::size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
            host = hostPort.substr(0, colon);
            port = hostPort.substr(colon + 1);
            for (char c : port)
                if (!isDigit(c))
                    return "invalid port \":" + std::string(port) + "\" after host";
        }
        for (char c : host)
            if (!isUnreserved(c) && !isSubDelim(c) && c != '%')
                return "invalid character \"" + std::string(1, c) + "\" in host name";
    }
    for (char c : port)
        if (!isDigit(c))
            return "invalid port \":" + std::string(port) + "\" after host";
    return badEscape(host);
}

std::optional<std::string> badAuthority(std::string_view authority)
{
    // The last '@' separates the two halves, so "u@v@h" has the user information "u@v" and the
    // host "h".
    const std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return badHostPort(authority);
    if (auto bad = badHostPort(authority.substr(at + 1)))
        return bad;
    // The user information goes into the request as it stands: only the
    // bytes a URL may carry there, with well-formed escapes.
    const std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo)
        if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%' && c != '@')
            return std::string("net/url: invalid userinfo");
    // A bad escape is not quoted here: it is part of a password.
    if (badEscape(userinfo))
        return std::string("net/url: invalid userinfo");
    return std::nullopt;
}

std::string escapePath(std::string_view path)
{
    std::string out;
    for (char c : path) {
        // '%' passes because the path is already in escaped form: "a b%20c" becomes "a%20b%20c",
        // not "a%20b%2520c".
        if (isPathChar(c) || c == '/' || c == '%')
            out += c;
        else
            out += percent(static_cast<unsigned char>(c));
    }
    return out;
}

}  // namespace

std::string Address::text() const
{
    std::string out;
    if (!scheme.empty())
        out += scheme + ":";
    if (hasAuthority)
        out += "//" + authority;
    out += escapePath(path);
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

base::Result<Address> parseAddress(std::string_view text)
{
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters. In a path they are accepted and later escaped by text().
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return base::fail(parseError(text, "invalid control character in URL"));

    Address address;
    std::string_view rest = text;

    // The fragment is cut off first, because a '?', ':' or '/' inside it must not be taken for a
    // delimiter.
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        address.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }

    // Scheme: letters first, then letters, digits, '+', '-', '.', up to ':'.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAlpha(c))
            continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0)
                break;
            continue;
        }
        // Only a colon reached through scheme characters ends a scheme. "localhost:8080" therefore
        // parses as the scheme "localhost" with the path "8080", while in "a/b:c" the '/' stops
        // the loop and no scheme is set.
        if (c == ':') {
            if (i == 0)
                return base::fail(parseError(text, "missing protocol scheme"));
            for (char s : rest.substr(0, i))
                address.scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
            rest = rest.substr(i + 1);
        }
        break;
    }

    if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
        address.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (auto bad = badAuthority(authority))
            return base::fail(parseError(text, *bad));
        address.hasAuthority = true;
        address.authority = std::string(authority);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (address.scheme.empty()) {
        // Reached by text such as "a_b:c", where '_' ended the scheme scan. "./a:b" is accepted,
        // since its first segment is just ".".
        std::string_view firstSegment = rest.substr(0, rest.find('/'));
        if (firstSegment.find(':') != std::string_view::npos)
            return base::fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
    if (auto bad = badEscape(rest))
        return base::fail(parseError(text, *bad));
    if (address.query) {
        if (auto bad = badEscape(*address.query))
            return base::fail(parseError(text, *bad));
    }
    address.path = std::string(rest);
    return address;
}

std::string removeDotSegments(std::string_view path)
{
    std::string input(path);
    std::string output;
    auto dropLastSegment = [&] {
        std::size_t slash = output.rfind('/');
        // Without a slash the whole output is cleared. On an empty output this does nothing, so
        // ".." cannot climb above the root: "/../x" gives "/x".
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    std::string_view in = input;
    // Each round shortens the input, which ends the loop. For "/a/b/../c" the output grows to
    // "/a/b", "/../" cuts it back to "/a" and leaves "/c" as input, and the result is "/a/c".
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // A leading slash belongs to the segment, so the search starts after it; starting at 0
            // would give an empty segment and an endless loop.
            std::size_t next = in.find('/', in.front() == '/' ? 1 : 0);
            std::string_view segment = in.substr(0, next);
            output += segment;
            in.remove_prefix(segment.size());
        }
    }
    return output;
}

Address resolveRelativePath(const Address& base, std::string_view relativePath)
{
    Address target;
    target.scheme = base.scheme;
    target.hasAuthority = base.hasAuthority;
    target.authority = base.authority;
    std::string merged;
    if (base.hasAuthority && base.path.empty()) {
        merged = "/" + std::string(relativePath);
    } else {
        // Keeps the base path up to its last slash, so a final segment without one is replaced:
        // "/api/v1" with "./x" gives "/api/x", but "/api/v1/" gives "/api/v1/x".
        std::size_t slash = base.path.rfind('/');
        std::string directory = slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
        merged = directory + std::string(relativePath);
    }
    target.path = removeDotSegments(merged);
    return target;
}

base::Result<std::string> operationAddress(std::string_view server, std::string_view operationPath)
{
    auto base = parseAddress(server);
    if (!base)
        return base::fail(base.error());
    std::string relative(operationPath);
    // The dot avoids a doubled slash: "/api/" with "/health" would merge to "/api//health",
    // whereas "/api/./health" is reduced to "/api/health".
    if (relative.starts_with('/'))
        relative = "." + relative;
    return resolveRelativePath(*base, relative).text();
}

// Unlike escapePath, this also escapes '/' and '%', so the text cannot split into several segments
// or pass for an escape: "a/50%" becomes "a%2F50%25".
std::string escapePathSegment(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (isPathChar(c))
            out += c;
        else
            out += percent(static_cast<unsigned char>(c));
    }
    return out;
}

}  // namespace tavix::cloud
