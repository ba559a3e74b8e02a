// Test pictures and frame records for the benchmark programs: a picture with gradients, a
// checker pattern and noise, and the sender's whole-frame record around a JPEG. Plain inline
// functions, any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta::test {

// Sets Frame to Width x Height and fills it: red rises from left to right, green from top to
// bottom, blue is a checker of 40-pixel squares, and the red channel carries noise from a linear
// congruential generator started at Seed; each pixel adds the generator's value shifted right by
// NoiseShift, so a larger shift is fainter noise. The frame is marked modified.
inline void FillTestPicture(TZkMBitmap& Frame, int Width, int Height, uint32_t Seed, int NoiseShift) {
    Frame.SetSize(Width, Height);
    uint32_t* d = Frame.Data();
    uint32_t noise = Seed;
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x) {
            noise = noise * 1103515245u + 12345u;
            const uint32_t r = (x * 255 / Width + (noise >> NoiseShift)) & 0xFF;
            const uint32_t g = (y * 255 / Height) & 0xFF;
            const uint32_t b = ((x / 40 + y / 40) % 2) ? 210 : 30;
            d[size_t(y) * Width + x] = b | g << 8 | r << 16 | 0xFF000000u;
        }
    Frame.SetModifiedData(true);
}

// The whole-frame record the sender takes: "JGB", size, 16 reserved (zero) bytes, the JPEG,
// size, "JGE".
inline std::vector<uint8_t> WholeFrameRecord(const uint8_t* Jpeg, uint32_t Size) {
    std::vector<uint8_t> rec(size_t(Size) + 30);
    std::memcpy(rec.data(), "JGB", 3);
    ZkWriteLE<uint32_t>(rec.data() + 3, Size);
    std::memcpy(rec.data() + 23, Jpeg, Size);
    ZkWriteLE<uint32_t>(rec.data() + 23 + Size, Size);
    std::memcpy(rec.data() + 27 + Size, "JGE", 3);
    return rec;
}

}  // namespace orbusta::test
