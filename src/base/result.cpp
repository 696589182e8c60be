/*
 * Packs a command's end into an error's single code and unpacks it again, and judges a time-out by
 * kind and code together.
 */
#include "base/result.h"

#include <cerrno>

namespace tavix::base {
namespace {

// libcurl's CURLE_OPERATION_TIMEDOUT; base does not link libcurl.
constexpr int kCurlTimedOut = 28;

}  // namespace

Error Error::process(Termination end)
{
    return process(end.text(), end);
}

Error Error::process(std::string message, Termination end)
{
    return Error(std::move(message), ErrorKind::kProcess, end.endedBySignal() ? -end.signal() : end.exitStatus());
}

std::optional<Termination> Error::termination() const
{
    if (kind_ != ErrorKind::kProcess)
        return std::nullopt;
    // Code -9 gives back signal 9 and code 1 exit status 1; signal numbers start at 1, so 0 is an
    // exit status.
    return code_ < 0 ? Termination::signaled(-code_) : Termination::exited(code_);
}

bool Error::timedOut() const
{
    switch (kind_) {
    case ErrorKind::kOwn:
        return condition() == Condition::kTimedOut;
    case ErrorKind::kSystem:
        return code_ == ETIMEDOUT;
    case ErrorKind::kHttpClient:
        return code_ == kCurlTimedOut;
    case ErrorKind::kBroker:
    case ErrorKind::kProcess:
        return false;
    }
    // Reached only when kind_ holds none of the named kinds.
    return false;
}

}  // namespace tavix::base
