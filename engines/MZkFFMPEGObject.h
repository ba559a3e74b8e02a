// TZkMFFMPEG: the suite's wrapper around FFmpeg for one media stream. It has no thread of its
// own: PlayVideo opens, decodes, paces, remuxes and delivers on the calling worker thread and
// returns when the stream ends, fails or is aborted. Abort and ChangeRemuxing may be called from
// any thread. With sound, frames are paced and delivered on the object's frame queue thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engines/MZkFFMPEGEncode.h"
#include "foundation/base/MZkThreadBase.h"  // TZkCriticalSection
#include "foundation/base/MZkType.h"
#include "foundation/media/MZkMediaSource.h"  // TZkAudioEvent
#include "platform/rtl/StringList.h"
#include "platform/vcl/SyncObjs.h"

struct AVCodec;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace orbusta {

class TZkMBitmap;
class TZkFFmpegBitmapQueueThread;
struct TAVPicture;

enum TZkFFMState : uint8_t { zkffmsNone, zkffmsInit, zkffmsStarting, zkffmsPlaying, zkffmsStopping, zkffmsError };
// Stream copy while playing: no output, an output switch waiting for the next video key frame,
// an output open.
enum TZkRemuxState : uint8_t { zkrsIdle, zkrsWaitingForKeyFrame, zkrsActive };

using TZkFFMChangeStateEvent = std::function<void(TObject* Sender, TZkFFMState State)>;
// A decoded frame; valid only during the call (copy what you keep). False stops playing (read
// loop without sound). Sender is the owner in the read loop, the media object when the frame
// queue thread delivers.
using TZkFFMNewImageEvent = std::function<bool(TObject* Sender, TZkMBitmap* img, double Pts)>;
// The audio output's play position in samples; leave it negative when unknown.
using TZkFFMGetPositionEvent = std::function<void(TObject* Sender, int64_t& Position)>;

// Video clock of one play (seconds; zero at its start).
struct TZkMVideoTimerInfo {
    double pts = 0;          // time of the current frame (playing thread)
    double last_pts = 0;     // pts of the previous frame given to the delay computation
    double video_clock = 0;  // predicted time of the next frame (playing thread)
    double frame_timer = 0;  // wall-clock time at which the current frame is due; 0 = not started
    double last_delay = 0;   // delay between the two previous frames
};

// Audio clock of one play (seconds).
struct TZkMAudioTimerInfo {
    double first_pts = 0;
    double current_pts = 0;
    double next_pts = 0;
    double start_time = 0;
    double last_time = 0;
    double first_play_position = -1;
    double current_play_position = 0;
};

// Milliseconds the wall clock has run ahead of what the audio output played.
using TZkMAudioCorrection = std::atomic<int32_t>;

// Fixed texts of the error codes 2001..2049 ("" for other codes).
std::string ZkFFmpegErrorText(int32_t Code);

// The writing half (recording, audio-only files, conversion) lives in TZkMFFMPEGEncoding.
class TZkMFFMPEG : public TObject, public TZkMFFMPEGEncoding {
public:
    // Owner is the Sender of the events; Flag is ignored. State init when FFmpeg is usable.
    explicit TZkMFFMPEG(TObject* Owner, bool Flag = false);
    ~TZkMFFMPEG() override;
    TZkMFFMPEG(const TZkMFFMPEG&) = delete;
    TZkMFFMPEG& operator=(const TZkMFFMPEG&) = delete;

    // Blocking play of a URL or file on the calling thread; nothing unless the state is init.
    void PlayVideo(const std::string& URL);
    // Ends the play (any thread): the read loop stops and blocking FFmpeg calls return. An aborted
    // object is not played again.
    void Abort();

    bool IsPlaying() const { return State() == zkffmsPlaying; }
    bool IsStart() const { return State() == zkffmsStarting; }
    TObject* GetOwner() const { return FOwner; }
    TZkFFMState State() const { return FState.load(); }
    // 0 or the last critical error code (2001..2049).
    int32_t ErrCode() const { return FErrCode.load(); }

    // ":" + RTSPPort for "rtsp://", ":" + HTTPPort for "http://" URLs (port 0: nothing).
    std::string GetPort(const std::string& URL) const;
    // The URL as it is opened: credentials (percent-encoded) and port put in; credentials and
    // a port found in the URL itself replace UserName, UserPassword and the port setting.
    // Texts without "://" (files, device names, filter graphs) are returned unchanged.
    std::string MakeURL(const std::string& URL);

    bool UseFFMpegProperty() const { return FUseFFMpegProperty; }
    void SetUseFFMpegProperty(bool Value) { FUseFFMpegProperty = Value; }
    // name=value lines added to the option dictionary after the settings.
    const TStringList* CustomProperties() const { return FCustomProperties.get(); }
    void SetCustomProperties(const TStringList* List);
    // Set by the frame queue thread when it ends.
    TEvent* FrameQueueThreadEndEvent() { return &FFrameQueueThreadEndEvent; }

    // The object's lock (remuxing and encoding callers take it around their calls; what it
    // guards is listed at FCriticalSection, in the writing half). Playing does not take it.
    void Lock() ZK_ACQUIRE(FCriticalSection);
    void Unlock() ZK_RELEASE(FCriticalSection);

    // Stream copy of the playing stream's packets (video, and audio when it is decoded) into
    // a file, a "udp://" target (MPEG-TS) or an "rtmp://" target (FLV). While playing, a switch
    // takes effect at the next video key frame: the old output gets packets up to it and is
    // finished there, and a new output starts with it. When not playing only Remuxing and
    // RemuxFileName change, for the next PlayVideo. Any thread.
    void ChangeRemuxing(bool Active, const std::string& FileName);
    TZkRemuxState RemuxState();
    // The size of the frames delivered by the current or last play (0 before the first frame).
    int32_t ScaledVideoWidth() const { return FScaledVideoWidth.load(); }
    int32_t ScaledVideoHeight() const { return FScaledVideoHeight.load(); }

    // Pacing steps shared with the frame queue thread. Seconds to wait for a frame of time Pts
    // (negative: late; AfterGap: frames before it were dropped unshown, so it is due one frame
    // delay after the last, as after a jump of the time stamps); the drop rule, which may raise
    // Delay to the 10 ms minimum; and the counter that lets at most 5 frames in a row be
    // dropped (true: drop this one).
    double ComputeVideoFrameDelay(double Pts, bool AfterGap = false);
    bool ShouldDropFrame(double& Delay, bool IsFirst);
    bool DoOnDropFrame(bool Drop);
    // Waits up to Ms milliseconds; returns early (false) when the play is aborted.
    bool WaitMs(int32_t Ms);
    // The no-delay mode of the current play (NoDelay and not an existing file): frames are
    // shown as soon as they are decoded, with sound or without. Fixed while a play runs.
    bool ActiveNoDelay() const { return FActiveNoDelay; }

    // Settings (set before PlayVideo).
    std::string UserName, UserPassword;
    int32_t HTTPPort = 0, RTSPPort = 0;
    std::atomic<bool> Terminated{false};
    int32_t CountThreads = 0;  // decoder threads
    TZkProtocolsEx RTSPTransport{zkpeTCP, zkpeUDP};
    TZkRTSPFlags RTSPFlags{zkfPreferTCP};
    int32_t TimeOut = -1;  // option "timeout" (microseconds for this FFmpeg's network inputs); -1 = not set
    bool UseVideoScale = false;
    int32_t VideoWidth = 0, VideoHeight = 0;
    TZkFFMpegFilter VideoFilter = zkffBilinear;
    TZkMFProxyMode ProxyMode = zkmNoProxy;
    std::string ProxyHost;
    int32_t ProxyPort = 0;
    std::string ProxyUsername, ProxyPassword;  // not used by FFmpeg's proxy option
    bool IsVideo = true, IsAudio = true;
    int32_t MaxDelay = 0;
    int32_t STimeout = 0;  // option "stimeout" (this FFmpeg's RTSP input no longer reads it)
    int32_t RecvBufferSize = 65535;
    bool IsTcpNodelay = false;
    int32_t UdpFifoBufferSize = 1000000;
    int32_t BitrateValue = 8000;
    int32_t BitsValue = 32;
    int64_t ProbeSize = 5000000;
    int32_t PktSize = 65535;
    bool IsOverrunNonfatal = true;
    int32_t MaxCountFrame = 0;  // size of the frame-delay history
    bool FrameDrop = false;
    bool NoDelay = false;  // for streams that are not an existing file: frames shown at once
    std::string VideoInputFormatName;
    std::string AudioCodecName, VideoCodecName;
    int32_t FrameDropCount = 0;
    std::atomic<int64_t> DecCurTime{0};
    // Stream copy wanted, and its target (a file name or a URL). Set them before PlayVideo;
    // while a play runs, change them only through ChangeRemuxing (the play reads them under
    // the object's lock).
    bool Remuxing = false;
    std::string RemuxFileName;  // tick (ms) at the start of the current blocking call

    // Events (called only when assigned).
    TZkFFMChangeStateEvent OnChangeState;
    TNotifyEvent OnStopped;
    TZkCamErrorEvent OnError;
    TNotifyEvent OnStartPlay;
    TNotifyEvent OnAborted;
    TZkFFMNewImageEvent OnNewImage;
    TZkAudioEvent OnGetAudio;
    TZkFFMGetPositionEvent OnGetAudioPlayPositon;
    TZkGetMediaStreamIndexEvent OnGetVideoStreamIndex, OnGetAudioStreamIndex;
    TZkOnLoginEvent OnLogin;
    TZkOnLoginFailedEvent OnLoginFailed;

    // Per-frame copies of pixel data made by the last play (the scale into the frame counts
    // one); for measurements.
    int64_t PixelCopies() const { return FPixelCopies.load(); }
    // CPU time (ns) the playing thread spent on the remux output in the last play: opening,
    // copying packets, finishing; for measurements.
    int64_t RemuxCpuNs() const { return FRemuxCpuNs.load(); }

private:
    friend int ZkFFmpegInterrupt(void* Opaque);

    void StateChanged(TZkFFMState State);
    bool ShowError(int32_t Code, bool IsCritical) { return ShowErrorEx(Code, {}, IsCritical); }
    bool ShowErrorEx(int32_t Code, const std::vector<std::string>& Args, bool IsCritical);
    bool InterruptRequested() const;

    void DoPlay(const std::string& URL);
    bool OpenInput(std::string& URL);
    bool OpenDecoders();
    void BuildOptions(void* Dict);
    bool ReadAndProcessVideoFrame_NoSound();
    bool ReadAndProcessVideoFrame_WithSound();
    bool ReadAndDecodePacket(bool WithSound);
    bool DecodeVideoPacket(bool WithSound);
    void DrainDecoders(bool WithSound);
    bool DecodeAudioPacket();
    bool HandleVideoFrame(bool WithSound);
    bool InitOutputPictureForDecode();
    void DoneOutputPicture();
    void UpdateVideoClock(double& Pts);
    bool InitAudioDecodeConversion();
    int32_t DoAudioDecodeConversion();
    void DoneAudioDecodeConversion();
    void DeliverAudioFrame();
    void UpdateAudioClock();
    void TearDown();

    // Stream copy (the object's lock is taken by the first three; the rest need it held).
    bool StartRemuxing();
    bool RemuxPacket(const AVStream* InputStream, bool IsVideo);
    void FinishRemuxing();
    bool InitRemuxing() ZK_REQUIRES(FCriticalSection);
    bool OpenRemuxOutput(const std::string& Name, bool WithAudio) ZK_REQUIRES(FCriticalSection);
    static int RemuxInterrupt(void* Opaque);
    bool WriteRemuxPacket(AVPacket* Pkt, const AVStream* InputStream, int32_t OutputIndex)
        ZK_REQUIRES(FCriticalSection);
    void HoldRemuxAudio(const AVPacket* Pkt) ZK_REQUIRES(FCriticalSection);
    bool WriteHeldRemuxAudio() ZK_REQUIRES(FCriticalSection);
    void FreeHeldRemuxAudio() ZK_REQUIRES(FCriticalSection);
    void DoneRemuxing() ZK_REQUIRES(FCriticalSection);
    void ClearRemuxingData() ZK_REQUIRES(FCriticalSection);
    void SetRemuxStartPtsDts(int64_t Value) ZK_REQUIRES(FCriticalSection);

    TObject* FOwner;
    std::atomic<TZkFFMState> FState{zkffmsNone};
    std::atomic<int32_t> FErrCode{0};
    bool FActiveNoDelay = false;
    // The current play reads a real-time stream (RTSP, RTP, SDP, UDP): its packets are read as
    // they arrive, and with sound a full frame queue drops its oldest frame (counted here).
    bool FLiveSource = false;
    int64_t FQueueDroppedFrames = 0;
    std::vector<double> ArrDelays;  // frame-delay history (MaxCountFrame entries; unused)
    int32_t CountFrame = 0;
    bool FUseFFMpegProperty = false;
    std::unique_ptr<TStringList> FCustomProperties;
    TEvent FAbortEvent{true, false};  // set by Abort; wakes the pacing waits

    // Set up by one play and torn down at its end; touched by the playing thread only (the
    // frame queue thread reads only what it is handed and the clocks below).
    std::unique_ptr<TZkMBitmap> img;
    AVFormatContext* FormatContext = nullptr;
    AVCodecContext* VideoCodec = nullptr;
    AVCodecContext* AudioCodec = nullptr;
    AVPacket* Packet = nullptr;
    SwrContext* AudioDecodeSwr = nullptr;
    int32_t DecVideoStreamIndex = -1, DecAudioStreamIndex = -1;
    AVStream* DecVideoStream = nullptr;
    AVStream* DecAudioStream = nullptr;
    AVFrame* DecFrameBGRA = nullptr;
    AVFrame* FDecFrame = nullptr;
    SwsContext* DecSwsContext = nullptr;
    std::unique_ptr<TAVPicture> DecPict;
    int32_t FInWidth = 0, FInHeight = 0, FInFormat = -1;  // what the scaler was made for
    bool FDecVideoWithAudio = false;
    bool FDecConvertAudio = false;
    int32_t FAudioChannels = 0, FAudioSampleFormat = -1, FAudioSampleRate = 0;
    int32_t FOutAudioFormat = 0, FOutAudioChannels = 0;
    TZkBitsPerSample FOutBits = zkbps16;
    std::vector<uint8_t> FInAudioConvertArray;
    TZkMAudioTimerInfo FAudioTimerInfo;
    TZkMVideoTimerInfo FVideoTimerInfo;
    TZkMAudioCorrection FAudioTimerCorrection{0};
    std::unique_ptr<TZkFFmpegBitmapQueueThread> FFrameQueueThread;
    TEvent FFrameQueueThreadEndEvent{true, false};
    std::atomic<int64_t> FPixelCopies{0};
    std::atomic<int32_t> FScaledVideoWidth{0}, FScaledVideoHeight{0};
    std::atomic<int64_t> FRemuxCpuNs{0};

    // The remux output of the current play, changed by the playing thread and ChangeRemuxing.
    AVFormatContext* RemuxFormatContext ZK_GUARDED_BY(FCriticalSection) = nullptr;
    std::vector<AVStream*> RemuxStreams ZK_GUARDED_BY(FCriticalSection);
    // Per output stream, in its time base: the time that becomes 0. Every stream of an output
    // is shifted by one common offset (the first key frame's decoding time), so that audio
    // stays in step with the pictures.
    std::vector<int64_t> RemuxStartPts ZK_GUARDED_BY(FCriticalSection);
    std::vector<int64_t> RemuxStartDts ZK_GUARDED_BY(FCriticalSection);
    int32_t RemuxVideoStreamIndex ZK_GUARDED_BY(FCriticalSection) = -1;
    int32_t RemuxAudioStreamIndex ZK_GUARDED_BY(FCriticalSection) = -1;
    TZkRemuxState FRemuxState ZK_GUARDED_BY(FCriticalSection) = zkrsIdle;
    // The output's header is written (kept apart from the encoder's ErrInit: the conversion
    // calls must not take a remux output for an encoder's).
    bool FRemuxHeaderWritten ZK_GUARDED_BY(FCriticalSection) = false;
    // The output has taken its first video key frame; until then no packet is written to it.
    bool FRemuxStarted ZK_GUARDED_BY(FCriticalSection) = false;
    // The common offset: the first key frame's time stamp in the input video time base.
    int64_t FRemuxOffset ZK_GUARDED_BY(FCriticalSection) = 0;
    // Audio packets read while a new output waits for its first key frame (copies, owned),
    // written after it when they are not older than it; bounded.
    std::vector<AVPacket*> FRemuxHeldAudio ZK_GUARDED_BY(FCriticalSection);
    // The output is a network target (read by its interrupt callback on the playing thread).
    std::atomic<bool> FRemuxToNetwork{false};

    bool FCounted = false;  // counted among the live media objects
};

}  // namespace orbusta
