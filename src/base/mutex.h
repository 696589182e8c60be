#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

// A mutex, its locks and a condition variable that clang's thread-safety
// analysis understands (see base/thread_annotations.h): members marked
// GUARDED_BY(mutex_) are then only touched with the lock held, and functions
// marked REQUIRES(mutex_) only called so, or the lock rules check fails.
// Thin wrappers of the standard ones, with nothing added at run time.
namespace tavix::base {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex from construction to destruction, or in between from lock()
// to unlock(); the one lock a ConditionVariable waits with.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets go of the mutex for a stretch (work that must not hold others up),
    // and takes it again.
    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }

private:
    friend class ConditionVariable;
    std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on with a MutexLock. A predicate that reads
// guarded members says so: `[&]() REQUIRES(mutex_) { return done_; }` (it
// runs with the mutex held, which the analysis cannot see through the
// standard library's wait).
class ConditionVariable {
public:
    void notifyOne() noexcept { condition_.notify_one(); }
    void notifyAll() noexcept { condition_.notify_all(); }

    template <typename Predicate>
    void wait(MutexLock& lock, Predicate stopWaiting)
    {
        condition_.wait(lock.lock_, std::move(stopWaiting));
    }

    // False when `stopWaiting` still fails after `timeout`.
    template <typename Rep, typename Period, typename Predicate>
    bool waitFor(MutexLock& lock, std::chrono::duration<Rep, Period> timeout, Predicate stopWaiting)
    {
        return condition_.wait_for(lock.lock_, timeout, std::move(stopWaiting));
    }

    // False when `stopWaiting` still fails at `deadline`.
    template <typename Clock, typename Duration, typename Predicate>
    bool waitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline, Predicate stopWaiting)
    {
        return condition_.wait_until(lock.lock_, deadline, std::move(stopWaiting));
    }

private:
    std::condition_variable condition_;
};

// A mutex with readers that may share it.
class CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lockShared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlockShared() RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex alone (a writer) for its lifetime.
class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex shared (a reader) for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lockShared(); }
    ~ReaderLock() RELEASE() { mutex_.unlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace tavix::base
