#include "cloud/operations.h"

#include "base/exit.h"
#include "base/log.h"

namespace tavix::cloud {
namespace {

constexpr std::string_view noConnectionString = "no connection string found, continuing polling";

// The token request, shared by polling and the token fetch: no editors.
base::Result<Response> requestToken(const config::Config& config)
{
    auto client = cloud::NewClient(config.CoreApiUrl, std::vector<ClientOption>{});
    if (!client)
        return base::fail(client.error());
    PostTavixesTokenJSONRequestBody body{.DeviceIdentifier = config.Identifier};
    return client->PostTavixesToken(&Context::background(), config.TavixId, body);
}

}  // namespace

base::Result<Client> NewClient(const std::string& baseUrl, const std::string& token)
{
    return NewClient(baseUrl, std::vector<ClientOption>{WithRequestEditorFn(bearerTokenEditor(token))});
}

bool CanPhoneHome(const config::Config& config)
{
    auto client = NewClient(config.CoreApiUrl, config.Token);
    if (!client)
        return false;
    // Only the status counts: the answer's body is not read, so a large or
    // endless one neither fails the check nor fills the memory.
    RequestEditorFn statusOnly = [](const Context&, Request& request) -> base::Status {
        request.readBody = false;
        return {};
    };
    auto response = client->GetHealth(&Context::background(), {statusOnly});
    return response && response->status == 200;
}

base::Result<TavixAutoRegisterResponse> RegisterTavix(const config::Config& config)
{
    auto response = [&]() -> base::Result<Response> {
        auto client = NewClient(config.CoreApiUrl, std::vector<ClientOption>{});
        if (!client)
            return base::fail(client.error());
        return client->PostTavixes(&Context::background(), PostTavixesJSONRequestBody::object());
    }();
    if (!response) {
        base::log::line(response.error().text());
        return base::fail(response.error());
    }
    auto record = decodeTavixAutoRegisterResponse(response->body);
    if (!record) {
        base::log::line(record.error().text());
        return base::fail(record.error());
    }
    return record;
}

base::Result<std::string> PollingConnectionString(const config::Config& config)
{
    auto response = requestToken(config);
    if (!response)
        return base::fail(response.error());
    auto record = decodeTavixTokenResponse(response->body);
    if (!record)
        return base::fail(record.error());
    if (record->ConnectionString.empty())
        return base::fail(std::string(noConnectionString));
    return std::move(record->ConnectionString);
}

std::string TavixToken(const config::Config& config)
{
    auto response = requestToken(config);
    if (!response) {
        base::log::line(response.error().text());
        base::exitProcess(1);
    }
    auto record = decodeTavixTokenResponse(response->body);
    if (!record) {
        base::log::line(record.error().text());
        base::exitProcess(1);
    }
    return std::move(record->TavixToken);
}

}  // namespace tavix::cloud
