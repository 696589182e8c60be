#include <gtest/gtest.h>

#include "agent/command_line.h"

namespace tavix::agent {
namespace {

using Outcome = CommandLine::Outcome;

struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    bool verbose;
    std::string error;
};

TEST(CommandLine, ParsesFlagsLikeTheStandardFlagParser)
{
    const Case cases[] = {
        {{}, Outcome::Run, false, ""},
        {{"-v"}, Outcome::Run, true, ""},
        {{"--v"}, Outcome::Run, true, ""},
        {{"-v=true"}, Outcome::Run, true, ""},
        {{"-v=1"}, Outcome::Run, true, ""},
        {{"-v=T"}, Outcome::Run, true, ""},
        {{"-v=false"}, Outcome::Run, false, ""},
        {{"-v=FALSE"}, Outcome::Run, false, ""},
        {{"-v", "-v=0"}, Outcome::Run, false, ""},
        // A bool flag never takes the next argument as its value: "false"
        // is the first non-flag argument, which ends parsing.
        {{"-v", "false"}, Outcome::Run, true, ""},
        {{"extra", "-x"}, Outcome::Run, false, ""},
        {{"-v", "--", "-x"}, Outcome::Run, true, ""},
        {{"-", "-x"}, Outcome::Run, false, ""},
        {{"-h"}, Outcome::Help, false, ""},
        {{"--help"}, Outcome::Help, false, ""},
        {{"-x"}, Outcome::Error, false, "flag provided but not defined: -x"},
        {{"-verbose"}, Outcome::Error, false, "flag provided but not defined: -verbose"},
        {{"-v=yes"}, Outcome::Error, false, "invalid boolean value \"yes\" for -v: parse error"},
        {{"-v="}, Outcome::Error, false, "invalid boolean value \"\" for -v: parse error"},
        {{"---v"}, Outcome::Error, false, "bad flag syntax: ---v"},
        {{"-=v"}, Outcome::Error, false, "bad flag syntax: -=v"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& arg : c.args)
            label += "[" + arg + "]";
        SCOPED_TRACE(label);
        CommandLine parsed = parseCommandLine(c.args);
        EXPECT_EQ(parsed.outcome, c.outcome);
        if (c.outcome == Outcome::Run) {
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
