#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tavix::base {

// Texts for failed system calls. Every module builds them here so that the
// wording is the same everywhere.
//
// Thread-safe (strerror_r, never strerror).

// The errno text with a lower-case first letter: "no such file or directory".
[[nodiscard]] std::string errnoText(int errnum);

// "<op> <path>: <reason>", e.g. "open tavix.conf: no such file or directory".
[[nodiscard]] std::string systemCallError(std::string_view op, std::string_view path, int errnum);

// "<what>: <reason>", e.g. "socket: too many open files".
[[nodiscard]] std::string systemCallError(std::string_view what, int errnum);

// The same texts as a system Error carrying `errnum`.
[[nodiscard]] Error systemError(std::string_view op, std::string_view path, int errnum);
[[nodiscard]] Error systemError(std::string_view what, int errnum);

}  // namespace tavix::base
