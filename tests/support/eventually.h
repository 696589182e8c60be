#pragma once

#include <chrono>
#include <functional>

namespace tavix::test {

// Waits, checking every 50 ms, until `condition` holds; false after
// `timeout`. The condition runs on the calling thread.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace tavix::test
