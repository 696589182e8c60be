#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavix::cloud {

// The context a Core API call runs under. The agent's calls are never
// cancelled, so it carries nothing; an operation still requires one and
// refuses a null pointer ("nil context").
struct Context {
    // The context of calls that are never cancelled.
    static const Context& background();
};

// Header fields in order. Names compare without regard to letter case.
class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // Appends a field, keeping others of the same name.
    void add(std::string name, std::string value);
    // Replaces every field of this name by one with `value`.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // Value of the first field of this name.
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
    [[nodiscard]] bool has(std::string_view name) const { return get(name).has_value(); }

    [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }

private:
    std::vector<Field> fields_;
};

// A request ready for an executor.
struct Request {
    std::string method;
    std::string url;  // absolute address, already escaped
    Headers headers;
    std::string body;  // sent with its length when the method has a body
    const Context* context = nullptr;
    // False: the caller needs only the status; the executor does not read the
    // answer's body (Response::body stays empty), however large it is.
    bool readBody = true;
};

// A complete response: the executor has read the whole body.
struct Response {
    long status = 0;
    Headers headers;  // of the final response after redirects
    std::string body;
};

// Sends a request and returns the response. Every HTTP status is a response;
// an error means no response was obtained (connection, name resolution, TLS,
// time-out, too many redirects, ...).
class HttpRequestDoer {
public:
    virtual ~HttpRequestDoer() = default;
    [[nodiscard]] virtual base::Result<Response> Do(const Request& request) = 0;
};

}  // namespace tavix::cloud
