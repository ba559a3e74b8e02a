// A timer queue: one-shot timers that run their callback on the queue's own thread when the
// suite's clock (platform/rtl/Clock.h) reaches their due time. The owner creates the queue and
// deletes it; timers are created, changed and deleted from any thread, a callback included.
// Delete waits until a callback that is running has returned, so it must not be called from a
// callback of the same queue (it refuses) nor while holding a lock such a callback takes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TTimerQueue {
public:
    using TTimerId = uint64_t;  // 0 is no timer
    using TCallback = std::function<void()>;

    TTimerQueue();
    // Deletes the queue (Delete) when that was not done.
    ~TTimerQueue();
    TTimerQueue(const TTimerQueue&) = delete;
    TTimerQueue& operator=(const TTimerQueue&) = delete;

    // A one-shot timer due DueMs milliseconds from now; 0 when the queue was deleted or
    // Callback is empty.
    TTimerId CreateTimer(uint32_t DueMs, TCallback Callback);
    // Arms the timer again, DueMs milliseconds from now (also one that has fired); false when
    // there is no such timer.
    bool ChangeTimer(TTimerId Id, uint32_t DueMs);
    // Removes the timer without waiting: a callback of it already running goes on; false when
    // there is no such timer.
    bool DeleteTimer(TTimerId Id);
    // Removes every timer and ends the queue's thread, waiting for a running callback. False
    // from a callback of this queue (nothing is done then); true otherwise, also when repeated.
    bool Delete();

    // Timers that exist (armed or fired and not deleted).
    size_t TimerCount() const;

private:
    struct TTimer {
        int64_t Due = 0;  // tick count; armed while Armed
        bool Armed = false;
        TCallback Callback;
    };

    void Run();

    mutable TZkMutex FLock;  // guards the timers and the stop flag; callbacks run without it
    std::condition_variable FWake;
    std::map<TTimerId, TTimer> FTimers ZK_GUARDED_BY(FLock);
    TTimerId FNextId ZK_GUARDED_BY(FLock) = 1;
    bool FStop ZK_GUARDED_BY(FLock) = false;
    std::thread FThread;  // started by the constructor, joined by Delete
    std::thread::id FThreadId;
};

}  // namespace orbusta
