// Synchronisation objects of the class library: a wait event (manual or automatic reset) and
// a critical section that one thread may enter again while it holds it. Each object is owned
// by whoever created it and may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/rtl/Classes.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

// A time-out that never runs out.
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;

enum TWaitResult : uint8_t { wrSignaled, wrTimeout, wrAbandoned, wrError };

// An event that threads wait on. A manual-reset event stays signalled until ResetEvent; an
// automatic-reset event lets one waiter through and then is clear again.
class TEvent : public TObject {
public:
    explicit TEvent(bool ManualReset = true, bool InitialState = false);
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent();
    void ResetEvent();
    // Waits up to TimeoutMs (INFINITE: without limit) for the event to be signalled.
    TWaitResult WaitFor(uint32_t TimeoutMs = INFINITE);

private:
    TZkMutex FMutex;  // guards FSignaled; taken last (callers may hold their own locks)
    std::condition_variable FChanged;
    const bool FManualReset;
    bool FSignaled ZK_GUARDED_BY(FMutex);
};

// A critical section: a lock that the thread holding it may enter again (each Enter needs
// its Leave). Acquire/Release and Enter/Leave are the same pair.
class ZK_CAPABILITY("critical section") TCriticalSection : public TObject {
public:
    TCriticalSection() = default;
    TCriticalSection(const TCriticalSection&) = delete;
    TCriticalSection& operator=(const TCriticalSection&) = delete;

    void Acquire() ZK_ACQUIRE() { FMutex.lock(); }
    void Release() ZK_RELEASE() { FMutex.unlock(); }
    void Enter() ZK_ACQUIRE() { Acquire(); }
    void Leave() ZK_RELEASE() { Release(); }
    // One attempt that does not block; true when the section was entered.
    bool TryEnter() ZK_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

private:
    // Re-entrant by design: a critical section of the class library may be entered again by
    // the thread that holds it (each Enter with its Leave), and its users rely on that.
    std::recursive_mutex FMutex;
};

// Holds a critical section for the lifetime of the guard.
class ZK_SCOPED_CAPABILITY TCriticalSectionGuard {
public:
    explicit TCriticalSectionGuard(TCriticalSection& Section) ZK_ACQUIRE(Section) : FSection(Section) {
        FSection.Acquire();
    }
    ~TCriticalSectionGuard() ZK_RELEASE() { FSection.Release(); }
    TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
    TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

private:
    TCriticalSection& FSection;
};

}  // namespace orbusta
