#pragma once

#include <chrono>
#include <optional>

#include "base/mutex.h"
#include "base/result.h"

namespace tavix::broker::internal {

// How a connection or channel ended, for whoever waits on it: set once, by the
// connection's I/O thread, without ever waiting for a reader. `wait` returns
// the error of an unexpected close (network loss, missed heartbeats, an
// exception from the broker), or nothing when the program closed the object
// itself. Registering after the fact is harmless: the outcome stays readable.
//
// Thread-safe.
class CloseNotice {
public:
    // Records the outcome; only the first call counts.
    void finish(std::optional<base::Error> error) EXCLUDES(mutex_)
    {
        base::MutexLock lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        error_ = std::move(error);
        done_.notifyAll();
    }

    bool finished() const EXCLUDES(mutex_)
    {
        base::MutexLock lock(mutex_);
        return finished_;
    }

    // Waits until the object has closed.
    std::optional<base::Error> wait() const EXCLUDES(mutex_)
    {
        base::MutexLock lock(mutex_);
        done_.wait(lock, [&]() REQUIRES(mutex_) { return finished_; });
        return error_;
    }

    // Like wait, but gives up after `timeout` (false).
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const EXCLUDES(mutex_)
    {
        base::MutexLock lock(mutex_);
        return done_.waitFor(lock, timeout, [&]() REQUIRES(mutex_) { return finished_; });
    }

private:
    mutable base::Mutex mutex_;
    mutable base::ConditionVariable done_;
    bool finished_ GUARDED_BY(mutex_) = false;
    std::optional<base::Error> error_ GUARDED_BY(mutex_);
};

}  // namespace tavix::broker::internal
