// Fuzz target: the frame bitmap's BMP loader, fed any bytes as a BMP file.
#include <cstddef>
#include <cstdint>

#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Streams.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream stream;
    stream.Write(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    TZkMBitmap bitmap;
    try {
        bitmap.LoadFromStream(stream);
    } catch (...) {
        // Refused input raises; only crashes, leaks and undefined behaviour are findings.
    }
    return 0;
}
