#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/ci.h"
#include "support/scratch_dir.h"

namespace tavix::test {

// The real CUPS spooler for printing tests. Each test makes raw queues of its
// own whose device is the project's capture back end (tools/cups/capture),
// which stores every job's bytes in a scratch directory the test reads.

// Empty when cupsd answers and the capture back end is installed (installing
// it when missing or outdated, which needs root); else the reason.
std::string spoolerUnavailableReason();

// In a test's SetUp: fails under CI=true, else skips, when the spooler cannot
// be used.
#define TAVIX_REQUIRE_SPOOLER()                                                                                        \
    do {                                                                                                               \
        if (std::string reason = ::tavix::test::spoolerUnavailableReason(); !reason.empty()) {                         \
            if (::tavix::test::underCi())                                                                              \
                FAIL() << reason << " (scripts/services starts cupsd)";                                                \
            GTEST_SKIP() << reason;                                                                                    \
        }                                                                                                              \
    } while (false)

// A vendor and product id pair (four lower-case hex digits each) whose print
// queue "%s-%s" does not exist yet.
std::pair<std::string, std::string> freshPrinterIds();

// The back end's name for queues whose printer a test makes misbehave: the
// same script, installed twice, so that an older "capture" reinstalled by
// another checkout on the machine cannot take the faults away.
inline constexpr const char* kFaultsScheme = "capture-faults";

// A raw queue NAME whose jobs are captured; deleted (with its jobs) on
// destruction.
class CaptureQueue {
public:
    enum class Printer { kPlain, kWithFaults };

    // Throws std::runtime_error when lpadmin fails.
    explicit CaptureQueue(std::string name, Printer printer = Printer::kPlain);
    ~CaptureQueue();
    CaptureQueue(const CaptureQueue&) = delete;
    CaptureQueue& operator=(const CaptureQueue&) = delete;

    const std::string& name() const { return name_; }

    // The jobs captured so far, in job order, as bytes.
    std::vector<std::string> jobs() const;
    // Waits until at least `count` jobs were captured or `timeout` ran out;
    // returns the jobs captured.
    std::vector<std::string> waitForJobs(std::size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // For Printer::kWithFaults: how the printer treats the next jobs (the
    // back end's "fault" file: "failed", "hold", "stop", "retry", "hang",
    // "reason KEYWORD"); clearFault makes it work again, and ends a
    // "reason" wait, which then takes the job.
    void setFault(const std::string& fault) const;
    void clearFault() const;
    // Jobs the spooler still holds for this queue (lpstat -o), as text.
    std::string pendingJobs() const;

private:
    std::string name_;
    ScratchDir directory_;
};

}  // namespace tavix::test
