#include "platform/vcl/Forms.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include "platform/rtl/Clock.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

namespace {

// The shortest interval a window timer runs at, as on the platform we stand in for.
constexpr uint32_t kMinTimerMs = 10;

struct TWindowTimer {
    uint32_t IntervalMs = 0;
    int64_t DueMs = 0;  // on the suite's clock (TickCountMs)
};

}  // namespace

struct TApplication::TImpl {
    std::atomic<bool> Terminated{false};
    // Guards everything below; taken alone. A window's method (an application callback) is
    // copied out and called after it is given up, so a method may set timers or release windows.
    TZkMutex Mutex;
    HWND NextWnd ZK_GUARDED_BY(Mutex) = 1;
    std::map<HWND, std::shared_ptr<TWndMethod>> Windows ZK_GUARDED_BY(Mutex);
    std::map<std::pair<HWND, uintptr_t>, TWindowTimer> Timers ZK_GUARDED_BY(Mutex);
};

TApplication::TApplication() : FImpl(std::make_unique<TImpl>()) {
    // The main queue must exist before the application and outlive it.
    (void)MainThreadID();
    SetName("Application");
}

TApplication::~TApplication() {
    FImpl->Terminated.store(true);
    // Owned components (timers, hidden windows) release their windows through this object,
    // so they go while it is whole, not in the base destructor.
    while (ComponentCount() > 0) delete Components(ComponentCount() - 1);
}

void TApplication::ProcessMessages() {
    if (!IsMainThread()) return;
    CheckSynchronize(0);
    RunDueTimers();
}

bool TApplication::HandleMessage(uint32_t TimeoutMs) {
    if (!IsMainThread()) return false;
    uint32_t wait = std::min(TimeoutMs, MsToNextTimer());
    bool ran = CheckSynchronize(wait);
    ran = RunDueTimers() || ran;
    return ran;
}

bool TApplication::Terminated() const { return FImpl->Terminated.load(); }

void TApplication::Terminate() {
    FImpl->Terminated.store(true);
    WakeMainThread();
}

HWND TApplication::AllocateHWnd(TWndMethod Method) {
    if (!Method) return 0;
    TZkGuard lock(FImpl->Mutex);
    HWND wnd = FImpl->NextWnd++;
    FImpl->Windows.emplace(wnd, std::make_shared<TWndMethod>(std::move(Method)));
    return wnd;
}

void TApplication::DeallocateHWnd(HWND Wnd) {
    std::shared_ptr<TWndMethod> method;  // freed outside the lock
    TZkGuard lock(FImpl->Mutex);
    auto it = FImpl->Windows.find(Wnd);
    if (it == FImpl->Windows.end()) return;
    method = std::move(it->second);
    FImpl->Windows.erase(it);
    for (auto t = FImpl->Timers.begin(); t != FImpl->Timers.end();) {
        if (t->first.first == Wnd) t = FImpl->Timers.erase(t);
        else ++t;
    }
}

uintptr_t TApplication::SetTimer(HWND Wnd, uintptr_t IDEvent, uint32_t ElapseMs) {
    {
        TZkGuard lock(FImpl->Mutex);
        if (FImpl->Windows.count(Wnd) == 0) return 0;
        TWindowTimer timer;
        timer.IntervalMs = std::max(ElapseMs, kMinTimerMs);
        timer.DueMs = TickCountMs() + timer.IntervalMs;
        FImpl->Timers[{Wnd, IDEvent}] = timer;
    }
    WakeMainThread();                   // a waiting main loop recomputes its time-out
    return IDEvent != 0 ? IDEvent : 1;  // success is never 0, whatever the identifier
}

bool TApplication::KillTimer(HWND Wnd, uintptr_t IDEvent) {
    TZkGuard lock(FImpl->Mutex);
    return FImpl->Timers.erase({Wnd, IDEvent}) > 0;
}

uint32_t TApplication::MsToNextTimer() {
    TZkGuard lock(FImpl->Mutex);
    if (FImpl->Timers.empty()) return INFINITE;
    int64_t now = TickCountMs();
    int64_t next = INT64_MAX;
    for (const auto& [key, timer] : FImpl->Timers) next = std::min(next, timer.DueMs);
    int64_t ms = std::max<int64_t>(next - now, 0);
    return static_cast<uint32_t>(std::min<int64_t>(ms, INFINITE - 1));
}

bool TApplication::RunDueTimers() {
    // Collect what is due, then deliver one by one; each tick is checked again just before
    // delivery, since a callback may stop timers or release windows.
    std::vector<std::pair<HWND, uintptr_t>> due;
    {
        TZkGuard lock(FImpl->Mutex);
        int64_t now = TickCountMs();
        for (const auto& [key, timer] : FImpl->Timers)
            if (timer.DueMs <= now) due.push_back(key);
    }
    bool ran = false;
    for (const auto& key : due) {
        std::shared_ptr<TWndMethod> method;
        {
            TZkGuard lock(FImpl->Mutex);
            auto t = FImpl->Timers.find(key);
            auto w = FImpl->Windows.find(key.first);
            int64_t now = TickCountMs();
            if (t == FImpl->Timers.end() || w == FImpl->Windows.end() || t->second.DueMs > now) continue;
            // The next tick counts from now: a late loop gets one tick, not a burst.
            t->second.DueMs = now + t->second.IntervalMs;
            method = w->second;
        }
        TMessage message;
        message.Msg = WM_TIMER;
        message.WParam = static_cast<intptr_t>(key.second);
        (*method)(message);
        ran = true;
    }
    return ran;
}

TApplication* Application() {
    static TApplication application;
    return &application;
}

// The application (and with it the main thread) is fixed when the library loads.
[[maybe_unused]] static const bool gApplicationCreated = (Application(), true);

HWND AllocateHWnd(TWndMethod Method) { return Application()->AllocateHWnd(std::move(Method)); }
void DeallocateHWnd(HWND Wnd) { Application()->DeallocateHWnd(Wnd); }
uintptr_t SetTimer(HWND Wnd, uintptr_t IDEvent, uint32_t ElapseMs) {
    return Application()->SetTimer(Wnd, IDEvent, ElapseMs);
}
bool KillTimer(HWND Wnd, uintptr_t IDEvent) { return Application()->KillTimer(Wnd, IDEvent); }

}  // namespace orbusta
