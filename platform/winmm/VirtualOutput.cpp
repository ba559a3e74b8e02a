/*
 * Keeps one process-wide record of what the virtual output has played, so a reader can check the
 * audio without a sound card. A wave output opens a stream here, reports each stretch of bytes as
 * its clock reaches it, counts underruns and overruns, and closes the stream at the end. Streams,
 * volume and the sample-keeping switch share one lock, taken by each TVirtualOutput method.
 * Readers get copies, so what they hold does not change while playing goes on.
 */
#include "platform/winmm/VirtualOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/rtl/ThreadSafety.h"
#include "platform/winmm/WaveDevice.h"

namespace orbusta {

namespace {

constexpr uint32_t kFullVolume = 65535;

struct TStore {
    TZkMutex Lock;
    std::vector<TVirtualOutputStream> Streams ZK_GUARDED_BY(Lock);
    uint64_t NextId ZK_GUARDED_BY(Lock) = 1;
    uint32_t Volume ZK_GUARDED_BY(Lock) = kFullVolume;
    bool KeepSamples ZK_GUARDED_BY(Lock) = true;

    // The pointer goes into the vector, so it holds only while Lock is held: a later open or Clear
    // may move the elements. Null for an id that Clear has already erased.
    TVirtualOutputStream* Find(uint64_t Id) ZK_REQUIRES(Lock) {
        for (TVirtualOutputStream& s : Streams)
            if (s.Id == Id) return &s;
        return nullptr;
    }
};

TStore& Store() {
    // Never destroyed: wave outputs may close while the process exits.
    static TStore* store = new TStore;
    return *store;
}

}  // namespace

TWaveDeviceCaps VirtualOutputCaps() {
    TWaveDeviceCaps caps;
    caps.Name = "Orbusta: Virtual output (virtual)";
    caps.EndpointId = kVirtualOutputEndpointId;
    caps.CardId = "Orbusta";
    caps.CardName = "Orbusta";
    caps.Card = -1;
    caps.Device = 0;
    return caps;
}

// Relies on the virtual output being listed last: with two cards' devices before it the count is 3
// and the index 2.
int32_t VirtualOutputIndex() { return static_cast<int32_t>(WaveDeviceCount(wdPlayback)) - 1; }

void TVirtualOutput::SetVolume(uint32_t Value) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    s.Volume = std::min(Value, kFullVolume);
}

uint32_t TVirtualOutput::Volume() {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    return s.Volume;
}

std::vector<TVirtualOutputStream> TVirtualOutput::Streams() {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    return s.Streams;
}

TVirtualOutputStream TVirtualOutput::Stream(uint64_t Id) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    const TVirtualOutputStream* found = s.Find(Id);
    // An unknown id gives an empty stream whose Id is 0, which no opened stream has.
    return found != nullptr ? *found : TVirtualOutputStream{};
}

uint32_t TVirtualOutput::OpenCount() {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    return static_cast<uint32_t>(std::count_if(s.Streams.begin(), s.Streams.end(), [](auto& v) { return v.Open; }));
}

void TVirtualOutput::Clear() {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    // Open streams stay under their ids, and NextId is not reset, so an old id never comes to mean
    // another stream.
    std::erase_if(s.Streams, [](const TVirtualOutputStream& v) { return !v.Open; });
    for (TVirtualOutputStream& v : s.Streams) {
        v.Samples.clear();
        v.Runs.clear();
        v.Underruns = v.Overruns = 0;
    }
    s.Volume = kFullVolume;
    s.KeepSamples = true;
}

void TVirtualOutput::SetKeepSamples(bool Value) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    s.KeepSamples = Value;
}

uint64_t TVirtualOutput::OpenStream(const TWaveFormat& Format) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    TVirtualOutputStream v;
    // Ids start at 1 because the wave device takes 0 to mean that it is not on the virtual output.
    v.Id = s.NextId++;
    v.SamplesPerSec = Format.SamplesPerSec;
    v.BitsPerSample = Format.BitsPerSample;
    v.Channels = Format.Channels;
    v.Open = true;
    s.Streams.push_back(std::move(v));
    return s.Streams.back().Id;
}

void TVirtualOutput::Played(uint64_t Id, int64_t StartMs, const uint8_t* Data, uint64_t Bytes, bool NewRun) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    TVirtualOutputStream* v = s.Find(Id);
    if (v == nullptr || Bytes == 0) return;
    const uint64_t frameBytes = std::max<uint64_t>(1, uint64_t(v->Channels) * v->BitsPerSample / 8);
    // Counted from the runs rather than from Samples, so it advances even when samples are not
    // kept. In 16-bit stereo a frame is 4 bytes: after a run of 100 frames at offset 0 the next
    // starts at 400.
    const uint64_t offset = v->Runs.empty() ? 0 : v->Runs.back().Offset + v->Runs.back().Frames * frameBytes;
    // Clear may have emptied the runs in the middle of playing, so the first bytes after it open a
    // run even without NewRun.
    if (NewRun || v->Runs.empty()) v->Runs.push_back({StartMs, offset, 0});
    v->Runs.back().Frames += Bytes / frameBytes;
    if (!s.KeepSamples) return;
    const size_t at = v->Samples.size();
    v->Samples.resize(at + Bytes);
    std::memcpy(v->Samples.data() + at, Data, Bytes);
    // Only the bytes just added are scaled; a later volume change leaves earlier samples as they
    // were played.
    ScaleSamples(v->Samples.data() + at, static_cast<uint32_t>(Bytes), v->BitsPerSample, s.Volume);
}

void TVirtualOutput::CountUnderrun(uint64_t Id) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    if (TVirtualOutputStream* v = s.Find(Id)) ++v->Underruns;
}

void TVirtualOutput::CountOverrun(uint64_t Id) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    if (TVirtualOutputStream* v = s.Find(Id)) ++v->Overruns;
}

void TVirtualOutput::CloseStream(uint64_t Id) {
    TStore& s = Store();
    TZkGuard lock(s.Lock);
    // The stream stays in the store, so its samples can still be read until Clear.
    if (TVirtualOutputStream* v = s.Find(Id)) v->Open = false;
}

void ScaleSamples(uint8_t* Data, uint32_t Bytes, uint16_t BitsPerSample, uint32_t Volume) {
    if (Volume >= kFullVolume) return;
    // s x v is exact in a double, so the one division rounds as the rule says.
    const double v16 = Volume, full = kFullVolume;
    if (BitsPerSample == 8) {
        for (uint32_t i = 0; i < Bytes; ++i) {
            // 8-bit samples are unsigned with silence at 128, so the distance from 128 is scaled:
            // at volume 0 every byte becomes 128.
            const double v = std::nearbyint((static_cast<int>(Data[i]) - 128) * v16 / full) + 128;
            Data[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    } else if (BitsPerSample == 16) {
        // Samples are read and written low byte first; an odd last byte is left as it is.
        for (uint32_t i = 0; i + 1 < Bytes; i += 2) {
            const int16_t s = static_cast<int16_t>(Data[i] | (Data[i + 1] << 8));
            const auto v = static_cast<int16_t>(std::clamp(std::nearbyint(s * v16 / full), -32768.0, 32767.0));
            Data[i] = static_cast<uint8_t>(v & 0xFF);
            Data[i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF);
        }
    }
}

}  // namespace orbusta
