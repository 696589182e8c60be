/*
 * Follows rule text to a verdict: parseUdevRules turns JSON into rules, UdevMatcher::compile turns
 * rules into a matcher, and getUdevMatcher goes from text to matcher in one call. An event passes
 * when at least one rule matches, and a rule matches when its action pattern and its property
 * patterns all do. Patterns are regular expressions searched for anywhere in the value, so an
 * exact match needs anchors.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/udev_rules.h"

namespace tavix::agent {
namespace {

using ::testing::StartsWith;

TEST(UdevRules, FixedTextIsTheThreeRules)
{
    // The length is pinned as well, since added spaces or line feeds would parse to the same
    // rules.
    EXPECT_EQ(kUdevRuleText.size(), 154u);
    auto rules = parseUdevRules(kUdevRuleText);
    ASSERT_TRUE(rules) << rules.error().text();
    const std::vector<UdevRule> expected = {
        {"add", {{"DEVICETYPE", "HID"}}},
        {"add", {{"DEVICETYPE", "LP"}}},
        {"remove", {{"DEVICETYPE", "LP"}}},
    };
    EXPECT_EQ(*rules, expected);
}

// name becomes part of the GoogleTest test name, so it has to be unique and made of letters and
// digits.
struct MatchCase {
    const char* name;
    std::string action;
    UdevProperties properties;
    bool passes;
};

class FixedRules : public testing::TestWithParam<MatchCase> {};

TEST_P(FixedRules, Match)
{
    auto matcher = getUdevMatcher();
    ASSERT_TRUE(matcher) << matcher.error().text();
    EXPECT_EQ(matcher->matches(GetParam().action, GetParam().properties), GetParam().passes);
}

using namespace std::string_literals;

// The fixed patterns have no anchors: "readded" passes through its "add" and "USBLP0" through its
// "LP", while "lp" fails because case counts. RemoveDrawer fails as no remove rule names HID. The
// s suffix keeps the NUL in "x\0LP"; without it the string would end after "x" and the LP behind
// the NUL would go untested.
const MatchCase kMatchCases[] = {
    {"AddPrinter", "add", {{"DEVICETYPE", "LP"}, {"VENDORID", "04b8"}}, true},
    {"AddDrawer", "add", {{"DEVICETYPE", "HID"}}, true},
    {"RemovePrinter", "remove", {{"DEVICETYPE", "LP"}}, true},
    {"RemoveDrawer", "remove", {{"DEVICETYPE", "HID"}}, false},
    {"ChangePrinter", "change", {{"DEVICETYPE", "LP"}}, false},
    {"BindPrinter", "bind", {{"DEVICETYPE", "LP"}}, false},
    {"NoDeviceType", "add", {{"VENDORID", "04b8"}}, false},
    {"EmptyDeviceType", "add", {{"DEVICETYPE", ""}}, false},
    {"DeviceTypeContainsLp", "add", {{"DEVICETYPE", "USBLP0"}}, true},
    {"DeviceTypeContainsHid", "add", {{"DEVICETYPE", "xHIDx"}}, true},
    {"DeviceTypeLowerCase", "add", {{"DEVICETYPE", "lp"}}, false},
    {"ActionContainsAdd", "readded", {{"DEVICETYPE", "LP"}}, true},
    {"ActionContainsRemove", "xremovex", {{"DEVICETYPE", "LP"}}, true},
    {"PropertyNameCaseMatters", "add", {{"devicetype", "LP"}}, false},
    {"ValueWithNulBeforeMatch", "add", {{"DEVICETYPE", "x\0LP"s}}, true},
    {"EmptyAction", "", {{"DEVICETYPE", "LP"}}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, FixedRules, testing::ValuesIn(kMatchCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(UdevRules, RuleWithoutActionOrEnvPassesAnything)
{
    // Each rule lacks one half, and a missing half sets no condition. The "change" event can pass
    // only through the first rule, and "move" without properties only through the second. The
    // anchors make "usbmisc" and "moved" fail.
    auto rules = parseUdevRules(R"({"rules": [{"env": {"SUBSYSTEM": "^usb$"}}, {"action": "^move$"}]})");
    ASSERT_TRUE(rules) << rules.error().text();
    auto matcher = UdevMatcher::compile(*rules);
    ASSERT_TRUE(matcher) << matcher.error().text();
    EXPECT_TRUE(matcher->matches("change", {{"SUBSYSTEM", "usb"}}));
    EXPECT_FALSE(matcher->matches("change", {{"SUBSYSTEM", "usbmisc"}}));
    EXPECT_TRUE(matcher->matches("move", {}));
    EXPECT_FALSE(matcher->matches("moved", {}));
}

TEST(UdevRules, NoRulesPassNothing)
{
    // An empty list, a missing one and null are all valid text; the matcher they give rejects
    // events instead of letting them through.
    for (const char* text : {R"({"rules": []})", R"({})", R"({"rules": null})"}) {
        auto matcher = getUdevMatcher(text);
        ASSERT_TRUE(matcher) << text;
        EXPECT_FALSE(matcher->matches("add", {{"DEVICETYPE", "LP"}})) << text;
    }
}

TEST(UdevRules, EveryPropertyPatternMustMatch)
{
    auto matcher = getUdevMatcher(R"({"rules": [{"action": "add", "env": {"A": "1", "B": "2"}}]})");
    ASSERT_TRUE(matcher);
    EXPECT_TRUE(matcher->matches("add", {{"A", "1"}, {"B", "2"}}));
    // A property the event lacks fails the rule just as a wrong value does.
    EXPECT_FALSE(matcher->matches("add", {{"A", "1"}}));
    EXPECT_FALSE(matcher->matches("add", {{"A", "1"}, {"B", "3"}}));
}

class BadRuleText : public testing::TestWithParam<const char*> {};

// Broken JSON, a wrong type and a bad pattern share one prefix, so callers see a single kind of
// error.
TEST_P(BadRuleText, IsAWrongSyntaxError)
{
    auto matcher = getUdevMatcher(GetParam());
    ASSERT_FALSE(matcher);
    EXPECT_THAT(matcher.error().text(), StartsWith("wrong udev rule syntax, err: "));
    // Something must follow the prefix, namely the cause; its wording is left open.
    EXPECT_GT(matcher.error().text().size(), std::string("wrong udev rule syntax, err: ").size());
}

// Runs from text that is not JSON, through values of the wrong type, to patterns that don't
// compile: an unclosed "(" and the reversed range "[z-a]". Bad patterns thus show up when the
// matcher is built, not at the first event.
INSTANTIATE_TEST_SUITE_P(Cases, BadRuleText,
                         testing::Values("", "{", "[]", R"({"rules": {}})", R"({"rules": [1]})",
                                         R"({"rules": [{"action": 1}]})", R"({"rules": [{"env": []}]})",
                                         R"({"rules": [{"env": {"A": 1}}]})", R"({"rules": [{"action": "("}]})",
                                         R"({"rules": [{"env": {"A": "[z-a]"}}]})"));

}  // namespace
}  // namespace tavix::agent
