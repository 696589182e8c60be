#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "cloud/http.h"

namespace tavix::cloud {

// Settings of the default executor.
struct ExecutorOptions {
    // Bound on establishing the connection (TCP and TLS handshake).
    std::chrono::milliseconds connectTimeout{10'000};
    // Bound on the whole request, redirects included.
    std::chrono::milliseconds totalTimeout{30'000};
    // PEM file of the certificate authorities to trust; empty: the system's
    // trust store.
    std::string caFile;
};

// The default executor, on libcurl: TLS peers and host names verified, proxies
// from the standard environment variables (libcurl's own rules), up to 10
// redirects followed, http and https only, both time-outs on every request.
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

// The options with which NewClient creates its default executor. Changing
// them affects clients built afterwards. Thread-safe.
void setDefaultExecutorOptions(ExecutorOptions options);
[[nodiscard]] ExecutorOptions defaultExecutorOptions();

// A default executor with the current default options.
[[nodiscard]] std::shared_ptr<HttpRequestDoer> newDefaultExecutor();

}  // namespace tavix::cloud
