#pragma once

#include <chrono>
#include <string_view>

namespace tavix::config {
class Environment;
}

namespace tavix::peripheral {

class SpoolerSnapshots;

// "false": "OK" once lpr handed the job to the spooler, as before jobs were
// followed, on every queue; "true" or unset: jobs are followed (see Print).
inline constexpr std::string_view kPrintFollowVariable = "TAVIX_PRINT_FOLLOW_JOBS";
// How long a followed job may take in the spooler before it is cancelled
// and answered "ERROR", in seconds (fractions allowed, 0.1 to 600).
inline constexpr std::string_view kPrintBoundVariable = "TAVIX_PRINT_BOUND_SECONDS";
// The bound's default. A working printer's job leaves the spooler within
// 0.1-0.7 s here, even with the machine loaded (bench/print_bench, "job in
// the spooler after lpr"); a USB receipt printer whose buffer is smaller than
// a long receipt (a logo) takes the job only as fast as it prints. 30 s is
// also lpr's own time limit, so no reply takes longer than it could before
// jobs were followed. See the README's "What "OK" and "ERROR" mean".
inline constexpr std::chrono::milliseconds kDefaultPrintBound{30'000};

struct PrintSettings {
    bool follow = true;
    std::chrono::milliseconds bound = kDefaultPrintBound;
};

// The settings from `environment` (null: the defaults). A value that is not
// one of the above is logged, once per value, and the default is used.
[[nodiscard]] PrintSettings printSettings(const config::Environment* environment, SpoolerSnapshots& complaints);

}  // namespace tavix::peripheral
