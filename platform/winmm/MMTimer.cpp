#include "platform/winmm/MMTimer.h"

#include <chrono>

namespace orbusta {

TMMTimer::~TMMTimer() { Kill(); }

bool TMMTimer::Start(uint32_t PeriodMs, bool Periodic, TTick Tick) {
    if (PeriodMs == 0 || !Tick) return false;
    Kill();
    FTick = std::move(Tick);
    {
        TZkGuard lock(FLock);
        FStop = false;
    }
    FThread = std::thread([this, PeriodMs, Periodic] { Run(PeriodMs, Periodic); });
    return true;
}

void TMMTimer::Kill() {
    if (!FThread.joinable()) return;
    {
        TZkGuard lock(FLock);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
    FTick = nullptr;
}

bool TMMTimer::Running() const {
    TZkGuard lock(FLock);
    return FThread.joinable() && !FStop;
}

void TMMTimer::Run(uint32_t PeriodMs, bool Periodic) {
    const auto period = std::chrono::milliseconds(PeriodMs);
    auto due = std::chrono::steady_clock::now() + period;
    TZkUniqueLock lock(FLock);
    for (;;) {
        while (!FStop && FWake.wait_until(lock.Std(), due) != std::cv_status::timeout) {
        }
        if (FStop) return;
        // The tick runs with the lock released (Kill takes it to stop the timer).
        lock.Std().unlock();
        FTick();
        lock.Std().lock();
        if (!Periodic) return;
        due += period;
        // A tick that took longer than a period: skip the ticks that are already past.
        const auto now = std::chrono::steady_clock::now();
        if (due < now) due = now;
    }
}

}  // namespace orbusta
