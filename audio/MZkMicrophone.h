// The microphone component: records PCM from a capture device (or plays a WAV file as if it
// were one) and turns each recorded block into one audio block for its consumers, after noise
// suppression (RNNoise when present, else the spectral gate), a silence test, the sound level
// for audio viewers, pitch and amplification. Components are made, set and started on the main
// thread; the device's callback thread treats each block and hands it to the delivery thread,
// on which the fan-out (OnGetAudio, senders, recorders) and the AudioOutput run. The WAV source
// runs on the main thread (a timer) up to the hand-over. Closing the device waits for its
// callback thread, so nothing of a block is running once capture has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/MZkAudioDeviceCollection.h"
#include "audio/MZkAudioSourceWithOutput.h"
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "platform/winmm/WaveDevice.h"

namespace orbusta {

class TTimer;
struct DenoiseState;

// A capture device failed or went away while recording; on the main thread.
using TZkMicrophoneErrorEvent = std::function<void(TObject* Sender, const std::string& Message)>;

// Denoiser states, one per channel, and one frame of input and output; used by the thread
// that treats blocks while capture runs, made and freed on the main thread around it.
struct TZkRNNoiseData {
    int32_t UseCount = 0;  // 0: RNNoise not in use
    std::vector<DenoiseState*> States;
    std::vector<float> BufferIn, BufferOut;
};

class TCustomZkMicrophone : public TZkAudioSourceWithOutput {
public:
    explicit TCustomZkMicrophone(TComponent* AOwner = nullptr);
    ~TCustomZkMicrophone() override;

    // Starts capture (or the WAV source) and its delivery; false stops them. Active becomes
    // true only when the device (or file) opened.
    void SetActive(bool Value) override;
    void Loaded() override;

    // ---- Settings (main thread; those read while capturing take effect from the next block)
    uint32_t AudioBufferSize() const { return FAudioBufferSize; }
    void SetAudioBufferSize(uint32_t Value);
    double VolumeMultiplier() const { return FVolumeMultiplier.load(); }
    // Clamped to 0.001 .. 9999.
    void SetVolumeMultiplier(double Value);
    uint8_t SoundMinLevel() const { return FSoundMinLevel.load(); }
    void SetSoundMinLevel(uint8_t Value) { FSoundMinLevel = Value; }
    uint8_t SoundIgnoreInterval() const { return FSoundIgnoreInterval.load(); }
    void SetSoundIgnoreInterval(uint8_t Value) { FSoundIgnoreInterval = Value; }
    bool NoiseReduction() const { return FNoiseReduction.load(); }
    void SetNoiseReduction(bool Value) { FNoiseReduction = Value; }
    int32_t NoiseReductionLevel() const { return FNoiseReductionLevel.load(); }
    void SetNoiseReductionLevel(int32_t Value) { FNoiseReductionLevel = Value; }
    int8_t Pitch() const { return FPitch.load(); }
    void SetPitch(int8_t Value) { FPitch = Value; }
    bool Mute() const { return FMute.load(); }
    void SetMute(bool Value) { FMute = Value; }
    bool UseRNNoise() const { return FUseRNNoise; }
    void SetUseRNNoise(bool Value) { FUseRNNoise = Value; }

    const std::string& WavFileName() const { return FWavFileName; }
    void SetWavFileName(const std::string& Value) { FWavFileName = Value; }
    bool WavUseOptions() const { return FWavUseOptions; }
    void SetWavUseOptions(bool Value) { FWavUseOptions = Value; }
    bool WavUseMonoChannels() const { return FWavUseMonoChannels; }
    void SetWavUseMonoChannels(bool Value) { FWavUseMonoChannels = Value; }
    bool WavRepeat() const { return FWavRepeat; }
    void SetWavRepeat(bool Value) { FWavRepeat = Value; }

    // Changing these restarts an active microphone.
    TZkSoundSourceType SourceType() const { return FSourceType; }
    void SetSourceType(TZkSoundSourceType Value);
    TZkSamplesPerSec SamplesPerSec() const { return FSamplesPerSec; }
    void SetSamplesPerSec(TZkSamplesPerSec Value);
    TZkBitsPerSample BitsPerSample() const { return FBitsPerSample; }
    void SetBitsPerSample(TZkBitsPerSample Value);
    int32_t Channels() const { return FChannels; }
    // At least 1.
    void SetChannels(int32_t Value);
    uint16_t BufferDuration() const { return FBufferDuration; }
    // Values below 2 become 1.
    void SetBufferDuration(uint16_t Value);

    // The capture device: -1 is the system's default device; an index past the last device is
    // taken as the last one. Always restarts an active microphone.
    virtual int32_t GetAudioInputDeviceIndex() const { return FAudioInputDeviceIndex; }
    virtual void SetAudioInputDeviceIndex(int32_t Value);
    virtual int32_t GetAudioInputDeviceCount() { return 0; }
    virtual std::string GetAudioInputDeviceList(int32_t /*Index*/) { return ""; }

    // ---- Noise suppression
    // RNNoise frames (when RNNoise is in use) or powers of two of Count samples.
    int32_t GetSampleCountForNoiseReduction(int32_t Count, bool Decrease) const;
    // 48000 when RNNoise is in use, else 0.
    int32_t GetSampleRateForNoiseReduction() const;
    // Bytes of one capture buffer of BufferDuration at that rate.
    int32_t CalculateBufSize(int32_t Rate, int32_t BytesPerFrame) const;
    bool RNNoiseInUse() const { return FZkNoiseData.UseCount > 0; }

    // Events (assign while inactive). The WAV events run on the main thread.
    TZkOpenWavFileEvent OnOpenWavFile;
    TZkReadWavFileEvent OnReadWavFile;
    TZkCloseWavFileEvent OnCloseWavFile;
    TZkMicrophoneErrorEvent OnError;

protected:
    // Open and start capture; the base has no device and answers false.
    virtual bool InitMicrophone() { return false; }
    virtual void DeinitMicrophone() {}

    void DoSetActive(bool Value);
    void Reset();

    // Treats one recorded block (on the thread that recorded it) and hands it on.
    void TreatRecordedBlock(TMemoryStream& Block, int32_t Rate, TZkBitsPerSample Bits, int32_t Channels);
    // Noise suppression of ByteCount bytes; answers the bytes processed.
    int32_t DoNoiseReduction(uint8_t* Buffer, TZkBitsPerSample Bits, int32_t Channels, int32_t Rate, int32_t ByteCount);
    // Queues the block for the delivery thread with its format.
    void GetAudio(TMemoryStream& Stream, const TGUID& GUID, int32_t Rate, TZkBitsPerSample Bits, int32_t Channels,
                  int32_t Size);
    // Reports a device failure on the main thread (any thread may call it).
    void PostDeviceError(const std::string& Message);

    void InitRNNoise(bool Load, int32_t Channels);
    void DoneRNNoise();
    // Stores the rate without restarting what is being opened.
    void StoreSamplesPerSec(TZkSamplesPerSec Value) { FSamplesPerSec = Value; }

    // Whether blocks are treated and delivered: set while a source is open.
    std::atomic<bool> FDelivering{false};
    TZkRNNoiseData FZkNoiseData;

private:
    enum TOpenSource : uint8_t { osNone, osDevice, osWav };

    void DoGetData(TObject* Sender, TStream& Data, int32_t Size);
    bool OpenWavFile();
    void CloseWavFile();
    void ReadWavFile(TObject* Sender);
    bool SilenceTest(TMemoryStream& Block, TZkBitsPerSample Bits, int32_t Channels);

    // Settings read by the treating thread.
    std::atomic<double> FVolumeMultiplier{1.0};
    std::atomic<uint8_t> FSoundMinLevel{10};
    std::atomic<uint8_t> FSoundIgnoreInterval{5};
    std::atomic<bool> FNoiseReduction{true};
    std::atomic<int32_t> FNoiseReductionLevel{20};
    std::atomic<int8_t> FPitch{0};
    std::atomic<bool> FMute{false};
    std::atomic<int32_t> SilenceCount{0};

    // Settings of the main thread.
    bool FUseRNNoise = true;
    uint32_t FAudioBufferSize = 81920;
    std::string FWavFileName;
    bool FWavUseOptions = false;
    bool FWavUseMonoChannels = false;
    bool FWavRepeat = false;
    TZkSoundSourceType FSourceType = zksstMicrophone;
    TZkSamplesPerSec FSamplesPerSec = zksps8000;
    TZkBitsPerSample FBitsPerSample = zkbps8;
    int32_t FChannels = 1;
    uint16_t FBufferDuration = 1000;
    int32_t FAudioInputDeviceIndex = -1;
    TOpenSource FOpenSource = osNone;  // which source the last activation opened

    // Delivery: the format of the blocks queued, written by the treating thread.
    std::unique_ptr<TZkDataThread> DataThread;
    bool FDataThreadStarted = false;
    std::atomic<int32_t> CurSamplesPerSec{8000};
    std::atomic<TZkBitsPerSample> CurBitsPerSample{zkbps8};
    std::atomic<int32_t> CurChannels{1};
    TGUID CurGUID{};

    // WAV source (main thread).
    std::unique_ptr<TTimer> FWavTimer;
    std::unique_ptr<TFileStream> WavFileStream;
    std::vector<uint8_t> WavData;
    int64_t WavDataStart = 0;  // file position of the first sample
    int32_t WavSampleCount = 0, WavSamplesPerSec = 0, CurSample = 0;
    int16_t WavBitsPerSample = 0, WavChannels = 0;
    int32_t WavSampleSize = 0, WavBufferSample = 0, WavAccessSampleCount = 0, WavReadSample = 0;
    int64_t WavStartTick = 0;        // when the file began to play
    int64_t WavDeliveredFrames = 0;  // frames delivered since then
};

// The microphone over the machine's capture devices.
class TCustomZkMicrophonePlatform : public TCustomZkMicrophone {
public:
    explicit TCustomZkMicrophonePlatform(TComponent* AOwner = nullptr);
    ~TCustomZkMicrophonePlatform() override;

    bool SetMicrophoneVolume(uint32_t Volume) override;
    bool GetMicrophoneVolume(uint32_t& Volume) override;
    int32_t GetAudioInputDeviceCount() override;
    std::string GetAudioInputDeviceList(int32_t Index) override;
    // Why the device did not open, or failed ("" when it did not).
    std::string LastDeviceError() const;

protected:
    bool InitMicrophone() override;
    void DeinitMicrophone() override;

private:
    void OnWaveInBuffer(TWaveDevice& Device, TWaveMessage Message, TWaveBuffer* Buffer);

    std::unique_ptr<TZkAudioDeviceCollection> AudioDeviceCollection;
    TWaveIn FWaveIn;
    std::vector<uint8_t> FMemory[2];
    TWaveBuffer FBuffers[2];
    TMemoryStream FBlock;  // the block being treated; the callback thread's while capture runs
    int32_t FOpenRate = 0;
    TZkBitsPerSample FOpenBits = zkbps8;
    int32_t FOpenChannels = 1;
    std::string FLastDeviceError;
};

// The published microphone.
class TZkMicrophone : public TCustomZkMicrophonePlatform {
public:
    using TCustomZkMicrophonePlatform::TCustomZkMicrophonePlatform;
};

}  // namespace orbusta
