// tavix-doctor: checks, without changing anything, whether a box is ready to
// run tavix, and says for each problem how to fix it. Exit status 0 when the
// box is ready, 1 when it is not, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "config/binding.h"
#include "doctor/checks.h"

namespace {

constexpr const char* kUsage = "usage: tavix-doctor [options]\n"
                               "Checks whether this box is ready to run tavix; changes nothing.\n"
                               "  -C, --dir DIR          the agent's working directory (default /var/lib/tavix)\n"
                               "  -u, --user NAME        the service user (default tavix)\n"
                               "  -p, --printer VID:PID  a receipt printer whose queue to check (repeatable),\n"
                               "                         besides the printers plugged in\n"
                               "      --no-broker        do not try the broker connection\n"
                               "      --udev-rules PATH  the udev rules file to look for (repeatable)\n"
                               "      --sysfs DIR        where to list USB devices (default /sys)\n"
                               "      --udev-control P   udev's control socket (default /run/udev/control)\n"
                               "  -h, --help             this text\n"
                               "Exit status: 0 the box is ready, 1 it is not, 2 wrong usage.\n";

// Prints to stderr, leaving stdout to the report and the help text, and returns the exit status
// for main to pass on.
int usageError(const std::string& message)
{
    std::fprintf(stderr, "tavix-doctor: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace tavix::doctor;
    Options options;
    bool skipBroker = false;
    bool rulesGiven = false;
    // Arguments are taken from left to right and the first wrong one ends the run, so no check has
    // started and no partial report appears when the command line is bad.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop does not
        // read it again as an option. The value is not inspected: in "-C -u" the directory becomes
        // "-u". False means the command line ended first.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "-h" || arg == "--help") {
            // Help ends the run at once with status 0; arguments after it are not looked at.
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "-C" || arg == "--dir") {
            if (!value(text))
                return usageError("missing value for " + std::string(arg));
            options.directory = text;
        } else if (arg == "-u" || arg == "--user") {
            if (!value(text))
                return usageError("missing value for " + std::string(arg));
            options.serviceUser = text;
        } else if (arg == "-p" || arg == "--printer") {
            if (!value(text))
                return usageError("missing value for " + std::string(arg));
            auto id = parsePrinterId(text);
            if (!id)
                return usageError("printer must be VENDOR:PRODUCT, four hex digits each: " + text);
            options.printers.push_back(*id);
        } else if (arg == "--no-broker") {
            skipBroker = true;
        } else if (arg == "--udev-rules") {
            if (!value(text))
                return usageError("missing value for " + std::string(arg));
            // The first --udev-rules replaces the default paths and later ones add to it, so
            // giving two leaves exactly those two, in the order given.
            if (!rulesGiven)
                options.udevRules.clear();
            rulesGiven = true;
            options.udevRules.emplace_back(text);
        } else if (arg == "--sysfs") {
            if (!value(text))
                return usageError("missing value for " + std::string(arg));
            options.sysfs = text;
        } else if (arg == "--udev-control") {
            if (!value(text))
                return usageError("missing value for " + std::string(arg));
            options.udevControl = text;
        } else {
            return usageError("unknown argument " + std::string(arg));
        }
    }

    Report report;
    checkTools(report);
    checkSpooler(report, options);
    checkUdevRules(report, options);
    std::string next;
    // Without a configuration the cloud, broker and peripheral checks have nothing to work from
    // and are skipped. next then stays empty, and render leaves out its "next:" line.
    if (auto config = checkFiles(report, options)) {
        checkCloud(report, *config);
        // Stays empty with --no-broker; checkPeripherals then finds no queue in it and works
        // without the broker's answer.
        std::map<std::string, bool> served;
        if (!skipBroker)
            served = checkBroker(report, *config);
        // Must run after checkBroker, which fills served, and after checkSpooler, whose findings
        // on print queues its notes rely on.
        checkPeripherals(report, options, *config, served);
        next = "the agent would " + nextStep(*config);
    }
    // Printed once, at the end, because the secrets to mask are complete only when the checks are
    // done.
    std::fputs(report.render(next).c_str(), stdout);
    return report.ready() ? 0 : 1;
}
