// What the record of carried-out requests adds to a request, against the
// alternative of rewriting a whole state file per request:
//
//   carried_out_bench [DIR, default .] [rounds, default 200] [queues, default 4]
//
// DIR should be on the file system the box keeps its working directory on
// (an SD card on a box): both ways flush to disk on every request, and that
// flush is what they cost. Each round remembers one request on one of the
// queues in turn, as a box serving several peripherals does.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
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
    (void)base::writeStateFile(state, whole, base::WriteFlags::create);
    report("state file: rewrite the whole record per request",
           measure(rounds, [&](int) { return base::writeStateFile(state, whole).has_value(); }));

    std::filesystem::remove(journal);
    std::filesystem::remove(state);
    return 0;
}
