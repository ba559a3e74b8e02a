// The virtual output: the playback device the wave functions always list after the sound
// cards. It plays nothing aloud: each wave output opened on it consumes its buffers at the
// stream's rate against the suite's clock (platform/rtl/Clock.h), so a test clock drives it, and
// the process-wide store here keeps every sample it played with the device time it played at,
// and counts underruns and overruns. Any thread; the store has its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/winmm/WaveDevices.h"

namespace orbusta {

struct TWaveFormat;

// The ALSA-style name the wave functions know the virtual output by, and its endpoint identity.
inline constexpr const char* kVirtualOutputOpenName = "orbusta-virtual-output";
inline constexpr const char* kVirtualOutputEndpointId = "virtual:CARD=Orbusta,DEV=0";

// Its entry in the device list.
TWaveDeviceCaps VirtualOutputCaps();
// Its device index among the playback devices (always the last).
int32_t VirtualOutputIndex();

// A run of samples played back to back: Frames frames from byte Offset of the stream's
// samples, the first played at device time StartMs (tick count).
struct TVirtualOutputRun {
    int64_t StartMs = 0;
    uint64_t Offset = 0;
    uint64_t Frames = 0;
};

// What one opening of the virtual output played.
struct TVirtualOutputStream {
    uint64_t Id = 0;  // 1, 2, ... in the order of opening
    uint32_t SamplesPerSec = 0;
    uint16_t BitsPerSample = 0;
    uint16_t Channels = 0;
    bool Open = false;
    std::vector<uint8_t> Samples;         // every byte played, volume applied, in order
    std::vector<TVirtualOutputRun> Runs;  // a new run after each gap (underrun, pause, reset)
    uint32_t Underruns = 0;               // the stream ran dry while playing and was fed again later
    uint32_t Overruns = 0;                // buffers queued while more than the device holds was queued already
};

class TVirtualOutput {
public:
    // The device's own volume, 0..65535 (65535 at start): every sample played is scaled by
    // it (sample x v / 65535, halves to even, clamped).
    static void SetVolume(uint32_t Value);
    static uint32_t Volume();
    // Streams opened so far (closed ones too) until Clear.
    static std::vector<TVirtualOutputStream> Streams();
    static TVirtualOutputStream Stream(uint64_t Id);
    // How many streams are open now.
    static uint32_t OpenCount();
    // Forgets the closed streams and empties the samples of the open ones; restores the volume
    // and the keeping of samples.
    static void Clear();
    // Samples are kept unless turned off (a long benchmark keeps only the counters).
    static void SetKeepSamples(bool Value);

    // The wave output's side (platform/winmm/WaveDevice.cpp).
    static uint64_t OpenStream(const TWaveFormat& Format);
    static void Played(uint64_t Id, int64_t StartMs, const uint8_t* Data, uint64_t Bytes, bool NewRun);
    static void CountUnderrun(uint64_t Id);
    static void CountOverrun(uint64_t Id);
    static void CloseStream(uint64_t Id);
};

// Volume applied in place: each sample s becomes s x Volume / 65535 rounded half to even and
// clamped (8-bit samples around 128). Nothing for 65535.
void ScaleSamples(uint8_t* Data, uint32_t Bytes, uint16_t BitsPerSample, uint32_t Volume);

}  // namespace orbusta
