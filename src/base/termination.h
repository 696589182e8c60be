#pragma once

#include <string>

namespace tavix::base {

// How a child process ended: the exit status it gave, or the signal that
// ended it. The one form in which the runner (base/process.h), the tools and
// the tests report a process's end, so that a signal never passes for an
// exit status (as the shell's 128 + N does) or the other way round.
class Termination {
public:
    // From a status that waitpid or waitid(WEXITED) filled in.
    [[nodiscard]] static Termination fromWaitStatus(int status);
    [[nodiscard]] static constexpr Termination exited(int status) { return Termination(status, 0); }
    [[nodiscard]] static constexpr Termination signaled(int signal) { return Termination(0, signal); }

    [[nodiscard]] constexpr bool succeeded() const { return signal_ == 0 && status_ == 0; }
    [[nodiscard]] constexpr bool endedBySignal() const { return signal_ != 0; }
    // The exit status; 0 when a signal ended the process.
    [[nodiscard]] constexpr int exitStatus() const { return status_; }
    // The signal that ended the process; 0 when it exited.
    [[nodiscard]] constexpr int signal() const { return signal_; }

    // "exit status N" or "signal: N", the texts the runner fails with.
    [[nodiscard]] std::string text() const;
    // The shell's number for it (an exit status, or 128 + the signal), for a
    // program that passes a child's end on as its own exit status.
    [[nodiscard]] constexpr int shellStatus() const { return signal_ != 0 ? 128 + signal_ : status_; }

    constexpr bool operator==(const Termination&) const = default;

private:
    constexpr Termination(int status, int signal) : status_(status), signal_(signal) {}

    int status_ = 0;
    int signal_ = 0;
};

}  // namespace tavix::base
