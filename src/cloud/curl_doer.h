#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "cloud/http.h"

namespace tavix::config {
class Environment;
}

namespace tavix::cloud {

// Largest answer body the executor reads; a larger one fails the request.
// The Core API's answers are small JSON objects.
inline constexpr std::size_t kMaxResponseBodySize = 4 * 1024 * 1024;

// Settings of the default executor. The agent builds them once, from its
// state, and hands them to every cloud operation; nothing in this module
// keeps settings of its own.
struct ExecutorOptions {
    // Bound on establishing the connection (TCP and TLS handshake).
    std::chrono::milliseconds connectTimeout{10'000};
    // Bound on the whole request, redirects included.
    std::chrono::milliseconds totalTimeout{30'000};
    // PEM file of the certificate authorities to trust; empty: the system's
    // trust store.
    std::string caFile;
    // Where the proxy variables are read, at each request (the agent hands
    // in its environment: the process environment overlaid by ".env" and
    // "tavix.conf"); null: no variable is set, so no proxy is used. Copies
    // of the options share it.
    std::shared_ptr<const config::Environment> environment = nullptr;
};

// The default executor, on libcurl.
// - TLS peers and host names verified; http and https only.
// - Proxies: libcurl never reads the process environment itself (the agent's
//   variables from ".env" live only in its in-process environment). Each
//   request, and each redirect of it, gets the proxy and no-proxy list that
//   libcurl's environment rules give for its own scheme (proxy_settings.h).
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed up to 10
//   times: 307 and 308 keep method and body, the others turn a request with
//   a body into a GET without one (and without "Content-Type"). "Authorization"
//   goes only to the scheme, host and port of the original address.
// - The body of the final answer is read up to kMaxResponseBodySize; a larger
//   one fails the request. A request with `readBody` false stops once the
//   head of the final answer is in: its status counts, its body is not read.
// - Both time-outs on every request.
// - Error texts (`<Op> "<address>": <what failed>`) name the original
//   address without user information and never quote a body, a header value
//   or a proxy's credentials.
// Each Do() uses a handle of its own, so one CurlDoer may serve several
// threads at once.
class CurlDoer final : public HttpRequestDoer {
public:
    explicit CurlDoer(ExecutorOptions options);

    [[nodiscard]] base::Result<Response> Do(const Request& request) override;

    [[nodiscard]] const ExecutorOptions& options() const { return options_; }

private:
    ExecutorOptions options_;
};

// Whether a request of the default executor failed for want of an answer:
// the cloud could not be reached (its name or the proxy's not resolved, the
// connection refused or not made) or did not answer within the time-out.
// Every other failure (TLS refused, an answer cut short or too large, a body
// that does not decode, an address that does not parse) came from a cloud
// that is there. Callers that would send more requests at once stop there.
[[nodiscard]] bool isNoAnswer(const base::Error& error);

// A default executor with `options` (default options: the time-outs above,
// the system's trust store, no proxy).
[[nodiscard]] std::shared_ptr<HttpRequestDoer> newDefaultExecutor(ExecutorOptions options = {});

}  // namespace tavix::cloud
