#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A receiver of whole log lines, for tests that look at what was logged.
using LineSink = std::function<void(std::string_view line)>;

// Sends every line to `taker` instead of the chosen sink and returns the test
// sink it replaces (empty when there was none). `taker` gets the message alone:
// no timestamp prefix and no line feed, so tests compare messages without
// stripping a clock reading. An empty `taker` clears the override; lines go to
// the chosen sink again (useStdout() and the like called meanwhile still took
// effect there). A capture that ends restores what it replaced, so captures
// may nest.
//
// `taker` runs under the log's lock, on the logging thread: it must be quick
// and must not log.
LineSink useSinkForTesting(LineSink taker);

// Writes one line. A single trailing line feed of `message` is dropped, as
// the line ends with one anyway.
void line(std::string_view message);

// Writes one line built by printf-style formatting.
void printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line that reports a failure: something the agent tried did not happen
// (a broker, cloud, spooler, file or device operation failed, or a request
// could not be carried out). Written exactly like line() and printf(), and
// besides kept, as written (time stamp and message, no line feed), among
// the most recent failure lines that the box's diagnostics report. Lines
// about what goes well, or about waiting (start-up, "Open queue: ..."),
// go through line() and are not kept.
void failure(std::string_view message);
void failuref(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How many failure lines are kept: the most recent ones.
inline constexpr std::size_t kKeptFailures = 20;

// The kept failure lines, oldest first, each "YYYY/MM/DD hh:mm:ss message".
// Kept also while a test sink takes the lines.
std::vector<std::string> recentFailures();

// Forgets the kept failure lines (for tests).
void clearRecentFailuresForTesting();

// The "YYYY/MM/DD hh:mm:ss " prefix for the current local time.
std::string timestampPrefix();

}  // namespace log
}  // namespace tavix::base
