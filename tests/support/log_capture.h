#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace tavix::test {

// Collects the lines of the process log while it lives, through the log's
// test sink (base::log::useSinkForTesting): lines from every thread, each the
// message alone, without its "YYYY/MM/DD hh:mm:ss " prefix. Captured lines go
// nowhere else; at the end the log goes back to where it went before.
//
// Thread-safe. Captures nest: an inner capture takes the lines while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages logged since the capture began or since the last call,
    // one per line: each call hands out only what is new.
    std::vector<std::string> lines();
    // Every message logged since the capture began, each followed by a line
    // feed (lines() does not consume them here).
    std::string text() const;
    // Whether text() holds `part`, waiting up to `timeout` for it.
    bool waitFor(const std::string& part, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> lines_;
    std::size_t handedOut_ = 0;  // lines_ already returned by lines()
    base::log::LineSink replaced_;
};

}  // namespace tavix::test
