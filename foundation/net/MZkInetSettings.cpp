/*
 * Defines the two shared atomics and their starting values, 8 and 5.
 */
#include "foundation/net/MZkInetSettings.h"

namespace orbusta {

std::atomic<int32_t> glZkInetMaxConnect{8};
std::atomic<int32_t> glLoginAttemptCount{5};

}  // namespace orbusta
