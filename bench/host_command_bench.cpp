// Wall time of the host commands the agent runs, with the real tools, as the
// agent runs them: the device list, the product name and the presence test
// (lsusb, sed, grep through bash or directly) and a print job (lpr to the
// local CUPS). The figures are what the commands' time limits are chosen
// from (see the README's "Host commands and time limits").
//
//   host_command_bench [rounds, default 50]
//
// The product name and presence test ask for the first device of the listing
// (or 1d6b:0002, a root hub, when the listing has none). The print job needs
// cupsd running and rights to add a queue (root); it makes a raw queue
// "fffd-<pid % 0xffff>" with the capture back end and removes it afterwards.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/usb_listing.h"
#include "base/process.h"
#include "peripheral/host_commands.h"
#include "peripheral/print_file.h"
#include "timing.h"

namespace commands = tavix::peripheral::commands;
namespace base = tavix::base;
using tavix::bench::measure;

namespace {

void report(const char* what, long long limitMs, const tavix::bench::Figures& f)
{
    std::printf("%-40s p50 %8.2f ms  p90 %8.2f  max %8.2f  failed %3d   limit %6lld ms\n", what, f.p50, f.p90, f.max,
                f.failures, limitMs);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const char* path = std::getenv("PATH");
    const base::ChildEnvironment environment{std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};

    std::string vendor = "1d6b";
    std::string product = "0002";
    if (auto listing = commands::deviceList(environment)) {
        auto ids = tavix::agent::splitUsbListing(*listing);
        if (!ids.empty()) {
            vendor = ids.front().vendorId;
            product = ids.front().productId;
        }
    }
    std::printf("%d rounds; device %s:%s\n", rounds, vendor.c_str(), product.c_str());

    using std::chrono::milliseconds;
    report("device list (lsusb | sed)", commands::kDeviceListTimeLimit.count(),
           measure(rounds, [&](int) { return commands::deviceList(environment).has_value(); }));
    report("product name (lsusb -v -d | grep | sed)", commands::kProductNameTimeLimit.count(),
           measure(rounds, [&](int) { return !commands::productName(vendor, product, environment).empty(); }));
    report("presence (lsusb -d)", commands::kPresenceTimeLimit.count(),
           measure(rounds, [&](int) { return commands::isPresent(vendor, product, environment); }));

    char queueProduct[8];
    std::snprintf(queueProduct, sizeof queueProduct, "%04x", static_cast<unsigned>(::getpid() % 0xffff));
    const std::string queue = std::string("fffd-") + queueProduct;
    const std::filesystem::path capture = std::filesystem::temp_directory_path() / ("host_command_bench-" + queue);
    std::filesystem::create_directories(capture);
    if (!base::runCommand({"lpadmin", "-p", queue, "-E", "-v", "capture:" + capture.string(), "-m", "raw"})) {
        std::fprintf(stderr, "cannot add the queue %s (cupsd running? root? capture back end installed?)\n",
                     queue.c_str());
        std::filesystem::remove_all(capture);
        return 1;
    }
    auto file = tavix::peripheral::PrintFile::create("bench line\n");
    if (file) {
        report("print job (bash -c lpr -P)", commands::kPrintJobTimeLimit.count(),
               measure(rounds, [&](int) { return commands::printJob(queue, file->path(), environment).has_value(); }));
    }
    (void)base::runCommand({"lpadmin", "-x", queue});
    std::filesystem::remove_all(capture);
    return 0;
}
