// Wall time of print jobs through the local CUPS spooler: one Print (print
// file, bash, lpr, and the job followed until it left the spooler), the same
// with following switched off (the reply once lpr handed the job over), the
// ten-job activation receipt, the pieces of a job (starting bash alone, lpr
// started directly, the print file alone), and how long a working printer's
// job stays in the spooler after lpr (what the bound must leave room for).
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
#include <thread>
#include <vector>

#include "base/process.h"
#include "config/environment.h"
#include "peripheral/peripheral.h"
#include "peripheral/print_file.h"
#include "peripheral/print_settings.h"
#include "spooler/spooler.h"
#include "timing.h"

extern char** environ;

namespace peripheral = tavix::peripheral;
namespace base = tavix::base;
using tavix::bench::measure;

namespace {

void report(const char* what, const tavix::bench::Figures& f)
{
    std::printf("%-44s median %8.2f ms   p90 %8.2f   min %8.2f   max %8.2f%s\n", what, f.p50, f.p90, f.min, f.max,
                f.failures > 0 ? "   (failures)" : "");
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
    tools.environment = tavix::config::sharedProcessEnvironment();
    auto unfollowed = std::make_shared<tavix::config::Environment>(tavix::config::Environment::FromEnvp{}, environ);
    unfollowed->set(peripheral::kPrintFollowVariable, "false");
    peripheral::PeripheralTools unfollowedTools = tools;
    unfollowedTools.environment = unfollowed;

    std::printf("%d rounds, queue %s\n", rounds, queue.c_str());
    report("Print, followed to its end (the default)",
           measure(rounds, [&](int) { return printer.Print(tools, "bench line\n").text == "OK"; }));
    report("Print, not followed (FOLLOW_JOBS=false)",
           measure(rounds, [&](int) { return printer.Print(unfollowedTools, "bench line\n").text == "OK"; }));

    // The job's own time in the spooler: from lpr's end until the job has
    // completed, asked every millisecond.
    auto session = tavix::spooler::Session::connect({});
    if (session) {
        int round = 0;
        std::vector<double> inSpooler;
        for (int i = 0; i < rounds; ++i) {
            auto file = peripheral::PrintFile::create("bench line\n");
            if (!file || !base::runCommand({"lpr", "-P", queue, file->path()}))
                continue;
            const auto handed = std::chrono::steady_clock::now();
            const std::string name = std::filesystem::path(file->path()).filename().string();
            int id = 0;
            for (int tries = 0; id == 0 && tries < 10000; ++tries) {
                if (auto jobs = session->jobs(queue, tavix::spooler::Which::kAll))
                    for (const auto& job : *jobs)
                        if (job.name == name)
                            id = job.id;
            }
            for (;;) {
                auto job = session->job(id);
                if (!job || job->ended())
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            inSpooler.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - handed).count());
            ++round;
        }
        std::ranges::sort(inSpooler);
        if (!inSpooler.empty())
            std::printf("%-44s median %8.2f ms   p90 %8.2f   min %8.2f   max %8.2f   (%d jobs)\n",
                        "  job in the spooler after lpr", inSpooler[inSpooler.size() / 2],
                        inSpooler[inSpooler.size() * 9 / 10], inSpooler.front(), inSpooler.back(), round);
    }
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
