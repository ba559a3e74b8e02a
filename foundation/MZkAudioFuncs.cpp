#include "foundation/MZkAudioFuncs.h"

#include <cmath>

#include "foundation/MZkFormatInfo.h"

namespace orbusta {

int64_t GetTrackMSec(int32_t ADataSize, int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample,
                     int32_t AChannels) {
    const int64_t bytesPerFrame =
        static_cast<int64_t>(AChannels) * GetBitsPerSample(ABitsPerSample) / 8;
    const int64_t bytesPerSecond = bytesPerFrame * ASamplesPerSec;
    if (ADataSize <= 0 || bytesPerSecond <= 0) return 0;
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    return static_cast<int64_t>(
        std::nearbyint(static_cast<double>(ADataSize) * 1000.0 / static_cast<double>(bytesPerSecond)));
}

}  // namespace orbusta
