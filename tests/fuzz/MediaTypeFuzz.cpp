// Fuzz target: the byte form of a web camera's media type as stored with its settings, read
// back and used as a saved video mode is: its bitmap header, frame time and mode record. A form
// that is read writes back to the same bytes (the pointer fields as 0), and the bitmap header
// written back into its block leaves the block as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "camera/MZkWebCam.h"
#include "platform/dshow/MediaTypes.h"
#include "platform/rtl/Streams.h"

using namespace orbusta;
using namespace orbusta::dshow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > 65536) return 0;
    TMemoryStream s;
    s.WriteBuffer(Data, static_cast<int64_t>(Size));
    s.SetPosition(0);
    TAMMediaType mt;
    if (!ReadMediaType(s, mt)) return 0;
    if (s.Position() != kMediaTypeRecordSize + mt.cbFormat()) std::abort();

    TMemoryStream again;
    WriteMediaType(again, mt);
    if (again.Size() != s.Position()) std::abort();
    const uint8_t* back = again.Memory();
    // The record's fields except the two booleans (any non-zero reads as true) and the pointers.
    for (const auto& [from, to] : {std::pair{0, 32}, std::pair{40, 60}, std::pair{64, 68}})
        if (std::memcmp(back + from, Data + from, size_t(to - from)) != 0) std::abort();
    if (mt.cbFormat() > 0 && std::memcmp(back + kMediaTypeRecordSize, Data + kMediaTypeRecordSize, mt.cbFormat()) != 0)
        std::abort();

    const TZkCamVideoMode mode = GetDeviceVideoMode(mt, 0);
    (void)ConvertMediaFormatTypeString(mt.formattype);
    (void)GetAvgTimePerFrame(mt);
    if (const auto header = GetBitmapHeader(mt)) {
        // A size, or unknown (-1) as a whole.
        const bool known = mode.Width >= 0 && mode.Height >= 0;
        if (!known && (mode.Width != -1 || mode.Height != -1)) std::abort();
        TAMMediaType copy = mt;
        if (!SetBitmapHeader(copy, *header) || copy.Format != mt.Format) std::abort();
    }
    return 0;
}
