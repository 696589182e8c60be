#include "diagnostics/box_report.h"

#include <algorithm>
#include <cstdio>

#include "diagnostics/document.h"
#include "diagnostics/peripheral_state.h"

namespace tavix::diagnostics {
namespace {

using nlohmann::json;

std::string textAt(const json& object, const char* key)
{
    if (!object.is_object())
        return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

template <typename T>
T numberAt(const json& object, const char* key, T otherwise = {})
{
    if (!object.is_object())
        return otherwise;
    auto found = object.find(key);
    return found != object.end() && found->is_number() ? found->get<T>() : otherwise;
}

std::optional<bool> flagAt(const json& object, const char* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(key);
    if (found == object.end() || !found->is_boolean())
        return std::nullopt;
    return found->get<bool>();
}

// The peripheral as the shared words see it.
PeripheralState stateOf(const json& peripheral)
{
    PeripheralState state;
    state.kind = kindOf(textAt(peripheral, "kind"));
    state.present = flagAt(peripheral, "present");
    state.served = flagAt(peripheral, "served");
    if (auto spooler = peripheral.find("spooler"); spooler != peripheral.end() && spooler->is_object()) {
        PrinterQueueState said;
        said.accepting = flagAt(*spooler, "accepting").value_or(true);
        said.state = textAt(*spooler, "state");
        if (auto reasons = spooler->find("reasons"); reasons != spooler->end() && reasons->is_array())
            for (const json& reason : *reasons)
                if (reason.is_string())
                    said.reasons.push_back(reason.get<std::string>());
        said.jobsHeld = numberAt<int>(*spooler, "jobsHeld");
        state.spooler = said;
        if (state.kind == PeripheralState::Kind::kUnknown)
            state.kind = PeripheralState::Kind::kReceiptPrinter;
    }
    if (auto last = peripheral.find("lastRequest"); last != peripheral.end() && last->is_object())
        state.lastReply = textAt(*last, "reply");
    return state;
}

std::string idOf(const json& peripheral)
{
    const std::string vendor = textAt(peripheral, "vendorId");
    const std::string product = textAt(peripheral, "productId");
    if (vendor.empty())
        return textAt(peripheral, "identifier");
    return vendor + ":" + product;
}

std::string outcomeWords(const BoxAnswer::Outcome outcome)
{
    switch (outcome) {
    case BoxAnswer::Outcome::kAnswered:
        return "answered";
    case BoxAnswer::Outcome::kNoQueue:
        return "no queue";
    case BoxAnswer::Outcome::kNoAnswer:
        break;
    }
    return "no answer";
}

std::string cut(const std::string& text, std::size_t width)
{
    if (text.size() <= width)
        return text;
    std::size_t end = width - 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "...";
}

}  // namespace

std::string durationWords(std::int64_t seconds)
{
    char text[32];
    if (seconds >= 86400)
        std::snprintf(text, sizeof text, "%lldd %lldh", static_cast<long long>(seconds / 86400),
                      static_cast<long long>(seconds % 86400 / 3600));
    else if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lldh %lldm", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    else if (seconds >= 60)
        std::snprintf(text, sizeof text, "%lldm %llds", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    return text;
}

BoxSummary summarize(const BoxAnswer& answer)
{
    BoxSummary box;
    box.answer = answer;
    if (answer.outcome == BoxAnswer::Outcome::kNoQueue) {
        box.trouble.push_back("no queue " + std::to_string(answer.boxId) + "-main on the broker");
        return box;
    }
    if (answer.outcome == BoxAnswer::Outcome::kNoAnswer) {
        box.trouble.push_back("no answer within the time-out");
        return box;
    }
    box.document = json::parse(answer.body, nullptr, false);
    if (box.document.is_discarded() || !box.document.is_object() || !box.document.contains("format")) {
        box.document = nullptr;
        box.trouble.push_back("answered something that is no diagnostics document (a tavix before 0.3.0 answers "
                              "\"unknown action\"): " +
                              cut(answer.body, 60));
        return box;
    }
    if (numberAt<int>(box.document, "format") != kFormatVersion) {
        box.trouble.push_back("diagnostics format " + std::to_string(numberAt<int>(box.document, "format")) +
                              ", this command reads " + std::to_string(kFormatVersion));
        return box;
    }
    box.readable = true;
    const json& document = box.document;
    const json boxPart = document.value("box", json::object());
    box.version = textAt(boxPart, "version");
    box.uptimeSeconds = numberAt<std::int64_t>(boxPart, "uptimeSeconds");
    const json brokerPart = document.value("broker", json::object());
    box.redials = numberAt<std::uint64_t>(brokerPart, "redials");

    if (auto peripherals = document.find("peripherals"); peripherals != document.end() && peripherals->is_array()) {
        for (const json& peripheral : *peripherals) {
            const PeripheralState state = stateOf(peripheral);
            ++box.stored;
            box.present += state.present.value_or(false) ? 1 : 0;
            box.served += state.served.value_or(false) ? 1 : 0;
            if (state.spooler && printerQueueInTrouble(*state.spooler))
                box.printersInTrouble.push_back(idOf(peripheral) + ": " + printerQueueWords(*state.spooler));
            if (std::string why = troubleWords(state); !why.empty())
                box.trouble.push_back(kindWords(state.kind) + " " + idOf(peripheral) + ": " + why);
        }
    }
    const json cloud = document.value("cloud", json::object());
    if (auto health = cloud.find("lastHealthCheck");
        health != cloud.end() && health->is_object() && flagAt(*health, "ok") == false)
        box.trouble.push_back("cloud: the last health check failed");
    if (flagAt(brokerPart, "connected") == false)
        box.trouble.push_back("broker: not connected");
    if (auto failures = document.find("recentFailures");
        failures != document.end() && failures->is_array() && !failures->empty() && failures->back().is_string())
        box.lastProblem = failures->back().get<std::string>();
    return box;
}

bool allWell(const std::vector<BoxSummary>& boxes)
{
    return std::ranges::all_of(boxes, [](const BoxSummary& box) { return box.trouble.empty(); });
}

std::string renderOne(const BoxSummary& box)
{
    std::string out = "box " + std::to_string(box.answer.boxId) + ": " + outcomeWords(box.answer.outcome);
    if (box.answer.outcome == BoxAnswer::Outcome::kAnswered)
        out += " in " + std::to_string(box.answer.took.count()) + " ms";
    out += "\n";
    if (!box.readable) {
        for (const std::string& why : box.trouble)
            out += "  trouble: " + why + "\n";
        return out;
    }
    const json& document = box.document;
    const json boxPart = document.value("box", json::object());
    out += "  version " + box.version + ", " + textAt(boxPart, "architecture") + ", identifier " +
           textAt(boxPart, "identifier") + "\n";
    out += "  up " + durationWords(box.uptimeSeconds) + " (since " + textAt(boxPart, "startedAt") + ")\n";

    const json cloud = document.value("cloud", json::object());
    for (const auto& [key, label] :
         {std::pair{"lastHealthCheck", "last health check"}, std::pair{"lastRegistration", "last registration"}}) {
        auto found = cloud.find(key);
        if (found == cloud.end() || !found->is_object()) {
            out += std::string("  cloud: ") + label + ": none since start\n";
            continue;
        }
        std::string what = textAt(*found, "of");
        out += std::string("  cloud: ") + label + (what.empty() ? "" : " (" + what + ")") + " at " +
               textAt(*found, "at") + ": " +
               (flagAt(*found, "ok").value_or(false) ? std::string("ok") : "failed: " + textAt(*found, "error")) + "\n";
    }
    const json brokerPart = document.value("broker", json::object());
    out += "  broker: " + std::string(flagAt(brokerPart, "connected").value_or(false) ? "connected" : "not connected") +
           (textAt(brokerPart, "since").empty() ? std::string() : " since " + textAt(brokerPart, "since")) + ", " +
           std::to_string(box.redials) + " redials since start, heartbeat " +
           std::to_string(numberAt<int>(brokerPart, "heartbeatSeconds")) + " s, " + textAt(brokerPart, "queueType") +
           " queues\n";

    if (auto peripherals = document.find("peripherals"); peripherals != document.end() && peripherals->is_array()) {
        if (peripherals->empty())
            out += "  peripherals: none stored\n";
        for (const json& peripheral : *peripherals) {
            const PeripheralState state = stateOf(peripheral);
            out += "  " + kindWords(state.kind) + " " + idOf(peripheral) + " (queue " + textAt(peripheral, "queue") +
                   "): " + stateWords(state) + "\n";
            if (auto last = peripheral.find("lastRequest"); last != peripheral.end() && last->is_object())
                out += "    last request at " + textAt(*last, "at") + ", reply \"" + textAt(*last, "reply") + "\"\n";
        }
    }
    const json record = document.value("carriedOutRequests", json());
    if (record.is_object())
        out += "  carried-out requests: " + std::to_string(numberAt<std::uint64_t>(record, "requests")) + ", " +
               textAt(record, "kept") + "\n";
    const json hits = document.value("timeLimitHits", json::object());
    if (hits.is_object() && !hits.empty()) {
        out += "  host commands past their time limit:";
        for (auto& [program, count] : hits.items())
            out += " " + program + " " + std::to_string(count.is_number() ? count.get<std::uint64_t>() : 0);
        out += "\n";
    }
    if (auto failures = document.find("recentFailures"); failures != document.end() && failures->is_array()) {
        out += "  last failures (" + std::to_string(failures->size()) + "):\n";
        for (const json& line : *failures)
            if (line.is_string())
                out += "    " + line.get<std::string>() + "\n";
    }
    for (const std::string& why : box.trouble)
        out += "  trouble: " + why + "\n";
    if (box.trouble.empty())
        out += "  no trouble\n";
    return out;
}

std::string renderTable(const std::vector<BoxSummary>& boxes)
{
    std::string out;
    char line[512];
    std::snprintf(line, sizeof line, "%-10s %-8s %-9s %7s %-15s %-8s %s\n", "box", "version", "uptime", "redials",
                  "present/served", "printers", "last problem");
    out += line;
    std::vector<const BoxSummary*> silent;
    int answered = 0;
    int inTrouble = 0;
    for (const BoxSummary& box : boxes) {
        if (box.answer.outcome != BoxAnswer::Outcome::kAnswered) {
            silent.push_back(&box);
            continue;
        }
        ++answered;
        inTrouble += box.trouble.empty() ? 0 : 1;
        if (!box.readable) {
            std::snprintf(line, sizeof line, "%-10d %s\n", box.answer.boxId, cut(box.trouble.front(), 100).c_str());
            out += line;
            continue;
        }
        const std::string peripherals =
            std::to_string(box.present) + "/" + std::to_string(box.served) + " of " + std::to_string(box.stored);
        const std::string printers =
            box.printersInTrouble.empty() ? "ok" : std::to_string(box.printersInTrouble.size()) + " bad";
        std::snprintf(line, sizeof line, "%-10d %-8s %-9s %7llu %-15s %-8s %s\n", box.answer.boxId, box.version.c_str(),
                      durationWords(box.uptimeSeconds).c_str(), static_cast<unsigned long long>(box.redials),
                      peripherals.c_str(), printers.c_str(), cut(box.lastProblem, 100).c_str());
        out += line;
    }
    out += "\n" + std::to_string(boxes.size()) + " asked, " + std::to_string(answered) + " answered, " +
           std::to_string(inTrouble) + " of them in trouble";
    out += silent.empty() ? "\n" : ", " + std::to_string(silent.size()) + " did not answer:\n";
    for (const BoxSummary* box : silent)
        out += "  " + std::to_string(box->answer.boxId) + ": " + box->trouble.front() + "\n";
    for (const BoxSummary& box : boxes) {
        if (box.answer.outcome != BoxAnswer::Outcome::kAnswered || box.trouble.empty())
            continue;
        for (const std::string& why : box.trouble)
            out += "  " + std::to_string(box.answer.boxId) + ": " + why + "\n";
    }
    return out;
}

std::string renderJson(const std::vector<BoxSummary>& boxes)
{
    json out{{"format", kFormatVersion}, {"asked", boxes.size()}};
    json list = json::array();
    int answered = 0;
    int inTrouble = 0;
    for (const BoxSummary& box : boxes) {
        answered += box.answer.outcome == BoxAnswer::Outcome::kAnswered ? 1 : 0;
        inTrouble += box.trouble.empty() ? 0 : 1;
        json entry{{"box", box.answer.boxId}, {"outcome", outcomeWords(box.answer.outcome)}, {"trouble", box.trouble}};
        if (box.answer.outcome != BoxAnswer::Outcome::kNoAnswer)
            entry["ms"] = box.answer.took.count();
        if (box.answer.outcome == BoxAnswer::Outcome::kAnswered)
            entry["document"] = box.document.is_null() ? json(box.answer.body) : box.document;
        list.push_back(std::move(entry));
    }
    out["answered"] = answered;
    out["inTrouble"] = inTrouble;
    out["boxes"] = std::move(list);
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tavix::diagnostics
