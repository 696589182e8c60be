#include "agent/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/command_line.h"
#include "base/exit.h"
#include "base/log.h"
#include "config/config_file.h"

namespace tavix::agent {
namespace {

// Facility 0 (kern), severity 5 (notice): the C library's syslog(3) cannot
// send facility 0, so the log module speaks to the socket itself.
constexpr int systemLogPriority = 5;

bool parseOrExit(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string program = argc > 0 ? argv[0] : "tavix";
    CommandLine commandLine = parseCommandLine(args);
    switch (commandLine.outcome) {
    case CommandLine::Outcome::Run:
        return commandLine.verbose;
    case CommandLine::Outcome::Help:
        std::fputs(usageText(program).c_str(), stderr);
        base::exitProcess(0);
    case CommandLine::Outcome::Error:
        std::fputs((commandLine.error + "\n" + usageText(program)).c_str(), stderr);
        base::exitProcess(2);
    }
    return commandLine.verbose;
}

}  // namespace

void ensureConfigFile(const config::ConfigStore& config)
{
    config::removeConfigTemporaries(config.directory());
    const auto path = config::filePath(config.directory(), config::kConfigFileName);
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0 || errno != ENOENT)
        return;
    if (auto created = config::CreateConfig(config.directory()); !created) {
        base::log::printf("Failed to create config file: %s\n", created.error().text().c_str());
        base::exitProcess(1);
    }
}

void loadConfigOrExit(config::ConfigStore& config)
{
    if (auto loaded = config.reload(); !loaded) {
        base::log::line(config::loadFailureMessage(loaded.error()));
        base::exitProcess(1);
    }
}

void startUp(int argc, char** argv, config::ConfigStore& config)
{
    const bool verbose = parseOrExit(argc, argv);
    if (base::log::useSystemLog("tavix", systemLogPriority) && verbose)
        base::log::useStdout();
    ensureConfigFile(config);
    loadConfigOrExit(config);
}

}  // namespace tavix::agent
