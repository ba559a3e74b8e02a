#include "platform/vcl/SyncObjs.h"

#include <chrono>

namespace orbusta {

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset), FSignaled(InitialState) {}

void TEvent::SetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = true;
    if (FManualReset)
        FChanged.notify_all();
    else
        FChanged.notify_one();
}

void TEvent::ResetEvent() {
    std::lock_guard<std::mutex> lock(FMutex);
    FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t TimeoutMs) {
    std::unique_lock<std::mutex> lock(FMutex);
    auto signaled = [this] { return FSignaled; };
    if (TimeoutMs == INFINITE) {
        FChanged.wait(lock, signaled);
    } else if (!FChanged.wait_for(lock, std::chrono::milliseconds(TimeoutMs), signaled)) {
        return wrTimeout;
    }
    if (!FManualReset) FSignaled = false;
    return wrSignaled;
}

}  // namespace orbusta
