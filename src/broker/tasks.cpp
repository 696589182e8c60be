/*
 * Runs each task on a detached thread and counts it under one mutex, so callers can wait for zero.
 */
#include "broker/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavix::broker {
namespace {

std::mutex mutex;
std::condition_variable changed;
std::size_t running = 0;

}  // namespace

void startTask(std::function<void()> body)
{
    {
        std::lock_guard lock(mutex);
        // Counted before the thread exists, so a wait right after startTask sees it.
        ++running;
    }
    std::thread([body = std::move(body)]() mutable {
        body();
        // Destroys the captures while the task still counts as running.
        body = nullptr;
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    }).detach();
}

std::size_t runningTasks()
{
    std::lock_guard lock(mutex);
    return running;
}

bool waitForTasks(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [] { return running == 0; });
}

}  // namespace tavix::broker
