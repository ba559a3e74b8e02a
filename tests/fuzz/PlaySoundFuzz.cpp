// Fuzz target: received audio blocks as the wire describes them (rate, sample size, channels,
// claimed size, start time, duration, audio index, both flags) handed to the play-sound object
// on the virtual output. A block is either refused before any device opens for it, or queued:
// the queue never holds more than its cap and one block, and the refusal count only grows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/MZkPlaySound.h"
#include "platform/rtl/Streams.h"
#include "platform/winmm/VirtualOutput.h"

using namespace orbusta;

namespace {

template <class T>
T Take(const uint8_t*& Data, size_t& Size) {
    T v{};
    const size_t n = Size < sizeof v ? Size : sizeof v;
    std::memcpy(&v, Data, n);
    Data += n;
    Size -= n;
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size > 65536) return 0;
    static TZkPlaySound* sound = [] {
        TVirtualOutput::SetKeepSamples(false);
        auto* s = new TZkPlaySound;
        s->Items.SetAudioDeviceId(VirtualOutputIndex());
        return s;
    }();
    static const TGUID sender = CreateGUID();
    // Up to four blocks per input, each: its description, then its bytes.
    for (int block = 0; block < 4 && Size >= 20; ++block) {
        const int32_t rate = Take<int32_t>(Data, Size);
        const auto bits = static_cast<TZkBitsPerSample>(Take<uint8_t>(Data, Size));
        const int32_t channels = Take<int8_t>(Data, Size);
        const int32_t claimed = Take<int32_t>(Data, Size);
        const int64_t start = Take<int32_t>(Data, Size);
        const uint32_t duration = Take<uint16_t>(Data, Size);
        const uint16_t index = Take<uint8_t>(Data, Size) & 3;
        const uint8_t flags = Take<uint8_t>(Data, Size);
        const size_t want = Take<uint16_t>(Data, Size);
        const size_t have = want % (Size + 1);
        TMemoryStream s;
        s.WriteBuffer(Data, static_cast<int64_t>(have));
        Data += have;
        Size -= have;
        s.SetPosition(0);
        const int64_t refusedBefore = sound->RefusedBlocks();
        sound->PlayAudio(sender, index, s, claimed, start, duration, rate, bits, channels, flags & 1, flags & 2);
        if (sound->RefusedBlocks() < refusedBefore) std::abort();
        if (auto item = sound->Items.GetGUID(sender, index)) {
            if (item->BufferSize() > TZkPlayItem::kMaxQueuedBytes + 65536) std::abort();
            if (item->BufferSize() < 0 || item->TrackCount() < 0) std::abort();
        }
    }
    return 0;
}
