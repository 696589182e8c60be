#pragma once

#include <string>
#include <string_view>

namespace tavix::base {

// The process log. Every line is "YYYY/MM/DD hh:mm:ss " (local time) followed
// by the message, written whole under one lock, so lines from different
// threads never interleave. Until a sink is chosen, lines go to standard error.
//
// Thread-safe.
namespace log {

// Connects to the local system log the way a standard syslog client does
// (datagram, then stream socket, at /dev/log, /var/run/syslog, /var/run/log),
// sending each line with the given priority value and tag. On success the
// process log goes there and true is returned; on failure nothing changes.
bool useSystemLog(std::string tag, int priority);

// Sends the process log to standard output.
void useStdout();

// Sends the process log to standard error (the initial sink).
void useStderr();

// Writes one line. A single trailing line feed of `message` is dropped, as
// the line ends with one anyway.
void line(std::string_view message);

// Writes one line built by printf-style formatting.
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The "YYYY/MM/DD hh:mm:ss " prefix for the current local time.
std::string timestampPrefix();

}  // namespace log
}  // namespace tavix::base
