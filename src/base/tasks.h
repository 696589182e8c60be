#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

// The process's background tasks: a broker connection's redial task, and the
// queue servers that the agent starts. Counted in one place so that tests can
// wait until every task has ended.
namespace tavix::base {

// Starts `body` on a detached thread of its own. What `body` holds is
// released before the task counts as ended.
void startTask(std::function<void()> body);

// Number of tasks started by startTask that have not ended yet.
std::size_t runningTasks();

// Waits until no task is running; false if some still run after `timeout`.
// For tests, which end every task through the program's own close before
// they finish.
bool waitForTasks(std::chrono::milliseconds timeout);

}  // namespace tavix::base
