// The screen: the resolution every control without a resolution of its own uses.
// One process-wide object reached through Screen(); any thread may read it, tests set it.
#pragma once

#include <atomic>
#include <cstdint>

namespace orbusta {

class TScreen {
public:
    static constexpr int32_t kDefaultPixelsPerInch = 96;

    // The screen's pixels per inch; 96 unless a test or the application set it.
    int32_t PixelsPerInch() const { return FPixelsPerInch.load(std::memory_order_relaxed); }
    // Values below 1 restore the default.
    void SetPixelsPerInch(int32_t Value) {
        FPixelsPerInch.store(Value > 0 ? Value : kDefaultPixelsPerInch, std::memory_order_relaxed);
    }

private:
    std::atomic<int32_t> FPixelsPerInch{kDefaultPixelsPerInch};
};

// The process's screen; it exists for the life of the process.
TScreen& Screen();

}  // namespace orbusta
