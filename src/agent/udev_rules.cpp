/*
 * Turns JSON rule text into compiled regular expressions and tests device events against them.
 * Text is first parsed into plain rules, then each pattern is compiled, and the finished matcher
 * keeps only the compiled form. Failures in either stage come back as error values, and
 * getUdevMatcher puts one common prefix before both. Matching reads the compiled rules without
 * changing them, and copies of a matcher share the same patterns.
 */
#include "agent/udev_rules.h"

#include <regex.h>

#include <nlohmann/json.hpp>

namespace tavix::agent {

// Owns the memory regcomp allocates inside `regex`. Copying is deleted because two copies would
// both call regfree on it.
struct UdevMatcher::Pattern {
    regex_t regex{};
    bool compiled = false;

    Pattern() = default;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern()
    {
        if (compiled)
            ::regfree(&regex);
    }

    // Unanchored search over the whole text, NUL bytes included.
    bool search(std::string_view text) const
    {
        // With REG_STARTEND this is input to regexec, giving the bounds of the search, and it is
        // read even though the pattern was compiled with REG_NOSUB.
        regmatch_t range{};
        range.rm_so = 0;
        range.rm_eo = static_cast<regoff_t>(text.size());
        // REG_STARTEND: the end comes from `range`, not from a terminating NUL.
        const char* data = text.data() != nullptr ? text.data() : "";
        return ::regexec(&regex, data, 1, &range, REG_STARTEND) == 0;
    }
};

namespace {

using Json = nlohmann::json;

base::Result<std::shared_ptr<const UdevMatcher::Pattern>> compilePattern(const std::string& source);

}  // namespace

base::Result<std::vector<UdevRule>> parseUdevRules(std::string_view text)
{
    // With exceptions off, a syntax error yields a discarded value, tested next, instead of a
    // throw.
    Json document = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded())
        return base::fail("invalid JSON in rule definitions");
    if (!document.is_object())
        return base::fail("rule definitions must be an object");
    std::vector<UdevRule> rules;
    // A missing or null "rules" gives an empty list, not an error; a matcher built from it passes
    // no event.
    auto found = document.find("rules");
    if (found == document.end() || found->is_null())
        return rules;
    if (!found->is_array())
        return base::fail("\"rules\" must be a list");
    for (const Json& member : *found) {
        if (!member.is_object())
            return base::fail("a rule must be an object");
        UdevRule rule;
        if (auto action = member.find("action"); action != member.end() && !action->is_null()) {
            if (!action->is_string())
                return base::fail("\"action\" must be a string");
            rule.action = action->get<std::string>();
        }
        if (auto env = member.find("env"); env != member.end() && !env->is_null()) {
            if (!env->is_object())
                return base::fail("\"env\" must be an object");
            for (const auto& [name, pattern] : env->items()) {
                if (!pattern.is_string())
                    return base::fail("\"env\" values must be strings");
                rule.env.emplace_back(name, pattern.get<std::string>());
            }
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

namespace {

base::Result<std::shared_ptr<const UdevMatcher::Pattern>> compilePattern(const std::string& source)
{
    auto pattern = std::make_shared<UdevMatcher::Pattern>();
    int status = ::regcomp(&pattern->regex, source.c_str(), REG_EXTENDED | REG_NOSUB);
    if (status != 0) {
        char message[256];
        ::regerror(status, &pattern->regex, message, sizeof message);
        return base::fail("pattern \"" + source + "\": " + message);
    }
    // Set only after regcomp succeeds, so the destructor never calls regfree on a pattern that
    // failed to compile.
    pattern->compiled = true;
    return pattern;
}

}  // namespace

// The first pattern that fails to compile fails the whole call, so no matcher with part of the
// rules is returned.
base::Result<UdevMatcher> UdevMatcher::compile(const std::vector<UdevRule>& rules)
{
    UdevMatcher matcher;
    for (const UdevRule& rule : rules) {
        CompiledRule compiled;
        if (rule.action) {
            auto pattern = compilePattern(*rule.action);
            if (!pattern)
                return base::fail(pattern.error());
            compiled.action = std::move(*pattern);
        }
        for (const auto& [name, source] : rule.env) {
            auto pattern = compilePattern(source);
            if (!pattern)
                return base::fail(pattern.error());
            compiled.env.emplace_back(name, std::move(*pattern));
        }
        matcher.rules_.push_back(std::move(compiled));
    }
    return matcher;
}

// Rules are alternatives, while the conditions within one rule must all hold. With the default
// rules, "remove" with DEVICETYPE "HID" fails the two "add" rules on the action and the third on
// "LP", so the result is false.
bool UdevMatcher::matches(std::string_view action, const UdevProperties& properties) const
{
    for (const CompiledRule& rule : rules_) {
        if (rule.action && !rule.action->search(action))
            continue;
        // Stays true for a rule without property patterns, which then passes on its action alone,
        // or passes every event if it has no action either.
        bool all = true;
        for (const auto& [name, pattern] : rule.env) {
            auto value = properties.find(name);
            if (value == properties.end() || !pattern->search(value->second)) {
                all = false;
                break;
            }
        }
        if (all)
            return true;
    }
    return false;
}

base::Result<UdevMatcher> getUdevMatcher(std::string_view ruleText)
{
    auto rules = parseUdevRules(ruleText);
    if (!rules)
        return base::fail("wrong udev rule syntax, err: " + rules.error().text());
    auto matcher = UdevMatcher::compile(*rules);
    if (!matcher)
        return base::fail("wrong udev rule syntax, err: " + matcher.error().text());
    return matcher;
}

}  // namespace tavix::agent
