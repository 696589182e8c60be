#pragma once

#include <string>
#include <vector>

namespace tavix::agent {

// The agent's command line: one boolean flag, -v, read the way the standard
// flag parsers of Unix tools do: "-v" or "--v", optionally "=true"/"=false"
// (also 1, 0, t, f, T, F, TRUE, FALSE, True, False); "-h"/"-help" asks for the
// usage text; parsing stops at "--" or at the first argument that is not a
// flag, and the remaining arguments are ignored.
struct CommandLine {
    enum class Outcome {
        kRun,    // start the agent
        kHelp,   // usage requested: print it, exit 0
        kError,  // bad flag: print `error` and the usage, exit 2
    };
    Outcome outcome = Outcome::kRun;
    bool verbose = false;
    std::string error;
};

// `args` are the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// "Usage of PROGRAM:" and the flag with its description.
std::string usageText(const std::string& program);

}  // namespace tavix::agent
