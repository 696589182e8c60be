#pragma once

#include <string>

#include "base/result.h"
#include "cloud/core_client.h"
#include "cloud/core_types.h"
#include "config/config.h"

// The box's operations with the cloud. Each takes a copy of the current
// configuration, builds a fresh client from it, makes one request and turns
// the answer into what its caller needs. None of them keeps state or writes
// the configuration; all may run on any thread.
namespace tavix::cloud {

// A client for `baseUrl` whose only client-wide editor is the bearer-token
// editor for `token` (also for an empty token).
[[nodiscard]] base::Result<Client> NewClient(const std::string& baseUrl, const std::string& token);

// True exactly when GET /health, sent with the box's token, answers 200. The
// answer's body is not read (whatever its size).
[[nodiscard]] bool CanPhoneHome(const config::Config& config);

// Registers the box (POST /tavixes with "{}", no token). The HTTP status is
// not examined: any answer whose body decodes is a success. A failed request
// or an undecodable body is logged (the error's text as one line) and
// returned.
[[nodiscard]] base::Result<TavixAutoRegisterResponse> RegisterTavix(const config::Config& config);

// Asks for the connection string (POST /tavixes/<TavixId> with the box's
// Identifier, no token). Returns it when the answer holds one, else the error
// "no connection string found, continuing polling"; a failed request or an
// undecodable body gives that error instead. Logs nothing.
[[nodiscard]] base::Result<std::string> PollingConnectionString(const config::Config& config);

// Fetches the token with the same request as PollingConnectionString. A
// failed request or an undecodable body is logged (the error's text as one
// line) and ends the process with status 1 (base::exitProcess). An answer
// without "tavixToken" gives the empty text.
[[nodiscard]] std::string TavixToken(const config::Config& config);

}  // namespace tavix::cloud
