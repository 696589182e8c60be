#include "peripheral/print_settings.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "config/environment.h"
#include "peripheral/spooler_snapshots.h"

namespace tavix::peripheral {
namespace {

constexpr std::int64_t kMinBoundMillis = 100;
constexpr std::int64_t kMaxBoundMillis = 600'000;

// A decimal number of seconds, "digits[.digits]" (either part may be left
// out, not both), between 0.1 and 600 inclusive, to the nearest millisecond.
// Read by hand rather than with from_chars for double, which not every
// standard library has (libc++ 16 of the clang build lacks it).
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text)
{
    std::size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    auto digitsOnly = [](std::string_view part) {
        return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    if ((whole.empty() && fraction.empty()) || !digitsOnly(whole) || !digitsOnly(fraction))
        return std::nullopt;
    while (!whole.empty() && whole.front() == '0')
        whole.remove_prefix(1);
    if (whole.size() > 3)
        return std::nullopt;  // 1000 s or more
    std::int64_t millis = 0;
    for (char c : whole)
        millis = millis * 10 + (c - '0');
    millis *= 1000;
    // The first three places are whole milliseconds; the fourth rounds
    // (half up); any further nonzero place only says "more than".
    std::int64_t scale = 100;
    for (std::size_t i = 0; i < fraction.size() && i < 3; ++i, scale /= 10)
        millis += (fraction[i] - '0') * scale;
    bool exact = fraction.size() <= 3 || fraction.find_first_not_of('0', 3) == std::string_view::npos;
    if (millis < kMinBoundMillis || millis > kMaxBoundMillis || (millis == kMaxBoundMillis && !exact))
        return std::nullopt;
    if (fraction.size() > 3 && fraction[3] >= '5')
        ++millis;
    return std::chrono::milliseconds(millis);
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
