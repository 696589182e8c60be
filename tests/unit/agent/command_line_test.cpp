/*
 * Runs parseCommandLine over argument lists that start after the program name and checks which of
 * three outcomes each gives: run, help or error. Parsing goes left to right and stops at the first
 * argument that is no flag. The usage text is pinned byte for byte, tab included.
 */
#include <gtest/gtest.h>

#include "agent/command_line.h"

namespace tavix::agent {
namespace {

using Outcome = CommandLine::Outcome;

// verbose counts only with kRun; error is empty for kRun and kHelp.
struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    bool verbose;
    std::string error;
};

TEST(CommandLine, ParsesFlagsLikeTheStandardFlagParser)
{
    // A later flag overrides an earlier one: "-v", "-v=0" ends as not verbose. "extra", "-" and
    // "--" each end parsing, so the "-x" behind them is not reported as undefined. An empty value,
    // "-v=", is an error and not the same as a bare "-v".
    const Case cases[] = {
        {{}, Outcome::kRun, false, ""},
        {{"-v"}, Outcome::kRun, true, ""},
        {{"--v"}, Outcome::kRun, true, ""},
        {{"-v=true"}, Outcome::kRun, true, ""},
        {{"-v=1"}, Outcome::kRun, true, ""},
        {{"-v=T"}, Outcome::kRun, true, ""},
        {{"-v=false"}, Outcome::kRun, false, ""},
        {{"-v=FALSE"}, Outcome::kRun, false, ""},
        {{"-v", "-v=0"}, Outcome::kRun, false, ""},
        // A bool flag never takes the next argument as its value: "false"
        // is the first non-flag argument, which ends parsing.
        {{"-v", "false"}, Outcome::kRun, true, ""},
        {{"extra", "-x"}, Outcome::kRun, false, ""},
        {{"-v", "--", "-x"}, Outcome::kRun, true, ""},
        {{"-", "-x"}, Outcome::kRun, false, ""},
        {{"-h"}, Outcome::kHelp, false, ""},
        {{"--help"}, Outcome::kHelp, false, ""},
        {{"-x"}, Outcome::kError, false, "flag provided but not defined: -x"},
        {{"-verbose"}, Outcome::kError, false, "flag provided but not defined: -verbose"},
        {{"-v=yes"}, Outcome::kError, false, "invalid boolean value \"yes\" for -v: parse error"},
        {{"-v="}, Outcome::kError, false, "invalid boolean value \"\" for -v: parse error"},
        {{"---v"}, Outcome::kError, false, "bad flag syntax: ---v"},
        {{"-=v"}, Outcome::kError, false, "bad flag syntax: -=v"},
    };
    for (const Case& c : cases) {
        // Brackets keep argument borders visible in a failure: "-v", "false" shows as [-v][false].
        std::string label;
        for (const auto& arg : c.args)
            label += "[" + arg + "]";
        SCOPED_TRACE(label);
        CommandLine parsed = parseCommandLine(c.args);
        EXPECT_EQ(parsed.outcome, c.outcome);
        // After help or an error the flag's value is left open, so the parser may return either.
        if (c.outcome == Outcome::kRun) {
            EXPECT_EQ(parsed.verbose, c.verbose);
        }
        EXPECT_EQ(parsed.error, c.error);
    }
}

TEST(CommandLine, UsageNamesTheFlagAndItsDescription)
{
    EXPECT_EQ(usageText("tavix"), "Usage of tavix:\n  -v\toutput log to stdout\n");
}

}  // namespace
}  // namespace tavix::agent
