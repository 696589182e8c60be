#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace tavix::broker {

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
    void finish(std::optional<base::Error> error)
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        finished_ = true;
        error_ = std::move(error);
        done_.notify_all();
    }

    bool finished() const
    {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    // Waits until the object has closed.
    std::optional<base::Error> wait() const
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return finished_; });
        return error_;
    }

    // Like wait, but gives up after `timeout` (false).
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout) const
    {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return finished_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable done_;
    bool finished_ = false;
    std::optional<base::Error> error_;
};

}  // namespace tavix::broker
