#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/process.h"
#include "base/result.h"

// The host's command lines the agent runs (lsusb, sed, grep, lpr). Each waits
// for the command to end; a command that cannot be started or exits non-zero
// has failed. Output, where used, is the whole standard output; standard
// error is never read.
//
// Ids and paths placed into a shell line come from outside the agent (the USB
// listing, hot-plug events, tavix.conf), so each is quoted for the shell as
// one plain word: whatever it holds, it cannot change what the line does. For
// ordinary ids the line behaves exactly as written without quotes.
//
// Every command has a time limit (base::RunOptions): past it, the command and
// everything it started are killed and the command has failed, so a hung
// tool costs the agent that much and no more. The limits are far above what
// the tools take on a box (see the README's "Host commands and time limits"),
// and short enough that a hung tool does not hold the supervisor cycle or a
// printer's queue for long.
//
// Every command gets `environment` as its whole environment (the agent
// passes its own, PeripheralTools::commandEnvironment(), so that PATH,
// proxies and CUPS settings from ".env" reach the tools); its PATH finds the
// tools.
//
// Reentrant.
namespace tavix::peripheral::commands {

// The limit of each command. The listing commands bound the supervisor
// cycle, which runs one listing and one product name per device.
inline constexpr std::chrono::milliseconds kDeviceListTimeLimit{10'000};
inline constexpr std::chrono::milliseconds kProductNameTimeLimit{10'000};
inline constexpr std::chrono::milliseconds kPresenceTimeLimit{10'000};
// A print job holds only its printer's queue; the spooler may be slow to
// take a job while it is busy with others.
inline constexpr std::chrono::milliseconds kPrintJobTimeLimit{30'000};

// The limits as one value, for records and passes that tests run with
// shorter ones.
struct TimeLimits {
    std::chrono::milliseconds deviceList = kDeviceListTimeLimit;
    std::chrono::milliseconds productName = kProductNameTimeLimit;
    std::chrono::milliseconds presence = kPresenceTimeLimit;
    std::chrono::milliseconds printJob = kPrintJobTimeLimit;
};

// Shell form: lsusb | sed -e 's/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g'
// Lines with "ID vvvv:pppp" become "vvvv:pppp"; others pass unchanged.
inline constexpr std::string_view kDeviceListLine = R"(lsusb | sed -e 's/.*ID \([a-f0-9]\+:[a-f0-9]\+\).*/\1/g')";

// The device list's whole output (the caller splits it into lines).
[[nodiscard]] base::Result<std::string> deviceList(const base::ChildEnvironment& environment,
                                                   std::chrono::milliseconds timeLimit = kDeviceListTimeLimit);

// "lsusb -v -d <vid>:<pid> | grep iProduct | sed 's/.*[0-9] //'", the ids
// quoted as one word.
[[nodiscard]] std::string productNameLine(std::string_view vendorId, std::string_view productId);

// The product name line's output trimmed of surrounding white space
// (Unicode's, decoded as UTF-8: base/unicode_space.h); empty when the command
// fails or runs out of time.
[[nodiscard]] std::string productName(std::string_view vendorId, std::string_view productId,
                                      const base::ChildEnvironment& environment,
                                      std::chrono::milliseconds timeLimit = kProductNameTimeLimit);

// Direct form: lsusb -d <vid>:<pid>. True when it succeeds with output in
// time.
[[nodiscard]] bool isPresent(std::string_view vendorId, std::string_view productId,
                             const base::ChildEnvironment& environment,
                             std::chrono::milliseconds timeLimit = kPresenceTimeLimit);

// "lpr -P <queue> <file>", each quoted as one word.
[[nodiscard]] std::string printJobLine(std::string_view queue, std::string_view file);

// Runs the print job line through the shell; success when lpr handed the
// file to the spooler (exit status 0) in time.
[[nodiscard]] base::Status printJob(std::string_view queue, std::string_view file,
                                    const base::ChildEnvironment& environment,
                                    std::chrono::milliseconds timeLimit = kPrintJobTimeLimit);

}  // namespace tavix::peripheral::commands
