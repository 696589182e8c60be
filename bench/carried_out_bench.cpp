// What the record of carried-out requests adds to a request, against the
// alternative of rewriting a whole state file per request:
//
//   carried_out_bench [DIR, default .] [rounds, default 200] [queues, default 4]
//
// DIR should be on the file system the box keeps its working directory on
// (an SD card on a box): both ways flush to disk on every request, and that
// flush is what they cost. Each round remembers one request on one of the
// queues in turn, as a box serving several peripherals does.
//
// The last figures are those of two queues served at once: one busy queue
// remembers request after request (and so compacts the journal every 32
// records), and whenever a compaction is seen writing its new file, a
// second queue remembers one request. Its times show what a compaction on
// one queue costs the others.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/state_file.h"
#include "broker/carried_out_requests.h"
#include "timing.h"

namespace base = tavix::base;
namespace broker = tavix::broker;
using tavix::bench::measure;

namespace {

void report(const char* what, const tavix::bench::Figures& f)
{
    std::printf("%-52s median %7.3f ms   p99 %7.3f   max %7.3f\n", what, f.p50, f.p99, f.max);
}

std::string queueName(int round, int queues)
{
    return "17-04b8-0e" + std::to_string(10 + round % queues);
}

// Whether a compaction is writing its new file beside `journal` now.
bool compacting(const std::filesystem::path& journal)
{
    const std::string prefix = journal.filename().string() + ".tmp-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(journal.parent_path(), error))
        if (entry.path().filename().string().starts_with(prefix))
            return true;
    return false;
}

// The time of one request on a quiet queue made while a busy queue compacts
// the journal (its new file is seen beside the journal), for each of
// `compactions` compactions; the busy queue remembers requests as fast as it
// can, with a compaction every 32.
tavix::bench::Figures quietQueueWhileABusyOneCompacts(const std::filesystem::path& journal, const std::string& identity,
                                                      int compactions)
{
    using Clock = std::chrono::steady_clock;
    std::filesystem::remove(journal);
    broker::CarriedOutRequests::Options options;
    options.compactAfter = 32;
    auto record = broker::CarriedOutRequests::open(journal, options);
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        for (int i = 0; !stop.load(); ++i)
            record->remember("17-04b8-0e15", identity + "busy" + std::to_string(i), "OK");
    });
    std::vector<double> ms;
    const auto giveUp = Clock::now() + std::chrono::seconds(120);
    for (int i = 0; static_cast<int>(ms.size()) < compactions && Clock::now() < giveUp; ++i) {
        while (!compacting(journal) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto start = Clock::now();
        record->remember("17-0dd4-0101", identity + "quiet" + std::to_string(i), "OK");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        while (compacting(journal) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stop = true;
    busy.join();
    if (ms.empty())
        return {};
    std::ranges::sort(ms);
    const auto at = [&](std::size_t percent) { return ms[std::min(ms.size() - 1, ms.size() * percent / 100)]; };
    return {ms.front(), ms[ms.size() / 2], at(90), at(99), ms.back(), 0};
}

}  // namespace

int main(int argc, char** argv)
{
    const std::filesystem::path dir = argc > 1 ? argv[1] : ".";
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const int queues = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
    base::log::useStderr();
    const std::filesystem::path journal = dir / "carried_out_bench.journal";
    const std::filesystem::path state = dir / "carried_out_bench.state";
    std::filesystem::remove(journal);
    std::filesystem::remove(state);

    std::printf("%d rounds over %d queues in %s\n", rounds, queues, std::filesystem::absolute(dir).c_str());
    const std::string identity = "c:" + std::string(64, 'a') + ":0f3c2d9e-5b1a-4c7e-9d2f-1a2b3c4d5e6f";
    {
        auto record = broker::CarriedOutRequests::open(journal);
        report("journal: remember (append + fdatasync, compaction)", measure(rounds, [&](int i) {
                   record->remember(queueName(i, queues), identity + std::to_string(i), "OK");
                   return true;
               }));
        report("journal: lookup of a redelivery (memory)", measure(rounds, [&](int i) {
                   return record->reply(queueName(i, queues), identity + std::to_string(i)).has_value();
               }));
    }
    report("journal: open and read back at start-up",
           measure(20, [&] { (void)broker::CarriedOutRequests::open(journal); }));
    std::printf("journal size after %d requests: %ju bytes\n", rounds,
                static_cast<std::uintmax_t>(std::filesystem::file_size(journal)));

    // The alternative: every request rewrites the whole record (16 recent
    // requests per queue, about 130 bytes each) through the state-file writer.
    const std::string whole(static_cast<std::size_t>(16 * queues * 130), 'r');
    (void)base::writeStateFile(state, whole, base::WriteFlags::kCreate);
    report("state file: rewrite the whole record per request",
           measure(rounds, [&](int) { return base::writeStateFile(state, whole).has_value(); }));

    const tavix::bench::Figures quiet = quietQueueWhileABusyOneCompacts(journal, identity, 40);
    std::printf("%-52s median %7.3f ms   p90 %7.3f   max %7.3f\n", "another queue's request during a compaction (40)",
                quiet.p50, quiet.p90, quiet.max);
    std::filesystem::remove(journal);
    std::filesystem::remove(state);
    return 0;
}
