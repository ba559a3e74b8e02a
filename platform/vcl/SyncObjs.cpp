/*
 * Implements the event as a flag guarded by a mutex, with a condition variable to wake waiters,
 * which recheck the flag after each wake.
 */
#include "platform/vcl/SyncObjs.h"

#include <chrono>

namespace orbusta {

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignaled(InitialState) {}

void TEvent::SetEvent() {
    TZkGuard lock(FMutex);
    FSignaled = true;
    if (FManualReset) FChanged.notify_all();
    else FChanged.notify_one();
}

void TEvent::ResetEvent() {
    TZkGuard lock(FMutex);
    FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t TimeoutMs) {
    TZkUniqueLock lock(FMutex);
    if (TimeoutMs == INFINITE) {
        while (!FSignaled) FChanged.wait(lock.Std());
    } else {
        // A fixed deadline keeps repeated wakes from extending the total wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
        while (!FSignaled)
            if (FChanged.wait_until(lock.Std(), deadline) == std::cv_status::timeout && !FSignaled) return wrTimeout;
    }
    // Still under the lock, so one SetEvent admits only one waiter.
    if (!FManualReset) FSignaled = false;
    return wrSignaled;
}

}  // namespace orbusta
