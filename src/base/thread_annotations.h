// Annotations for clang's thread-safety analysis (-Wthread-safety): which lock guards a member,
// which locks a function needs or takes, and the order locks are taken in. Under clang they are
// the analysis' attributes, checked at compile time by scripts/check-threads; every other compiler
// sees nothing, so they cost nothing and change no code.
#pragma once

#if defined(__clang__)
#define TARNWELL_TSA(x) __attribute__((x))
#else
#define TARNWELL_TSA(x)
#endif

// A type whose objects are locks ("mutex" names the kind in the diagnostics).
#define CAPABILITY(x) TARNWELL_TSA(capability(x))
// An RAII type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TARNWELL_TSA(scoped_lockable)

// Data members: read or written only with the lock held; for a pointer, what it points to.
#define GUARDED_BY(x) TARNWELL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TARNWELL_TSA(pt_guarded_by(x))

// Lock order between locks of one object (or globals): this one is taken before / after those.
#define ACQUIRED_BEFORE(...) TARNWELL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARNWELL_TSA(acquired_after(__VA_ARGS__))

// Functions: the caller holds the lock (exclusively / at least shared), or must not hold it.
#define REQUIRES(...) TARNWELL_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNWELL_TSA(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) TARNWELL_TSA(locks_excluded(__VA_ARGS__))

// Functions that take or let go of a lock and return with it so changed.
#define ACQUIRE(...) TARNWELL_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNWELL_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARNWELL_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNWELL_TSA(release_shared_capability(__VA_ARGS__))
// Takes the lock when it returns the given value (true for a try_lock).
#define TRY_ACQUIRE(...) TARNWELL_TSA(try_acquire_capability(__VA_ARGS__))

// Returns a reference to the lock named (an accessor of a private mutex).
#define RETURN_CAPABILITY(x) TARNWELL_TSA(lock_returned(x))
// Checks at run time that the lock is held; the analysis takes it as held from then on.
#define ASSERT_CAPABILITY(x) TARNWELL_TSA(assert_capability(x))

// Turns the analysis off for one function whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS TARNWELL_TSA(no_thread_safety_analysis)
