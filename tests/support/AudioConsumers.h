// Test helper: consumers of an audio source that keep what they are handed (a recorder, a
// sender, an audio output and a level viewer), for the microphone tests. The intakes run on the
// source's delivery thread; the test reads through the locked accessors on the main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/MZkAudioOutput.h"
#include "audio/MZkAudioSourceWithOutput.h"
#include "audio/MZkAudioViewer.h"
#include "engines/MZkCamRecorder.h"
#include "foundation/audio/MZkAudioFuncs.h"
#include "streaming/sender/MZkSender.h"

namespace orbusta::test {

// Blocks one consumer was handed, in order.
class TAudioIntake {
public:
    // Copies Size bytes from the start of the stream's memory, whatever its position, so Size must
    // not exceed what the stream holds. No pointer to the stream is kept.
    void Add(TMemoryStream* Stream, int32_t Size, int32_t Rate, TZkBitsPerSample Bits, int32_t Channels,
             uint32_t Duration) {
        std::lock_guard lock(FLock);
        FBytes.insert(FBytes.end(), Stream->Memory(), Stream->Memory() + Size);
        ++FBlocks;
        // Each block overwrites the format, so the accessors report the latest one, while the
        // bytes of all blocks run together in one buffer.
        FRate = Rate;
        FBits = Bits;
        FChannels = Channels;
        // Both checks latch: after one mismatch the flag stays false, even if later blocks are
        // right.
        FDurationOk = FDurationOk && Duration == static_cast<uint32_t>(GetTrackMSec(Size, Rate, Bits, Channels));
        FPositionsOk = FPositionsOk && Stream->Position() == 0;
    }
    // Returns a copy made under the lock, so the test can compare it while more blocks arrive.
    std::vector<uint8_t> Bytes() const {
        std::lock_guard lock(FLock);
        return FBytes;
    }
    size_t Size() const {
        std::lock_guard lock(FLock);
        return FBytes.size();
    }
    int32_t Blocks() const {
        std::lock_guard lock(FLock);
        return FBlocks;
    }
    int32_t Rate() const {
        std::lock_guard lock(FLock);
        return FRate;
    }
    int32_t Channels() const {
        std::lock_guard lock(FLock);
        return FChannels;
    }
    TZkBitsPerSample Bits() const {
        std::lock_guard lock(FLock);
        return FBits;
    }
    // Every block came with its own duration and the stream at its start.
    bool DurationsOk() const {
        std::lock_guard lock(FLock);
        return FDurationOk;
    }
    bool PositionsOk() const {
        std::lock_guard lock(FLock);
        return FPositionsOk;
    }

private:
    mutable std::mutex FLock;
    std::vector<uint8_t> FBytes;
    int32_t FBlocks = 0, FRate = 0, FChannels = 0;
    TZkBitsPerSample FBits = zkbps8;
    // Both start true, so they prove something only together with a non-zero Blocks().
    bool FDurationOk = true, FPositionsOk = true;
};

class TTestRecorder : public TZkCamRecorder {
public:
    using TZkCamRecorder::TZkCamRecorder;
    // The base class is not called, so the block goes to Intake alone. The GUID, index and start
    // time are not recorded.
    void RecorderGetAudio(TObject*, TMemoryStream* Stream, int32_t DataSize, const TGUID&, uint16_t, int64_t,
                          uint32_t Duration, int32_t SamplesPerSec, TZkBitsPerSample BitsPerSample,
                          int32_t Channels) override {
        Intake.Add(Stream, DataSize, SamplesPerSec, BitsPerSample, Channels, Duration);
    }
    TAudioIntake Intake;
};

class TTestSender : public TZkCamSender {
public:
    using TZkCamSender::TZkCamSender;
    void SenderGetAudio(TObject*, TMemoryStream* Stream, int32_t DataSize, const TGUID&, uint16_t, int64_t,
                        uint32_t Duration, int32_t SamplesPerSec, TZkBitsPerSample BitsPerSample,
                        int32_t Channels) override {
        Intake.Add(Stream, DataSize, SamplesPerSec, BitsPerSample, Channels, Duration);
    }
    TAudioIntake Intake;
};

class TTestOutput : public TCustomZkAudioOutput {
public:
    using TCustomZkAudioOutput::TCustomZkAudioOutput;
    // Detaches here, while Intake and FLock still exist; by the time the base destructor runs they
    // are gone and PlayAudio no longer resolves to this override.
    ~TTestOutput() override { DetachAudioSources(); }
    bool GetAudioDeviceId(int32_t& Id) override {
        Id = 7;
        return true;
    }
    void PlayAudio(TMemoryStream* AStream, int32_t& ADataSize, const TGUID& AGUID, uint16_t AAudioIndex,
                   int64_t& AStartTime, uint32_t& ADuration, int32_t& ASamplesPerSec, TZkBitsPerSample& ABitsPerSample,
                   int32_t& AChannels, bool AAllowUpdateTime, bool AAllowDrop) override {
        // The base class goes first and takes size, duration and format by reference, so Intake
        // records the values as that call leaves them.
        TCustomZkAudioOutput::PlayAudio(AStream, ADataSize, AGUID, AAudioIndex, AStartTime, ADuration, ASamplesPerSec,
                                        ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop);
        Intake.Add(AStream, ADataSize, ASamplesPerSec, ABitsPerSample, AChannels, ADuration);
        // Intake has released its own lock by now, so the two locks are never held together.
        std::lock_guard lock(FLock);
        FDropAllowed = AAllowDrop;
        FUpdateTime = AAllowUpdateTime;
        FIndex = AAudioIndex;
    }
    bool DropAllowed() const {
        std::lock_guard lock(FLock);
        return FDropAllowed;
    }
    bool UpdateTime() const {
        std::lock_guard lock(FLock);
        return FUpdateTime;
    }
    uint16_t Index() const {
        std::lock_guard lock(FLock);
        return FIndex;
    }
    TAudioIntake Intake;

private:
    mutable std::mutex FLock;
    // Until the first PlayAudio the accessors return false, true and 99.
    bool FDropAllowed = false, FUpdateTime = true;
    uint16_t FIndex = 99;
};

class TTestLevelViewer : public TZkAudioViewer {
public:
    using TZkAudioViewer::TZkAudioViewer;
    void GetViewerAudio(TObject*, uint16_t Level) override {
        std::lock_guard lock(FLock);
        FLevels.push_back(Level);
    }
    std::vector<uint16_t> Levels() const {
        std::lock_guard lock(FLock);
        return FLevels;
    }

private:
    mutable std::mutex FLock;
    std::vector<uint16_t> FLevels;
};

// One consumer of every kind and the audio event, attached to a source and detached again.
struct TAllAudioConsumers {
    // The handler captures this and the source is given the members' addresses, so this object
    // must stay in place for as long as the source can use them.
    void Attach(TZkAudioSourceWithOutput& Source) {
        Source.OnGetAudio = [this](TObject*, TMemoryStream* S, int32_t& Size, uint16_t, int64_t&, uint32_t& D,
                                   int32_t& R, TZkBitsPerSample& B, int32_t& C) { event.Add(S, Size, R, B, C, D); };
        Source.RegisterCamRecorder(&recorder);
        Source.RegisterCamSender(&sender);
        Source.RegisterAudioViewer(&viewer);
        Source.SetAudioOutput(&output);
    }
    void Detach(TZkAudioSourceWithOutput& Source) {
        // Switches the source off before its consumers are taken away one by one.
        Source.SetActive(false);
        Source.UnRegisterCamRecorder(&recorder);
        Source.UnRegisterCamSender(&sender);
        Source.UnRegisterAudioViewer(&viewer);
        Source.SetAudioOutput(nullptr);
    }
    TTestRecorder recorder;
    TTestSender sender;
    TTestOutput output;
    TTestLevelViewer viewer;
    TAudioIntake event;
};

// Frequency of one channel of 16-bit interleaved samples from its upward zero crossings.
inline double ZeroCrossingHz(const int16_t* S, size_t Frames, int32_t Channels, int32_t Channel, int32_t Rate) {
    // Example: at 8000 Hz, crossings at frames 8, 16 and 24 give first 8, last 24 and a count of
    // 3, so 2 * 8000 / 16 = 1000 Hz.
    long first = -1, last = -1, crossings = 0;
    for (size_t i = 1; i < Frames; ++i) {
        // With two channels and Channel 1, frame 5 compares S[9] with S[11].
        const int16_t a = S[(i - 1) * Channels + Channel], b = S[i * Channels + Channel];
        // Zero counts as positive, so the run -3, 0, 4 is one crossing, at the 0.
        if (a < 0 && b >= 0) {
            if (first < 0) first = static_cast<long>(i);
            last = static_cast<long>(i);
            ++crossings;
        }
    }
    // A single crossing spans no full period, and last - first would be a zero divisor.
    if (crossings < 2) return 0;
    // N crossings enclose N - 1 periods, hence the minus one.
    return (crossings - 1) * static_cast<double>(Rate) / static_cast<double>(last - first);
}

}  // namespace orbusta::test
