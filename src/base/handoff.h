#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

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
        std::unique_lock lock(mutex_);
        writerTurn_.wait(lock, [&] { return closed_ || !slot_; });
        if (closed_)
            return false;
        slot_ = std::move(value);
        const unsigned long long ticket = ++offered_;
        readerTurn_.notify_one();
        writerTurn_.wait(lock, [&] { return closed_ || taken_ >= ticket; });
        if (taken_ >= ticket)
            return true;
        slot_.reset();  // closed before anyone took it
        writerTurn_.notify_all();
        return false;
    }

    // Waits for a value; nothing once the hand-over is closed.
    std::optional<T> take()
    {
        std::unique_lock lock(mutex_);
        readerTurn_.wait(lock, [&] { return closed_ || slot_; });
        return takeLocked();
    }

    // Like take, but gives up after `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> takeFor(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock lock(mutex_);
        readerTurn_.wait_for(lock, timeout, [&] { return closed_ || slot_; });
        return takeLocked();
    }

    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        readerTurn_.notify_all();
        writerTurn_.notify_all();
    }

    bool closed() const
    {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    std::optional<T> takeLocked()
    {
        if (!slot_)
            return std::nullopt;
        std::optional<T> value = std::move(slot_);
        slot_.reset();
        ++taken_;
        writerTurn_.notify_all();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable readerTurn_;
    std::condition_variable writerTurn_;
    std::optional<T> slot_;
    unsigned long long offered_ = 0;
    unsigned long long taken_ = 0;
    bool closed_ = false;
};

}  // namespace tavix::base
