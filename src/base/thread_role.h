#pragma once

#include <atomic>
#include <cassert>
#include <thread>

#include "base/thread_annotations.h"

namespace tavix::base {

// The rule "only this one thread touches it", as a capability the lock rules
// check: members marked GUARDED_BY(role_) and functions marked
// REQUIRES(role_) are reached only from code that has called
// role_.assertOnThread() (or role_.bindToCurrentThread()) first, or from
// functions with the same REQUIRES. The entry points that other threads'
// work arrives through (a queue of operations, say) assert it; the check
// itself runs in debug builds.
class CAPABILITY("thread") ThreadRole {
public:
    // Makes the calling thread the one; the thread's body starts with it.
    void bindToCurrentThread() ASSERT_CAPABILITY(this) { id_.store(std::this_thread::get_id()); }

    // True on the bound thread (once bound).
    bool onThread() const { return std::this_thread::get_id() == id_.load(std::memory_order_relaxed); }

    // The caller is on the bound thread (checked in debug builds).
    void assertOnThread() const ASSERT_CAPABILITY(this) { assert(onThread()); }

private:
    std::atomic<std::thread::id> id_{};
};

}  // namespace tavix::base
