#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tavix::base {

// The error value of every fallible operation. `message` is the text that
// callers log or reply with; `code` keeps a library's numeric status where one
// exists (an AMQP reply code, a curl code, errno), 0 otherwise.
struct Error {
    std::string message;
    int code = 0;

    const std::string& text() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message, int code = 0)
{
    return std::unexpected<Error>(Error{std::move(message), code});
}

[[nodiscard]] inline std::unexpected<Error> fail(Error error)
{
    return std::unexpected<Error>(std::move(error));
}

}  // namespace tavix::base
