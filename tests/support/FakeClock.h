// A settable clock for tests: installs itself as the suite's tick source while it lives.
#pragma once

#include <cstdint>

namespace orbusta::test {

class FakeClock {
public:
    explicit FakeClock(int64_t StartMs = 1000000);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void Advance(int64_t Ms);
    void Set(int64_t Ms);
    int64_t Now() const;
};

}  // namespace orbusta::test
