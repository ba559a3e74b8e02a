/*
 * Records sound from a capture device or a WAV source, treats each block and delivers it on a
 * separate thread. SetActive leads to DoSetActive, which opens a source and remembers which one,
 * so that closing matches it. A device block enters at OnWaveInBuffer, is treated in
 * TreatRecordedBlock, queued in DataThread by GetAudio, and leaves through DoGetData and
 * OutputSound. Format setters restart an active capture through Reset, because buffers and noise
 * states are sized when the device opens.
 */
#include "audio/MZkMicrophone.h"

#include <algorithm>
#include <cmath>

#include "audio/MZkRNNoise.h"
#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkFormatInfo.h"
#include "foundation/base/MZkMessages.h"
#include "platform/vcl/ExtCtrls.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

namespace {

// The microphone's own message: a device failure, posted from the callback thread.
constexpr int32_t kMsgDeviceError = 1024;

// Carries the error text inside the message, so the callback thread shares no string with the
// handler.
struct TDeviceErrorText : TMessagePayload {
    std::string Text;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCustomZkMicrophone

TCustomZkMicrophone::TCustomZkMicrophone(TComponent* AOwner) : TZkAudioSourceWithOutput(AOwner) {
    DataThread = std::make_unique<TZkDataThread>(true);
    DataThread->OnGetData = [this](TObject* Sender, TStream& Data, int32_t Size) { DoGetData(Sender, Data, Size); };
    CurSamplesPerSec = GetSamplesPerSec(FSamplesPerSec);
    CurBitsPerSample = FBitsPerSample;
    if (!Designing()) {
        FWavTimer = std::make_unique<TTimer>(nullptr);
        FWavTimer->SetEnabled(false);
        FWavTimer->SetOnTimer([this](TObject* Sender) { ReadWavFile(Sender); });
        if (ZkMessages != nullptr)
            ZkMessages->RegisterMessageHandler2(this, kMsgDeviceError, [this](TMessage& Message) {
                std::unique_ptr<TDeviceErrorText> text = Message.TakePayload<TDeviceErrorText>();
                if (OnError && text) OnError(this, text->Text);
            });
    }
}

TCustomZkMicrophone::~TCustomZkMicrophone() {
    // The derived platform class has closed its device already; this closes the WAV source.
    SetActive(false);
    // The thread calls DoGetData on this object, so it goes while the members read there still
    // exist.
    ZkMFreeThread(DataThread);
    FWavTimer.reset();
    if (ZkMessages != nullptr) ZkMessages->UnRegister2(this);
}

// While designing or loading, only the flag is stored and no device is touched; Loaded opens the
// source later. Each call also restarts the count of silent blocks.
void TCustomZkMicrophone::SetActive(bool Value) {
    SilenceCount = 0;
    if (Designing() || HasState(csLoading) || HasState(csReading) || Value == Active()) {
        TZkAudioSource::SetActive(Value);
        return;
    }
    DoSetActive(Value);
}

void TCustomZkMicrophone::Loaded() {
    TZkAudioSourceWithOutput::Loaded();
    if (Active()) {
        // The flag stored during loading is cleared first, so a failed opening leaves the
        // microphone inactive instead of active without a source.
        TZkAudioSource::SetActive(false);
        DoSetActive(true);
    }
}

// Opening records the source in FOpenSource only on success, and a failure leaves it at osNone.
// InitMicrophone raises the active flag itself, which is why the opening branch does not.
void TCustomZkMicrophone::DoSetActive(bool Value) {
    if (Designing()) return;
    if (Value) {
        bool opened;
        if (FSourceType == zksstWav) {
            opened = OpenWavFile();
            if (opened) FOpenSource = osWav;
        } else {
            opened = InitMicrophone();
            if (opened) FOpenSource = osDevice;
        }
        // Started at the first successful opening and left running afterwards; closing only
        // empties its queue.
        if (opened && !FDataThreadStarted) {
            DataThread->Run();
            FDataThreadStarted = true;
        }
        return;
    }
    // Inactive first, so that blocks still arriving are ignored; then close what the last
    // activation opened (the source type may have changed since).
    TZkAudioSource::SetActive(false);
    FDelivering = false;
    if (FOpenSource == osWav) CloseWavFile();
    else if (FOpenSource == osDevice) DeinitMicrophone();
    FOpenSource = osNone;
    // Blocks still queued belong to the format that was open.
    DataThread->Clear();
}

// Closes and reopens so that changed settings take effect. An inactive microphone just keeps them
// for its next activation.
void TCustomZkMicrophone::Reset() {
    if (!Active()) return;
    SetActive(false);
    SetActive(true);
}

void TCustomZkMicrophone::SetAudioBufferSize(uint32_t Value) {
    if (Value == FAudioBufferSize) return;
    FAudioBufferSize = Value;
    // Only an open WAV source restarts, since device buffers are sized from FBufferDuration in
    // CalculateBufSize.
    if (Active() && FOpenSource == osWav) Reset();
}

void TCustomZkMicrophone::SetVolumeMultiplier(double Value) {
    // NaN has to be replaced before the clamp, because its comparisons are all false and
    // std::clamp would hand it through.
    if (std::isnan(Value)) Value = 1.0;
    FVolumeMultiplier = std::clamp(Value, 0.001, 9999.0);
}

void TCustomZkMicrophone::SetSourceType(TZkSoundSourceType Value) {
    if (Value == FSourceType) return;
    FSourceType = Value;
    Reset();
}

void TCustomZkMicrophone::SetSamplesPerSec(TZkSamplesPerSec Value) {
    if (Value == FSamplesPerSec) return;
    FSamplesPerSec = Value;
    Reset();
}

void TCustomZkMicrophone::SetBitsPerSample(TZkBitsPerSample Value) {
    if (Value == FBitsPerSample) return;
    FBitsPerSample = Value;
    Reset();
}

void TCustomZkMicrophone::SetChannels(int32_t Value) {
    Value = std::max(Value, 1);
    if (Value == FChannels) return;
    FChannels = Value;
    Reset();
}

void TCustomZkMicrophone::SetBufferDuration(uint16_t Value) {
    // Zero becomes 1 ms; a duration of 0 would make CalculateBufSize start from 0 frames.
    if (Value < 2) Value = 1;
    if (Value == FBufferDuration) return;
    FBufferDuration = Value;
    Reset();
}

void TCustomZkMicrophone::SetAudioInputDeviceIndex(int32_t Value) {
    // With two devices, index 5 becomes 1. With none the limit is -1, so every request ends as -1.
    Value = std::min(Value, GetAudioInputDeviceCount() - 1);
    FAudioInputDeviceIndex = Value < 0 ? -1 : Value;
    Reset();
}

// Rounds a frame count to what the active noise reduction can process: down when Decrease is set,
// otherwise up. With an RNNoise frame of 480, a count of 1000 gives 960 or 1440. Without running
// RNNoise states, GetMaxPower2 chooses the count.
int32_t TCustomZkMicrophone::GetSampleCountForNoiseReduction(int32_t Count, bool Decrease) const {
    if (FNoiseReduction && FUseRNNoise && FZkNoiseData.UseCount > 0) {
        const int32_t f = std::max(RNNoiseFrameSize(), 1);
        return Decrease ? (Count / f) * f : f * ((Count + f - 1) / f);
    }
    return GetMaxPower2(Count, Decrease);
}

int32_t TCustomZkMicrophone::GetSampleRateForNoiseReduction() const {
    return (FNoiseReduction && FUseRNNoise && FZkNoiseData.UseCount > 0) ? 48000 : 0;
}

// Bytes for one capture buffer. At 48000 Hz and 25 ms there are 1200 frames; RNNoise with a frame
// of 480 raises them to 1440, which in 16-bit mono makes 2880 bytes.
int32_t TCustomZkMicrophone::CalculateBufSize(int32_t Rate, int32_t BytesPerFrame) const {
    const auto frames = static_cast<int32_t>(std::nearbyint(static_cast<double>(Rate) * FBufferDuration / 1000.0));
    return GetSampleCountForNoiseReduction(frames, false) * BytesPerFrame;
}

// Counts its users: the first successful call creates the states, later ones only add to the
// count, and each needs its own DoneRNNoise. If RNNoise is switched off, not loaded or gives no
// state, UseCount stays 0 and DoNoiseReduction falls back to the gate. Load chooses between
// loading the library and accepting it only if it is loaded already.
void TCustomZkMicrophone::InitRNNoise(bool Load, int32_t Channels) {
    if (FZkNoiseData.UseCount >= 1) {
        ++FZkNoiseData.UseCount;
        return;
    }
    if (!FNoiseReduction || !FUseRNNoise) return;
    if (Load ? !LoadRNNoise() : !IsRNNoiseLoaded()) return;
    const int32_t frame = RNNoiseFrameSize();
    if (frame <= 0) return;
    // One state for each channel, since a state carries the history of a single signal. If
    // creation stops early, the channels without a state are later left as recorded.
    for (int32_t c = 0; c < Channels; ++c) {
        DenoiseState* state = RNNoiseCreateState();
        if (state == nullptr) break;
        FZkNoiseData.States.push_back(state);
    }
    if (FZkNoiseData.States.empty()) return;
    FZkNoiseData.BufferIn.assign(static_cast<size_t>(frame), 0.0f);
    FZkNoiseData.BufferOut.assign(static_cast<size_t>(frame), 0.0f);
    FZkNoiseData.UseCount = 1;
}

void TCustomZkMicrophone::DoneRNNoise() {
    // A call without a matching successful InitRNNoise does nothing, so a failed opening can call
    // this in any case.
    if (FZkNoiseData.UseCount <= 0) return;
    if (--FZkNoiseData.UseCount > 0) return;
    for (DenoiseState* s : FZkNoiseData.States) RNNoiseDestroyState(s);
    FZkNoiseData.States.clear();
    FZkNoiseData.BufferIn.clear();
    FZkNoiseData.BufferOut.clear();
}

// Reduces noise in place and returns the number of bytes covered. RNNoise takes whole frames only:
// 1000 frames of 16-bit stereo with a frame of 480 make 2 blocks, so 3840 of 4000 bytes are
// treated and the last 40 frames stay as they were. CalculateBufSize rounds the capture buffers up
// to avoid such a rest.
int32_t TCustomZkMicrophone::DoNoiseReduction(uint8_t* Buffer, TZkBitsPerSample Bits, int32_t Channels, int32_t Rate,
                                              int32_t ByteCount) {
    if (!FNoiseReduction || ByteCount <= 0 || Channels < 1) return ByteCount;
    if (FZkNoiseData.UseCount < 1) {
        TMemoryStream view;  // the gate works on a stream: run it on a copy and put it back
        view.WriteBuffer(Buffer, ByteCount);
        orbusta::NoiseReduction(&view, Bits, Channels, Rate, FNoiseReductionLevel, ByteCount);
        std::copy(view.Memory(), view.Memory() + ByteCount, Buffer);
        return ByteCount;
    }
    // RNNoise works on 48 kHz sound, so blocks at another rate pass unchanged. InitMicrophone
    // opens the device at 48000 when the states exist.
    if (Rate != 48000) return ByteCount;
    const int32_t bytes = Bits == zkbps16 ? 2 : 1;
    const int32_t frameBytes = bytes * Channels;
    const int32_t frames = ByteCount / frameBytes;
    const auto f = static_cast<int32_t>(FZkNoiseData.BufferIn.size());
    if (f == 0) return ByteCount;
    const int32_t blocks = frames / f;
    const int32_t n = std::min(static_cast<int32_t>(FZkNoiseData.States.size()), Channels);
    float* in = FZkNoiseData.BufferIn.data();
    float* out = FZkNoiseData.BufferOut.data();
    // Each channel is picked out of the interleaved samples, denoised and written back to its own
    // places. Its blocks must be taken in time order, because the state carries over from one
    // frame to the next. The two float buffers hold one frame of one channel and are reused
    // throughout.
    for (int32_t c = 0; c < n; ++c)
        for (int32_t b = 0; b < blocks; ++b) {
            uint8_t* block = Buffer + static_cast<size_t>(b) * f * frameBytes;
            if (Bits == zkbps16) {
                auto* s = reinterpret_cast<int16_t*>(block);
                ConvertS16ToFloat_S16Range(s, in, c, f, Channels);
                RNNoiseProcessFrame(FZkNoiseData.States[static_cast<size_t>(c)], out, in);
                ConvertFloatToS16_S16Range(out, s, c, f, Channels);
            } else {
                ConvertU8ToFloat_S16Range(block, in, c, f, Channels);
                RNNoiseProcessFrame(FZkNoiseData.States[static_cast<size_t>(c)], out, in);
                ConvertFloatToU8_S16Range(out, block, c, f, Channels);
            }
        }
    return f * frameBytes * blocks;
}

bool TCustomZkMicrophone::SilenceTest(TMemoryStream& Block, TZkBitsPerSample Bits, int32_t Channels) {
    // Copied once, so that the test and the call judge the block by the same pair of values. With
    // both at 0 the block is not examined at all.
    const uint8_t minLevel = FSoundMinLevel, interval = FSoundIgnoreInterval;
    if (minLevel > 0 || interval > 0) {
        if (Silence(&Block, minLevel, interval, Bits, Channels, static_cast<int32_t>(Block.Size()))) ++SilenceCount;
        else SilenceCount = 0;
    }
    // The first two silent blocks still pass; the third and later ones are dropped.
    return SilenceCount < 3;
}

// The order matters: silence and level are judged on the denoised sound, before pitch and gain
// change it. A block dropped as silent still updates the level, so the meter keeps moving, while a
// muted block returns before anything is measured.
void TCustomZkMicrophone::TreatRecordedBlock(TMemoryStream& Block, int32_t Rate, TZkBitsPerSample Bits,
                                             int32_t Channels) {
    if (FMute) return;
    const auto size = static_cast<int32_t>(Block.Size());
    if (FNoiseReduction) DoNoiseReduction(Block.Memory(), Bits, Channels, Rate, size);
    const bool deliver = SilenceTest(Block, Bits, Channels);
    int32_t level = 0;
    if (Bits == zkbps8) level = GetSoundLevel_U8(Block.Memory(), size);
    else if (Bits == zkbps16) level = GetSoundLevel_S16(reinterpret_cast<const int16_t*>(Block.Memory()), size / 2);
    // The shift makes silence read 128, which keeps it apart from the 0 that viewers take as no
    // data.
    SetLevel(level + 128);
    if (!deliver) return;
    // Pitch and gain are each read once into a local, so a change made meanwhile cannot fall
    // between test and use.
    if (const int8_t pitch = FPitch; pitch != 0) VoiceChange(&Block, pitch, Bits, Channels, size);
    if (const double m = FVolumeMultiplier; m > 1.0) MulAmplitude(&Block, m, Bits, Channels, size);
    GetAudio(Block, TGUID{}, Rate, Bits, Channels, size);
}

void TCustomZkMicrophone::GetAudio(TMemoryStream& Stream, const TGUID& /*GUID*/, int32_t Rate, TZkBitsPerSample Bits,
                                   int32_t Channels, int32_t Size) {
    // The format is kept beside the queue, not in it: DoGetData reads these fields when the bytes
    // come out. That is why DoSetActive clears the queue on closing.
    CurSamplesPerSec = Rate;
    CurBitsPerSample = Bits;
    CurChannels = Channels;
    // OnWaveInBuffer leaves the position at the end of the block, so it is rewound before copying.
    Stream.SetPosition(0);
    DataThread->CopyFrom(Stream, Size);
}

void TCustomZkMicrophone::DoGetData(TObject* /*Sender*/, TStream& Data, int32_t Size) {
    auto* stream = dynamic_cast<TMemoryStream*>(&Data);
    if (stream == nullptr) return;
    // OutputSound takes the format by reference, so it gets copies and cannot alter the stored
    // values.
    int32_t rate = CurSamplesPerSec, channels = CurChannels;
    TZkBitsPerSample bits = CurBitsPerSample;
    OutputSound(stream, Size, CurGUID, rate, bits, channels);
}

// Moves the text into a message, and the registered handler then raises OnError instead of the
// capture callback. Without ZkMessages the error is dropped.
void TCustomZkMicrophone::PostDeviceError(const std::string& Message) {
    if (ZkMessages == nullptr) return;
    auto payload = std::make_unique<TDeviceErrorText>();
    payload->Text = Message;
    ZkMessages->PostMessage2(this, kMsgDeviceError, 0, 0, std::move(payload));
}

// ---------------------------------------------------------------------------------------------
// TCustomZkMicrophonePlatform

TCustomZkMicrophonePlatform::TCustomZkMicrophonePlatform(TComponent* AOwner)
    : TCustomZkMicrophone(AOwner), AudioDeviceCollection(std::make_unique<TZkAudioDeviceCollection>(1)) {}

// A virtual call from the base destructor would no longer reach this class's DeinitMicrophone.
TCustomZkMicrophonePlatform::~TCustomZkMicrophonePlatform() {
    // Close the device here, while the callback's members still exist.
    SetActive(false);
}

bool TCustomZkMicrophonePlatform::SetMicrophoneVolume(uint32_t Volume) {
    return AudioDeviceCollection->SetVolume(GetAudioInputDeviceIndex(), Volume);
}

bool TCustomZkMicrophonePlatform::GetMicrophoneVolume(uint32_t& Volume) {
    return AudioDeviceCollection->GetVolume(GetAudioInputDeviceIndex(), Volume);
}

int32_t TCustomZkMicrophonePlatform::GetAudioInputDeviceCount() { return AudioDeviceCollection->GetAudioDeviceCount(); }

std::string TCustomZkMicrophonePlatform::GetAudioInputDeviceList(int32_t Index) {
    return AudioDeviceCollection->GetAudioDeviceList(Index);
}

std::string TCustomZkMicrophonePlatform::LastDeviceError() const { return FLastDeviceError; }

bool TCustomZkMicrophonePlatform::InitMicrophone() {
    // Comes first because both the sample rate and the buffer size below depend on whether the
    // states were created.
    InitRNNoise(true, Channels());
    int32_t rate = GetSamplesPerSec(SamplesPerSec());
    if (GetSampleRateForNoiseReduction() == 48000) {
        rate = 48000;
        // Stored without restarting the capture being opened.
        StoreSamplesPerSec(zksps48000);
    }
    const TZkBitsPerSample bits = BitsPerSample();
    const int32_t channels = Channels();
    const int32_t bytesPerFrame = (bits == zkbps16 ? 2 : 1) * channels;
    const int32_t size = CalculateBufSize(rate, bytesPerFrame);
    const TWaveFormat format = MakeWaveFormat(
        static_cast<uint32_t>(rate), static_cast<uint16_t>(bits == zkbps16 ? 16 : 8), static_cast<uint16_t>(channels));
    // The callback describes its blocks by these fields, not by the properties, so they are set
    // before the device can deliver.
    FOpenRate = rate;
    FOpenBits = bits;
    FOpenChannels = channels;

    // Undoes a partial opening from any step. The error text is fetched before the device is
    // closed, Reset takes the buffers back before they are unprepared, and their memory is
    // released only after Close. DoneRNNoise balances the InitRNNoise above.
    auto fail = [&](TMMResult Result) {
        FLastDeviceError = FWaveIn.LastError().empty() ? MMResultText(Result) : FWaveIn.LastError();
        if (FWaveIn.IsOpen()) {
            FWaveIn.Reset();
            for (TWaveBuffer& b : FBuffers) FWaveIn.UnprepareHeader(b);
            FWaveIn.Close();
        }
        for (std::vector<uint8_t>& m : FMemory) m = {};
        DoneRNNoise();
        return false;
    };
    TMMResult r = FWaveIn.Open(GetAudioInputDeviceIndex(), format,
                               [this](TWaveDevice& D, TWaveMessage M, TWaveBuffer* B) { OnWaveInBuffer(D, M, B); });
    if (r != mmOk) return fail(r);
    // Two buffers, so that one can go on recording while the other is copied out.
    for (int i = 0; i < 2; ++i) {
        FMemory[i].assign(static_cast<size_t>(size), 0);
        FBuffers[i] = TWaveBuffer{};
        FBuffers[i].Data = FMemory[i].data();
        FBuffers[i].BufferLength = static_cast<uint32_t>(size);
        if ((r = FWaveIn.PrepareHeader(FBuffers[i])) != mmOk || (r = FWaveIn.AddBuffer(FBuffers[i])) != mmOk)
            return fail(r);
    }
    // Raised before Start, because the first block may arrive before Start returns and would
    // otherwise be ignored and not queued again.
    FDelivering = true;
    if ((r = FWaveIn.Start()) != mmOk) {
        FDelivering = false;
        return fail(r);
    }
    FLastDeviceError.clear();
    TZkAudioSource::SetActive(true);
    return true;
}

void TCustomZkMicrophonePlatform::DeinitMicrophone() {
    if (!FWaveIn.IsOpen()) return;
    // Lowered before Stop and Reset; otherwise the callback would queue the returned buffers again
    // while the device is being closed.
    FDelivering = false;
    FWaveIn.Stop();
    FWaveIn.Reset();  // hands the buffers back through the callback, which ignores them now
    for (TWaveBuffer& b : FBuffers) FWaveIn.UnprepareHeader(b);
    FWaveIn.Close();  // waits for the callback thread: no block is being treated after this
    for (std::vector<uint8_t>& m : FMemory) m = {};
    FBlock.Clear();
    DoneRNNoise();
}

// Called by the wave device for data and for failures. A failure is reported even when delivery is
// off, as it is handled before the FDelivering test.
void TCustomZkMicrophonePlatform::OnWaveInBuffer(TWaveDevice& Device, TWaveMessage Message, TWaveBuffer* Buffer) {
    if (Message == wmError) {
        PostDeviceError("Capture device failed: " + Device.LastError());
        return;
    }
    if (Message != wmData || Buffer == nullptr || Application()->Terminated() || !FDelivering) return;
    // The block is copied out into one stream kept for the whole capture (its memory is reused
    // from block to block), so that recording goes on into this buffer while it is treated.
    const uint32_t bytes = Buffer->BytesRecorded;
    // The stream is resized to the recorded bytes, so a partly filled buffer brings no stale
    // samples with it.
    FBlock.SetSize(bytes);
    if (bytes > 0) std::copy(Buffer->Data, Buffer->Data + bytes, FBlock.Memory());
    FBlock.SetPosition(bytes);
    // From here the device may overwrite the buffer, so the size was read beforehand and the
    // treatment uses only FBlock.
    Device.AddBuffer(*Buffer);
    // An empty buffer goes back to the device but is not treated, so it changes neither the level
    // nor the silence count.
    if (bytes == 0) return;
    TreatRecordedBlock(FBlock, FOpenRate, FOpenBits, FOpenChannels);
}

}  // namespace orbusta
