// Fuzz target: the HWL readers, fed any bytes as HWL images back to back. The codec object
// decodes up to four images, each where the last one ended, as the receiver's decoder does;
// then the format's own reader reads the first image into planes sized from its header.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkWaveFuncs.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/rtl/Streams.h"

using namespace orbusta;

namespace {

// Images up to 4 Mpixel. Larger ones run the same code over more coefficients, and at the
// codec's size limit one decode takes gigabytes and seconds: a time-out, not a finding.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

bool Small(TMemoryStream& S, int64_t At) {
    if (S.Size() - At < HWL_HEADER_SIZE) return true;
    const HWL_Header h = ZkHWLHeaderFromBytes(S.Memory() + At);
    return uint64_t{h.width} * h.height <= kMaxPixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    TMemoryStream stream;
    stream.Write(Data, static_cast<int64_t>(Size));
    stream.SetPosition(0);
    if (!Small(stream, 0)) return 0;
    TWavelet codec;
    for (int i = 0; i < 4 && Small(stream, stream.Position()); ++i) {
        if (!codec.ReadHWLFromStream(stream)) break;
        // The frame of the picture, as the receiver's decoder takes it.
        codec.GetBitmapHWL();
    }

    stream.SetPosition(0);
    if (Size < size_t(HWL_HEADER_SIZE)) return 0;
    const HWL_Header h = ZkHWLHeaderFromBytes(Data);
    const size_t n = size_t(h.width) * h.height;
    std::vector<int32_t> q[3] = {std::vector<int32_t>(n), std::vector<int32_t>(n), std::vector<int32_t>(n)};
    std::vector<double> t[3] = {std::vector<double>(HWL_TABLE_SIZE), std::vector<double>(HWL_TABLE_SIZE),
                                std::vector<double>(HWL_TABLE_SIZE)};
    ReadHWLFromStream(stream, q[0], q[1], q[2], t[0], t[1], t[2]);
    return 0;
}
