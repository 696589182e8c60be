#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/termination.h"

namespace tavix::base {

// Who found an error, and so what its code means. A caller asks the error
// what it wants to know (timedOut(), refusedByWriter(), systemErrno() ...)
// rather than comparing its number, since the same number means different
// things from different sources (errno 28 is ENOSPC, curl's 28 a time-out).
enum class ErrorKind {
    kOwn,         // this program's own finding: a Condition, or none
    kSystem,      // a failed system call: an errno value
    kBroker,      // the message broker's answer: an AMQP reply code (403, 404, 406, 504 ...)
    kHttpClient,  // the HTTP client library: a libcurl CURLcode
    kProcess,     // a command that ended badly: its Termination
};

// The conditions this program names itself (ErrorKind::kOwn).
enum class Condition {
    kNone,
    kTimedOut,      // a time limit of this program's passed
    kValueRefused,  // a writer refused a value that it cannot store as given
    kNotFound,      // the other side knows no such thing (queue, job)
    kUnreachable,   // no connection to the other side, or it broke
    kRefused,       // the other side refused the request for another reason
};

// The error value of every fallible operation. `message` is the text that
// callers log or reply with; the rest tells where it came from.
class Error {
public:
    Error() = default;
    // An error of this program's own without a condition of its own.
    explicit Error(std::string text) : message(std::move(text)) {}

    [[nodiscard]] static Error own(std::string message, Condition condition)
    {
        return Error(std::move(message), ErrorKind::kOwn, static_cast<int>(condition));
    }
    [[nodiscard]] static Error system(std::string message, int errnum)
    {
        return Error(std::move(message), ErrorKind::kSystem, errnum);
    }
    [[nodiscard]] static Error broker(std::string message, int replyCode)
    {
        return Error(std::move(message), ErrorKind::kBroker, replyCode);
    }
    [[nodiscard]] static Error httpClient(std::string message, int curlCode)
    {
        return Error(std::move(message), ErrorKind::kHttpClient, curlCode);
    }
    // `message` defaults to the termination's own text.
    [[nodiscard]] static Error process(Termination end);
    [[nodiscard]] static Error process(std::string message, Termination end);

    const std::string& text() const { return message; }
    ErrorKind kind() const { return kind_; }

    // The errno of a failed system call; 0 for any other kind.
    int systemErrno() const { return kind_ == ErrorKind::kSystem ? code_ : 0; }
    // The broker's reply code; 0 for any other kind.
    int brokerReplyCode() const { return kind_ == ErrorKind::kBroker ? code_ : 0; }
    // The libcurl code (CURLcode); 0 (CURLE_OK) for any other kind.
    int httpClientCode() const { return kind_ == ErrorKind::kHttpClient ? code_ : 0; }
    // This program's own condition; kNone for any other kind.
    Condition condition() const { return kind_ == ErrorKind::kOwn ? static_cast<Condition>(code_) : Condition::kNone; }
    // How the command ended; nothing for any other kind.
    std::optional<Termination> termination() const;

    // Ended by a time limit: one of this program's, the HTTP client's
    // (CURLE_OPERATION_TIMEDOUT) or the system's (ETIMEDOUT).
    bool timedOut() const;
    // A writer refused a value it cannot store as given (config::WriteConfig).
    bool refusedByWriter() const { return condition() == Condition::kValueRefused; }
    // A command that a signal ended.
    bool endedBySignal() const { return kind_ == ErrorKind::kProcess && code_ < 0; }

    std::string message;

private:
    Error(std::string text, ErrorKind kind, int code) : message(std::move(text)), kind_(kind), code_(code) {}

    ErrorKind kind_ = ErrorKind::kOwn;
    // Read through the accessors above, never as a bare number. A process's
    // end is kept as its exit status, or as minus the signal.
    int code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message)
{
    return std::unexpected<Error>(Error(std::move(message)));
}

[[nodiscard]] inline std::unexpected<Error> fail(Error error)
{
    return std::unexpected<Error>(std::move(error));
}

}  // namespace tavix::base
