/*
 * Runs single exchanges with the Core API: each operation builds a client from the configuration
 * it is given, sends one request and reduces the answer to a flag, a record or a text. Of these
 * operations only the health check sends the bearer token; the others use a client without
 * editors. Polling and the token fetch share one request and differ in the field they take from
 * the decoded answer. Failures pass up as errors, except in the health check, which turns them
 * into false.
 */
#include "cloud/operations.h"

#include "base/log.h"

namespace tavix::cloud {
namespace {

// A client without editors, sending through a default executor with `executor`.
base::Result<Client> plainClient(const std::string& baseUrl, const ExecutorOptions& executor)
{
    return cloud::NewClient(baseUrl, std::vector<ClientOption>{withHttpRequestDoer(newDefaultExecutor(executor))});
}

// The token request, shared by polling and the token fetch: no editors.
base::Result<Response> requestToken(const config::Config& config, const ExecutorOptions& executor)
{
    auto client = plainClient(config.CoreApiUrl, executor);
    if (!client)
        return base::fail(client.error());
    PostTavixesTokenJSONRequestBody body{.DeviceIdentifier = config.Identifier};
    return client->PostTavixesToken(&Context::background(), config.TavixId, body);
}

}  // namespace

base::Result<Client> NewClient(const std::string& baseUrl, const std::string& token, const ExecutorOptions& executor)
{
    // The option list as second argument selects the other overload, so this is not a call to
    // itself.
    return NewClient(baseUrl, std::vector<ClientOption>{withHttpRequestDoer(newDefaultExecutor(executor)),
                                                        WithRequestEditorFn(bearerTokenEditor(token))});
}

bool CanPhoneHome(const config::Config& config, const ExecutorOptions& executor)
{
    auto client = NewClient(config.CoreApiUrl, config.Token, executor);
    if (!client)
        return false;
    // Only the status counts: the answer's body is not read, so a large or
    // endless one neither fails the check nor fills the memory.
    RequestEditorFn statusOnly = [](const Context&, Request& request) -> base::Status {
        request.readBody = false;
        return {};
    };
    auto response = client->GetHealth(&Context::background(), {statusOnly});
    // A failed request and any other status, 204 included, give false.
    return response && response->status == 200;
}

base::Result<TavixAutoRegisterResponse> RegisterTavix(const config::Config& config, const ExecutorOptions& executor)
{
    // Joins a client that could not be built and a request that failed into one result, so the
    // block below logs either of them once.
    auto response = [&]() -> base::Result<Response> {
        auto client = plainClient(config.CoreApiUrl, executor);
        if (!client)
            return base::fail(client.error());
        return client->PostTavixes(&Context::background(), PostTavixesJSONRequestBody::object());
    }();
    if (!response) {
        base::log::failure(response.error().text());
        return base::fail(response.error());
    }
    auto record = decodeTavixAutoRegisterResponse(response->body);
    if (!record) {
        base::log::failure(record.error().text());
        return base::fail(record.error());
    }
    return record;
}

base::Result<std::string> PollingConnectionString(const config::Config& config, const ExecutorOptions& executor)
{
    auto response = requestToken(config, executor);
    if (!response)
        return base::fail(response.error());
    // The status is not looked at: an answer is judged only by whether its body decodes and holds
    // a connection string.
    auto record = decodeTavixTokenResponse(response->body);
    if (!record)
        return base::fail(record.error());
    if (record->ConnectionString.empty())
        return base::fail(std::string(kNoConnectionString));
    return std::move(record->ConnectionString);
}

base::Result<std::string> TavixToken(const config::Config& config, const ExecutorOptions& executor)
{
    auto response = requestToken(config, executor);
    if (!response)
        return base::fail(response.error());
    auto record = decodeTavixTokenResponse(response->body);
    if (!record)
        return base::fail(record.error());
    // Unlike polling, no check for an empty text: an empty token is returned as a success.
    return std::move(record->TavixToken);
}

}  // namespace tavix::cloud
