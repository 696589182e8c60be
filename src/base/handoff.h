#pragma once

#include <chrono>
#include <optional>

#include "base/mutex.h"

namespace tavix::base {

// An unbuffered hand-over between threads (a rendezvous): `put` waits until a
// reader has taken the value, so the writer can never run ahead of the reader.
// `close` ends the hand-over: pending and later `put`s return false, and
// `take` returns nothing once no value is waiting.
//
// Thread-safe. Several writers are served one at a time.
template <typename T>
class Handoff {
public:
    // Offers `value` and waits until a reader took it (true) or the hand-over
    // was closed (false).
    bool put(T value)
    {
        MutexLock lock(mutex_);
        writerTurn_.wait(lock, [&]() REQUIRES(mutex_) { return closed_ || !slot_; });
        if (closed_)
            return false;
        slot_ = std::move(value);
        const unsigned long long ticket = ++offered_;
        readerTurn_.notifyOne();
        writerTurn_.wait(lock, [&]() REQUIRES(mutex_) { return closed_ || taken_ >= ticket; });
        if (taken_ >= ticket)
            return true;
        slot_.reset();  // closed before anyone took it
        writerTurn_.notifyAll();
        return false;
    }

    // Waits for a value; nothing once the hand-over is closed.
    std::optional<T> take()
    {
        MutexLock lock(mutex_);
        readerTurn_.wait(lock, [&]() REQUIRES(mutex_) { return closed_ || slot_; });
        return takeLocked();
    }

    // Like take, but gives up after `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout)
    {
        MutexLock lock(mutex_);
        readerTurn_.waitFor(lock, timeout, [&]() REQUIRES(mutex_) { return closed_ || slot_; });
        return takeLocked();
    }

    void close()
    {
        MutexLock lock(mutex_);
        closed_ = true;
        readerTurn_.notifyAll();
        writerTurn_.notifyAll();
    }

    bool closed() const
    {
        MutexLock lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> takeLocked() REQUIRES(mutex_)
    {
        if (!slot_)
            return std::nullopt;
        std::optional<T> value = std::move(slot_);
        slot_.reset();
        ++taken_;
        writerTurn_.notifyAll();
        return value;
    }

    mutable Mutex mutex_;
    ConditionVariable readerTurn_;
    ConditionVariable writerTurn_;
    std::optional<T> slot_ GUARDED_BY(mutex_);
    unsigned long long offered_ GUARDED_BY(mutex_) = 0;
    unsigned long long taken_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace tavix::base
