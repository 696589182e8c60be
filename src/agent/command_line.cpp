/*
 * Walks the arguments from left to right, splitting each flag into a name and an optional value,
 * and returns at the first help request or bad flag. The caller acts on the outcome: nothing is
 * printed and the process is not ended here.
 */
#include "agent/command_line.h"

#include <array>
#include <optional>

namespace tavix::agent {
namespace {

std::optional<bool> parseBool(const std::string& text)
{
    static constexpr std::array kTrueWords{"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::array kFalseWords{"0", "f", "F", "false", "FALSE", "False"};
    for (const char* word : kTrueWords)
        if (text == word)
            return true;
    for (const char* word : kFalseWords)
        if (text == word)
            return false;
    return std::nullopt;
}

CommandLine failWith(std::string error)
{
    CommandLine result;
    result.outcome = CommandLine::Outcome::kError;
    result.error = std::move(error);
    return result;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args)
{
    CommandLine result;
    for (const std::string& arg : args) {
        // An empty argument or a lone "-" also counts as a non-flag.
        if (arg.size() < 2 || arg[0] != '-')
            break;  // first non-flag argument: the rest is ignored
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2)
            break;  // "--" ends the flags
        std::string body = arg.substr(dashes);
        // Refuses what is left of "---v" ("-v") and of "-=1" ("=1"): neither has a name.
        if (body.empty() || body[0] == '-' || body[0] == '=')
            return failWith("bad flag syntax: " + arg);

        std::string name = body;
        std::optional<std::string> value;
        // "-v=false" gives the name "v" and the value "false"; "-v=" gives an empty value, which
        // is not the same as no value and fails as a boolean.
        if (size_t equals = body.find('='); equals != std::string::npos) {
            name = body.substr(0, equals);
            value = body.substr(equals + 1);
        }

        if (name == "v") {
            // A value must be joined by "=": in "-v false" the flag is set and "false" then ends
            // the parsing.
            if (!value) {
                result.verbose = true;
                continue;
            }
            std::optional<bool> parsed = parseBool(*value);
            if (!parsed)
                return failWith("invalid boolean value \"" + *value + "\" for -v: parse error");
            // The last one wins: "-v -v=false" ends up not verbose.
            result.verbose = *parsed;
            continue;
        }
        if (name == "h" || name == "help") {
            result.outcome = CommandLine::Outcome::kHelp;
            return result;
        }
        return failWith("flag provided but not defined: -" + name);
    }
    return result;
}

std::string usageText(const std::string& program)
{
    return "Usage of " + program + ":\n  -v\toutput log to stdout\n";
}

}  // namespace tavix::agent
