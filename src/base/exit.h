#pragma once

#include <functional>

namespace tavix::base {

// Ends the process at once with `status` (after flushing standard output and
// standard error), without running static destructors while other threads
// still use them. Every fatal condition of the agent goes through here.
[[noreturn]] void exitProcess(int status);

// Test seam: while set, exitProcess calls `handler` instead of ending the
// process. The handler must not return (a test throws from it); if it does,
// the process ends all the same. Pass an empty function to restore.
void setExitHandlerForTesting(std::function<void(int)> handler);

}  // namespace tavix::base
