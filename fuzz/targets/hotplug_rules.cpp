// The hot-plug rules against device events: the action and the properties of
// an event come from the host (udev rules, device descriptors).
//
// Input: a first byte choosing the rules, then the event as the action, NUL,
// and NAME=value pieces separated by NUL.
//   even: the agent's own rule set;
//   odd:  a rule set built from the input's first piece ("action|NAME=word|
//         NAME=word;..." with words of letters and digits) and written in the
//         rule-definition form, then read back.
//
// Invariants besides "no crash, no sanitizer report":
//   - the agent's rules pass an event exactly when its action holds "add"
//     and its DEVICETYPE holds "HID" or "LP", or its action holds "remove"
//     and its DEVICETYPE holds "LP" (searched anywhere, NUL bytes and all);
//   - rule definitions written out read back as the same rules, and rules of
//     plain words match as a search for those words does.

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/udev_rules.h"
#include "fuzz_support.h"

namespace {

using namespace tavix::agent;
using tavix::fuzz::shown;

bool holds(std::string_view text, std::string_view word)
{
    return text.find(word) != std::string_view::npos;
}

bool plainWord(std::string_view word)
{
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool passes(const std::vector<UdevRule>& rules, std::string_view action, const UdevProperties& properties)
{
    for (const UdevRule& rule : rules) {
        if (rule.action && !holds(action, *rule.action))
            continue;
        bool all = true;
        for (const auto& [name, word] : rule.env) {
            auto it = properties.find(name);
            all = all && it != properties.end() && holds(it->second, word);
        }
        if (all)
            return true;
    }
    return false;
}

// "action|NAME=word|NAME=word;action|..." (an empty action: none).
std::vector<UdevRule> rulesFrom(std::string_view text)
{
    std::vector<UdevRule> rules;
    for (std::string_view ruleText : tavix::fuzz::splitFields(text, ';')) {
        const auto parts = tavix::fuzz::splitFields(ruleText, '|');
        UdevRule rule;
        if (!parts[0].empty() && plainWord(parts[0]))
            rule.action = std::string(parts[0]);
        for (std::size_t i = 1; i < parts.size(); ++i) {
            const std::size_t equals = parts[i].find('=');
            if (equals == std::string_view::npos || equals == 0 || !plainWord(parts[i].substr(0, equals)) ||
                !plainWord(parts[i].substr(equals + 1)))
                continue;
            std::string name(parts[i].substr(0, equals));
            bool repeated = false;
            for (const auto& [seen, word] : rule.env)
                repeated = repeated || seen == name;
            if (!repeated)
                rule.env.emplace_back(std::move(name), std::string(parts[i].substr(equals + 1)));
        }
        // Read back, the names of "env" come in sorted order.
        std::ranges::sort(rule.env);
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::string definitionsOf(const std::vector<UdevRule>& rules)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const UdevRule& rule : rules) {
        nlohmann::ordered_json member = nlohmann::ordered_json::object();
        if (rule.action)
            member["action"] = *rule.action;
        nlohmann::ordered_json env = nlohmann::ordered_json::object();
        for (const auto& [name, word] : rule.env)
            env[name] = word;
        member["env"] = env;
        list.push_back(member);
    }
    return nlohmann::ordered_json{{"rules", list}}.dump(-1, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const UdevMatcher agentRules = getUdevMatcher().value();
    if (size == 0)
        return 0;
    const auto pieces = tavix::fuzz::splitFields(tavix::fuzz::asText(data + 1, size - 1));

    std::size_t first = 0;
    std::vector<UdevRule> built;
    const bool own = (data[0] & 1) == 0;
    if (!own) {
        built = rulesFrom(pieces[0]);
        first = 1;
    }
    // The action as the monitor has it, a std::string: ASan's regexec
    // interceptor reads up to a NUL even under REG_STARTEND.
    const std::string action(first < pieces.size() ? pieces[first] : std::string_view{});
    UdevProperties properties;
    for (std::size_t i = first + 1; i < pieces.size(); ++i) {
        const std::size_t equals = pieces[i].find('=');
        properties.insert_or_assign(std::string(pieces[i].substr(0, equals)),
                                    equals == std::string_view::npos ? std::string()
                                                                     : std::string(pieces[i].substr(equals + 1)));
    }

    if (own) {
        const auto type = properties.find("DEVICETYPE");
        const bool expected = type != properties.end() &&
                              ((holds(action, "add") && (holds(type->second, "HID") || holds(type->second, "LP"))) ||
                               (holds(action, "remove") && holds(type->second, "LP")));
        FUZZ_CHECK(agentRules.matches(action, properties) == expected,
                   "action " + shown(action) + " DEVICETYPE " +
                       shown(type == properties.end() ? "(none)" : type->second));
        return 0;
    }

    const std::string text = definitionsOf(built);
    const auto read = parseUdevRules(text);
    FUZZ_CHECK(read.has_value(), shown(text) + ": " + read.error().text());
    FUZZ_CHECK(*read == built, shown(text) + " reads back differently");
    const auto matcher = UdevMatcher::compile(*read);
    FUZZ_CHECK(matcher.has_value(), shown(text) + ": " + matcher.error().text());
    FUZZ_CHECK(matcher->matches(action, properties) == passes(built, action, properties),
               shown(text) + " on action " + shown(action));
    return 0;
}
