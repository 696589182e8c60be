// Wall time of print jobs through the local CUPS spooler: one Print (print
// file, bash, lpr), the ten-job activation receipt, and the pieces of a job
// (starting bash alone, lpr started directly, the print file alone).
//
//   print_bench [rounds, default 20]
//
// Needs cupsd running and rights to add a queue (root); makes a raw queue
// "fffe-<pid % 0xffff>" with the capture back end and removes it afterwards.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "config/environment.h"
#include "peripheral/peripheral.h"
#include "peripheral/print_file.h"
#include "timing.h"

namespace peripheral = tavix::peripheral;
namespace base = tavix::base;
using tavix::bench::measure;

namespace {

void report(const char* what, const tavix::bench::Figures& f)
{
    std::printf("%-44s median %8.2f ms   min %8.2f   max %8.2f\n", what, f.p50, f.min, f.max);
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char product[8];
    std::snprintf(product, sizeof product, "%04x", static_cast<unsigned>(::getpid() % 0xffff));
    const std::string queue = std::string("fffe-") + product;
    const std::filesystem::path capture = std::filesystem::temp_directory_path() / ("print_bench-" + queue);
    std::filesystem::create_directories(capture);
    if (!base::runCommand({"lpadmin", "-p", queue, "-E", "-v", "capture:" + capture.string(), "-m", "raw"})) {
        std::fprintf(stderr, "cannot add the queue %s (cupsd running? root? capture back end installed?)\n",
                     queue.c_str());
        return 1;
    }

    peripheral::Peripheral printer;
    printer.VendorId = "fffe";
    printer.ProductId = product;
    printer.SetDeviceLP();
    // The commands run with the process environment, as the agent's do.
    peripheral::PeripheralTools tools;
    tools.environment = &tavix::config::processEnvironment();

    std::printf("%d rounds, queue %s\n", rounds, queue.c_str());
    report("Print (one job: file, bash, lpr)", measure(rounds, [&] { (void)printer.Print(tools, "bench line\n"); }));
    report("PrintActivationCode (ten jobs)",
           measure(std::max(1, rounds / 4), [&] { printer.PrintActivationCode(tools, "AB12-CD34"); }));
    report("  bash -c true", measure(rounds, [] { (void)base::runShell("true"); }));
    auto file = peripheral::PrintFile::create("bench line\n");
    if (file) {
        const std::string path = file->path();
        report("  lpr started directly (no bash)", measure(rounds, [&] {
                   (void)base::runCommand({"lpr", "-P", queue, path});
               }));
    }
    report("  print file create+write+remove",
           measure(rounds, [] { (void)peripheral::PrintFile::create("bench line\n"); }));

    (void)base::runCommand({"lpadmin", "-x", queue});
    std::filesystem::remove_all(capture);
    return 0;
}
