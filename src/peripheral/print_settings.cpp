#include "peripheral/print_settings.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "base/log.h"
#include "config/environment.h"
#include "peripheral/spooler_snapshots.h"

namespace tavix::peripheral {
namespace {

constexpr double kMinBoundSeconds = 0.1;
constexpr double kMaxBoundSeconds = 600;

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text)
{
    double seconds = 0;
    const char* end = text.data() + text.size();
    auto [ptr, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
    if (error != std::errc() || ptr != end || !std::isfinite(seconds) || seconds < kMinBoundSeconds ||
        seconds > kMaxBoundSeconds)
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

PrintSettings printSettings(const config::Environment* environment, SpoolerSnapshots& complaints)
{
    PrintSettings settings;
    if (environment == nullptr)
        return settings;
    if (std::optional<std::string> follow = environment->get(kPrintFollowVariable); follow && !follow->empty()) {
        if (*follow == "false")
            settings.follow = false;
        else if (*follow != "true" && complaints.firstComplaint(std::string(kPrintFollowVariable) + *follow))
            base::log::printf("%s=\"%s\" is neither true nor false: print jobs are followed",
                              std::string(kPrintFollowVariable).c_str(), follow->c_str());
    }
    if (std::optional<std::string> bound = environment->get(kPrintBoundVariable); bound && !bound->empty()) {
        if (auto parsed = parseSeconds(*bound))
            settings.bound = *parsed;
        else if (complaints.firstComplaint(std::string(kPrintBoundVariable) + *bound))
            base::log::printf("%s=\"%s\" is not a number of seconds from 0.1 to 600: the bound is %lld s",
                              std::string(kPrintBoundVariable).c_str(), bound->c_str(),
                              static_cast<long long>(kDefaultPrintBound.count() / 1000));
    }
    return settings;
}

}  // namespace tavix::peripheral
