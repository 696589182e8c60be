/*
 * Turns typed API calls into HTTP requests and hands them to an executor. An operation encodes its
 * body if it has one, has buildRequest resolve the URL, and passes the outcome, request or error,
 * to Client::send, which runs the editors and then the executor. NewClient must prepare the client
 * first: it applies the options and then fills in the trailing slash and executor that the
 * operations rely on. Failures travel back as results, and the first one ends the call.
 */
#include "cloud/core_client.h"

#include "cloud/address.h"
#include "cloud/curl_doer.h"

namespace tavix::cloud {
namespace {

constexpr std::string_view kJsonContentType = "application/json";

// A path parameter of style "simple", not exploded: the decimal text of the
// integer as one escaped path segment.
std::string styleTavixId(std::int32_t tavixId)
{
    return escapePathSegment(std::to_string(tavixId));
}

// The returned request owns its strings, so the views passed in need to live only until this
// returns. Without a content type no such header is added, which is how the GET request is built.
base::Result<Request> buildRequest(std::string_view server, std::string method, std::string_view path,
                                   std::optional<std::string_view> contentType, std::string body)
{
    auto url = operationAddress(server, path);
    if (!url)
        return base::fail(url.error());
    Request request;
    request.method = std::move(method);
    request.url = std::move(*url);
    request.body = std::move(body);
    if (contentType)
        request.headers.add("Content-Type", std::string(*contentType));
    return request;
}

// Calls `build` at once, and only if encoding succeeded. The callers' lambdas may therefore
// capture their arguments by reference.
template <typename Body>
base::Result<Request> withJson(const Body& body, auto build)
{
    auto encoded = encodeJson(body);
    if (!encoded)
        return base::fail(encoded.error());
    return build(kJsonContentType, std::move(*encoded));
}

}  // namespace

base::Result<Request> NewPostTavixesRequest(std::string_view server, const PostTavixesJSONRequestBody& body)
{
    return withJson(body, [&](std::string_view contentType, std::string encoded) {
        return NewPostTavixesRequestWithBody(server, contentType, std::move(encoded));
    });
}

// Sends the body bytes exactly as given; it is up to the caller that they match `contentType`.
base::Result<Request> NewPostTavixesRequestWithBody(std::string_view server, std::string_view contentType,
                                                    std::string body)
{
    return buildRequest(server, "POST", "/tavixes", contentType, std::move(body));
}

base::Result<Request> NewPostTavixesTokenRequest(std::string_view server, std::int32_t tavixId,
                                                 const PostTavixesTokenJSONRequestBody& body)
{
    return withJson(body, [&](std::string_view contentType, std::string encoded) {
        return NewPostTavixesTokenRequestWithBody(server, tavixId, contentType, std::move(encoded));
    });
}

base::Result<Request> NewPostTavixesTokenRequestWithBody(std::string_view server, std::int32_t tavixId,
                                                         std::string_view contentType, std::string body)
{
    // An id of 42 gives the path "/tavixes/42".
    return buildRequest(server, "POST", "/tavixes/" + styleTavixId(tavixId), contentType, std::move(body));
}

base::Result<Request> NewPostTavixesPeripheralsRequest(std::string_view server, std::int32_t tavixId,
                                                       const TavixPeripheralCreate& body)
{
    return withJson(body, [&](std::string_view contentType, std::string encoded) {
        return NewPostTavixesPeripheralsRequestWithBody(server, tavixId, contentType, std::move(encoded));
    });
}

base::Result<Request> NewPostTavixesPeripheralsRequestWithBody(std::string_view server, std::int32_t tavixId,
                                                               std::string_view contentType, std::string body)
{
    return buildRequest(server, "POST", "/tavixes/" + styleTavixId(tavixId) + "/peripherals", contentType,
                        std::move(body));
}

base::Result<Request> NewGetHealthRequest(std::string_view server)
{
    return buildRequest(server, "GET", "/health", std::nullopt, std::string());
}

base::Result<Client> NewClient(std::string server, const std::vector<ClientOption>& options)
{
    Client client;
    client.Server = std::move(server);
    // Options run before the defaults below, so they can still replace the server or the executor.
    // Empty ones are skipped, since calling an empty std::function throws.
    for (const ClientOption& option : options) {
        if (!option)
            continue;
        if (auto status = option(client); !status)
            return base::fail(status.error());
    }
    if (!client.Server.ends_with('/'))
        client.Server += '/';
    if (!client.Client)
        client.Client = newDefaultExecutor();
    return client;
}

ClientOption WithRequestEditorFn(RequestEditorFn fn)
{
    // The editor is copied and not moved out, so the same option can be applied to several
    // clients.
    return [fn = std::move(fn)](Client& client) -> base::Status {
        client.RequestEditors.push_back(fn);
        return {};
    };
}

// Clients built with the same option share one executor. If several such options are given the
// last wins, and a null `doer` makes NewClient fall back to the default executor.
ClientOption withHttpRequestDoer(std::shared_ptr<HttpRequestDoer> doer)
{
    return [doer = std::move(doer)](Client& client) -> base::Status {
        client.Client = doer;
        return {};
    };
}

RequestEditorFn bearerTokenEditor(std::string token)
{
    return [token = std::move(token)](const Context&, Request& request) -> base::Status {
        request.headers.set("Authorization", "Bearer " + token);
        return {};
    };
}

base::Status Client::applyEditors(const Context& ctx, Request& req,
                                  const std::vector<RequestEditorFn>& additionalEditors) const
{
    // The client's editors come first, so a per-call editor sees their changes and can override
    // them, for instance a header set by bearerTokenEditor. After a failure the earlier changes
    // stay in `req`.
    for (const auto* editors : {&RequestEditors, &additionalEditors}) {
        for (const RequestEditorFn& editor : *editors) {
            if (!editor)
                continue;
            if (auto status = editor(ctx, req); !status)
                return status;
        }
    }
    return {};
}

// Accepts the builder's result unopened, so the operations need no error check of their own. A
// build error is reported ahead of a null context.
base::Result<Response> Client::send(const Context* ctx, base::Result<Request> built,
                                    const std::vector<RequestEditorFn>& reqEditors) const
{
    if (!built)
        return base::fail(built.error());
    if (ctx == nullptr)
        return base::fail("nil context");
    Request& request = *built;
    // Stored as a plain pointer, so the caller's context must outlive the call. It is set before
    // the editors run, so they find it in the request.
    request.context = ctx;
    if (auto status = applyEditors(*ctx, request, reqEditors); !status)
        return base::fail(status.error());
    // Covers a Client that was filled in by hand and not made by NewClient.
    if (!Client)
        return base::fail("no HTTP executor");
    return Client->Do(request);
}

base::Result<Response> Client::PostTavixes(const Context* ctx, const PostTavixesJSONRequestBody& body,
                                           const std::vector<RequestEditorFn>& reqEditors) const
{
    return send(ctx, NewPostTavixesRequest(Server, body), reqEditors);
}

base::Result<Response> Client::PostTavixesToken(const Context* ctx, std::int32_t tavixId,
                                                const PostTavixesTokenJSONRequestBody& body,
                                                const std::vector<RequestEditorFn>& reqEditors) const
{
    return send(ctx, NewPostTavixesTokenRequest(Server, tavixId, body), reqEditors);
}

base::Result<Response> Client::PostTavixesPeripherals(const Context* ctx, std::int32_t tavixId,
                                                      const TavixPeripheralCreate& body,
                                                      const std::vector<RequestEditorFn>& reqEditors) const
{
    return send(ctx, NewPostTavixesPeripheralsRequest(Server, tavixId, body), reqEditors);
}

base::Result<Response> Client::GetHealth(const Context* ctx, const std::vector<RequestEditorFn>& reqEditors) const
{
    // Takes the same route as the other operations, so the client's editors, such as one adding a
    // bearer token, apply to the health check too.
    return send(ctx, NewGetHealthRequest(Server), reqEditors);
}

}  // namespace tavix::cloud
