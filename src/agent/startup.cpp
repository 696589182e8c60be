#include "agent/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "agent/process_end.h"
#include "base/log.h"
#include "config/config_file.h"

namespace tavix::agent {
namespace {

// Facility 0 (kern), severity 5 (notice): the C library's syslog(3) cannot
// send facility 0, so the log module speaks to the socket itself.
constexpr int kSystemLogPriority = 5;

bool parseOrExit(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string program = argc > 0 ? argv[0] : "tavix";
    CommandLine commandLine = parseCommandLine(args);
    switch (commandLine.outcome) {
    case CommandLine::Outcome::kRun:
        return commandLine.verbose;
    case CommandLine::Outcome::kHelp:
        exitAfterUsage(usageText(program));
    case CommandLine::Outcome::kError:
        exitOnBadCommandLine(commandLine.error + "\n" + usageText(program));
    }
    return commandLine.verbose;
}

}  // namespace

void ensureConfigFile(const config::ConfigStore& config)
{
    config::removeConfigTemporaries(config.directory());
    const auto path = config::filePath(config.directory(), config::kConfigFileName);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 || errno != ENOENT)
        return;
    // The log drops the one line feed added here, never one that ends the
    // error's own text.
    if (auto created = config::CreateConfig(config.directory()); !created)
        exitOnFatalError("Failed to create config file: " + created.error().text() + "\n");
}

void loadConfigOrExit(config::ConfigStore& config)
{
    if (auto loaded = config.reload(); !loaded)
        exitOnLoadFailure(loaded.error());
}

void startUp(int argc, char** argv, config::ConfigStore& config)
{
    const bool verbose = parseOrExit(argc, argv);
    if (base::log::useSystemLog("tavix", kSystemLogPriority) && verbose)
        base::log::useStdout();
    ensureConfigFile(config);
    loadConfigOrExit(config);
}

}  // namespace tavix::agent
