// The recorder component: records the frames of one video source and the PCM of one audio
// source into a media file through its encode thread (MZkFFMpegThreads.h). Owned like any
// component and controlled on the main thread; the intakes run on the delivering sources'
// threads, OnGetImage and OnFirstFrame there too, OnError on the thread that hit the error.
// Lock order: docs/threads.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

class TZkMBitmap;
class TZkMediaSource;
class TZkFFMpegEncode;
class TZkCamRecorder;

// An odd value is lowered by one; 0 or less becomes 0.
int32_t RoundDownToEven(int32_t Value);

// Picture-group size and frame references of the video encoder; read at the next start.
class TZkVideoEncodingParameters : public TPersistent {
public:
    explicit TZkVideoEncodingParameters(TZkCamRecorder* Owner) : FOwner(Owner) {}
    void Assign(const TPersistent* Source) override;
    TPersistent* GetOwner() const override;

    int32_t GroupOfPicturesSize() const { return FGroupOfPicturesSize; }
    void SetGroupOfPicturesSize(int32_t Value) { FGroupOfPicturesSize = Value; }
    // Negative: the encoder's own default.
    int32_t MaxBFrameCount() const { return FMaxBFrameCount; }
    void SetMaxBFrameCount(int32_t Value) { FMaxBFrameCount = Value; }
    int32_t ReferenceFrameCount() const { return FReferenceFrameCount; }
    void SetReferenceFrameCount(int32_t Value) { FReferenceFrameCount = Value; }

private:
    TZkCamRecorder* FOwner;
    int32_t FReferenceFrameCount = -1;
    int32_t FMaxBFrameCount = -1;
    int32_t FGroupOfPicturesSize = 12;
};

class TZkCamRecorder : public TComponent, public IZkRecorderIntake {
public:
    explicit TZkCamRecorder(TComponent* AOwner = nullptr);
    ~TZkCamRecorder() override;

    // One frame of the video source Sender; Frame stays the caller's and is valid only
    // during the call. Frames of other senders than VideoSource are ignored.
    virtual void RecorderGetImage(TObject* Sender, TZkMBitmap* Frame, const TGUID& GUID, uint16_t VideoIndex) override;
    // One PCM block of the audio source Sender (the whole stream is taken); blocks of other
    // senders than AudioSource are ignored. Nothing is reported back.
    virtual void RecorderGetAudio(TObject* Sender, TMemoryStream* Stream, int32_t DataSize, const TGUID& GUID,
                                  uint16_t AudioIndex, int64_t StartTime, uint32_t Duration, int32_t SamplesPerSec,
                                  TZkBitsPerSample BitsPerSample, int32_t Channels) override;

    // An encoder thread exists and its file was opened.
    bool IsRecording();
    // Stops the recording and starts it anew (nothing while Active is False).
    void Reset();
    void Loaded() override;
    // Runs on the main thread before every change of Active; nothing here.
    virtual void DoBeforeSetActive() {}

    // Properties. Changing an encoding setting while recording ends the recording.
    bool Active() const { return FActive.load(); }
    void SetActive(bool Value);
    bool UseVideo() const { return FUseVideo; }
    void SetUseVideo(bool Value) { FUseVideo = Value; }
    bool UseAudio() const { return FUseAudio; }
    void SetUseAudio(bool Value) { FUseAudio = Value; }
    TZkMediaSource* VideoSource() const { return FVideoSource.load(); }
    void SetVideoSource(TZkMediaSource* Value);
    TZkMediaSource* AudioSource() const { return FAudioSource.load(); }
    void SetAudioSource(TZkMediaSource* Value);
    const std::string& OutputFileName() const { return FOutputFileName; }
    void SetOutputFileName(const std::string& Value);
    TZkVideoCodec VideoCodec() const { return FVideoCodec; }
    void SetVideoCodec(TZkVideoCodec Value);
    const std::string& VideoCodecName() const { return FVideoCodecName; }
    void SetVideoCodecName(const std::string& Value);
    int32_t VideoBitrate() const { return FVideoBitrate; }
    void SetVideoBitrate(int32_t Value);
    int32_t VideoWidth() const { return FVideoWidth.load(); }
    void SetVideoWidth(int32_t Value);
    int32_t VideoHeight() const { return FVideoHeight.load(); }
    void SetVideoHeight(int32_t Value);
    // Held to 1..1000 (the encoder's frame interval exists only there).
    int32_t VideoFramePerSec() const { return FVideoFramePerSec; }
    void SetVideoFramePerSec(int32_t Value);
    bool VideoAutoSize() const { return FVideoAutoSize; }
    void SetVideoAutoSize(bool Value);
    TZkAudioCodec AudioCodec() const { return FAudioCodec; }
    void SetAudioCodec(TZkAudioCodec Value);
    const std::string& AudioCodecName() const { return FAudioCodecName; }
    void SetAudioCodecName(const std::string& Value);
    TZkSampleFormat AudioSampleFormat() const { return FAudioSampleFormat; }
    void SetAudioSampleFormat(TZkSampleFormat Value);
    int32_t AudioBitrate() const { return FAudioBitrate; }
    void SetAudioBitrate(int32_t Value);
    int32_t AudioSampleRate() const { return FAudioSampleRate; }
    void SetAudioSampleRate(int32_t Value);
    int32_t AudioChannels() const { return FAudioChannels; }
    void SetAudioChannels(int32_t Value);
    // Source filters: only frames / audio of this sender GUID (braced upper-case text, exact
    // comparison; empty = any) and media index are recorded.
    const std::string& SourceVideoGUID() const { return FSourceVideoGUID; }
    void SetSourceVideoGUID(const std::string& Value) { FSourceVideoGUID = Value; }
    uint16_t SourceVideoIndex() const { return FSourceVideoIndex; }
    void SetSourceVideoIndex(uint16_t Value) { FSourceVideoIndex = Value; }
    const std::string& SourceAudioGUID() const { return FSourceAudioGUID; }
    void SetSourceAudioGUID(const std::string& Value) { FSourceAudioGUID = Value; }
    uint16_t SourceAudioIndex() const { return FSourceAudioIndex; }
    void SetSourceAudioIndex(uint16_t Value) { FSourceAudioIndex = Value; }
    // Pausing while not recording raises EZkMediaError "Cannot pause: recording is not started".
    bool Paused();
    void SetPaused(bool Value);
    TZkVideoEncodingParameters* VideoEncodingParameters() { return FVideoEncodingParameters.get(); }

    TNotifyEvent OnFirstFrame;
    TZkImageEvent OnGetImage;
    TZkCamErrorEvent OnError;

    // The running encoder thread (nullptr when none); for measurements. Use it under Lock.
    TZkFFMpegEncode* Encoder() ZK_REQUIRES(FEncodeCriticalSection) { return Encode.get(); }
    void Lock() ZK_ACQUIRE(FEncodeCriticalSection) { FEncodeCriticalSection.SafeEnter(); }
    void Unlock() ZK_RELEASE(FEncodeCriticalSection) { FEncodeCriticalSection.Leave(); }
    // Frames dropped by the encoder of the current recording because a newer one replaced them.
    int64_t FramesDropped();
    // Video frames and audio samples the last finished recording handed to its encoders.
    int64_t LastVideoFrames() const { return FLastVideoFrames.load(); }
    int64_t LastAudioSamples() const { return FLastAudioSamples.load(); }
    // Recordings started over since creation (source, frame size or audio format changes).
    int32_t RestartCount() const { return FRestartCount.load(); }

    // The incoming audio format learned from the audio blocks (FFmpeg sample-format number);
    // read and written under Lock.
    int32_t InAudioSampleFormat ZK_GUARDED_BY(FEncodeCriticalSection);
    int32_t InAudioSampleRate ZK_GUARDED_BY(FEncodeCriticalSection) = 44100;
    int32_t InAudioChannels ZK_GUARDED_BY(FEncodeCriticalSection) = 1;

protected:
    void Notification(TComponent* AComponent, TOperation Operation) override;

private:
    void InitMedia();
    void RunMedia();
    void DeinitMedia();
    void StopRecord();
    void UpdateEncode();
    void DoFirstFrame();
    // A restart asked for on a source thread runs on the main thread, so the source's thread
    // never waits for a file to be finished and another opened.
    void PostRestart();
    void PostToMainThread(std::function<void()> Call);
    // The encode thread when the caller runs on it, else nullptr. Reads Encode without the
    // lock, by design: see the definition.
    TZkFFMpegEncode* OnEncodeThread() const;
    bool EnterForIntake() ZK_TRY_ACQUIRE(true, FEncodeCriticalSection);
    void SetSource(std::atomic<TZkMediaSource*>& Slot, TZkMediaSource* Value, bool Video);

    // Guards Encode, ResizeImg and the In... fields; re-entrant (a handler may stop or restart
    // the recording). The intakes hold it while they hand a frame or a block to the encode
    // thread, so the application's OnGetImage and OnFirstFrame handlers run under it; starts,
    // stops and restarts hold it while the encode thread is made, started or stopped and
    // joined. The encode thread's own locks are taken inside it, never around it.
    TZkCriticalSection FEncodeCriticalSection;
    std::unique_ptr<TZkFFMpegEncode> Encode ZK_GUARDED_BY(FEncodeCriticalSection);
    std::unique_ptr<TZkMBitmap> ResizeImg ZK_GUARDED_BY(FEncodeCriticalSection);
    std::atomic<bool> FIsFirstFrameReceived{false};
    std::unique_ptr<TZkVideoEncodingParameters> FVideoEncodingParameters;
    std::string FOutputFileName, FAudioCodecName, FVideoCodecName;
    std::atomic<bool> FActive{false};
    std::atomic<TZkMediaSource*> FVideoSource{nullptr}, FAudioSource{nullptr};
    TZkVideoCodec FVideoCodec = zkvcDefault;
    int32_t FVideoBitrate = 800000;
    std::atomic<int32_t> FVideoWidth{720}, FVideoHeight{576};
    int32_t FVideoFramePerSec = 25;
    bool FVideoAutoSize = true;
    TZkAudioCodec FAudioCodec = zkacDefault;
    TZkSampleFormat FAudioSampleFormat = zksfFloat;
    int32_t FAudioBitrate = 64000, FAudioSampleRate = 44100, FAudioChannels = 1;
    bool FUseVideo = true, FUseAudio = true;
    std::string FSourceVideoGUID, FSourceAudioGUID;
    uint16_t FSourceVideoIndex = 0, FSourceAudioIndex = 0;
    std::atomic<int32_t> FControlBusy{0};      // starts, stops and restarts waiting for or holding the lock
    bool FStarting = false;                    // InitMedia / RunMedia in progress (under the lock)
    std::atomic<bool> FRestartPending{false};  // a restart is posted to the main thread
    std::atomic<int32_t> FRestartCount{0};
    std::atomic<int64_t> FLastVideoFrames{0}, FLastAudioSamples{0};
    std::shared_ptr<char> FAlive = std::make_shared<char>(0);  // posted calls check it
};

}  // namespace orbusta
