/*
 * Runs the worker loop of a pipeline stage, either only on wake-ups or also on time-outs, and ends
 * it on termination. Producers set Event, the loop answers with a pass, and FSignal cuts short the
 * bounded waits inside a pass or an idle step.
 */
#include "foundation/media/MZkPipelineStage.h"

#include <chrono>

namespace orbusta {

// ---------------------------------------------------------------------------------------------
// TZkStageSignal

bool TZkStageSignal::WaitFor(int64_t Ms, const std::function<bool()>& Stop) {
    TZkUniqueLock lock(FMutex);
    if (Ms <= 0) return Stop();
    return FChanged.wait_for(lock.Std(), std::chrono::milliseconds(Ms), Stop);
}

// Taking the mutex, even for an empty block, means a waiter has either not yet tested Stop or
// already sleeps; without it the notification could fall between the two and be lost.
void TZkStageSignal::Notify() {
    { TZkGuard lock(FMutex); }
    FChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------
// TZkPipelineStage

TZkPipelineStage::TZkPipelineStage() : TZkBaseThread(true) { Event = std::make_unique<TEvent>(false, false); }

void TZkPipelineStage::Abort() {
    Terminate();
    SignalEvent();
}

void TZkPipelineStage::StopThread() {
    TZkBaseThread::StopThread();
    Clear();
    Abort();
}

void TZkPipelineStage::TerminatedSet() { FSignal.Notify(); }

void TZkPipelineStage::RunOnWakeUps(const std::function<void()>& Pass) {
    IsState.store(zktsRun);
    if (FStopping.load()) {
        IsState.store(zktsFinish);
        return;
    }
    SetName();
    while (!Terminated()) {
        const TWaitResult result = Event->WaitFor(INFINITE);
        if (Terminated() || result != wrSignaled) break;
        if (FStopping.load()) {
            FSignal.WaitFor(kStoppingIdleMs, [this] { return Terminated(); });
            SignalEvent();  // look at what came in meanwhile once the clearing is over
            continue;
        }
        Pass();
    }
    IsState.store(zktsFinish);
}

void TZkPipelineStage::RunTimed(const std::function<uint32_t()>& Pass) {
    IsState.store(zktsRun);
    SetName();
    uint32_t wait = INFINITE;
    while (!Terminated()) {
        TWaitResult result = wrSignaled;
        // A wait of 0 skips the event, so a signal set meanwhile stays pending for the next real
        // wait.
        if (wait > 0) result = Event->WaitFor(wait);
        if (Terminated()) break;
        if (result != wrSignaled && result != wrTimeout) break;
        wait = Pass();
    }
    IsState.store(zktsFinish);
}

}  // namespace orbusta
