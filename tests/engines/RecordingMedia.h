// What the recorder tests and their helper program record: numbered pictures and 100 ms
// blocks of a 440 Hz tone, 44100 Hz mono 16-bit (the recorder's expected input). Header-only,
// without the test framework (the helper program links the library alone); any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Streams.h"

namespace orbusta::rectest {

constexpr int32_t kToneRate = 44100;
constexpr int32_t kToneBlockSamples = 4410;

// Blue and green carry the frame number, red a gradient: pictures change a little per frame.
inline void DrawNumbered(TZkMBitmap& Frame, int Number) {
    for (int32_t y = 0; y < Frame.Height(); ++y) {
        uint8_t* row = Frame.ScanLine(y);
        for (int32_t x = 0; x < Frame.Width(); ++x) {
            row[x * 4] = static_cast<uint8_t>(x + Number);
            row[x * 4 + 1] = static_cast<uint8_t>(y + Number);
            row[x * 4 + 2] = static_cast<uint8_t>((x + y) / 4);
            row[x * 4 + 3] = 255;
        }
    }
}

// Writes the block of the tone that starts at sample At into Block; At moves past it.
inline void WriteToneBlock(TMemoryStream& Block, int64_t& At) {
    std::vector<int16_t> pcm(kToneBlockSamples);
    for (int32_t i = 0; i < kToneBlockSamples; ++i)
        pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(At + i) / kToneRate));
    At += kToneBlockSamples;
    Block.Write(pcm.data(), static_cast<int64_t>(pcm.size() * 2));
}

}  // namespace orbusta::rectest
