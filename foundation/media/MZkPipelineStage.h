// The base of every stage of a frame pipeline (the camera's and the network receiver's): one
// worker thread created suspended, woken by its Event for work, with bounded waits that end
// early on termination, and the stop protocol. The owner of a stage owns the next one;
// producers call a stage's intake from any thread. Lock order: see docs/threads.md.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>

#include "foundation/base/MZkThreadBase.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

// A wake-up for a stage's bounded waits: pacing and idle waits end early when the stage is
// stopped or cleared. Thread-safe.
class TZkStageSignal {
public:
    // Waits up to Ms or until Stop() is true; returns Stop().
    bool WaitFor(int64_t Ms, const std::function<bool()>& Stop);
    // Wakes every waiter so that it looks at its condition again.
    void Notify();

private:
    // Guards no member: it orders a waiter's look at its condition against Notify, so that no
    // wake-up is lost. The waiter's Stop condition runs under it (it reads atomics only).
    TZkMutex FMutex;
    std::condition_variable FChanged;
};

// What the stages share: a worker created suspended and woken by Event for work, whose
// bounded waits (FSignal) end early when it is terminated, stopped or cleared. A stop reaches
// a stage through StopThread (empties it, then terminates and wakes it) or Abort (terminates
// and wakes it); the destructor of a stage joins its thread with StopAndJoin.
class TZkPipelineStage : public TZkBaseThread {
public:
    // Idle step of a stage while Clear empties it.
    static constexpr int64_t kStoppingIdleMs = 50;

    // Requests termination and wakes the stage.
    void Abort() override;
    // Empties the stage (Clear), then requests termination and wakes it.
    void StopThread() override;
    // Empties what waits in the stage and in the stages behind it.
    virtual void Clear() = 0;

protected:
    TZkPipelineStage();
    // Wakes the bounded waits, so that they see the termination.
    void TerminatedSet() override;
    // The whole Execute of a stage that works only when woken: each wake-up runs Pass; while
    // Clear empties the stage (FStopping) it idles in short steps and looks again afterwards.
    void RunOnWakeUps(const std::function<void()>& Pass);
    // The whole Execute of a stage that also works when a wait runs out: Pass runs at each
    // wake-up or time-out and returns how long to wait for the next one (INFINITE: until
    // woken; 0: at once).
    void RunTimed(const std::function<uint32_t()>& Pass);

    // Set while the stage is being emptied; a pass in progress stops early.
    std::atomic<bool> FStopping{false};
    TZkStageSignal FSignal;
};

}  // namespace orbusta
