// The base of the camera's frame-pacing local sources (application-fed player, desktop grabber):
// a worker thread that, while told to play, calls NextFrame once per frame interval. The camera
// owns its worker (std::unique_ptr) and links itself in; the worker owns its frame and device
// list. Control calls run on the main thread; the pacing loop and NextFrame run on the worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/StringList.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TZkCamera;
class TZkMBitmap;

// The pacing loop's schedule, on the library's tick clock. Each frame falls due one interval
// after the previous frame's due time, not after the moment the loop woke, so a late wake-up
// is made up by a shorter wait after it and the rate holds. A schedule that has fallen a whole
// interval behind starts again from now: the missed frames are dropped, never sent as a burst.
// Used by one thread (the pacing loop's).
class TZkFramePacer {
public:
    // A frame is made now (the loop starts, or a wake-up restarts the stream).
    void Restart();
    // The frame that was due is made: milliseconds (at least 1) until the next one is due.
    int64_t Next(int64_t Interval);
    int64_t Due() const { return FDue; }

private:
    int64_t FDue = 0;  // tick of the frame last made, as scheduled
};

class TZkCustomBase : public TZkBaseThread {
public:
    // Neutral image settings of a worker: brightness and contrast at these values leave the
    // picture as the source made it.
    static constexpr int32_t kNeutralBrightness = 96;
    static constexpr int32_t kNeutralContrast = 4;
    static constexpr int32_t kMinZoomPercent = 1;
    static constexpr int32_t kMaxZoomPercent = 10000;

    // Created suspended when asked; Alias and Camera are not kept (the camera links itself
    // through SetCamera after creation).
    TZkCustomBase(bool CreateSuspended, const std::string& Alias, TZkCamera* Camera);
    // Ends the pacing loop and joins the thread before the frame and the lists go.
    ~TZkCustomBase() override;

    // ---- the camera link and its callbacks (main thread, before and while playing)
    void SetCamera(TZkCamera* Camera) { ZkCamera = Camera; }
    TZkCamera* Camera() const { return ZkCamera; }
    TNotifyEvent FBeginDoneVideo;     // the camera's OnVideoStart
    TNotifyEvent FStartVideoStream;   // the camera's OnStartVideoStream
    TZkCamDoneEvent FEndVideoStream;  // the camera's OnEndVideoStream
    // The camera's debug event; called on the worker thread, so it is set under a lock.
    void SetDebugDataRead(const TZkDataReadDebugEvent& Value);

    // ---- playing (main thread)
    // Not playing and not stopping: the playing flag is set, the begin callback fires, the start
    // callback fires as a synchronised call, the camera's consumers hear the stream begin, and
    // frames are produced. Otherwise only the viewers' last frame is cleared.
    virtual void PlayVideoStream();
    // Playing: frames stop (a frame in progress is finished first), the playing flag clears, the
    // end callback and the consumers' done call run with status 0. The pacing loop stays alive,
    // so PlayVideoStream may start it again.
    void Stop();
    virtual bool IsVideoPlaying() { return isStartVideo.load(); }
    // Lets the loop produce frames / pauses it; both wake the loop.
    virtual void RunVideo();
    virtual void StopVideo();

    // ---- settings (main thread; read by the worker)
    // Interval := 1000 / Value rounded to the nearest integer (halves to the even neighbour), at
    // least 1 ms; rates that are not positive numbers are ignored. A playing worker restarts.
    virtual void SetFramePerSec(double Value);
    int32_t Interval() const { return FInterval.load(); }
    virtual void SetBrightness(int32_t Value) { FBrightness.store(Value); }
    virtual void SetContrast(int32_t Value) { FContrast.store(Value); }
    int32_t Brightness() const { return FBrightness.load(); }
    int32_t Contrast() const { return FContrast.load(); }
    // Values outside 1..10000 are ignored.
    void SetZoomPercent(int32_t Value);
    int32_t ZoomPercent() const { return FZoomPercent.load(); }
    virtual void SetVideoResolution(TZkVideoResolution Value) = 0;
    TZkVideoResolution VideoResolution() const { return FVideoResolution; }
    int32_t ResWidth() const { return FResWidth.load(); }
    int32_t ResHeight() const { return FResHeight.load(); }
    const std::string& Alias() const { return FAlias; }

    // Flip bits: bit 0 horizontal, bit 1 vertical.
    virtual bool GetFlipHorizontally() { return (Flip.load() & 1) != 0; }
    virtual bool GetFlipVertically() { return (Flip.load() & 2) != 0; }
    virtual void SetFlipHorizontally(bool Value) { SetFlipHorizontallyFlipVertically(Value, GetFlipVertically()); }
    virtual void SetFlipVertically(bool Value) { SetFlipHorizontallyFlipVertically(GetFlipHorizontally(), Value); }
    virtual bool SetFlipHorizontallyFlipVertically(bool Horizontal, bool Vertical);

    // ---- devices
    virtual int32_t GetVideoDeviceCount() = 0;
    virtual std::string GetVideoDeviceList(int32_t Index) = 0;
    virtual void SetVideoDeviceIndex(int32_t Index) = 0;
    int32_t VideoDeviceIndex() const { return FVideoDeviceIndex; }
    virtual void CreateVideoDeviceList() = 0;
    virtual void SetVideoDevice(int32_t Index) = 0;
    virtual void FillVideoDeviceList(TStringList& Strings) = 0;

    // ---- the three callbacks with the camera as Sender (end with status 0); main thread
    void BeginDoneVideo();
    void StartVideoStream();
    void EndVideoStream();

protected:
    // One frame; runs on the worker thread while playing.
    virtual void NextFrame() = 0;
    // The pacing loop.
    void Execute() override;
    // Termination also ends the pacing loop's wait.
    void TerminatedSet() override;
    // Calls the debug event when assigned (worker thread).
    void CallDebugDataRead(int64_t Size, const std::string& Text);
    // Ends the pacing loop and joins the thread; every derived destructor calls it first, so
    // NextFrame never runs on a half-destroyed worker.
    void EndLoop();

    // Set at creation, changed by the setters on the main thread.
    int32_t FVideoDeviceIndex = 0;
    std::atomic<int32_t> FBrightness{kNeutralBrightness};
    std::atomic<int32_t> FContrast{kNeutralContrast};
    std::unique_ptr<TStringList> FVideoDeviceList;  // made by CreateVideoDeviceList
    TZkVideoResolution FVideoResolution = zk160_120;
    std::atomic<int32_t> FZoomPercent{100};
    std::string FAlias;
    std::atomic<int32_t> Flip{0};
    std::atomic<int32_t> FResWidth{160};
    std::atomic<int32_t> FResHeight{120};
    TZkCamera* ZkCamera = nullptr;  // not owned; the camera owns this worker

    // Playing state: written on the main thread, read by the loop.
    std::atomic<bool> FAborting{false};     // a Stop is in progress
    std::atomic<bool> vStop{false};         // ends the pacing loop (destruction only)
    std::atomic<bool> vPlay{false};         // frames are produced while set
    std::atomic<bool> isStartVideo{false};  // the playing flag
    std::atomic<int32_t> FInterval{1000};   // frame interval in milliseconds

    // Used only by the worker thread.
    std::unique_ptr<TZkMBitmap> Frame;
    std::unique_ptr<TZkMBitmap> acapture;  // capture scratch frame of grabbers

private:
    // Held by the loop for each NextFrame; Stop enters it once to wait for a frame in progress.
    TZkCriticalSection FFrameSection;
    TZkMutex FDebugLock;  // guards DebugDataRead; the event is copied out and called without it
    TZkDataReadDebugEvent DebugDataRead ZK_GUARDED_BY(FDebugLock);
};

}  // namespace orbusta
