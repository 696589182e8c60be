#include "devcloud/cloud_service.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavix::devcloud {
namespace {

using nlohmann::ordered_json;

std::string dump(const ordered_json& value)
{
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

httpd::Response jsonResponse(int status, const ordered_json& value)
{
    return httpd::Response::json(status, dump(value));
}

httpd::Response errorResponse(int status, std::string_view code, std::string_view message)
{
    return jsonResponse(status, ordered_json{{"error", code}, {"message", message}});
}

std::vector<std::string_view> pathSegments(std::string_view path)
{
    std::vector<std::string_view> segments;
    if (path.empty() || path.front() != '/')
        return segments;
    path.remove_prefix(1);
    for (;;) {
        const size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

std::optional<int> parseId(std::string_view text)
{
    int value = 0;
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())))
        return std::nullopt;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The token of "Authorization: Bearer <token>", if the header has that form.
std::optional<std::string> bearerToken(const httpd::Request& request)
{
    const auto header = request.headers.get("Authorization");
    if (!header)
        return std::nullopt;
    constexpr std::string_view scheme = "bearer ";
    if (header->size() < scheme.size())
        return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>((*header)[i])) != scheme[i])
            return std::nullopt;
    }
    return header->substr(scheme.size());
}

std::string peripheralNote(const PeripheralRecord& peripheral)
{
    return "peripheral " + std::to_string(peripheral.id) + " " + peripheral.type + " " + peripheral.identifier;
}

}  // namespace

CloudService::CloudService(std::filesystem::path statePath, Options options)
    : stateFile_(std::move(statePath)), options_(std::move(options))
{
}

void CloudService::setObserver(Observer observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void CloudService::setBrokerUrl(std::string url)
{
    std::lock_guard lock(mutex_);
    options_.brokerUrl = std::move(url);
}

void CloudService::setAutoActivate(bool on)
{
    std::lock_guard lock(mutex_);
    options_.autoActivate = on;
}

std::string CloudService::brokerUrl() const
{
    std::lock_guard lock(mutex_);
    return options_.brokerUrl;
}

base::Status CloudService::setHealthStatus(int status)
{
    return devcloud::setHealthStatus(stateFile_, status);
}

base::Result<BoxRecord> CloudService::activate(std::string_view code)
{
    auto activation = activateByCode(stateFile_, code);
    if (!activation)
        return base::fail(activation.error());
    return activation->box;
}

base::Result<CloudState> CloudService::state() const
{
    return stateFile_.read();
}

httpd::Response CloudService::handle(const httpd::Request& request)
{
    Outcome outcome = dispatch(request);
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer)
        observer(request, outcome.response, outcome.note);
    return std::move(outcome.response);
}

CloudService::Outcome CloudService::dispatch(const httpd::Request& request)
{
    const auto segments = pathSegments(request.path);
    const bool isPost = request.method == "POST";
    const auto wrongMethod = [&](std::string_view allowed) {
        httpd::Response response = errorResponse(405, "METHOD_NOT_ALLOWED", "use " + std::string(allowed));
        response.headers.set("Allow", std::string(allowed));
        return Outcome{std::move(response), {}};
    };

    if (segments.size() == 1 && segments[0] == "health") {
        if (request.method != "GET" && request.method != "HEAD")
            return wrongMethod("GET");
        return health();
    }
    if (!segments.empty() && segments[0] == "tavixes") {
        if (segments.size() == 1)
            return isPost ? registerTavix(request) : wrongMethod("POST");
        const auto tavixId = parseId(segments[1]);
        if (tavixId && segments.size() == 2)
            return isPost ? token(*tavixId, request) : wrongMethod("POST");
        if (tavixId && segments.size() == 3 && segments[2] == "peripherals")
            return isPost ? createPeripheral(*tavixId, request) : wrongMethod("POST");
    }
    return {errorResponse(404, "NOT_FOUND", "no such resource: " + request.path), {}};
}

CloudService::Outcome CloudService::health()
{
    auto state = stateFile_.read();
    if (!state)
        return {errorResponse(500, "STATE_UNREADABLE", state.error().message), state.error().message};
    const int status = state->healthStatus;
    if (status == 200)
        return {jsonResponse(200, ordered_json{{"status", "UP"}}), {}};
    return {jsonResponse(status, ordered_json{{"status", "DOWN"}}), "health check set to " + std::to_string(status)};
}

CloudService::Outcome CloudService::registerTavix(const httpd::Request& request)
{
    const ordered_json body = ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return {errorResponse(400, "BAD_REQUEST", "the body must be a JSON object"), {}};

    bool autoActivate = false;
    {
        std::lock_guard lock(mutex_);
        autoActivate = options_.autoActivate;
    }
    BoxRecord box;
    auto status = stateFile_.update([&](CloudState& state) {
        box = registerBox(state, autoActivate);
        return true;
    });
    if (!status)
        return {errorResponse(500, "STATE_UNWRITABLE", status.error().message), status.error().message};
    std::string note = "registered box " + std::to_string(box.tavixId) + ", activation code " + box.activationCode;
    if (box.activated)
        note += " (activated at once)";
    return {jsonResponse(200, ordered_json{{"activationCode", box.activationCode},
                                           {"deviceIdentifier", box.deviceIdentifier},
                                           {"tavixId", box.tavixId}}),
            std::move(note)};
}

CloudService::Outcome CloudService::token(int tavixId, const httpd::Request& request)
{
    const ordered_json body = ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return {errorResponse(400, "BAD_REQUEST", "the body must be a JSON object"), {}};
    auto identifier = body.find("deviceIdentifier");
    if (identifier == body.end() || !identifier->is_string())
        return {errorResponse(400, "BAD_REQUEST", "\"deviceIdentifier\" is required"), {}};

    auto state = stateFile_.read();
    if (!state)
        return {errorResponse(500, "STATE_UNREADABLE", state.error().message), state.error().message};
    const BoxRecord* box = state->findBox(tavixId);
    if (box == nullptr || box->deviceIdentifier != identifier->get<std::string>())
        return {errorResponse(404, "NOT_FOUND", "no box " + std::to_string(tavixId) + " with that identifier"), {}};

    if (!box->activated) {
        return {jsonResponse(200, ordered_json{{"connectionString", ""}, {"tavixId", tavixId}, {"tavixToken", ""}}),
                "box " + std::to_string(tavixId) + " is waiting for activation (code " + box->activationCode + ")"};
    }
    return {jsonResponse(
                200, ordered_json{{"connectionString", brokerUrl()}, {"tavixId", tavixId}, {"tavixToken", box->token}}),
            "box " + std::to_string(tavixId) + " got its connection string and token"};
}

CloudService::Outcome CloudService::createPeripheral(int tavixId, const httpd::Request& request)
{
    const ordered_json body = ordered_json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return {errorResponse(400, "BAD_REQUEST", "the body must be a JSON object"), {}};
    auto identifier = body.find("identifier");
    auto type = body.find("type");
    auto name = body.find("name");
    if (identifier == body.end() || !identifier->is_string() || identifier->get<std::string>().empty())
        return {errorResponse(400, "BAD_REQUEST", "\"identifier\" is required"), {}};
    if (type == body.end() || !type->is_string())
        return {errorResponse(400, "BAD_REQUEST", "\"type\" is required"), {}};
    if (name != body.end() && !name->is_string() && !name->is_null())
        return {errorResponse(400, "BAD_REQUEST", "\"name\" must be a string"), {}};

    const auto bearer = bearerToken(request);
    enum class Refusal { None, NoBox, Unauthorized } refusal = Refusal::None;
    PeripheralRecord stored;
    bool updated = false;
    auto status = stateFile_.update([&](CloudState& state) {
        BoxRecord* box = state.findBox(tavixId);
        if (box == nullptr) {
            refusal = Refusal::NoBox;
            return false;
        }
        if (!bearer || box->token.empty() || *bearer != box->token) {
            refusal = Refusal::Unauthorized;
            return false;
        }
        PeripheralRecord record;
        record.identifier = identifier->get<std::string>();
        record.type = type->get<std::string>();
        if (name != body.end() && name->is_string())
            record.name = name->get<std::string>();
        // The same identifier registered again keeps its record and id.
        auto existing = std::find_if(box->peripherals.begin(), box->peripherals.end(),
                                     [&](const PeripheralRecord& p) { return p.identifier == record.identifier; });
        if (existing != box->peripherals.end()) {
            existing->name = record.name;
            existing->type = record.type;
            stored = *existing;
            updated = true;
        } else {
            record.id = std::max(state.nextPeripheralId, 1);
            for (const auto& other : state.boxes) {
                for (const auto& p : other.peripherals)
                    record.id = std::max(record.id, p.id + 1);
            }
            state.nextPeripheralId = record.id + 1;
            box->peripherals.push_back(record);
            stored = record;
        }
        return true;
    });
    if (!status)
        return {errorResponse(500, "STATE_UNWRITABLE", status.error().message), status.error().message};
    if (refusal == Refusal::NoBox)
        return {errorResponse(404, "NOT_FOUND", "no box " + std::to_string(tavixId)), {}};
    if (refusal == Refusal::Unauthorized) {
        httpd::Response response =
            errorResponse(401, "UNAUTHORIZED", "a bearer token of box " + std::to_string(tavixId) + " is required");
        response.headers.set("WWW-Authenticate", "Bearer");
        return {std::move(response), bearer ? "wrong bearer token" : "no bearer token"};
    }
    return {jsonResponse(200, ordered_json{{"tavixId", tavixId},
                                           {"tavixPeripheralId", stored.id},
                                           {"identifier", stored.identifier},
                                           {"name", stored.name},
                                           {"status", stored.status},
                                           {"type", stored.type}}),
            (updated ? "updated " : "registered ") + peripheralNote(stored) + " on box " + std::to_string(tavixId)};
}

base::Status setHealthStatus(const StateFile& file, int status)
{
    if (!isValidHttpStatus(status))
        return base::fail("not an HTTP status: " + std::to_string(status));
    return file.update([&](CloudState& state) {
        if (state.healthStatus == status)
            return false;
        state.healthStatus = status;
        return true;
    });
}

base::Result<Activation> activateByCode(const StateFile& file, std::string_view code)
{
    Activation activation;
    bool found = false;
    auto status = file.update([&](CloudState& state) {
        BoxRecord* box = state.findByCode(code);
        if (box == nullptr)
            return false;
        found = true;
        activation.wasActivated = box->activated;
        const bool changes = !box->activated || box->token.empty();
        activateBox(*box);
        activation.box = *box;
        return changes;
    });
    if (!status)
        return base::fail(status.error());
    if (!found)
        return base::fail("no box has the activation code " + std::string(code));
    return activation;
}

}  // namespace tavix::devcloud
