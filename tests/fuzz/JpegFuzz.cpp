// Fuzz target: the JPEG facade (decode into a frame), the JPEG integrity check at both levels
// and the camera's cutting of images out of a byte stream.
#include <cstddef>
#include <cstdint>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkGraphicFuncs.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkJpegScan.h"
#include "platform/rtl/Streams.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream stream;
    stream.Write(Data, static_cast<int64_t>(Size));
    for (TZkJpegIntegrity mode : {zkjiFast, zkjiFull}) {
        stream.SetPosition(0);
        int64_t start = 0, length = 0;
        CheckJpegIntegrity(stream, start, length, mode);
    }
    int64_t from = 0, start = 0, end = 0;
    // Each complete image moves the search past its end marker: bounded by Size.
    while (ZkFindJpegImage(Data, static_cast<int64_t>(Size), from, start, end) == zkjsComplete) from = end + 2;
    stream.SetPosition(0);
    TZkImageWrapper jpeg;
    TZkMBitmap frame;
    try {
        jpeg.LoadFromStream(stream, static_cast<int32_t>(Size), &frame);
    } catch (...) {
    }
    return 0;
}
