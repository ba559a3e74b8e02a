// The multimedia timer: a callback every Period milliseconds (or once) on a timer thread of its
// own, paced by the monotonic clock so that late ticks do not shift the ones after them. The
// owner creates, starts and kills it on one thread; Kill (and the destructor) wait for the timer
// thread, so no tick runs once Kill has returned. A tick must not kill its own timer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TMMTimer {
public:
    using TTick = std::function<void()>;
    TMMTimer() = default;
    ~TMMTimer();
    TMMTimer(const TMMTimer&) = delete;
    TMMTimer& operator=(const TMMTimer&) = delete;

    // Starts ticking (a running timer is killed first); false for a period of 0 or no callback.
    bool Start(uint32_t PeriodMs, bool Periodic, TTick Tick);
    void Kill();
    bool Running() const;

private:
    void Run(uint32_t PeriodMs, bool Periodic);

    mutable TZkMutex FLock;  // guards FStop; the tick runs with it released
    std::condition_variable FWake;
    bool FStop ZK_GUARDED_BY(FLock) = false;
    TTick FTick;  // set before the thread starts, cleared after it ended
    std::thread FThread;
};

}  // namespace orbusta
