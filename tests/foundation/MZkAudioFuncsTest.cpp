// Duration of a PCM block: rounding to the nearest millisecond (halves to even) and formats
// without bytes per second.
#include "foundation/MZkAudioFuncs.h"

#include <gtest/gtest.h>

namespace orbusta {
namespace {

TEST(MZkAudioFuncs, GetTrackMSec) {
    struct Case {
        int32_t Size, Rate;
        TZkBitsPerSample Bits;
        int32_t Channels;
        int64_t Expected;
    };
    const Case cases[] = {
        {8192, 8000, zkbps8, 1, 1024},
        {17640, 44100, zkbps16, 2, 100},
        {0, 8000, zkbps8, 1, 0},
        {1, 2000, zkbps8, 1, 0},   // 0.5 ms: halves go to the even neighbour
        {3, 2000, zkbps8, 1, 2},   // 1.5 ms
        {5, 2000, zkbps8, 1, 2},   // 2.5 ms
        {7, 4000, zkbps8, 1, 2},   // 1.75 ms
        {2147483647, 8000, zkbps8, 1, 268435456},
        {100, 8000, zkbps16, 0, 0},  // no channels
        {100, 0, zkbps16, 1, 0},     // no rate
        {100, -8000, zkbps16, 1, 0},
        {-100, 8000, zkbps8, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Size << " bytes " << c.Rate << " Hz " << c.Channels);
        EXPECT_EQ(GetTrackMSec(c.Size, c.Rate, c.Bits, c.Channels), c.Expected);
    }
}

}  // namespace
}  // namespace orbusta
