// The recorder component: settings, start and stop, the frame and audio intakes and the
// restarts they ask for.
#include "engines/MZkCamRecorder.h"

#include <algorithm>

#include "engines/MZkFFMpegThreads.h"
#include "engines/MZkFFmpeg.h"
#include "engines/MZkFFmpegApi.h"
#include "engines/MZkFFmpegFuncs.h"
#include "engines/MZkFFmpegSW.h"
#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

namespace {

// The recorder's lock for a scope (the main thread keeps running synchronised calls meanwhile).
using TRecorderLock = TZkSafeGuard;

// The lock for a start, stop or restart: while one waits for the lock or holds it, the intakes
// give up at once instead of waiting for files to be finished and opened.
class ZK_SCOPED_CAPABILITY TControlLock {
public:
    TControlLock(std::atomic<int32_t>& Busy, TZkCriticalSection& Section) ZK_ACQUIRE(Section)
        : FBusy(Busy), FSection(Section) {
        FBusy.fetch_add(1);
        FSection.SafeEnter();
    }
    ~TControlLock() ZK_RELEASE() {
        FSection.Leave();
        FBusy.fetch_sub(1);
    }
    TControlLock(const TControlLock&) = delete;
    TControlLock& operator=(const TControlLock&) = delete;

private:
    std::atomic<int32_t>& FBusy;
    TZkCriticalSection& FSection;
};

// Leaves the lock an intake entered.
// Takes over the lock an intake entered (EnterForIntake) and leaves it at the end of the scope.
class ZK_SCOPED_CAPABILITY TIntakeLeave {
public:
    explicit TIntakeLeave(TZkCriticalSection& Held) ZK_REQUIRES(Held) : Section(Held) {}
    ~TIntakeLeave() ZK_RELEASE() { Section.Leave(); }
    TIntakeLeave(const TIntakeLeave&) = delete;
    TIntakeLeave& operator=(const TIntakeLeave&) = delete;

private:
    TZkCriticalSection& Section;
};

}  // namespace

// The intakes share the lock with each other (briefly) and wait for that; a start or stop in
// progress makes them drop what they bring, so a source's thread never waits for one. The lock
// is taken in a retry loop, which the lock analysis cannot follow; callers are checked against
// the declaration (true: held).
ZK_NO_THREAD_SAFETY_ANALYSIS bool TZkCamRecorder::EnterForIntake() {
    for (;;) {
        if (FEncodeCriticalSection.TryEnter_()) return true;
        if (FControlBusy.load() > 0) return false;
        std::this_thread::yield();
    }
}

int32_t RoundDownToEven(int32_t Value) {
    if (Value <= 0) return 0;
    return Value - (Value % 2);
}

void TZkVideoEncodingParameters::Assign(const TPersistent* Source) {
    if (auto* other = dynamic_cast<const TZkVideoEncodingParameters*>(Source)) {
        FReferenceFrameCount = other->FReferenceFrameCount;
        FMaxBFrameCount = other->FMaxBFrameCount;
        FGroupOfPicturesSize = other->FGroupOfPicturesSize;
        return;
    }
    TPersistent::Assign(Source);
}

TPersistent* TZkVideoEncodingParameters::GetOwner() const { return FOwner; }

TZkCamRecorder::TZkCamRecorder(TComponent* AOwner)
    : TComponent(AOwner),
      InAudioSampleFormat(AV_SAMPLE_FMT_S16),
      FVideoEncodingParameters(std::make_unique<TZkVideoEncodingParameters>(this)) {}

TZkCamRecorder::~TZkCamRecorder() {
    FAlive.reset();  // calls posted to the main thread find the recorder gone
    {
        TControlLock lock(FControlBusy, FEncodeCriticalSection);
        DeinitMedia();
    }
    SetAudioSource(nullptr);
    SetVideoSource(nullptr);
}

// Without the lock: it is asked on the encode thread (from an OnError handler) while a stop on
// another thread may hold the lock and wait for that very thread to end, so taking it could
// deadlock. On the encode thread Encode cannot change meanwhile (it is reset only after its
// thread has been stopped and joined). Elsewhere the answer is false whatever it reads; Encode
// is written only by starts and stops, which run one at a time (on the main thread, where the
// posted restarts run too).
ZK_NO_THREAD_SAFETY_ANALYSIS TZkFFMpegEncode* TZkCamRecorder::OnEncodeThread() const {
    const bool own = Encode && Encode->Started() && std::this_thread::get_id() == Encode->ThreadID();
    return own ? Encode.get() : nullptr;
}

void TZkCamRecorder::PostToMainThread(std::function<void()> Call) {
    std::weak_ptr<char> alive = FAlive;
    TThread::Queue(nullptr, [alive, Call = std::move(Call)] {
        if (alive.lock()) Call();
    });
}

// ---------------------------------------------------------------------------------------------
// Start and stop.

void TZkCamRecorder::SetActive(bool Value) {
    if (Value == FActive.load()) return;
    // From the encode thread (an OnError handler): the thread cannot wait for its own end, so it
    // only finishes its loop and the file, and the main thread frees it.
    if (TZkFFMpegEncode* own = Value ? nullptr : OnEncodeThread()) {
        FActive.store(false);
        own->Abort();
        PostToMainThread([this] {
            DoBeforeSetActive();
            TControlLock lock(FControlBusy, FEncodeCriticalSection);
            if (!FActive.load()) DeinitMedia();
        });
        return;
    }
    if (IsMainThread()) DoBeforeSetActive();
    else TThread::Synchronize(nullptr, [this] { DoBeforeSetActive(); });
    FActive.store(Value);
    if (HasState(csLoading)) return;
    TControlLock lock(FControlBusy, FEncodeCriticalSection);
    if (FStarting) return;  // a handler during the start: the start checks Active when done
    if (Value) {
        // An encoder that stopped itself and is still waiting to be freed.
        if (Encode && (Encode->Terminated() || Encode->IsFinished())) DeinitMedia();
        if (Encode) return;
        FStarting = true;
        InitMedia();
        RunMedia();
        FStarting = false;
        if (!FActive.load()) DeinitMedia();
        else if (!IsRecording()) SetActive(false);
    } else if (Encode) {
        DeinitMedia();
    }
}

void TZkCamRecorder::InitMedia() {
    if (Designing() || !FActive.load() || !IsSupportedFFmpeg()) return;
    FIsFirstFrameReceived.store(false);
    TControlLock lock(FControlBusy, FEncodeCriticalSection);
    Encode = std::make_unique<TZkFFMpegEncode>(this, FOutputFileName, FVideoFramePerSec);
    TZkMFFMPEG* ff = Encode->FFMpeg.get();
    if (ff == nullptr) return;
    ff->UseVideo = FUseVideo && FVideoSource.load() != nullptr;
    ff->UseAudio = FUseAudio && FAudioSource.load() != nullptr;
    ff->OnError = OnError;
    ff->OutVideoCodecID = GetFFmpegVideoCodecID(FVideoCodec);
    ff->VideoCodecName = FVideoCodecName;
    ff->OutVideoBitrate = FVideoBitrate;
    ff->OutVideoWidth = FVideoWidth.load();
    ff->OutVideoHeight = FVideoHeight.load();
    ff->OutVideoFramePerSec = FVideoFramePerSec;
    ff->OutGoPSize = FVideoEncodingParameters->GroupOfPicturesSize();
    ff->MaxBFrameCount = FVideoEncodingParameters->MaxBFrameCount();
    ff->ReferenceFrameCount = FVideoEncodingParameters->ReferenceFrameCount();
    ff->OutVideoPixelFormat = FVideoCodec == zkvcMJPEG ? GetAV_PIX_FMT_YUVJ420P() : GetAV_PIX_FMT_YUV420P();
    ff->OutAudioCodecID = GetFFmpegAudioCodecID(FAudioCodec, FAudioSampleFormat);
    ff->AudioCodecName = FAudioCodecName;
    ff->OutAudioSampleFormat = GetFFmpegSampleFormat(FAudioSampleFormat);
    ff->OutAudioBitrate = FAudioBitrate;
    ff->OutAudioSampleRate = FAudioSampleRate;
    ff->OutAudioChannels = FAudioChannels;
    ff->OutAudioChannelLayout = ChannelsToChannelLayout(FAudioChannels);
    ff->InAudioSampleFormat = InAudioSampleFormat;
    ff->InAudioSampleRate = InAudioSampleRate;
    ff->InAudioChannels = InAudioChannels;
}

void TZkCamRecorder::RunMedia() {
    if (Designing()) return;
    TControlLock lock(FControlBusy, FEncodeCriticalSection);
    if (Encode) Encode->Run();
}

void TZkCamRecorder::DeinitMedia() {
    if (Designing()) return;
    TControlLock lock(FControlBusy, FEncodeCriticalSection);
    if (!Encode) return;
    Encode->StopMedia();
    if (Encode->FFMpeg) {
        FLastVideoFrames.store(Encode->FFMpeg->EncodedVideoFrames());
        FLastAudioSamples.store(Encode->FFMpeg->EncodedAudioSamples());
    }
    ZkMFreeThread(Encode);
    ResizeImg.reset();
}

bool TZkCamRecorder::IsRecording() {
    TRecorderLock lock(FEncodeCriticalSection);
    return Encode && Encode->FFMpeg && !Encode->FFMpeg->ErrInit;
}

void TZkCamRecorder::StopRecord() {
    if (Designing() || HasState(csLoading)) return;
    if (FActive.load()) SetActive(false);
}

void TZkCamRecorder::UpdateEncode() {
    if (Designing()) return;
    const bool was = FActive.load();
    StopRecord();
    if (was) {
        FRestartCount.fetch_add(1);
        SetActive(true);
    }
}

void TZkCamRecorder::PostRestart() {
    if (FRestartPending.exchange(true)) return;
    PostToMainThread([this] {
        FRestartPending.store(false);
        UpdateEncode();
    });
}

void TZkCamRecorder::Reset() {
    if (Designing()) return;
    TControlLock lock(FControlBusy, FEncodeCriticalSection);
    DeinitMedia();
    if (!FActive.load()) return;
    InitMedia();
    RunMedia();
}

void TZkCamRecorder::Loaded() {
    TComponent::Loaded();
    TControlLock lock(FControlBusy, FEncodeCriticalSection);
    if (FActive.load() && !Encode) {
        InitMedia();
        RunMedia();
        // A start that failed leaves the recorder inactive rather than claiming to record.
        if (!IsRecording()) {
            FActive.store(false);
            DeinitMedia();
        }
    }
}

void TZkCamRecorder::DoFirstFrame() {
    if (FIsFirstFrameReceived.exchange(true)) return;
    if (OnFirstFrame) OnFirstFrame(this);
}

bool TZkCamRecorder::Paused() {
    TRecorderLock lock(FEncodeCriticalSection);
    return Encode && Encode->Paused.load();
}

void TZkCamRecorder::SetPaused(bool Value) {
    if (Value == Paused()) return;
    if (Value && !IsRecording()) throw EZkMediaError("Cannot pause: recording is not started");
    TRecorderLock lock(FEncodeCriticalSection);
    if (Encode) Encode->Paused.store(Value);
}

int64_t TZkCamRecorder::FramesDropped() {
    TRecorderLock lock(FEncodeCriticalSection);
    return Encode ? Encode->FramesDropped() : 0;
}

// ---------------------------------------------------------------------------------------------
// Sources.

void TZkCamRecorder::SetSource(std::atomic<TZkMediaSource*>& Slot, TZkMediaSource* Value, bool Video) {
    TZkMediaSource* old = Slot.load();
    if (old == Value) return;
    TZkMediaSource* other = Video ? FAudioSource.load() : FVideoSource.load();
    // One registration per source, even when it is both the video and the audio source.
    if (old != nullptr && old != other) {
        old->UnRegisterCamRecorder(this);
        RemoveFreeNotification(old);
    }
    Slot.store(Value);
    if (Value != nullptr && Value != other) {
        Value->RegisterCamRecorder(this);
        Value->FreeNotification(this);
    }
    if (HasState(csDestroying)) return;
    bool restart = false;
    {
        TControlLock lock(FControlBusy, FEncodeCriticalSection);
        // The new recording takes the streams from the sources it finds (the running encoder
        // keeps its own until then: its thread reads them).
        restart = Encode && Encode->FFMpeg;
    }
    if (restart) {
        if (IsMainThread()) UpdateEncode();
        else PostRestart();
    }
}

void TZkCamRecorder::SetVideoSource(TZkMediaSource* Value) { SetSource(FVideoSource, Value, true); }
void TZkCamRecorder::SetAudioSource(TZkMediaSource* Value) { SetSource(FAudioSource, Value, false); }

void TZkCamRecorder::Notification(TComponent* AComponent, TOperation Operation) {
    TComponent::Notification(AComponent, Operation);
    if (Operation != opRemove || AComponent == nullptr) return;
    if (AComponent == static_cast<TComponent*>(FVideoSource.load())) SetVideoSource(nullptr);
    if (AComponent == static_cast<TComponent*>(FAudioSource.load())) SetAudioSource(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Settings: a change while recording ends the recording.

#define ZK_RECORDER_SETTER(Name, Type, Field)    \
    void TZkCamRecorder::Set##Name(Type Value) { \
        if (Field == Value) return;              \
        Field = Value;                           \
        StopRecord();                            \
    }

ZK_RECORDER_SETTER(OutputFileName, const std::string&, FOutputFileName)
ZK_RECORDER_SETTER(VideoCodec, TZkVideoCodec, FVideoCodec)
ZK_RECORDER_SETTER(VideoCodecName, const std::string&, FVideoCodecName)
ZK_RECORDER_SETTER(VideoBitrate, int32_t, FVideoBitrate)
ZK_RECORDER_SETTER(VideoAutoSize, bool, FVideoAutoSize)
ZK_RECORDER_SETTER(AudioCodec, TZkAudioCodec, FAudioCodec)
ZK_RECORDER_SETTER(AudioCodecName, const std::string&, FAudioCodecName)
ZK_RECORDER_SETTER(AudioSampleFormat, TZkSampleFormat, FAudioSampleFormat)
ZK_RECORDER_SETTER(AudioBitrate, int32_t, FAudioBitrate)
ZK_RECORDER_SETTER(AudioSampleRate, int32_t, FAudioSampleRate)
ZK_RECORDER_SETTER(AudioChannels, int32_t, FAudioChannels)
#undef ZK_RECORDER_SETTER

void TZkCamRecorder::SetVideoWidth(int32_t Value) {
    Value = RoundDownToEven(Value);
    if (FVideoWidth.load() == Value) return;
    FVideoWidth.store(Value);
    StopRecord();
}

void TZkCamRecorder::SetVideoHeight(int32_t Value) {
    Value = RoundDownToEven(Value);
    if (FVideoHeight.load() == Value) return;
    FVideoHeight.store(Value);
    StopRecord();
}

void TZkCamRecorder::SetVideoFramePerSec(int32_t Value) {
    Value = std::clamp(Value, 1, 1000);
    if (FVideoFramePerSec == Value) return;
    FVideoFramePerSec = Value;
    StopRecord();
}

// ---------------------------------------------------------------------------------------------
// Intakes (source threads).

void TZkCamRecorder::RecorderGetImage(TObject* Sender, TZkMBitmap* Frame, const TGUID& GUID, uint16_t VideoIndex) {
    if (Designing() || Frame == nullptr || Frame->IsEmpty()) return;
    TZkMediaSource* source = FVideoSource.load();
    if (source == nullptr || Sender != static_cast<TObject*>(source)) return;
    if (!FSourceVideoGUID.empty() && FSourceVideoGUID != GUIDToStringA(GUID)) return;
    if (VideoIndex != FSourceVideoIndex) return;

    if (!EnterForIntake()) return;
    TIntakeLeave leave{FEncodeCriticalSection};
    if (!Encode || Encode->IsFinished() || FRestartPending.load()) return;
    const int32_t w = RoundDownToEven(Frame->Width());
    const int32_t h = RoundDownToEven(Frame->Height());
    const int32_t outW = FVideoWidth.load(), outH = FVideoHeight.load();
    if (w == outW && h == outH) {
        if (OnGetImage) {
            if (!ResizeImg) ResizeImg = std::make_unique<TZkMBitmap>();
            ResizeImg->AssignZkMBitmap(*Frame);
            OnGetImage(this, ResizeImg.get());
            // The handler may have stopped the recording.
            if (!Encode || !ResizeImg) return;
            Encode->AddFrame(*ResizeImg);
        } else {
            Encode->AddFrame(*Frame);
        }
        DoFirstFrame();
    } else if (FVideoAutoSize) {
        // The recording starts over at the frame's size; this frame is not recorded.
        FVideoWidth.store(w);
        FVideoHeight.store(h);
        PostRestart();
    } else {
        if (!ResizeImg) ResizeImg = std::make_unique<TZkMBitmap>();
        if (ResizeImg->Width() != outW || ResizeImg->Height() != outH) ResizeImg->SetSize(outW, outH);
        ResizeImg->StretchDraw(ResizeImg->ClientRect(), *Frame, false);
        if (OnGetImage) {
            OnGetImage(this, ResizeImg.get());
            if (!Encode || !ResizeImg) return;
        }
        Encode->AddFrame(*ResizeImg);
        DoFirstFrame();
    }
}

void TZkCamRecorder::RecorderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t /*DataSize*/, const TGUID& GUID,
                                      uint16_t AudioIndex, int64_t /*StartTime*/, uint32_t /*Duration*/,
                                      int32_t SamplesPerSec, TZkBitsPerSample BitsPerSample, int32_t Channels) {
    if (Designing() || Stream == nullptr) return;
    TZkMediaSource* source = FAudioSource.load();
    if (source == nullptr || Sender != static_cast<TObject*>(source)) return;
    if (!FSourceAudioGUID.empty() && FSourceAudioGUID != GUIDToStringA(GUID)) return;
    if (AudioIndex != FSourceAudioIndex) return;

    if (!EnterForIntake()) return;
    TIntakeLeave leave{FEncodeCriticalSection};
    if (!Encode || Encode->IsFinished() || FRestartPending.load()) return;
    const int32_t format = GetFFmpegSampleFormat(BitsPerSample);
    const bool changed = InAudioChannels != Channels || InAudioSampleRate != SamplesPerSec ||
                         InAudioSampleFormat != format;
    InAudioChannels = Channels;
    InAudioSampleRate = SamplesPerSec;
    InAudioSampleFormat = format;
    if (changed && FUseAudio) {
        // The recording starts over with the new input format; blocks until then are dropped,
        // the encoder running now cannot read them.
        PostRestart();
        return;
    }
    Encode->AddTrackData(*Stream);
}

}  // namespace orbusta
