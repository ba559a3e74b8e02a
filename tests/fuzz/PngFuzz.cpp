// Fuzz target: the PNG reader, fed any bytes as a PNG stream.
#include <cstddef>
#include <cstdint>

#include "platform/rtl/Streams.h"
#include "platform/vcl/PngImage.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream stream;
    stream.Write(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    TPngImage png;
    try {
        png.LoadFromStream(stream);
    } catch (...) {
    }
    return 0;
}
