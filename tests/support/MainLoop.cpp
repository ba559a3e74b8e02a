/*
 * Two ways to bound a wait: one keeps the main thread handling messages while it polls a
 * condition, the other aborts the process from a second thread.
 */
#include "support/MainLoop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/vcl/Forms.h"
#include "platform/vcl/Thread.h"

namespace orbusta::test {

bool PumpUntil(std::function<bool()> Done, int TimeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Each wait is short so that a condition without a wake-up is still seen promptly.
    constexpr int kSliceMs = 5;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(TimeoutMs, 0));
    while (!Done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The last message may have fulfilled the condition, so it is asked once more. With a
        // time-out of 0 no message is handled.
        if (left <= 0) return Done();
        Application()->HandleMessage(static_cast<uint32_t>(std::min<long long>(left, kSliceMs)));
    }
    return true;
}

Watchdog::Watchdog(std::string What, int TimeoutMs) {
    FThread = std::thread([this, What = std::move(What), TimeoutMs] {
        std::unique_lock<std::mutex> lock(FMutex);
        // The predicate ignores spurious wake-ups and returns at once if the destructor set the
        // flag before this wait began.
        if (!FDone.wait_for(lock, std::chrono::milliseconds(TimeoutMs), [this] { return FFinished; })) {
            std::fprintf(stderr, "watchdog: '%s' did not finish within %d ms\n", What.c_str(), TimeoutMs);
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(FMutex);
        FFinished = true;
    }
    FDone.notify_all();
    FThread.join();
}

}  // namespace orbusta::test
