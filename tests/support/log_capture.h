#pragma once

#include <string>
#include <vector>

namespace tavix::test {

// Captures the process log for the life of the object: the log goes to
// standard output, which is captured; lines() gives the lines written so far
// without their "YYYY/MM/DD hh:mm:ss " prefix (a line without one is kept
// whole, after "<unstamped> "). The log goes back to standard error
// afterwards.
//
// One capture at a time per process.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages logged since the capture began (or since the last call).
    std::vector<std::string> lines();

private:
    bool active_ = true;
};

}  // namespace tavix::test
