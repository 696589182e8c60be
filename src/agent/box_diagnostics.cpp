#include "agent/box_diagnostics.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/box_queue.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/process.h"
#include "broker/carried_out_requests.h"
#include "broker/connection.h"
#include "broker/queue_type.h"
#include "diagnostics/document.h"
#include "diagnostics/peripheral_state.h"
#include "peripheral/peripheral.h"

namespace tavix::agent {
namespace {

using nlohmann::json;

// The package architecture of this build.
constexpr const char* kArchitecture =
#if defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "armhf";
#elif defined(__x86_64__)
    "amd64";
#elif defined(__i386__)
    "i386";
#else
    "unknown";
#endif

std::string percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        constexpr auto kHex = base::hexDigitValue;
        if (text[i] == '%' && i + 2 < text.size() && kHex(text[i + 1]) >= 0 && kHex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(kHex(text[i + 1]) * 16 + kHex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The password of "scheme://user:password@host...": the user information
// ends at the last '@' before the path.
std::string passwordOf(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos)
        return {};
    const std::string_view userInfo = rest.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(userInfo.substr(colon + 1));
}

std::string scrubbed(std::string text, const std::vector<std::string>& secrets)
{
    for (const std::string& secret : secrets) {
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return text;
}

// Every text in the document, keys included, with the secrets replaced.
void scrubAll(json& value, const std::vector<std::string>& secrets)
{
    if (value.is_string()) {
        value = scrubbed(value.get<std::string>(), secrets);
    } else if (value.is_array()) {
        for (json& item : value)
            scrubAll(item, secrets);
    } else if (value.is_object()) {
        json clean = json::object();
        for (auto& [key, item] : value.items()) {
            scrubAll(item, secrets);
            clean[scrubbed(key, secrets)] = std::move(item);
        }
        value = std::move(clean);
    }
}

// A failure line as logged, cut when it is very long.
std::string keptLine(const std::string& line)
{
    if (line.size() <= diagnostics::kMaxLineBytes)
        return line;
    std::size_t end = diagnostics::kMaxLineBytes - 3;
    // Not inside a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
        --end;
    return line.substr(0, end) + "...";
}

json outcome(const std::optional<BoxFacts::Outcome>& outcome)
{
    if (!outcome)
        return nullptr;
    json entry{{"at", diagnostics::isoTime(outcome->at)}, {"ok", outcome->error.empty()}};
    if (!outcome->what.empty())
        entry["of"] = outcome->what;
    if (!outcome->error.empty())
        entry["error"] = outcome->error;
    return entry;
}

json brokerPart(const AgentState& state)
{
    std::shared_ptr<broker::Connection> conn = state.conn();
    if (!conn)
        return json{{"connected", false}, {"dialled", false}};
    const broker::Connection::LinkHistory history = conn->linkHistory();
    const bool open = conn->isUp();
    json part{{"connected", open},
              {"dialled", true},
              {"dialledAt", diagnostics::isoTime(history.dialledAt)},
              {"redials", history.redials},
              {"heartbeatSeconds", conn->heartbeatSeconds()},
              {"queueType", std::string(broker::queueTypeName(conn->options().queueType))}};
    part["lostAt"] = history.lostAt ? json(diagnostics::isoTime(*history.lostAt)) : json(nullptr);
    // Since when the link is as it is now.
    if (open)
        part["since"] = part["dialledAt"];
    else
        part["since"] = history.lostAt ? part["lostAt"] : json(nullptr);
    return part;
}

json peripheralPart(const AgentState& state, const std::string& entry, const std::optional<BoxFacts::Pass>& pass,
                    broker::Connection* conn)
{
    json part{{"identifier", entry}};
    if (entry.size() < 8) {
        part["error"] = "shorter than 8 characters: not served";
        return part;
    }
    peripheral::Peripheral record;
    record.TavixId = state.currentConfig()->TavixId;
    record.VendorId = entry.substr(0, 4);
    record.ProductId = entry.substr(4, 4);
    const std::string queue = record.GetQueue();
    part["vendorId"] = record.VendorId;
    part["productId"] = record.ProductId;
    part["queue"] = queue;

    const BoxFacts::ListedDevice* listed = nullptr;
    if (pass) {
        auto found = std::ranges::find_if(pass->devices, [&](const BoxFacts::ListedDevice& device) {
            return device.vendorId == record.VendorId && device.productId == record.ProductId;
        });
        if (found != pass->devices.end())
            listed = &*found;
    }
    diagnostics::PeripheralState described;
    if (listed != nullptr) {
        part["kind"] = listed->typeIndicator.empty() ? json(nullptr) : json(listed->typeIndicator);
        part["admitted"] = listed->admitted;
        described.kind = diagnostics::kindOf(listed->typeIndicator);
    } else {
        part["kind"] = nullptr;
        part["admitted"] = nullptr;
    }
    // Present: in the listing of the last pass; unknown when that listing failed.
    if (pass && pass->listed)
        described.present = listed != nullptr;
    part["present"] = described.present ? json(*described.present) : json(nullptr);
    described.served = conn != nullptr && conn->isServed(queue);
    part["served"] = *described.served;

    if (auto answer = state.facts().lastAnswer(queue)) {
        part["lastRequest"] = json{{"at", diagnostics::isoTime(answer->at)}, {"reply", answer->reply}};
        described.lastReply = answer->reply;
    } else {
        part["lastRequest"] = nullptr;
    }
    if (described.kind != diagnostics::PeripheralState::Kind::kCashDrawer) {
        if (auto states = state.printerQueueStates()) {
            if (auto said = states->lastAnswer(record.printQueueName())) {
                part["spooler"] = json{{"queue", record.printQueueName()}, {"at", diagnostics::isoTime(said->at)},
                                       {"accepting", said->accepting},     {"state", said->state},
                                       {"reasons", said->reasons},         {"jobsHeld", said->jobsHeld}};
                described.spooler = *said;
            }
        }
    }
    part["words"] = diagnostics::stateWords(described);
    const std::string trouble = diagnostics::troubleWords(described);
    part["trouble"] = trouble.empty() ? json(nullptr) : json(trouble);
    return part;
}

std::string dumped(const json& document)
{
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::vector<std::string> diagnosticsSecrets(const config::Config& config)
{
    std::vector<std::string> secrets;
    const std::string password = passwordOf(config.ConnectionString);
    for (const std::string& secret : {config.Token, password, percentDecoded(password), config.ActivationCode}) {
        if (secret.size() >= 3 && std::ranges::find(secrets, secret) == secrets.end())
            secrets.push_back(secret);
    }
    // Longest first, so that a secret holding another is replaced whole.
    std::ranges::sort(secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return secrets;
}

std::string diagnosticsDocument(const AgentState& state)
{
    const std::shared_ptr<const config::Config> config = state.currentConfig();
    const BoxFacts& facts = state.facts();
    std::shared_ptr<broker::Connection> conn = state.conn();

    json document;
    document["format"] = diagnostics::kFormatVersion;
    document["box"] = json{{"version", std::string(version.substr(0, version.size() - 1))},
                           {"tavixId", config->TavixId},
                           {"identifier", config->Identifier},
                           {"architecture", kArchitecture},
                           {"startedAt", diagnostics::isoTime(facts.startedAt())},
                           {"uptimeSeconds", facts.uptime().count()},
                           {"now", diagnostics::isoTime(std::chrono::system_clock::now())}};
    document["cloud"] = json{{"lastHealthCheck", outcome(facts.lastHealthCheck())},
                             {"lastRegistration", outcome(facts.lastRegistration())}};
    document["broker"] = brokerPart(state);

    const std::optional<BoxFacts::Pass> pass = facts.lastPass();
    if (pass)
        document["lastPass"] =
            json{{"at", diagnostics::isoTime(pass->at)}, {"listed", pass->listed}, {"devices", pass->devices.size()}};
    else
        document["lastPass"] = nullptr;

    if (auto record = state.carriedOutRequests()) {
        const broker::CarriedOutRequests::Summary summary = record->summary();
        document["carriedOutRequests"] =
            json{{"kept", summary.onDisk ? "on disk" : "in memory only"}, {"requests", summary.requests}};
    } else {
        document["carriedOutRequests"] = nullptr;
    }

    json hits = json::object();
    for (const auto& [program, count] : base::timeLimitHits())
        hits[program] = count;
    document["timeLimitHits"] = std::move(hits);

    std::vector<json> peripherals;
    for (const std::string& entry : config->Peripherals)
        peripherals.push_back(peripheralPart(state, entry, pass, conn.get()));

    std::vector<std::string> failures;
    for (const std::string& line : base::log::recentFailures())
        failures.push_back(keptLine(line));

    const std::vector<std::string> secrets = diagnosticsSecrets(*config);
    // The whole document within its bound: the oldest failure lines go
    // first, then the last peripherals.
    std::size_t failuresLeftOut = 0;
    std::size_t peripheralsLeftOut = 0;
    for (;;) {
        json whole = document;
        whole["peripherals"] =
            std::vector<json>(peripherals.begin(), peripherals.end() - static_cast<long>(peripheralsLeftOut));
        whole["recentFailures"] =
            std::vector<std::string>(failures.begin() + static_cast<long>(failuresLeftOut), failures.end());
        whole["omitted"] = json{{"recentFailures", failuresLeftOut}, {"peripherals", peripheralsLeftOut}};
        scrubAll(whole, secrets);
        std::string text = dumped(whole);
        if (text.size() <= diagnostics::kMaxBytes)
            return text;
        if (failuresLeftOut < failures.size())
            ++failuresLeftOut;
        else if (peripheralsLeftOut < peripherals.size())
            ++peripheralsLeftOut;
        else
            return text;  // cannot happen: the rest is far smaller
    }
}

broker::RequestHandler boxRequestHandler(AgentState& state)
{
    return [&state](const std::string& body) {
        if (body == diagnostics::kRequest) {
            broker::Reply reply{diagnosticsDocument(state), std::nullopt};
            reply.contentType = std::string(diagnostics::kContentType);
            return reply;
        }
        return Action(body);
    };
}

}  // namespace tavix::agent
