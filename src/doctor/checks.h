#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "diagnostics/peripheral_state.h"
#include "doctor/report.h"
#include "spooler/spooler.h"

namespace tavix::broker {
class Connection;
}

// The checks of tavix-doctor. Every check only reads: it creates, changes and
// removes nothing on the box (no file, no queue, no cloud registration; the
// broker check opens a connection, repeats the agent's declaration of the
// box's queues that exist, which changes nothing on them, and closes it).
namespace tavix::doctor {

struct PrinterId {
    std::string vendorId;   // four lower-case hex digits
    std::string productId;  // four lower-case hex digits

    // The spooler queue tavix prints to: "<vendor>-<product>".
    std::string queue() const { return vendorId + "-" + productId; }
    bool operator==(const PrinterId&) const = default;
};

struct Options {
    std::filesystem::path directory = "/var/lib/tavix";  // the agent's working directory
    std::string serviceUser = "tavix";
    // The udev rules of the package; the box is fine when one of them exists.
    std::vector<std::filesystem::path> udevRules = {
        "/etc/udev/rules.d/99-tavix.rules", "/lib/udev/rules.d/99-tavix.rules", "/usr/lib/udev/rules.d/99-tavix.rules"};
    // Printers named on the command line, checked besides the ones udev
    // reports as plugged in.
    std::vector<PrinterId> printers;
    // Where the USB devices are listed, and the udev daemon's control socket
    // that shows it is running (other roots for tests).
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path udevControl = "/run/udev/control";
};

// "04b8:0e15" (as lsusb shows it, either case) -> ids in lower case; nothing
// for anything else.
std::optional<PrinterId> parsePrinterId(std::string_view text);

// The first line of a tool's "--version" output, trimmed; for text without
// a line, the text trimmed.
std::string firstLine(std::string_view text);

// An AMQP URI with its password (and the user name's own secrets) replaced
// by "***"; the rest kept so the installer sees which broker is meant.
std::string redactUrl(std::string_view url);

// What the agent does next with this configuration, in one sentence.
std::string nextStep(const config::Config& config);

// The host: tools, print spooler and queues, udev rules.
void checkTools(Report& report);
void checkSpooler(Report& report, const Options& options);
void checkUdevRules(Report& report, const Options& options);

// What the spooler says about a print queue over IPP, as the agent asks it:
// its state, its message, and the jobs it holds that have not ended.
struct SpoolerView {
    diagnostics::PrinterQueueState state;
    std::string message;             // printer-state-message
    std::vector<spooler::Job> jobs;  // not yet ended, oldest first
    std::string jobsUnknown;         // why the jobs could not be listed
};
// Errors: the spooler cannot be reached, or has no queue of that name.
base::Result<SpoolerView> spoolerView(const std::string& queue);
// The state alone; nothing when the spooler cannot tell.
std::optional<diagnostics::PrinterQueueState> spoolerState(const std::string& queue);

// Every stored peripheral, in the words tavix-diagnostics uses: its kind and
// presence (from sysfs), whether its queue is served (from `served`, by
// queue name, when the broker was asked) and, for a printer, what the
// spooler says. A present peripheral that is not served, or a printer whose
// spooler is in trouble, is noted (the print queue's own check reports
// the spooler's trouble as a problem).
void checkPeripherals(Report& report, const Options& options, const config::Config& config,
                      const std::map<std::string, bool>& served);

// The box's files, the cloud and the broker. Returns the configuration as
// the agent would load it, when it loads.
std::optional<config::Config> checkFiles(Report& report, const Options& options);
void checkCloud(Report& report, const config::Config& config);
// Connects to the broker, and checks that the box's existing queues have the
// type TAVIX_BROKER_QUEUE_TYPE asks for (checkQueueTypes).
// Returns, by queue name, whether each of the box's existing queues has a
// consumer (empty when the broker was not reached).
std::map<std::string, bool> checkBroker(Report& report, const config::Config& config);
// The queue type setting, and for every queue of the box (its own and its
// stored peripherals') that exists on the broker, whether the agent's
// declaration would be accepted. Declares an existing queue the way the
// agent does, which changes nothing on it; declares no missing queue.
// Returns, by queue name, whether each existing queue has a consumer.
std::map<std::string, bool> checkQueueTypes(Report& report, broker::Connection& connection,
                                            const config::Config& config);

}  // namespace tavix::doctor
