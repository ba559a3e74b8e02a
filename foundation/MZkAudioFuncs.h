// Routines on blocks of PCM samples. So far the duration of a block, which the audio sources'
// fan-out computes for every block; pure functions, callable from any thread.
#pragma once

#include <cstdint>

#include "foundation/MZkType.h"

namespace orbusta {

// Milliseconds of sound in ADataSize bytes of interleaved PCM:
// round(ADataSize * 1000 / ((AChannels * bits) div 8 * ASamplesPerSec)), halves to even.
// 0 for an empty block and for a format without bytes per second (no channels, rate 0), so
// that a handler that rewrote the format cannot make a caller divide by zero.
int64_t GetTrackMSec(int32_t ADataSize, int32_t ASamplesPerSec, TZkBitsPerSample ABitsPerSample,
                     int32_t AChannels);

}  // namespace orbusta
