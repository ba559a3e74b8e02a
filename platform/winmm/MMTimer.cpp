#include "platform/winmm/MMTimer.h"

#include <chrono>

namespace orbusta {

TMMTimer::~TMMTimer() { Kill(); }

bool TMMTimer::Start(uint32_t PeriodMs, bool Periodic, TTick Tick) {
    if (PeriodMs == 0 || !Tick) return false;
    Kill();
    FTick = std::move(Tick);
    {
        std::lock_guard lock(FLock);
        FStop = false;
    }
    FThread = std::thread([this, PeriodMs, Periodic] { Run(PeriodMs, Periodic); });
    return true;
}

void TMMTimer::Kill() {
    if (!FThread.joinable()) return;
    {
        std::lock_guard lock(FLock);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
    FTick = nullptr;
}

bool TMMTimer::Running() const {
    std::lock_guard lock(FLock);
    return FThread.joinable() && !FStop;
}

void TMMTimer::Run(uint32_t PeriodMs, bool Periodic) {
    const auto period = std::chrono::milliseconds(PeriodMs);
    auto due = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(FLock);
    for (;;) {
        if (FWake.wait_until(lock, due, [this] { return FStop; })) return;
        lock.unlock();
        FTick();
        lock.lock();
        if (!Periodic) return;
        due += period;
        // A tick that took longer than a period: skip the ticks that are already past.
        const auto now = std::chrono::steady_clock::now();
        if (due < now) due = now;
    }
}

}  // namespace orbusta
