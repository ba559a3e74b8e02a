/*
 * Reads the monotonic clock in milliseconds, or a replacement function held in one atomic pointer,
 * where null means the real clock.
 */
#include "platform/rtl/Clock.h"

#include <atomic>
#include <ctime>

namespace orbusta {

namespace {
std::atomic<TTickSource> gTickSource{nullptr};
}

int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t TickCountMs() {
    TTickSource source = gTickSource.load(std::memory_order_acquire);
    return source != nullptr ? source() : MonotonicMs();
}

bool TickSourceIsMonotonic() { return gTickSource.load(std::memory_order_acquire) == nullptr; }

void SetTickSource(TTickSource Source) { gTickSource.store(Source, std::memory_order_release); }

}  // namespace orbusta
