/*
 * Takes PCM blocks from delivery threads, alters them in place, shows their level to the viewers,
 * and passes them to a recording and to the play-sound object. The base class decides when the
 * device opens and closes; the derived class supplies the device through InitDevice and
 * DeinitDevice. FPlayerLock covers the play-sound object and the open recording, while the
 * settings read with each block are atomics. Recording settings take effect when a recording
 * starts, and changing one ends the recording that runs.
 */
#include "audio/MZkAudioPlayer.h"

#include <algorithm>
#include <exception>
#include <string>

#include "audio/MZkPlaySound.h"
#include "audio/MZkWavFile.h"
#include "foundation/audio/MZkAudioFileWriter.h"
#include "foundation/audio/MZkAudioFuncs.h"
#include "foundation/base/MZkFormatInfo.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysExceptions.h"

namespace orbusta {

namespace {

// The play-sound object's latency for the player's own sources: a block plays 100 ms after
// it came.
constexpr uint16_t kPlayerAudioLatencyMs = 100;
// The player's own error codes at OnError (source zkcesAudioPlayer).
constexpr int32_t kErrorBlockRefused = 1;
constexpr int32_t kErrorRecordingFile = 2;
constexpr int32_t kErrorDevice = 3;

// Why the device cannot take a block of this format and size; empty when it can.
std::string BlockProblem(TMemoryStream* Stream, int32_t Size, int32_t Rate, TZkBitsPerSample Bits, int32_t Channels) {
    // The order matters: the channel count and format are checked before the frame size is
    // computed, so the remainder below never divides by zero.
    if (Stream == nullptr) return "no data";
    if (Rate <= 0) return "sample rate " + std::to_string(Rate);
    if (Channels <= 0) return std::to_string(Channels) + " channels";
    if (Bits != zkbps8 && Bits != zkbps16) return "sample format " + std::to_string(int(Bits));
    if (Size < 0 || Size > Stream->Size())
        return "size " + std::to_string(Size) + " past the block's " + std::to_string(Stream->Size()) + " bytes";
    // For 16-bit stereo a frame is 2 * 2 = 4 bytes, so a size of 1002 leaves 2 bytes over and is
    // refused, while 1000 passes.
    const int32_t frame = Channels * (Bits == zkbps16 ? 2 : 1);
    if (Size % frame != 0) return "size " + std::to_string(Size) + " is no whole number of sample frames";
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TCustomZkAudioPlayer

void TCustomZkAudioPlayer::SetActive(bool Value) {
    // At design time and while loading only the flag is stored; Loaded opens the device later if
    // the flag is still set.
    if (!Designing() && !HasState(csLoading) && Value != Active()) DoSetActive(Value);
    else TCustomZkAudioOutput::SetActive(Value);
}

void TCustomZkAudioPlayer::DoSetActive(bool Value) {
    if (Value) {
        // The flag takes the result of InitDevice, so it becomes true only after the device has
        // been set up. On closing, the flag falls first and the device goes after it.
        TCustomZkAudioOutput::SetActive(InitDevice());
    } else {
        TCustomZkAudioOutput::SetActive(false);
        DeinitDevice();
    }
}

void TCustomZkAudioPlayer::Loaded() {
    TCustomZkAudioOutput::Loaded();
    // SetActive(true) would see no change here, since the flag was already set during loading, so
    // the device is opened directly.
    if (Active() && !Designing()) DoSetActive(true);
}

void TCustomZkAudioPlayer::Reset() {
    if (!Active()) return;
    // Both steps are needed: SetActive(true) on an active player would not reopen anything.
    SetActive(false);
    SetActive(true);
}

void TCustomZkAudioPlayer::SetVolumeMultiplier(double Value) {
    FVolumeMultiplier.store(std::clamp(Value, 0.001, 9999.0));
}

void TCustomZkAudioPlayer::SetBufferDuration(uint16_t Value) {
    // The limit is applied before the comparison, so setting 0 while the value is 1 counts as no
    // change and leaves the device open.
    Value = std::max<uint16_t>(Value, 1);
    if (Value == FBufferDuration) return;
    FBufferDuration = Value;
    Reset();
}

void TCustomZkAudioPlayer::SetAudioOutputDeviceIndex(int32_t Value) {
    // With 3 devices an index of 7 becomes 2. With no devices the limit is -1, which selects the
    // default device.
    Value = std::min(Value, GetAudioOutputDeviceCount() - 1);
    FAudioOutputDeviceIndex = Value < 0 ? -1 : Value;
    Reset();
}

bool TCustomZkAudioPlayer::GetAudioDeviceId(int32_t& DeviceId) {
    DeviceId = DoGetAudioDeviceId(GetAudioOutputDeviceIndex());
    return true;
}

void TCustomZkAudioPlayer::SetLevel(int32_t Level) {
    ForEachAudioViewer([&](TComponent* C) {
        // Viewers are registered as plain components, so one that lacks the intake interface is
        // skipped.
        if (auto* viewer = dynamic_cast<IZkAudioViewerIntake*>(C); viewer != nullptr && !viewer->FullScreen())
            viewer->GetViewerAudio(this, static_cast<uint16_t>(Level));
    });
}

// ---------------------------------------------------------------------------------------------
// TZkAudioPlayer

TZkAudioPlayer::TZkAudioPlayer(TComponent* AOwner) : TCustomZkAudioPlayer(AOwner) {}

TZkAudioPlayer::~TZkAudioPlayer() {
    // The sources deliver into this class's PlayAudio: they let go first.
    DetachAudioSources();
    // An exception must not leave the destructor, so a failure while closing is only logged and
    // the recording is still ended below.
    try {
        // This has to run here and not in a base destructor, where the virtual DeinitDevice would
        // no longer reach this class and the device would stay open.
        SetActive(false);
    } catch (...) {
        ZkLogCurrentException(zkllError, zklcAudio, "closing the audio player's device");
    }
    TZkSafeGuard lock(FPlayerLock);
    DeinitAudioEncoding();
}

bool TZkAudioPlayer::InitDevice() {
    // The object is fully configured in a local variable and published under the lock last, so a
    // delivery thread sees either no play-sound object or a finished one.
    auto player = std::make_unique<TZkPlaySound>();
    player->SetBufferDuration(BufferDuration());
    int32_t id = 0;
    GetAudioDeviceId(id);
    player->Items.SetAudioDeviceId(id);
    player->SetAudioLatency(kPlayerAudioLatencyMs);
    player->SetOnError([this](const std::string& Text) { ReportError(kErrorDevice, Text); });
    TZkSafeGuard lock(FPlayerLock);
    AudioPlayer = std::move(player);
    return true;
}

void TZkAudioPlayer::DeinitDevice() {
    std::unique_ptr<TZkPlaySound> player;
    {
        // Waits out a block in play; the object closes its streams outside the lock.
        TZkSafeGuard lock(FPlayerLock);
        player = std::move(AudioPlayer);
    }
    player.reset();
}

int32_t TZkAudioPlayer::DoGetAudioDeviceId(int32_t Index) { return FDevices.GetAudioDeviceIdForAPI(Index); }

void TZkAudioPlayer::SetOutputVolume(uint32_t Value) { FDevices.SetVolume(GetAudioOutputDeviceIndex(), Value); }

bool TZkAudioPlayer::GetOutputVolume(uint32_t& Value) { return FDevices.GetVolume(GetAudioOutputDeviceIndex(), Value); }

int32_t TZkAudioPlayer::GetAudioOutputDeviceCount() { return FDevices.GetAudioDeviceCount(); }

std::string TZkAudioPlayer::GetAudioOutputDeviceList(int32_t Index) { return FDevices.GetAudioDeviceList(Index); }

int64_t TZkAudioPlayer::GetPosition(const TGUID& AGUID, uint16_t AAudioIndex) {
    TZkSafeGuard lock(FPlayerLock);
    return AudioPlayer ? AudioPlayer->GetPosition(AGUID, AAudioIndex) : -1;
}

void TZkAudioPlayer::ClearBuffer(const TGUID& AGUID) {
    TZkSafeGuard lock(FPlayerLock);
    if (AudioPlayer) AudioPlayer->ClearBuffer(AGUID);
}

void TZkAudioPlayer::DeleteGUID(const TGUID& AGUID, uint16_t AAudioIndex) {
    TZkSafeGuard lock(FPlayerLock);
    if (AudioPlayer) AudioPlayer->DeleteGUID(AGUID, AAudioIndex);
}

void TZkAudioPlayer::GetSampleRateList(TStringList& AList) {
    // The engine that writes recordings answers; without one the list keeps what it holds.
    ZkListAudioSampleRates(FEncodeAudioCodec, FEncodeSampleFormat, AList);
}

// Can run on any thread, and some callers in the recording code hold FPlayerLock, so a handler
// must not wait for another thread that needs that lock. The critical flag set by the handler is
// not used, and an exception from it ends in the log.
void TZkAudioPlayer::ReportError(int32_t Code, const std::string& Text) {
    ZkLog(zkllError, zklcAudio, "audio player: " + Text);
    if (!OnError) return;
    bool critical = false;
    try {
        OnError(this, zkcesAudioPlayer, Code, Text, critical);
    } catch (...) {
        ZkLogCurrentException(zkllError, zklcAudio, "the audio player's error handler");
    }
}

void TZkAudioPlayer::PlayAudio(TMemoryStream* AStream, int32_t& ADataSize, const TGUID& AGUID, uint16_t AAudioIndex,
                               int64_t& AStartTime, uint32_t& ADuration, int32_t& ASamplesPerSec,
                               TZkBitsPerSample& ABitsPerSample, int32_t& AChannels, bool AAllowUpdateTime,
                               bool AAllowDrop) {
    // A handler that raises does not cost the block: processing goes on with whatever values it
    // left in the reference parameters.
    try {
        TCustomZkAudioOutput::PlayAudio(AStream, ADataSize, AGUID, AAudioIndex, AStartTime, ADuration, ASamplesPerSec,
                                        ABitsPerSample, AChannels, AAllowUpdateTime, AAllowDrop);
    } catch (...) {
        ZkLogCurrentException(zkllError, zklcAudio, "the audio player's OnGetAudio handler");
    }
    // The test comes after the handler, so OnGetAudio sees muted blocks too, but viewers,
    // recording and device do not.
    if (Mute()) return;
    // The check follows the handler because the handler may have changed the size, the format or
    // the data.
    if (const std::string problem = BlockProblem(AStream, ADataSize, ASamplesPerSec, ABitsPerSample, AChannels);
        !problem.empty()) {
        ReportError(kErrorBlockRefused, "a block of " + problem + " cannot be played; it is dropped");
        return;
    }
    const int32_t size = ADataSize;
    // These steps rewrite the stream's own memory, so the level, the recording and the device all
    // get the processed samples. The noise gate comes first and sees the samples before pitch and
    // amplification alter them.
    if (NoiseReduction())
        orbusta::NoiseReduction(AStream, ABitsPerSample, AChannels, ASamplesPerSec, NoiseReductionLevel(), size);
    if (const int8_t pitch = Pitch(); pitch != 0) VoiceChange(AStream, pitch, ABitsPerSample, AChannels, size);
    // Only factors above 1.0 change the samples.
    if (const double multiplier = VolumeMultiplier(); multiplier > 1.0)
        MulAmplitude(AStream, multiplier, ABitsPerSample, AChannels, size);

    // The viewers watching this output see the level of what it plays.
    if (HasAudioViewers()) {
        int32_t level = 0;
        // The 16-bit function takes a count of samples, not bytes: a block of 320 bytes is passed
        // as 160.
        if (ABitsPerSample == zkbps8) level = GetSoundLevel_U8(AStream->Memory(), size);
        else level = GetSoundLevel_S16(reinterpret_cast<const int16_t*>(AStream->Memory()), size / 2);
        SetLevel(level + 128);
    }

    // Taken only now, so that no viewer is called under the lock. From here to the end neither the
    // device nor the recording can be closed.
    TZkSafeGuard lock(FPlayerLock);
    // Recording can be true with neither a writer nor a file open, for a moment while one starts
    // or stops; the block then goes on to the device alone.
    if (Recording()) {
        if (FWriter) {
            if (!FWriter->Write(AStream->Memory(), size, ASamplesPerSec, ABitsPerSample, AChannels))
                ZkLog(zkllWarning, zklcAudio, "audio player: the recording refused a block");
        } else if (wF) {
            ReportError(kErrorRecordingFile, "Saving WAV file is not implemented yet");
            return;
        }
    }
    if (AudioPlayer) {
        try {
            AudioPlayer->PlayAudio(AGUID, AAudioIndex, *AStream, size, AStartTime, ADuration, ASamplesPerSec,
                                   ABitsPerSample, AChannels, false, AAllowDrop);
        } catch (...) {
            // Nothing escapes to the source's delivery thread; this block is given up and the next
            // one is tried as usual.
            ZkLogCurrentException(zkllError, zklcAudio, "playing a block");
        }
    }
}

// ---- recording

bool TZkAudioPlayer::IsRecording() {
    TZkSafeGuard lock(FPlayerLock);
    return Recording() && FWriter && !FWriter->Failed();
}

void TZkAudioPlayer::SetRecording(bool Value) {
    if (Value == Recording()) return;
    // The flag is set before UpdateFileInfo, which reads it to decide whether to open a new
    // recording after closing the old one.
    FRecording.store(Value);
    UpdateFileInfo();
    // Only a writer records; without one the attempt ends at once, the same way.
    if (Recording() && !IsRecording()) {
        // For WAV without a writer, the first UpdateFileInfo created the file; with the flag
        // lowered, this second call writes its header and closes it. At design time both calls do
        // nothing and only the flag falls back.
        FRecording.store(false);
        UpdateFileInfo();
    }
}

void TZkAudioPlayer::UpdateFileInfo() {
    if (Designing()) return;
    TZkSafeGuard lock(FPlayerLock);
    // Whatever is open is finished first, so two recordings never overlap.
    DeinitAudioEncoding();
    if (Recording()) InitAudioEncoding();
}

void TZkAudioPlayer::Stop() {
    if (Designing()) return;
    {
        TZkSafeGuard lock(FPlayerLock);
        DeinitAudioEncoding();
    }
    // The exchange lets the event fire only if the flag was still set, so a second Stop is silent.
    // It fires after the lock is released, which leaves the handler free to call back into the
    // player without holding up a block.
    if (FRecording.exchange(false) && OnStopRecording) OnStopRecording(this);
}

void TZkAudioPlayer::InitAudioEncoding() {
    SampleCount = 0;
    if (FUseFFMpeg) {
        FWriter = ZkMakeAudioFileWriter(this, OnError);
        // Without a writer the code goes on to the plain WAV file below. Once a writer exists it
        // is the only way tried: if Open fails, nothing is open and SetRecording lowers its flag
        // again.
        if (FWriter) {
            // The property itself is lowered to what the engine lays out.
            FEncodeChannels = std::min(FEncodeChannels, FWriter->MaxChannels());
            TZkAudioFileSettings settings;
            settings.FileName = FOutputFileName;
            settings.Bitrate = FEncodeBitrate;
            settings.SampleRate = FEncodeSampleRate;
            settings.Channels = FEncodeChannels;
            settings.SampleFormat = FEncodeSampleFormat;
            settings.Codec = FEncodeAudioCodec;
            settings.CodecName = FEncodeAudioCodecName;
            if (!FWriter->Open(settings)) {
                ZkLog(zkllError, zklcAudio, "audio player: the recording could not start");
                FWriter.reset();
            }
            return;
        }
    }
    // Only WAV has a path without a writer; for any other codec nothing is opened.
    if (FEncodeAudioCodec != zkacWAV) return;
    try {
        wF = std::make_unique<TFileStream>(FOutputFileName, fmCreate);
    } catch (const std::exception& e) {
        ReportError(kErrorRecordingFile, e.what());
    }
}

// May be called with nothing open, and a second call does nothing, because both pointers are
// cleared once their file is finished.
void TZkAudioPlayer::DeinitAudioEncoding() {
    if (FWriter) {
        FWriter->Close();
        FWriter.reset();
    }
    if (!wF) return;
    // The file holds the header's room and the samples written after it (none: this path has
    // no sample writer), so an empty recording still gets a valid header.
    const int32_t bits = GetBitsPerSample(FEncodeSampleFormat);
    const int64_t dataLength = std::max<int64_t>(wF->Position() - (kWaveHeaderBytes + kDataHeaderBytes), 0);
    // Sizes are counted in bits: 16000 bytes of 16-bit stereo give 16000 * 8 / 32 = 4000 samples
    // per channel. The lower limit of one channel keeps a channel setting of 0 from making the
    // divisor zero.
    const int64_t frameBits = int64_t(bits) * std::max(FEncodeChannels, 1);
    SampleCount = static_cast<int32_t>(dataLength * 8 / frameBits);
    try {
        TWaveHeader wave;
        TDataHeader data;
        CreateWaveHeader(SampleCount, FEncodeSampleRate, bits, FEncodeChannels, wave, data);
        // The header goes to the start of the file, into the room reserved for it.
        wF->SetPosition(0);
        WriteWaveHeader(*wF, wave, data);
    } catch (const std::exception& e) {
        ReportError(kErrorRecordingFile, std::string("the WAV recording's header: ") + e.what());
    }
    // Reached also when writing the header failed, so the file is released in either case.
    wF.reset();
}

// Assigning the value a setting already has leaves a running recording alone. Otherwise the
// recording ends through Stop, OnStopRecording included, and is not restarted: the new value
// serves the next SetRecording(true).
template <class T>
void TZkAudioPlayer::ChangeEncoding(T& Field, const T& Value) {
    if (Field == Value) return;
    Field = Value;
    Stop();
}

void TZkAudioPlayer::SetOutputFileName(const std::string& Value) { ChangeEncoding(FOutputFileName, Value); }
void TZkAudioPlayer::SetUseFFMpeg(bool Value) { ChangeEncoding(FUseFFMpeg, Value); }
void TZkAudioPlayer::SetEncodeBitrate(int32_t Value) { ChangeEncoding(FEncodeBitrate, Value); }
void TZkAudioPlayer::SetEncodeSampleRate(int32_t Value) { ChangeEncoding(FEncodeSampleRate, Value); }
void TZkAudioPlayer::SetEncodeChannels(int32_t Value) { ChangeEncoding(FEncodeChannels, Value); }
void TZkAudioPlayer::SetEncodeAudioCodec(TZkAudioCodec Value) { ChangeEncoding(FEncodeAudioCodec, Value); }
void TZkAudioPlayer::SetEncodeAudioCodecName(const std::string& Value) { ChangeEncoding(FEncodeAudioCodecName, Value); }
void TZkAudioPlayer::SetEncodeSampleFormat(TZkSampleFormat Value) { ChangeEncoding(FEncodeSampleFormat, Value); }

}  // namespace orbusta
