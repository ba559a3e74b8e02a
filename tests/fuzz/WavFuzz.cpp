// Fuzz target: the WAV header reader on bytes in a memory stream, starting at an offset the
// first byte picks. A header that is refused leaves the stream where it was; one that is read
// gives positive channels, rate and bits and a sample count whose bytes lie inside the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "audio/MZkWavFile.h"
#include "platform/rtl/Streams.h"

using namespace orbusta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1 || Size > 65536) return 0;
    TMemoryStream s;
    s.WriteBuffer(Data + 1, static_cast<int64_t>(Size - 1));
    const int64_t start = std::min<int64_t>(Data[0] & 7, s.Size());
    s.SetPosition(start);
    int32_t count = -1, rate = -1;
    int16_t bits = -1, channels = -1;
    try {
        ReadWaveHeader(s, count, rate, bits, channels);
    } catch (const std::exception&) {
        if (s.Position() != start || count != -1 || rate != -1 || bits != -1 || channels != -1) std::abort();
        return 0;
    }
    if (count < 0 || rate <= 0 || bits <= 0 || channels <= 0) std::abort();
    const int64_t frameBytes = static_cast<int64_t>(channels) * ((bits + 7) / 8);
    if (s.Position() > s.Size() || static_cast<int64_t>(count) * frameBytes > s.Size() - s.Position()) std::abort();
    return 0;
}
