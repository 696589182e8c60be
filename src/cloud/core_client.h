#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cloud/core_types.h"
#include "cloud/http.h"

// The typed Core API client: one request builder and one sender per API
// operation. It reads no response body and judges no status: every HTTP
// answer is a response, and only a request that could not be built, an
// editor's failure or the executor's failure is an error.
namespace tavix::cloud {

struct Client;

// Changes a request (typically its headers) before it is sent; an error stops
// the operation and nothing is sent.
using RequestEditorFn = std::function<base::Status(const Context& context, Request& request)>;

// Adjusts a Client while NewClient builds it; may fail.
using ClientOption = std::function<base::Status(Client& client)>;

// Not changed after NewClient returns, so its operations may run on several
// threads at once.
struct Client {
    // Base address of the Core API; ends with "/" once NewClient has run.
    std::string Server;
    // The executor.
    std::shared_ptr<HttpRequestDoer> Client;
    // Applied, in order, to every request this client sends.
    std::vector<RequestEditorFn> RequestEditors;

    // Each operation requires a context (null: the error "nil context",
    // nothing sent) and applies the per-call editors after the client's.

    // POST /tavixes with a free-form JSON object.
    [[nodiscard]] base::Result<Response> PostTavixes(const Context* ctx, const PostTavixesJSONRequestBody& body,
                                                     const std::vector<RequestEditorFn>& reqEditors = {}) const;
    // POST /tavixes/{tavixId}.
    [[nodiscard]] base::Result<Response> PostTavixesToken(const Context* ctx, std::int32_t tavixId,
                                                          const PostTavixesTokenJSONRequestBody& body,
                                                          const std::vector<RequestEditorFn>& reqEditors = {}) const;
    // POST /tavixes/{tavixId}/peripherals.
    [[nodiscard]] base::Result<Response> PostTavixesPeripherals(
        const Context* ctx, std::int32_t tavixId, const TavixPeripheralCreate& body,
        const std::vector<RequestEditorFn>& reqEditors = {}) const;
    // GET /health.
    [[nodiscard]] base::Result<Response> GetHealth(const Context* ctx,
                                                   const std::vector<RequestEditorFn>& reqEditors = {}) const;

    // Runs the client's editors, then `additionalEditors`; stops at the first
    // failure.
    [[nodiscard]] base::Status applyEditors(const Context& ctx, Request& req,
                                            const std::vector<RequestEditorFn>& additionalEditors) const;

private:
    [[nodiscard]] base::Result<Response> send(const Context* ctx, base::Result<Request> built,
                                              const std::vector<RequestEditorFn>& reqEditors) const;
};

// Builds a client for `server`, applying `options` in order (the first that
// fails ends construction with its error). `server` gets a trailing "/" when
// it lacks one (an empty one becomes "/"); without an executor from an option
// a default executor with default options is used (curl_doer.h: no proxy).
[[nodiscard]] base::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options);

// Appends `fn` to the client's editors. Never fails.
[[nodiscard]] ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Makes `doer` the client's executor. Never fails.
[[nodiscard]] ClientOption withHttpRequestDoer(std::shared_ptr<HttpRequestDoer> doer);

// Sets "Authorization" to "Bearer <token>", replacing any earlier value, also
// for an empty token. Never fails.
[[nodiscard]] RequestEditorFn bearerTokenEditor(std::string token);

// Request builders: they encode the body, resolve the operation's address
// against `server` and set "Content-Type"; they send nothing.
[[nodiscard]] base::Result<Request> NewPostTavixesRequest(std::string_view server,
                                                          const PostTavixesJSONRequestBody& body);
[[nodiscard]] base::Result<Request> NewPostTavixesRequestWithBody(std::string_view server, std::string_view contentType,
                                                                  std::string body);
[[nodiscard]] base::Result<Request> NewPostTavixesTokenRequest(std::string_view server, std::int32_t tavixId,
                                                               const PostTavixesTokenJSONRequestBody& body);
[[nodiscard]] base::Result<Request> NewPostTavixesTokenRequestWithBody(std::string_view server, std::int32_t tavixId,
                                                                       std::string_view contentType, std::string body);
[[nodiscard]] base::Result<Request> NewPostTavixesPeripheralsRequest(std::string_view server, std::int32_t tavixId,
                                                                     const TavixPeripheralCreate& body);
[[nodiscard]] base::Result<Request> NewPostTavixesPeripheralsRequestWithBody(std::string_view server,
                                                                             std::int32_t tavixId,
                                                                             std::string_view contentType,
                                                                             std::string body);
[[nodiscard]] base::Result<Request> NewGetHealthRequest(std::string_view server);

}  // namespace tavix::cloud
