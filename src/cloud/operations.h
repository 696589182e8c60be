#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "cloud/core_client.h"
#include "cloud/core_types.h"
#include "cloud/curl_doer.h"
#include "config/config.h"

// The box's operations with the cloud. Each takes a copy of the current
// configuration and the executor's settings (which the agent builds once and
// hands down), builds a fresh client from them, makes one request and turns
// the answer into what its caller needs. None of them keeps state, writes the
// configuration or ends the process; all may run on any thread.
namespace tavix::cloud {

// A client for `baseUrl` whose only client-wide editor is the bearer-token
// editor for `token` (also for an empty token), sending through a default
// executor with `executor`.
[[nodiscard]] base::Result<Client> NewClient(const std::string& baseUrl, const std::string& token,
                                             const ExecutorOptions& executor = {});

// True exactly when GET /health, sent with the box's token, answers 200. The
// answer's body is not read (whatever its size).
[[nodiscard]] bool CanPhoneHome(const config::Config& config, const ExecutorOptions& executor = {});

// Registers the box (POST /tavixes with "{}", no token). The HTTP status is
// not examined: any answer whose body decodes is a success. A failed request
// or an undecodable body is logged (the error's text as one line) and
// returned.
[[nodiscard]] base::Result<TavixAutoRegisterResponse> RegisterTavix(const config::Config& config,
                                                                    const ExecutorOptions& executor = {});

// The error of PollingConnectionString while the box awaits its activation.
inline constexpr std::string_view kNoConnectionString = "no connection string found, continuing polling";

// Asks for the connection string (POST /tavixes/<TavixId> with the box's
// Identifier, no token). Returns it when the answer holds one, else the error
// "no connection string found, continuing polling"; a failed request or an
// undecodable body gives that error instead. Logs nothing.
[[nodiscard]] base::Result<std::string> PollingConnectionString(const config::Config& config,
                                                                const ExecutorOptions& executor = {});

// Fetches the token with the same request as PollingConnectionString. An
// answer without "tavixToken" gives the empty text. Errors: the failed
// request's, or the decoding error. Logs nothing: the agent logs the error's
// text and ends the process (agent/process_end.h).
[[nodiscard]] base::Result<std::string> TavixToken(const config::Config& config, const ExecutorOptions& executor = {});

}  // namespace tavix::cloud
