#include "platform/winmm/TimerQueue.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/rtl/Clock.h"

namespace orbusta {

namespace {

// Under a test clock the queue cannot sleep until a tick-count moment: it looks at the clock
// this often (real time) instead. On the real clock it sleeps until the next due time, at
// most this long at once so that a clock jump of the source is noticed too.
constexpr int64_t kTestClockPollMs = 2;
constexpr int64_t kLongestSleepMs = 1000;

}  // namespace

TTimerQueue::TTimerQueue() {
    FThread = std::thread([this] { Run(); });
    FThreadId = FThread.get_id();
}

TTimerQueue::~TTimerQueue() { Delete(); }

TTimerQueue::TTimerId TTimerQueue::CreateTimer(uint32_t DueMs, TCallback Callback) {
    if (!Callback) return 0;
    TZkGuard lock(FLock);
    if (FStop) return 0;
    const TTimerId id = FNextId++;
    TTimer& t = FTimers[id];
    t.Due = TickCountMs() + DueMs;
    t.Armed = true;
    t.Callback = std::move(Callback);
    FWake.notify_all();
    return id;
}

bool TTimerQueue::ChangeTimer(TTimerId Id, uint32_t DueMs) {
    TZkGuard lock(FLock);
    auto it = FTimers.find(Id);
    if (it == FTimers.end()) return false;
    it->second.Due = TickCountMs() + DueMs;
    it->second.Armed = true;
    FWake.notify_all();
    return true;
}

bool TTimerQueue::DeleteTimer(TTimerId Id) {
    TZkGuard lock(FLock);
    return FTimers.erase(Id) > 0;
}

bool TTimerQueue::Delete() {
    if (std::this_thread::get_id() == FThreadId) return false;
    {
        TZkGuard lock(FLock);
        FStop = true;
        FTimers.clear();
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
    return true;
}

size_t TTimerQueue::TimerCount() const {
    TZkGuard lock(FLock);
    return FTimers.size();
}

void TTimerQueue::Run() {
    TZkUniqueLock lock(FLock);
    while (!FStop) {
        const int64_t now = TickCountMs();
        int64_t next = std::numeric_limits<int64_t>::max();
        TTimerId due = 0;
        for (auto& [id, t] : FTimers) {
            if (!t.Armed) continue;
            if (t.Due <= now) {
                due = id;
                break;
            }
            next = std::min(next, t.Due);
        }
        if (due != 0) {
            TTimer& t = FTimers[due];
            t.Armed = false;
            // A copy: the timer may be deleted or changed while its callback runs.
            TCallback callback = t.Callback;
            lock.Unlock();
            callback();
            lock.Relock();
            continue;
        }
        if (next == std::numeric_limits<int64_t>::max()) {
            FWake.wait(lock.Std());
            continue;
        }
        const int64_t wait = TickSourceIsMonotonic() ? std::min(next - now, kLongestSleepMs) : kTestClockPollMs;
        FWake.wait_for(lock.Std(), std::chrono::milliseconds(wait));
    }
}

}  // namespace orbusta
