/*
 * Puts awkward strings through shellQuote into a real bash and compares what comes back, so bash's
 * own parsing decides and no particular style of quoting is expected. The parameterised test
 * checks one value per case, while the last test also looks for a side effect, a marker file that
 * an executed command would create.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/process.h"
#include "base/shell.h"
#include "support/scratch_dir.h"

namespace tavix::base {
namespace {

struct QuoteCase {
    const char* name;
    std::string value;
};

class ShellQuoteTest : public testing::TestWithParam<QuoteCase> {};

// The quoted value placed into a real bash line arrives as exactly one
// argument holding exactly the value.
TEST_P(ShellQuoteTest, RoundTripsThroughBashAsOneLiteralArgument)
{
    const std::string& value = GetParam().value;
    // `set --` keeps a value such as "-n" from being read as an option. The line prints the
    // argument count, then the value with no newline after it, so newlines at the value's end stay
    // visible.
    auto out = runCommand({"bash", "-c", "set -- " + shellQuote(value) + "; printf '%s\\n%s' \"$#\" \"$1\""});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    // The count catches splitting and loss: unquoted, "  a  b\tc  " would count 3 and the empty
    // value 0.
    EXPECT_EQ(*out, "1\n" + value);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ShellQuoteTest,
    testing::Values(QuoteCase{"Empty", ""}, QuoteCase{"Plain", "abc-123_x.y"}, QuoteCase{"Blanks", "  a  b\tc  "},
                    QuoteCase{"Newlines", "line1\nline2\n\n"}, QuoteCase{"CommandSubstitution", "$(echo injected)"},
                    QuoteCase{"Backticks", "`echo injected`"}, QuoteCase{"Variables", "$HOME ${PATH} $1 $$ $?"},
                    QuoteCase{"Semicolon", "a; echo injected"}, QuoteCase{"Operators", "a && b || c | d & e > f < g"},
                    QuoteCase{"SingleQuote", "'"}, QuoteCase{"Apostrophe", "it's"},
                    QuoteCase{"QuoteRuns", "''\"\"'\"'"}, QuoteCase{"Backslashes", "\\ \\' \\\\n"},
                    QuoteCase{"Globs", "* ? [a-z] ~ ~root"}, QuoteCase{"CommentAndHistory", "#x !! !$"},
                    QuoteCase{"Braces", "{a,b} $((1+1))"}, QuoteCase{"LooksLikeOption", "-n"},
                    QuoteCase{"Utf8AndControls", "caf\xc3\xa9 \x01\x1b[0m\x7f"}, QuoteCase{"HighBytes", "\xff\xfe"}),
    [](const auto& c) { return std::string(c.param.name); });

TEST(ShellQuoteTest, CommandSubstitutionIsNeverRun)
{
    test::ScratchDir dir;
    const std::filesystem::path marker = dir / "ran";
    // Tries four ways to start a command: substitution, backticks, a semicolon and a new line.
    const std::string value = "$(touch " + marker.string() + ")`touch " + marker.string() + "`; touch " +
                              marker.string() + "\n touch " + marker.string();
    auto out = runShell("printf %s " + shellQuote(value));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, value);
    // touch prints nothing, so the marker is the direct sign that a command ran.
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tavix::base
