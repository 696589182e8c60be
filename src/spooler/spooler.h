#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/result.h"

// The print spooler (CUPS) asked through its own API: libcups over IPP, the
// way lpr itself reaches it, so no tool's output is parsed. Only what the
// agent needs: a queue's state, its jobs, one job, cancelling a job.
//
// Which spooler: the one the host's lpr would reach with the same
// environment, i.e. CUPS_SERVER of that environment (a socket path, "host",
// or "host:port"), else libcups's default (its client.conf, the local
// socket). Every request waits at most the session's time-out.
//
// A Session is one connection; it is used by one thread at a time.
// Different sessions are independent (reentrant).
namespace tavix::spooler {

// Errors carry a condition (base::Condition), so that callers tell "the
// spooler cannot say" apart:
// - kUnreachable: no connection, or it broke;
// - kNotFound: the spooler knows no such queue or job;
// - kRefused: any other IPP error status.

// IPP printer-state values.
inline constexpr int kPrinterIdle = 3;
inline constexpr int kPrinterProcessing = 4;
inline constexpr int kPrinterStopped = 5;

// IPP job-state values.
inline constexpr int kJobPending = 3;
inline constexpr int kJobHeld = 4;
inline constexpr int kJobProcessing = 5;
inline constexpr int kJobStopped = 6;
inline constexpr int kJobCanceled = 7;
inline constexpr int kJobAborted = 8;
inline constexpr int kJobCompleted = 9;

// What the spooler says about one queue.
struct PrinterStatus {
    bool accepting = false;            // printer-is-accepting-jobs
    int state = 0;                     // printer-state (kPrinter*)
    std::vector<std::string> reasons;  // printer-state-reasons, without "none"
    std::string message;               // printer-state-message

    // "idle", "processing", "stopped", or the number.
    [[nodiscard]] std::string stateName() const;
    // The reasons joined by ",", or "none".
    [[nodiscard]] std::string reasonsText() const;
    // The reasons that keep a job from printing: those ending in "-error",
    // and "offline-report".
    [[nodiscard]] std::vector<std::string> troubleReasons() const;
    // Stopped, not accepting jobs, or processing with a trouble reason: a
    // job handed over now would not print. The reasons of an idle printer
    // do not count: CUPS keeps what the last job's back end reported (paper
    // out, say) after that job ended or was cancelled, and only the next
    // job's back end can report that the fault is gone; refusing jobs on
    // them would refuse every job for ever.
    [[nodiscard]] bool inTrouble() const
    {
        return state == kPrinterStopped || !accepting || (state == kPrinterProcessing && !troubleReasons().empty());
    }
};

struct Job {
    int id = 0;
    std::string name;                  // job-name (lpr gives the file's base name)
    int state = 0;                     // job-state (kJob*)
    std::vector<std::string> reasons;  // job-state-reasons

    // "pending", "held", "processing", "stopped", "canceled", "aborted",
    // "completed", or the number.
    [[nodiscard]] std::string stateName() const;
    // canceled, aborted or completed: the job has left the queue.
    [[nodiscard]] bool ended() const { return state >= kJobCanceled; }
};

// Which jobs a listing gives.
enum class Which {
    kNotCompleted,  // pending, held, processing, stopped
    kAll,           // also the ended ones the spooler keeps in its history
};

// The server libcups would use for `environment` (see above).
[[nodiscard]] std::string serverFor(const base::ChildEnvironment& environment);

class Session {
public:
    // Connects to the spooler of `environment`. Errors: kUnreachable.
    [[nodiscard]] static base::Result<Session> connect(const base::ChildEnvironment& environment,
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // The server connected to, as given (a socket path or a host name).
    [[nodiscard]] const std::string& server() const;

    // The queue's state. Errors: kNotFound for a queue the spooler does not
    // know, kUnreachable, kRefused.
    [[nodiscard]] base::Result<PrinterStatus> printer(std::string_view queue);
    // The queue's jobs, oldest first.
    [[nodiscard]] base::Result<std::vector<Job>> jobs(std::string_view queue, Which which);
    // One job. Errors: kNotFound when the spooler no longer knows it.
    [[nodiscard]] base::Result<Job> job(int id);
    // Cancels a job so that it never prints. A job that has ended already is
    // left as it is (no error).
    [[nodiscard]] base::Status cancel(int id);

private:
    struct State;
    explicit Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tavix::spooler
