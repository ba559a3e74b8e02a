// The audio player: the suite's audio output that processes each block it is handed (noise gate,
// pitch, amplification), records it into a file through the engine's audio file writer and
// plays it on a wave-output device through its play-sound object. Settings, activation and
// recording run on the main thread; blocks arrive on their sources' delivery threads, and one
// player lock keeps a block in play or encoding apart from closing the device or the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/MZkAudioDeviceCollection.h"
#include "audio/MZkAudioOutput.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class IZkAudioFileWriter;
class TFileStream;
class TZkPlaySound;

// Settings and activation of an audio player.
class TCustomZkAudioPlayer : public TCustomZkAudioOutput {
public:
    explicit TCustomZkAudioPlayer(TComponent* AOwner = nullptr) : TCustomZkAudioOutput(AOwner) {}

    // Opens or closes the device (not at design time or while loading); a failure to open
    // leaves the player inactive.
    void SetActive(bool Value) override;
    void Loaded() override;

    // Read by the delivery threads with each block.
    bool Mute() const { return FMute.load(); }
    void SetMute(bool Value) { FMute.store(Value); }
    double VolumeMultiplier() const { return FVolumeMultiplier.load(); }
    // Clamped to 0.001 .. 9999.
    void SetVolumeMultiplier(double Value);
    bool NoiseReduction() const { return FNoiseReduction.load(); }
    void SetNoiseReduction(bool Value) { FNoiseReduction.store(Value); }
    int32_t NoiseReductionLevel() const { return FNoiseReductionLevel.load(); }
    void SetNoiseReductionLevel(int32_t Value) { FNoiseReductionLevel.store(Value); }
    int8_t Pitch() const { return FPitch.load(); }
    void SetPitch(int8_t Value) { FPitch.store(Value); }
    // Milliseconds of one wave header; values below 2 become 1. A change reopens the device.
    uint16_t BufferDuration() const { return FBufferDuration; }
    void SetBufferDuration(uint16_t Value);

    // The output device: -1 is the system's default; a larger index than the last device is
    // cut to it. A change reopens the device.
    virtual int32_t GetAudioOutputDeviceIndex() const { return FAudioOutputDeviceIndex; }
    virtual void SetAudioOutputDeviceIndex(int32_t Value);
    virtual int32_t GetAudioOutputDeviceCount() { return 0; }
    virtual std::string GetAudioOutputDeviceList(int32_t /*Index*/) { return {}; }
    bool GetAudioDeviceId(int32_t& DeviceId) override;

    // Hands Level to every audio viewer watching this output that is not showing full screen,
    // on the calling thread.
    void SetLevel(int32_t Level);

protected:
    virtual bool InitDevice() { return true; }
    virtual void DeinitDevice() {}
    virtual int32_t DoGetAudioDeviceId(int32_t Index) = 0;
    // Reopens the device when active.
    void Reset();

private:
    void DoSetActive(bool Value);

    std::atomic<bool> FMute{false};
    std::atomic<double> FVolumeMultiplier{1.0};
    std::atomic<bool> FNoiseReduction{false};
    std::atomic<int32_t> FNoiseReductionLevel{20};
    std::atomic<int8_t> FPitch{0};
    uint16_t FBufferDuration = 1000;
    int32_t FAudioOutputDeviceIndex = -1;
};

class TZkAudioPlayer : public TCustomZkAudioPlayer {
public:
    explicit TZkAudioPlayer(TComponent* AOwner = nullptr);
    // Lets every source go, closes the device and ends a recording; never raises.
    ~TZkAudioPlayer() override;

    // One block on its source's thread: OnGetAudio, then (unless muted) the noise gate, pitch
    // and amplification, the recording and the device. A block the device cannot take (rate 0,
    // no channels, bits other than 8 and 16, a size that is no whole number of sample frames)
    // is reported and dropped; nothing raises.
    void PlayAudio(TMemoryStream* AStream, int32_t& ADataSize, const TGUID& AGUID, uint16_t AAudioIndex,
                   int64_t& AStartTime, uint32_t& ADuration, int32_t& ASamplesPerSec, TZkBitsPerSample& ABitsPerSample,
                   int32_t& AChannels, bool AAllowUpdateTime, bool AAllowDrop) override;

    // The play-sound object's streams; nothing (GetPosition -1) while inactive.
    int64_t GetPosition(const TGUID& AGUID, uint16_t AAudioIndex) override;
    void ClearBuffer(const TGUID& AGUID) override;
    void DeleteGUID(const TGUID& AGUID, uint16_t AAudioIndex) override;

    void SetOutputVolume(uint32_t Value) override;
    bool GetOutputVolume(uint32_t& Value) override;
    int32_t GetAudioOutputDeviceCount() override;
    std::string GetAudioOutputDeviceList(int32_t Index) override;

    // The sample rates the recording's codec takes; the list is left as it is when no engine
    // tells them.
    void GetSampleRateList(TStringList& AList);

    // Starts or ends a recording into OutputFileName. A recording runs only through the
    // engine's writer: without one, Recording falls back to false at once, leaving a WAV file
    // with a valid header and no samples when the codec is WAV.
    bool Recording() const { return FRecording.load(); }
    void SetRecording(bool Value);
    // The recording runs and its writer has met no error.
    bool IsRecording();
    // Ends a recording; OnStopRecording fires when one was running.
    void Stop();

    // Each setter ends a running recording when the value changes.
    const std::string& OutputFileName() const { return FOutputFileName; }
    void SetOutputFileName(const std::string& Value);
    bool UseFFMpeg() const { return FUseFFMpeg; }
    void SetUseFFMpeg(bool Value);
    int32_t EncodeBitrate() const { return FEncodeBitrate; }
    void SetEncodeBitrate(int32_t Value);
    int32_t EncodeSampleRate() const { return FEncodeSampleRate; }
    void SetEncodeSampleRate(int32_t Value);
    int32_t EncodeChannels() const { return FEncodeChannels; }
    void SetEncodeChannels(int32_t Value);
    TZkAudioCodec EncodeAudioCodec() const { return FEncodeAudioCodec; }
    void SetEncodeAudioCodec(TZkAudioCodec Value);
    const std::string& EncodeAudioCodecName() const { return FEncodeAudioCodecName; }
    void SetEncodeAudioCodecName(const std::string& Value);
    TZkSampleFormat EncodeSampleFormat() const { return FEncodeSampleFormat; }
    void SetEncodeSampleFormat(TZkSampleFormat Value);

    // Main thread, after Stop ended a recording.
    TNotifyEvent OnStopRecording;
    // Errors of the recording and of blocks that cannot be played (any thread). Assign it
    // while the player is inactive.
    TZkCamErrorEvent OnError;

protected:
    bool InitDevice() override;
    void DeinitDevice() override;
    int32_t DoGetAudioDeviceId(int32_t Index) override;

private:
    template <class T>
    void ChangeEncoding(T& Field, const T& Value);
    void UpdateFileInfo();
    void InitAudioEncoding() ZK_REQUIRES(FPlayerLock);
    void DeinitAudioEncoding() ZK_REQUIRES(FPlayerLock);
    // Reports an error of the player itself to OnError and the log.
    void ReportError(int32_t Code, const std::string& Text);

    TZkAudioDeviceCollection FDevices{0};  // output devices; main thread

    // Taken by a block for its recording and play, and by the main thread to open or close the
    // device or the recording, so neither goes while a block uses it. Entered with SafeEnter
    // on the main thread; nothing waits for the main thread under it.
    TZkCriticalSection FPlayerLock;
    std::unique_ptr<TZkPlaySound> AudioPlayer ZK_GUARDED_BY(FPlayerLock);
    std::unique_ptr<IZkAudioFileWriter> FWriter ZK_GUARDED_BY(FPlayerLock);
    std::unique_ptr<TFileStream> wF ZK_GUARDED_BY(FPlayerLock);  // the WAV file without a writer
    int32_t SampleCount ZK_GUARDED_BY(FPlayerLock) = 0;

    std::atomic<bool> FRecording{false};
    // Recording settings: main thread.
    std::string FOutputFileName;
    bool FUseFFMpeg = true;
    int32_t FEncodeBitrate = 64000;
    int32_t FEncodeSampleRate = 8000;
    int32_t FEncodeChannels = 1;
    TZkAudioCodec FEncodeAudioCodec = zkacWAV;
    std::string FEncodeAudioCodecName;
    TZkSampleFormat FEncodeSampleFormat = zksf8;
};

}  // namespace orbusta
