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
// 0.1-0.3 s here (bench/print_bench); a USB receipt printer takes longer to
// take a long receipt into its buffer. See the README's "Printing".
inline constexpr std::chrono::milliseconds kDefaultPrintBound{10'000};

struct PrintSettings {
    bool follow = true;
    std::chrono::milliseconds bound = kDefaultPrintBound;
};

// The settings from `environment` (null: the defaults). A value that is not
// one of the above is logged, once per value, and the default is used.
[[nodiscard]] PrintSettings printSettings(const config::Environment* environment, SpoolerSnapshots& complaints);

}  // namespace tavix::peripheral
