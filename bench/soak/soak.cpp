// The soak bench: one box (the built tavix) with a receipt printer and a cash
// drawer, left to run for a given time while requests arrive at a given rate
// and its link to the broker is cut every so often. It samples the box's
// resident memory, threads and descriptors, and prints the memory growth by
// a linear fit after the warm-up and the requests lost, doubled or late.
//
// The box is set up as the end-to-end tests set one up: the stand-in cloud
// activates it, the broker is the local RabbitMQ (a virtual host of its own),
// reached through the project's TCP proxy that cuts the link; a fake lsusb
// lists the printer and the drawer; the printer's queue is a raw CUPS queue
// whose jobs the capture back end records; the drawer is emulated on
// umockdev's test bed (tavix runs with umockdev's preload library), its
// status reports replayed. Requests come from a requester of the bench's own,
// straight to the broker, in turn "version" to the box's queue, a receipt to
// the printer and "status" to the drawer.
//
// Needs root (lpadmin), cupsd and RabbitMQ (scripts/services), umockdev.
// Not part of the test suite.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/devices/usb_testbed.h"
#include "soak/process_sample.h"
#include "soak/requester.h"
#include "support/broker_vhost.h"
#include "support/child_process.h"
#include "support/fake_lsusb.h"
#include "support/scratch_dir.h"
#include "support/spooler.h"
#include "support/stand_in_cloud.h"
#include "support/tcp_proxy.h"

namespace tavix::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage = R"(usage: soak [options]
  --minutes M      how long requests flow (default 60)
  --rate R         requests per second, in turn version / print / drawer status (default 1; 0: idle)
  --cut-every S    cut the box's broker link every S seconds (default 300; 0: never)
  --warm-up S      samples before S seconds are left out of the fit (default 60)
  --sample S       sampling interval in seconds (default 10)
  --late S         a reply later than S seconds counts as late (default 5)
  --tavix PATH     the binary to soak (default: this build's tavix)
  --csv FILE       every sample as "seconds,rss_mib,anon_mib,threads,fds"
  --no-drawer      no drawer: requests in turn version / print (umockdev's replay of the
                   drawer aborts when a transfer is cancelled mid-flight, which many
                   status requests on a busy machine end up doing)
)";

// The defaults repeat the ones printed in kUsage, so a change here needs the same change there.
// Run time is in minutes, the other times in seconds.
struct Options {
    double minutes = 60;
    double rate = 1;
    double cutEvery = 300;
    double warmUp = 60;
    double sample = 10;
    double late = 5;
    std::string tavix = TAVIX_BINARY;
    std::string csv;
    bool drawer = true;
};

// Returns nothing for an unknown option, a missing value or a number that cannot be read; main
// then prints the usage and exits with 2.
std::optional<Options> parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-drawer") {
            options.drawer = false;
            continue;
        }
        if (i + 1 >= argc)
            return std::nullopt;
        const std::string value = argv[++i];
        try {
            if (name == "--minutes")
                options.minutes = std::stod(value);
            else if (name == "--rate")
                options.rate = std::stod(value);
            else if (name == "--cut-every")
                options.cutEvery = std::stod(value);
            else if (name == "--warm-up")
                options.warmUp = std::stod(value);
            else if (name == "--sample")
                options.sample = std::stod(value);
            else if (name == "--late")
                options.late = std::stod(value);
            else if (name == "--tavix")
                options.tavix = value;
            else if (name == "--csv")
                options.csv = value;
            else
                return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // A rate of 0 is a valid idle run, but a sampling interval of 0 would never move the next
    // sample's due time on, and the main loop would do nothing but sample.
    if (options.minutes <= 0 || options.rate < 0 || options.sample <= 0)
        return std::nullopt;
    return options;
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Converts to the clock's own whole ticks, so that adding the result to a time point keeps the
// type Clock::time_point; a fraction of a tick is dropped.
Clock::duration seconds(double s)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One request sent and what came back for it.
struct Sent {
    // Index into kKinds: 0 version, 1 print, 2 drawer status.
    int kind = 0;
    Clock::time_point at;
    // Still 0 at the end means lost, above 1 means doubled.
    int replies = 0;
    double latency = 0;  // of the first reply
};

// The box under soak: its process and the parts around it.
class SoakedBox {
public:
    // Builds the surroundings first and starts the box last, because its environment names the
    // fake lsusb's directory, the test bed and, through .env, the cloud. Returns once every queue
    // the bench will use has a consumer; a step that fails throws, with the box's output where it
    // had already started.
    explicit SoakedBox(const Options& options) : proxy_(5672), drawer_(options.drawer)
    {
        if (std::string reason = test::spoolerUnavailableReason(); !reason.empty())
            throw std::runtime_error(reason + " (scripts/services starts cupsd)");
        const auto [vendor, product] = test::freshPrinterIds();
        printerIds_ = vendor + "-" + product;
        printer_ = std::make_unique<test::CaptureQueue>(printerIds_);
        test::installFakeLsusb(dir_ / "bin");
        std::vector<std::string> bus{vendor + ":" + product + " Receipt Printer"};
        if (drawer_) {
            bus.push_back("0416:5011 Cash Drawer");
            bed_.emplace();
            bed_->add("root_hub");
            bed_->add("cash_drawer");
            bed_->replayIoctls("/dev/bus/usb/001/003", "cash_drawer_status");
        }
        test::setFakeUsbBus(dir_ / "bin", bus);

        // The box gets the proxy's port, not the broker's own, which is what lets cutLink break
        // its connection while the requester's stays up.
        cloud_.setBrokerUrl(vhost_.url(proxy_.port()));
        cloud_.setAutoActivate(true);
        dir_.write(".env", "TAVIX_CORE_API_URL=" + cloud_.url() + "\n");
        auto environment = test::minimalEnvironment();
        // The fake's directory comes first, so a search of PATH finds its lsusb before a real one.
        environment["PATH"] = (dir_ / "bin").string() + ":" + environment["PATH"];
        if (drawer_) {
            environment["LD_PRELOAD"] = "libumockdev-preload.so.0";
            environment["UMOCKDEV_DIR"] = bed_->root();
        }
        tavix_ = std::make_unique<test::ChildProcess>(options.tavix, std::vector<std::string>{},
                                                      test::ChildProcess::Options{dir_.path(), environment});
        if (!cloud_.waitForRequest("POST", "/tavixes", 30s))
            throw std::runtime_error("the box never registered:\n" + log());
        auto boxes = cloud_.boxes();
        // The id given at registration prefixes the queue names: with id 7 they are 7-main,
        // 7-<vendor>-<product> for the printer and 7-0416-5011 for the drawer, whose ids must
        // match the bus entry above.
        const std::string id = std::to_string(boxes.empty() ? 0 : boxes[0].tavixId);
        mainQueue_ = id + "-main";
        printerQueue_ = id + "-" + printerIds_;
        drawerQueue_ = id + "-0416-5011";
        // Waiting for a consumer on each queue keeps the box's start-up time out of the measured
        // latencies.
        for (int kind = 0; kind < kinds(); ++kind) {
            const std::string& queue = queueOf(kind);
            if (!vhost_.waitForConsumers(queue, 1, 90s))
                throw std::runtime_error("the box never served " + queue + ":\n" + log());
        }
    }

    // Runs before the members are destroyed, so the box can shut down while its broker, cloud,
    // printer queue and devices are still there.
    ~SoakedBox()
    {
        tavix_->signal(SIGTERM);
        (void)tavix_->wait(20s);
    }

    pid_t pid() const { return tavix_->pid(); }
    // Without the drawer the kinds are just 0 and 1, so the turn-taking in run cannot reach kind 2
    // and its queue.
    int kinds() const { return drawer_ ? 3 : 2; }
    const std::string& vhost() const { return vhost_.name(); }
    const std::string& queueOf(int kind) const
    {
        return kind == 0 ? mainQueue_ : kind == 1 ? printerQueue_ : drawerQueue_;
    }
    void cutLink() { proxy_.cutAll(); }
    // Waits up to a minute for the expected number of jobs, since a receipt may be answered before
    // the capture back end has recorded it.
    std::vector<std::string> printed(std::size_t expected) const
    {
        return printer_->waitForJobs(expected, std::chrono::seconds(60));
    }
    std::string log() const { return tavix_->stdoutText() + tavix_->stderrText(); }

private:
    // The order matters: members are destroyed from the last to the first, so the box's process
    // goes before the printer queue, test bed, cloud, proxy and virtual host, and the scratch
    // directory goes last.
    test::ScratchDir dir_;
    test::BrokerVhost vhost_;
    test::TcpProxy proxy_;
    test::StandInCloud cloud_;
    bool drawer_;
    std::optional<test::UsbTestbed> bed_;
    std::string printerIds_;
    std::unique_ptr<test::CaptureQueue> printer_;
    std::unique_ptr<test::ChildProcess> tavix_;
    std::string mainQueue_;
    std::string printerQueue_;
    std::string drawerQueue_;
};

// Indexed by request kind; queueOf and bodyOf use the same numbering.
const char* const kKinds[] = {"version", "print", "drawer status"};

// The sequence number makes each receipt's text unique. run calls this once to send a receipt and
// again to look it up among the printed jobs, so the same number must give the same text: with
// three kinds, request 4 is a print (4 % 3 = 1) of "soak receipt 4".
std::string bodyOf(int kind, std::uint64_t seq)
{
    if (kind == 0)
        return "version";
    if (kind == 1)
        return "soak receipt " + std::to_string(seq) + "\n";
    return "status";
}

// Takes a copy, so sorting leaves the caller's order alone. Ten values at p 0.5 give index 5, the
// sixth smallest; at p 1.0 the index 10 is capped to 9, the largest. No values give 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Goes through four stages: the timed loop, a drain for replies still due, a short wait for
// duplicates, and the tally with its printout. The result is the process's exit status.
int run(const Options& options)
{
    // The box comes first because the requester logs in to the virtual host that the box's
    // constructor sets up.
    SoakedBox box(options);
    Requester requester(box.vhost());
    std::ofstream csv;
    if (!options.csv.empty())
        csv.open(options.csv, std::ios::trunc);

    std::map<std::uint64_t, Sent> sent;
    std::vector<ProcessSample> samples;
    int cuts = 0;
    std::uint64_t nextSeq = 0;
    std::uint64_t strayReplies = 0;
    const auto start = Clock::now();
    const auto end = start + seconds(options.minutes * 60);
    // Stands for an action that is switched off: it never falls due, and it drops out of the
    // minimum that bounds the wait for replies.
    const auto never = Clock::time_point::max();
    auto nextSend = options.rate > 0 ? start : never;
    auto nextSample = start;
    auto nextCut = options.cutEvery > 0 ? start + seconds(options.cutEvery) : never;
    auto nextReport = start + 60s;

    // Matches a reply to its request by the correlation id, which is the sequence number in
    // decimal. An id that is missing, not a number or unknown counts as stray.
    auto takeReply = [&](const Requester::Reply& reply) {
        std::uint64_t seq = 0;
        try {
            seq = std::stoull(reply.correlationId);
        } catch (const std::exception&) {
            ++strayReplies;
            return;
        }
        auto it = sent.find(seq);
        if (it == sent.end()) {
            ++strayReplies;
            return;
        }
        // The count goes up for every matching reply, but the latency is set by the first one
        // alone, so a duplicate cannot make a request look late.
        if (it->second.replies++ == 0)
            it->second.latency = std::chrono::duration<double>(Clock::now() - it->second.at).count();
    };

    // Each pass does one thing: a sample, a cut or a request if due, in that order, or else a wait
    // for a reply. The continue reads the clock again, so everything overdue is worked off before
    // the next wait.
    while (Clock::now() < end) {
        const auto now = Clock::now();
        if (now >= nextSample) {
            auto sample = sampleProcess(box.pid(), secondsSince(start));
            // No sample means that the process has gone or is a zombie, so the run stops here and
            // shows the box's output.
            if (!sample)
                throw std::runtime_error("the box ended:\n" + box.log());
            samples.push_back(*sample);
            if (csv)
                csv << sample->seconds << ',' << sample->rssMiB << ',' << sample->anonMiB << ',' << sample->threads
                    << ',' << sample->fds << std::endl;
            // Counted from the due time and not from now, so delays do not add up: with 10 s
            // between samples, one taken at 10.4 s is still followed by one due at 20 s. Cuts and
            // requests keep their pace the same way.
            nextSample += seconds(options.sample);
            // Progress is printed along with a sample, so an interval above a minute also spaces
            // out these lines.
            if (now >= nextReport) {
                std::fprintf(stderr, "%6.0f s  rss %.2f MiB  threads %d  fds %d  sent %llu  cuts %d\n", sample->seconds,
                             sample->rssMiB, sample->threads, sample->fds, static_cast<unsigned long long>(nextSeq),
                             cuts);
                nextReport += 60s;
            }
            continue;
        }
        if (now >= nextCut) {
            box.cutLink();
            ++cuts;
            nextCut += seconds(options.cutEvery);
            continue;
        }
        if (now >= nextSend) {
            const std::uint64_t seq = nextSeq++;
            const int kind = static_cast<int>(seq % static_cast<std::uint64_t>(box.kinds()));
            // Recorded before publishing with the time read at the top of the pass, so the latency
            // includes the publish itself.
            sent[seq] = Sent{kind, now, 0, 0};
            requester.send(box.queueOf(kind), bodyOf(kind, seq), std::to_string(seq));
            // With a rate of 0 nextSend stays at never, so this division is not reached. A rate of
            // 4 puts requests 0.25 s apart.
            nextSend += seconds(1.0 / options.rate);
            continue;
        }
        // Nothing is due at this point, so the wait lasts until the nearest due time or the end of
        // the run, and a reply cuts it short.
        const auto until = std::min({nextSend, nextSample, nextCut, end});
        if (auto reply = requester.receive(std::chrono::duration_cast<std::chrono::microseconds>(until - now)))
            takeReply(*reply);
    }

    // Replies still on their way (a cut just before the end, or a backlog
    // when the box answers slower than the rate): as long as they keep
    // coming, a minute's silence at most, half an hour in all.
    const auto drainStart = Clock::now();
    auto unanswered = [&] {
        return std::count_if(sent.begin(), sent.end(), [](const auto& entry) { return entry.second.replies == 0; });
    };
    // Taken before the drain, as the report gives the backlog at the end of the run and the drain
    // time separately.
    const auto backlog = unanswered();
    for (auto lastReply = Clock::now();
         unanswered() > 0 && Clock::now() - lastReply < 60s && Clock::now() - drainStart < 30min;) {
        if (auto reply = requester.receive(1s)) {
            takeReply(*reply);
            lastReply = Clock::now();
        }
    }
    const double drainSeconds = secondsSince(drainStart);
    // Anything answered twice shows up within a moment more.
    for (auto settle = Clock::now() + 2s; Clock::now() < settle;) {
        if (auto reply = requester.receive(200ms))
            takeReply(*reply);
    }

    std::uint64_t lost = 0, doubled = 0, late = 0, prints = 0;
    std::vector<double> latencies;
    for (const auto& [seq, request] : sent) {
        if (request.kind == 1)
            ++prints;
        // A lost request has no latency, so it is left out of the late count and the percentiles.
        if (request.replies == 0) {
            ++lost;
            continue;
        }
        // The comparison adds 1 or 0: a request answered three times still counts as one doubled
        // request.
        doubled += request.replies > 1;
        late += request.latency > options.late;
        latencies.push_back(request.latency);
    }
    // Every receipt printed exactly once: the capture back end's record.
    std::map<std::string, int> jobCounts;
    // Jobs are counted by their text, so whether a receipt was printed is judged apart from
    // whether its reply came back.
    for (const std::string& job : box.printed(prints))
        ++jobCounts[job];
    std::uint64_t printedTwice = 0, notPrinted = 0;
    for (const auto& [seq, request] : sent) {
        if (request.kind != 1)
            continue;
        auto it = jobCounts.find(bodyOf(1, seq));
        if (it == jobCounts.end())
            ++notPrinted;
        else if (it->second > 1)
            ++printedTwice;
    }

    // The loop's first pass takes a sample, as nextSample begins at start, and that gives these
    // iterators and the later front() and back() something to point at.
    auto [minThreads, maxThreads] =
        std::minmax_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.threads < b.threads; });
    auto [minFds, maxFds] =
        std::minmax_element(samples.begin(), samples.end(), [](auto& a, auto& b) { return a.fds < b.fds; });
    // Falls back to the last sample when the run ended before the warm-up did; the growth is then
    // printed as n/a.
    const ProcessSample* atWarmUp = &samples.back();
    for (const auto& s : samples) {
        if (s.seconds >= options.warmUp) {
            atWarmUp = &s;
            break;
        }
    }
    // Both fits use the same samples, so their difference shows how much of the growth lies
    // outside the anonymous memory.
    const auto growth = growthPerHour(samples, options.warmUp, [](const ProcessSample& s) { return s.rssMiB; });
    const auto anonGrowth = growthPerHour(samples, options.warmUp, [](const ProcessSample& s) { return s.anonMiB; });

    std::printf("soak: %.1f min, %.2f requests/s (in turn %s, %s%s%s), link cut %s (%d cuts)\n", options.minutes,
                options.rate, kKinds[0], kKinds[1], box.kinds() > 2 ? ", " : "", box.kinds() > 2 ? kKinds[2] : "",
                options.cutEvery > 0 ? ("every " + std::to_string(static_cast<int>(options.cutEvery)) + " s").c_str()
                                     : "never",
                cuts);
    // The sample count repeats the fit's own condition, at or after the warm-up, and so tells how
    // many points the slope rests on.
    std::printf("rss: %.2f MiB at %.0f s, %.2f MiB at the end; growth after %.0f s: %s MiB/h (linear fit, %zu "
                "samples)\n",
                atWarmUp->rssMiB, atWarmUp->seconds, samples.back().rssMiB, options.warmUp,
                growth ? std::to_string(*growth).c_str() : "n/a",
                static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(),
                                                       [&](auto& s) { return s.seconds >= options.warmUp; })));
    std::printf("anonymous part: %.2f MiB at %.0f s, %.2f MiB at the end; growth after %.0f s: %s MiB/h\n",
                atWarmUp->anonMiB, atWarmUp->seconds, samples.back().anonMiB, options.warmUp,
                anonGrowth ? std::to_string(*anonGrowth).c_str() : "n/a");
    std::printf("threads: %d first, %d last, %d..%d; fds: %d first, %d last, %d..%d\n", samples.front().threads,
                samples.back().threads, minThreads->threads, maxThreads->threads, samples.front().fds,
                samples.back().fds, minFds->fds, maxFds->fds);
    std::printf("requests: %llu sent, lost %llu, doubled %llu, late (> %.0f s) %llu, stray replies %llu; latency "
                "p50 %.3f s, p99 %.3f s, max %.3f s\n",
                static_cast<unsigned long long>(sent.size()), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(doubled), options.late, static_cast<unsigned long long>(late),
                static_cast<unsigned long long>(strayReplies), percentile(latencies, 0.5), percentile(latencies, 0.99),
                percentile(latencies, 1.0));
    std::printf("unanswered at the end of the run: %lld, answered within %.0f s after it\n",
                static_cast<long long>(backlog), drainSeconds);
    std::printf("receipts: %llu sent, not printed %llu, printed twice %llu\n", static_cast<unsigned long long>(prints),
                static_cast<unsigned long long>(notPrinted), static_cast<unsigned long long>(printedTwice));
    // Lost, doubled, unprinted or twice printed requests fail the run. Late and stray replies and
    // memory growth are reported but do not change the status.
    return lost == 0 && doubled == 0 && notPrinted == 0 && printedTwice == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tavix::bench

int main(int argc, char** argv)
{
    auto options = tavix::bench::parse(argc, argv);
    if (!options) {
        std::fputs(tavix::bench::kUsage, stderr);
        return 2;
    }
    // A cut link must not end the bench through SIGPIPE in the proxy.
    ::signal(SIGPIPE, SIG_IGN);
    // Catching here makes sure that the stack unwinds, so the box's destructor stops its process
    // after a failure too. An exception ends in 1, the same status as a run with lost or doubled
    // requests.
    try {
        return tavix::bench::run(*options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
}
