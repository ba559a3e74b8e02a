// The one clock that time stamps and time-outs of the suite read: milliseconds of a
// monotonic clock. Tests replace its source so that time-dependent rules run without
// sleeping. Safe to read from any thread.
#pragma once

#include <cstdint>

namespace orbusta {

using TTickSource = int64_t (*)();

// Milliseconds of the monotonic clock (or of the installed test source).
int64_t TickCountMs();
// Installs a replacement source; nullptr restores the monotonic clock.
void SetTickSource(TTickSource Source);
// Milliseconds of the real monotonic clock, whatever source is installed.
int64_t MonotonicMs();
// True while no test source is installed: a wait for a tick-count moment may then sleep until
// it, while under a test source it has to look at the clock again every few milliseconds.
bool TickSourceIsMonotonic();

}  // namespace orbusta
