// The socket handle type of the suite's network code: a plain BSD socket descriptor.
// Values only; whoever opens a socket closes it. Safe to pass between threads.
#pragma once

namespace orbusta {

// A socket descriptor as the system's socket calls give it.
using TSocket = int;

// The value a failed socket call answers instead of a descriptor.
inline constexpr TSocket INVALID_SOCKET = -1;

}  // namespace orbusta
