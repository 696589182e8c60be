#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// How a printer and a cash drawer are described to people, in the same
// words wherever they are shown: tavix-doctor on the box, and
// tavix-diagnostics for the box's answer from afar.
namespace tavix::diagnostics {

// What the print spooler last said about a printer's queue.
struct PrinterQueueState {
    std::chrono::system_clock::time_point at;  // when it said so
    bool accepting = true;                     // takes new jobs
    std::string state;                         // "idle", "processing" or "stopped"
    std::vector<std::string> reasons;          // printer-state-reasons; "none" or empty when none
    int jobsHeld = 0;                          // jobs the spooler holds for the queue, not yet printed

    bool operator==(const PrinterQueueState&) const = default;
};

// The spooler's last answers, by print queue name ("04b8-0e15"). The agent's
// printing keeps them as it asks the spooler before and after each job;
// reading them asks nothing.
//
// Implementations are thread-safe.
class PrinterQueueStates {
public:
    virtual ~PrinterQueueStates() = default;
    // The last answer about `queue`; nothing when the spooler was never
    // asked about it (or could not tell).
    [[nodiscard]] virtual std::optional<PrinterQueueState> lastAnswer(const std::string& queue) const = 0;
};

// What is known about one peripheral; each fact may be unknown to whoever
// describes it (tavix-doctor knows no replies, the box knows no sysfs).
struct PeripheralState {
    enum class Kind { kUnknown, kReceiptPrinter, kCashDrawer };
    Kind kind = Kind::kUnknown;
    std::optional<bool> present;  // on the USB bus
    std::optional<bool> served;   // its broker queue has a live subscription
    // Printers: what the spooler last said.
    std::optional<PrinterQueueState> spooler;
    // Drawers: the reply to the last request on its queue ("open", "closed",
    // "OK"; empty: the drawer did not answer).
    std::optional<std::string> lastReply;
};

// "receipt printer", "cash drawer", "peripheral".
std::string kindWords(PeripheralState::Kind kind);
// The agent's type indicator ("receipt_printer", "cash_drawer") as a kind.
PeripheralState::Kind kindOf(const std::string& typeIndicator);

// The spooler's answer in words: "accepting jobs, idle, no jobs held";
// "not accepting jobs, stopped (media-empty-error, offline-report), 2 jobs held".
std::string printerQueueWords(const PrinterQueueState& state);

// Whether the spooler's answer means receipts will not come out, as printing
// decides before it hands a job over: the queue is stopped or refuses jobs,
// or it is printing and a reason ends in "-error" or is "offline-report".
bool printerQueueInTrouble(const PrinterQueueState& state);

// Why the peripheral is in trouble, in words; empty when it is not (or
// nothing known says so). Present but not served; a printer whose spooler
// is in trouble; a drawer whose last request got no answer. An absent
// peripheral is not in trouble (it may have been unplugged on purpose).
std::string troubleWords(const PeripheralState& state);

// The whole state in one line, the known facts only, e.g.
// "present, served; spooler: accepting jobs, idle, no jobs held";
// "absent, not served"; "present, served; last reply: closed".
std::string stateWords(const PeripheralState& state);

}  // namespace tavix::diagnostics
