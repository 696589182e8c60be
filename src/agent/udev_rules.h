#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tavix::agent {

// The rules that decide which udev device events reach the hot-plug event
// task: an "add" of a device that the host's rules labelled DEVICETYPE "HID"
// (cash drawer) or "LP" (receipt printer), and the "remove" of a printer.
inline constexpr std::string_view kUdevRuleText =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}},)"
    R"({"action": "remove","env": {"DEVICETYPE": "LP"}}]})";

// One rule as written: an optional action pattern and property patterns
// (property name -> pattern), in the rule-definition form
// {"rules": [{"action": "...", "env": {"NAME": "pattern"}}]}.
struct UdevRule {
    std::optional<std::string> action;
    std::vector<std::pair<std::string, std::string>> env;

    bool operator==(const UdevRule&) const = default;
};

// Reads rule definitions. Members other than "action" and "env" are ignored;
// a null or missing "action" means the rule has none. Errors carry the
// reader's text.
[[nodiscard]] base::Result<std::vector<UdevRule>> parseUdevRules(std::string_view text);

// Properties of one device event, name -> value.
using UdevProperties = std::map<std::string, std::string, std::less<>>;

// Compiled rules. An event passes a rule when the rule's action pattern (if
// any) finds a match anywhere in the action text, and every property pattern
// finds a match anywhere in the value of that property, which the event must
// carry. An event passes the matcher when it passes at least one rule.
// Patterns are POSIX extended regular expressions, searched unanchored; the
// texts searched may hold any bytes, NUL included.
//
// Immutable once built; `matches` may be called from any thread.
class UdevMatcher {
public:
    [[nodiscard]] static base::Result<UdevMatcher> compile(const std::vector<UdevRule>& rules);

    bool matches(std::string_view action, const UdevProperties& properties) const;

    // One compiled pattern (opaque).
    struct Pattern;

private:
    struct CompiledRule {
        std::shared_ptr<const Pattern> action;  // null: any action
        std::vector<std::pair<std::string, std::shared_ptr<const Pattern>>> env;
    };
    std::vector<CompiledRule> rules_;
};

// The matcher built from kUdevRuleText; "wrong udev rule syntax, err: %w"
// (with the reader's or the pattern compiler's text) when it cannot be built.
[[nodiscard]] base::Result<UdevMatcher> getUdevMatcher(std::string_view ruleText = kUdevRuleText);

}  // namespace tavix::agent
