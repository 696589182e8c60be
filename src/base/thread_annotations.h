#pragma once

// The attributes of clang's thread-safety analysis (-Wthread-safety), with
// which the lock rules of a class are written where the compiler checks
// them: which mutex guards a member (GUARDED_BY), which functions expect it
// held (REQUIRES) or taken (EXCLUDES), and which object a thread must be on.
// The lock rules check (scripts/static-checks, run by scripts/test) checks them;
// other compilers see nothing.
//
// base/mutex.h has the annotated mutex and locks; base/thread_role.h the
// capability of being on one particular thread.

#if defined(__clang__)
#define TAVIX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVIX_THREAD_ANNOTATION(x)
#endif

// A type whose objects can be held (a mutex, a thread's role); `x` names the
// kind in the compiler's messages.
#define CAPABILITY(x) TAVIX_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a capability for their lifetime (a lock).
#define SCOPED_CAPABILITY TAVIX_THREAD_ANNOTATION(scoped_lockable)

// A member read or written only with `x` held.
#define GUARDED_BY(x) TAVIX_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read or written only with `x` held.
#define PT_GUARDED_BY(x) TAVIX_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds these on entry, and still holds them on return.
#define REQUIRES(...) TAVIX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller holds these at least shared (a reader's lock), before and after.
#define REQUIRES_SHARED(...) TAVIX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller does not hold these (the function takes them itself).
#define EXCLUDES(...) TAVIX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes, or lets go of, these (no argument: the object itself).
#define ACQUIRE(...) TAVIX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVIX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVIX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TAVIX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TAVIX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// The function checks at run time that these are held (and stops the program
// when not), so the analysis counts them as held after the call.
#define ASSERT_CAPABILITY(x) TAVIX_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the capability `x`.
#define RETURN_CAPABILITY(x) TAVIX_THREAD_ANNOTATION(lock_returned(x))

// Leaves a function out of the analysis; say beside it why that is sound.
#define NO_THREAD_SAFETY_ANALYSIS TAVIX_THREAD_ANNOTATION(no_thread_safety_analysis)
