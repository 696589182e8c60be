#include "diagnostics/peripheral_state.h"

#include <algorithm>

namespace tavix::diagnostics {
namespace {

bool isErrorReason(const std::string& reason)
{
    constexpr std::string_view kErrorSuffix = "-error";
    return reason == "offline-report" || (reason.size() > kErrorSuffix.size() && reason.ends_with(kErrorSuffix));
}

std::vector<std::string> realReasons(const std::vector<std::string>& reasons)
{
    std::vector<std::string> real;
    for (const std::string& reason : reasons)
        if (!reason.empty() && reason != "none")
            real.push_back(reason);
    return real;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty())
            text += separator;
        text += part;
    }
    return text;
}

}  // namespace

std::string kindWords(PeripheralState::Kind kind)
{
    switch (kind) {
    case PeripheralState::Kind::kReceiptPrinter:
        return "receipt printer";
    case PeripheralState::Kind::kCashDrawer:
        return "cash drawer";
    case PeripheralState::Kind::kUnknown:
        break;
    }
    return "peripheral";
}

PeripheralState::Kind kindOf(const std::string& typeIndicator)
{
    if (typeIndicator == "receipt_printer")
        return PeripheralState::Kind::kReceiptPrinter;
    if (typeIndicator == "cash_drawer")
        return PeripheralState::Kind::kCashDrawer;
    return PeripheralState::Kind::kUnknown;
}

std::string printerQueueWords(const PrinterQueueState& state)
{
    std::string words = state.accepting ? "accepting jobs" : "not accepting jobs";
    words += ", " + (state.state.empty() ? std::string("state unknown") : state.state);
    if (auto reasons = realReasons(state.reasons); !reasons.empty())
        words += " (" + joined(reasons, ", ") + ")";
    if (state.jobsHeld == 0)
        words += ", no jobs held";
    else
        words += ", " + std::to_string(state.jobsHeld) + (state.jobsHeld == 1 ? " job held" : " jobs held");
    return words;
}

bool printerQueueInTrouble(const PrinterQueueState& state)
{
    // The reasons of an idle printer are what the last job's back end
    // reported; only the next job can tell that the fault is gone. Printing
    // hands that job over, so they are shown but are no trouble.
    return !state.accepting || state.state == "stopped" ||
           (state.state == "processing" && std::ranges::any_of(state.reasons, isErrorReason));
}

std::string troubleWords(const PeripheralState& state)
{
    std::vector<std::string> why;
    if (state.present.value_or(false) && state.served.has_value() && !*state.served)
        why.push_back("present but not served");
    if (state.spooler && printerQueueInTrouble(*state.spooler))
        why.push_back("spooler: " + printerQueueWords(*state.spooler));
    if (state.kind == PeripheralState::Kind::kCashDrawer && state.lastReply && state.lastReply->empty())
        why.push_back("last request got no answer from the drawer");
    return joined(why, "; ");
}

std::string stateWords(const PeripheralState& state)
{
    std::vector<std::string> facts;
    if (state.present)
        facts.push_back(*state.present ? "present" : "absent");
    if (state.served)
        facts.push_back(*state.served ? "served" : "not served");
    std::string words = facts.empty() ? std::string("state unknown") : joined(facts, ", ");
    if (state.spooler)
        words += "; spooler: " + printerQueueWords(*state.spooler);
    if (state.kind == PeripheralState::Kind::kCashDrawer && state.lastReply)
        words += "; last reply: " + (state.lastReply->empty() ? std::string("none (no answer)") : *state.lastReply);
    return words;
}

}  // namespace tavix::diagnostics
