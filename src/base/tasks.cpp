/*
 * Runs each task on a detached thread and keeps a mutex-guarded count of those not yet ended. The
 * count rises before the thread exists, so a wait begun right after startTask already sees the
 * task.
 */
#include "base/tasks.h"

#include <thread>

#include "base/mutex.h"

namespace tavix::base {
namespace {

Mutex mutex;
ConditionVariable changed;
std::size_t running GUARDED_BY(mutex) = 0;

}  // namespace

void startTask(std::function<void()> body)
{
    {
        MutexLock lock(mutex);
        ++running;
    }
    std::thread([body = std::move(body)]() mutable {
        body();
        // Destroys the captures before the count drops, and outside the mutex, so their
        // destructors may themselves call startTask.
        body = nullptr;
        MutexLock lock(mutex);
        --running;
        changed.notifyAll();
    }).detach();
}

std::size_t runningTasks()
{
    MutexLock lock(mutex);
    return running;
}

bool waitForTasks(std::chrono::milliseconds timeout)
{
    MutexLock lock(mutex);
    return changed.waitFor(lock, timeout, []() REQUIRES(mutex) { return running == 0; });
}

}  // namespace tavix::base
