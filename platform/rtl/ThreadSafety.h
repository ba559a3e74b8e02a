// Lock annotations the compiler checks: Clang's thread-safety analysis (-Wthread-safety, the
// clang-tsa preset) proves that members marked ZK_GUARDED_BY are touched only with their lock
// held and that locks are taken in the declared order; other compilers ignore the marks. Also
// the annotated mutex wrappers and scoped guards the library's locks use. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZK_THREAD_ANNOTATION(x)
#endif

#define ZK_CAPABILITY(name) ZK_THREAD_ANNOTATION(capability(name))
#define ZK_SCOPED_CAPABILITY ZK_THREAD_ANNOTATION(scoped_lockable)
#define ZK_GUARDED_BY(lock) ZK_THREAD_ANNOTATION(guarded_by(lock))
#define ZK_PT_GUARDED_BY(lock) ZK_THREAD_ANNOTATION(pt_guarded_by(lock))
#define ZK_ACQUIRED_BEFORE(...) ZK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZK_ACQUIRED_AFTER(...) ZK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZK_REQUIRES(...) ZK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZK_ACQUIRE(...) ZK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZK_RELEASE(...) ZK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZK_TRY_ACQUIRE(...) ZK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZK_EXCLUDES(...) ZK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZK_RETURN_CAPABILITY(x) ZK_THREAD_ANNOTATION(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock handed between
// functions on purpose); each use says why.
#define ZK_NO_THREAD_SAFETY_ANALYSIS ZK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orbusta {

// A plain (not re-entrant) mutex the analysis knows.
class ZK_CAPABILITY("mutex") TZkMutex {
public:
    void lock() ZK_ACQUIRE() { FMutex.lock(); }
    void unlock() ZK_RELEASE() { FMutex.unlock(); }
    bool try_lock() ZK_TRY_ACQUIRE(true) { return FMutex.try_lock(); }
    // For condition variables, through TZkUniqueLock only.
    std::mutex& Native() { return FMutex; }

private:
    std::mutex FMutex;
};

// A re-entrant mutex, for locks whose holder may call back into code that takes it again.
class ZK_CAPABILITY("mutex") TZkRecursiveMutex {
public:
    void lock() ZK_ACQUIRE() { FMutex.lock(); }
    void unlock() ZK_RELEASE() { FMutex.unlock(); }
    bool try_lock() ZK_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

private:
    std::recursive_mutex FMutex;
};

// Holds a lock for a scope.
template <class TLock>
class ZK_SCOPED_CAPABILITY TZkGuard {
public:
    explicit TZkGuard(TLock& Lock) ZK_ACQUIRE(Lock) : FLock(Lock) { FLock.lock(); }
    ~TZkGuard() ZK_RELEASE() { FLock.unlock(); }
    TZkGuard(const TZkGuard&) = delete;
    TZkGuard& operator=(const TZkGuard&) = delete;

private:
    TLock& FLock;
};

// Holds a TZkMutex for a scope and lets a condition variable wait on it (the wait gives the
// lock up and has it back before it returns, so the scope holds it throughout).
class ZK_SCOPED_CAPABILITY TZkUniqueLock {
public:
    explicit TZkUniqueLock(TZkMutex& Lock) ZK_ACQUIRE(Lock) : FLock(Lock.Native()) {}
    ~TZkUniqueLock() ZK_RELEASE() {}
    TZkUniqueLock(const TZkUniqueLock&) = delete;
    TZkUniqueLock& operator=(const TZkUniqueLock&) = delete;

    // The standard lock, for std::condition_variable's waits.
    std::unique_lock<std::mutex>& Std() { return FLock; }
    // Gives the lock up inside the scope and takes it back, so that the analysis knows which
    // stretch runs without it (a call that must not run under the lock).
    void Unlock() ZK_RELEASE() { FLock.unlock(); }
    void Relock() ZK_ACQUIRE() { FLock.lock(); }

private:
    std::unique_lock<std::mutex> FLock;
};

}  // namespace orbusta
