/*
 * Points the tick source at a function reading one process-wide atomic, so all FakeClock objects
 * share the same time, and destroying one resets the source to null.
 */
#include "support/FakeClock.h"

#include <atomic>

#include "platform/rtl/Clock.h"

namespace orbusta::test {

namespace {
std::atomic<int64_t> gNow{0};
int64_t FakeNow() { return gNow.load(); }
}  // namespace

FakeClock::FakeClock(int64_t StartMs) {
    gNow.store(StartMs);
    SetTickSource(&FakeNow);
}

FakeClock::~FakeClock() { SetTickSource(nullptr); }

void FakeClock::Advance(int64_t Ms) { gNow.fetch_add(Ms); }
void FakeClock::Set(int64_t Ms) { gNow.store(Ms); }
int64_t FakeClock::Now() const { return gNow.load(); }

}  // namespace orbusta::test
