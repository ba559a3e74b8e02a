// The GStreamer pipeline worker: a thread that builds one pipeline from a launch description,
// plays it until told to stop, reports its state, errors and log lines, and hands every decoded
// frame to its owner. The owner (the camera) creates it suspended, sets its fields, starts it
// and drives it with PlayVideoStream / StopAndWaitFor on its own (main) thread; the worker owns
// its pipeline and its frame. Bus messages are handled on the worker thread; frames arrive on
// GStreamer's streaming thread; start, end and login callbacks run on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engines/MZkGSTTypes.h"
#include "engines/MZkGStreamer.h"  // IsSupportedGStreamer, offered here under the same name
#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TZkMBitmap;
struct TZkGLaunchSettings;

class TZkMGstreamer : public TZkBaseThread {
public:
    // GStreamer's state numbers the worker sets.
    static constexpr int32_t kStateNull = 1;
    static constexpr int32_t kStatePaused = 3;
    static constexpr int32_t kStatePlaying = 4;
    // The bus is drained at least this often while a pipeline plays (a stop wakes it at once).
    static constexpr uint32_t kBusPollMs = 100;
    // StopAndWaitFor(true) looks at the pipeline this often.
    static constexpr uint32_t kStopPollMs = 50;

    TZkMGstreamer(bool CreateSuspended, TObject* AOwner);
    // Stops the thread, then a pipeline that still exists.
    ~TZkMGstreamer() override;

    // ---- driving (owner's thread)
    // Asks the worker to build and play the pipeline; nothing while one plays. Returns at once.
    void PlayVideoStream();
    // Asks the worker to stop; with Wait, returns once no pipeline plays. Answers whether one
    // played on entry.
    bool StopAndWaitFor(bool Wait);
    bool IsPlaying() const { return IsPlay.load() || State.load() == kStatePlaying; }
    // A play was asked for and has not ended yet (its pipeline may still be in the making).
    bool IsBusy() const { return fRun.load() || FInPlay.load() || IsPlaying(); }
    bool IsStart() const { return IsPlay.load(); }
    void Pause();
    void CreateVideoDevice() {}
    void DestroyVideoDevice() {}

    // ---- settings that restart a playing pipeline (owner's thread)
    void SetSourceDevice(TZkGSourceDevice Value);
    TZkGSourceDevice SourceDevice() const;
    void SetDestDevice(TZkGDestDevice Value);
    void SetDestFile(const std::string& Value);
    void SetDestProtocol(TZkGProtocol Value);
    void SetDestHost(const std::string& Value);
    void SetDestPort(uint16_t Value);
    void SetSourcePort(uint16_t Value);
    // Restarts only for RTSP, MJPEG, file and HTTP sources.
    void SetSourceName(const std::string& Value);
    std::string SourceName() const;
    void SetDeviceName(const std::string& Value);
    void SetDeviceIndex(uint16_t Value);
    void SetUserAgent(const std::string& Value);
    void SetFramePerSec(int32_t Fps);
    // Stored only (no window in this build: the handle given to a window sink is always 0).
    void SetControlDest(TObject* AControl) { FControlDest = AControl; }
    // The flip applies from the next delivered frame on, without a restart. Always answers true.
    bool SetFlipHorizontallyFlipVertically(bool H, bool V) {
        Flip.store((H ? 1 : 0) | (V ? 2 : 0));
        return true;
    }
    void SetFlipHorizontally(bool Value) { SetFlipHorizontallyFlipVertically(Value, GetFlipVertically()); }
    void SetFlipVertically(bool Value) { SetFlipHorizontallyFlipVertically(GetFlipHorizontally(), Value); }
    bool GetFlipHorizontally() const { return (Flip.load() & 1) != 0; }
    bool GetFlipVertically() const { return (Flip.load() & 2) != 0; }
    void SetBrightness(int32_t Value) { FBrightness = Value; }
    void SetContrast(int32_t Value) { FContrast = Value; }

    // The launch description the next Play builds from the current settings.
    std::string LaunchDescription();
    // Factory names of the playing pipeline's top-level elements, source first; empty while no
    // pipeline exists. Any thread.
    std::vector<std::string> PipelineElements();

    // ---- fields the owner sets before PlayVideoStream (owner's thread)
    TObject* Owner;                          // Sender of OnLogin
    TObject* ZkCameraEventSender = nullptr;  // Sender of the start, end and login-failed callbacks
    // Bit 0 mirrors every delivered frame left to right, bit 1 turns it upside down; read on
    // GStreamer's streaming thread for each frame.
    std::atomic<int32_t> Flip{0};
    int32_t FBrightness = 0;
    int32_t FContrast = 0;
    TNotifyEvent FBeginDoneVideo;  // stored only
    TNotifyEvent FStartVideoStream;
    TZkCamDoneEvent FDoneVideoStream;
    int32_t FUDPBufferSize = 524288;
    int32_t FLatency = 100;
    int32_t FKBitrate = 2048;
    int32_t FThreads = 0;
    bool FSlicedThreads = false;
    bool FUseVideoScale = false;
    bool FUseQueue = false;
    bool FUseZkCameraBuffer = false;
    bool FAddBorders = false;
    bool FDither = false;
    double FEnvelope = 2.0;
    double FSharpen = 0.0;
    double FSharpness = 1.0;
    TZkGVideoScaleMethod FMethod = zkgvfBilinear;
    bool FAutoRedirectURL = true;
    uint16_t FJPEGQuality = 85;
    std::string FApplicationName;
    int32_t FAuthMaxCount;                 // max(1, glLoginAttemptCount) at construction
    std::string FLaunchString;             // replaces the generated source and decoder; written raw
    std::string FLaunchStringMiddle;       // follows the decoder; written raw
    int32_t FDropFrameDelayThreshold = 0;  // percent of a frame's duration; 100 or less: no dropping
    TZkGVideoFormat SourceVideoFormat;
    TZkGVideoFormat DestVideoFormat;
    std::string UserName;
    std::string UserPassword;  // never logged
    bool SynchronizeNewImage = false;
    TZkMFProxyMode ProxyMode = zkmNoProxy;
    std::string ProxyHost;
    int32_t ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;  // never logged

    // ---- events (called only when assigned; assign them while no pipeline plays)
    TZkGChangeStateEvent FOnChangeState;            // worker thread
    TZkGErrorEvent FOnError;                        // worker thread
    TZkGLogEvent FOnLog;                            // worker thread
    TNotifyEvent FOnPlayed, FOnPaused, FOnStopped;  // never fired
    TZkImageEvent FOnNewImage;                      // streaming thread (main thread with SynchronizeNewImage)
    TZkNewImageDataEvent FOnNewImageData;           // streaming thread, with FUseZkCameraBuffer
    TZkGNewDataEvent FOnNewData;                    // not fired by the 1.x pipeline
    TZkGNeedData FOnNeedData;                       // not asked by the 1.x pipeline
    TZkOnLoginEvent FOnLogin;                       // main thread
    TZkOnLoginFailedEvent FOnLoginFailed;           // worker thread

    // ---- state shared between the threads
    std::atomic<bool> fRun{false};
    std::atomic<bool> fStop{false};
    std::atomic<bool> FReAuthentication{false};
    std::atomic<bool> IsPlay{false};
    std::atomic<int32_t> State{kStateNull};
    std::atomic<TZkGState> FState{zkgsStart};
    std::atomic<int32_t> FErrorCode{0};
    std::atomic<int32_t> FAuthCount{0};
    std::atomic<bool> FInPlay{false};  // the worker runs Play
    bool FLoginResult = false;

    // The streaming-thread halves (called by GStreamer's callbacks).
    void DeliverSample(void* Sample);

protected:
    void Execute() override;

private:
    bool Play();
    bool Stop();
    void HandleBusMessage(void* Message);
    void ChangeState(TZkGState NewState, int32_t Code);
    void GetLogin();
    void Log(const std::string& Text);
    void ReportBuildFailure(const std::string& GstText);
    void Deliver(void* Sample);
    // Gives one frame's rows to OnNewImageData or, through acapture, to OnNewImage.
    void Hand(const uint8_t* Pixels, int64_t Size, int32_t BPP, int32_t Width, int32_t Height);
    TZkGLaunchSettings Snapshot();
    // Stop, store, play again when a pipeline played and Restart is true.
    template <class F>
    void Change(bool Restart, F&& Store);

    // Guards the settings that setters change and the worker reads when it builds. Taken alone.
    mutable TZkMutex FSettingsLock;
    TZkGSourceDevice FSourceDevice ZK_GUARDED_BY(FSettingsLock) = zkgdsVideoTest;
    TZkGDestDevice FDestDevice ZK_GUARDED_BY(FSettingsLock) = zkgddGrabber;
    std::string FDestFile ZK_GUARDED_BY(FSettingsLock);
    TZkGProtocol FDestProtocol ZK_GUARDED_BY(FSettingsLock) = zkgpUDP;
    std::string FDestHost ZK_GUARDED_BY(FSettingsLock);
    uint16_t FDestPort ZK_GUARDED_BY(FSettingsLock) = 7777;
    std::string FUserAgent ZK_GUARDED_BY(FSettingsLock) = "Orbusta";
    std::string FSourceName ZK_GUARDED_BY(FSettingsLock);
    uint16_t FSourcePort ZK_GUARDED_BY(FSettingsLock) = 0;
    uint16_t FDeviceIndex ZK_GUARDED_BY(FSettingsLock) = 0;
    std::string FDeviceName ZK_GUARDED_BY(FSettingsLock);
    TObject* FControlDest = nullptr;

    // Set by the worker thread while it builds and tears down; read by PipelineElements.
    mutable TZkMutex FPipelineLock;
    void* cur_pipeline ZK_GUARDED_BY(FPipelineLock) = nullptr;  // GstElement*, owned
    void* sink = nullptr;                                       // GstElement*, a reference held
    // Time stamp and duration of the previous sample (streaming thread only), nanoseconds.
    uint64_t lastpts = 0;
    uint64_t lastduration = 0;
    // The frame handed to OnNewImage; written on the streaming thread.
    std::unique_ptr<TZkMBitmap> acapture;
    bool FSizeWarned = false;       // streaming thread: a short buffer was logged once
    std::vector<uint8_t> FFlipped;  // streaming thread: the rows of a flipped frame
};

}  // namespace orbusta
