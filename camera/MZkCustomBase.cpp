#include "camera/MZkCustomBase.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "camera/MZkCamera.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/SyncObjs.h"

namespace orbusta {

TZkCustomBase::TZkCustomBase(bool CreateSuspended, const std::string& /*Alias*/, TZkCamera* /*Camera*/)
    : TZkBaseThread(CreateSuspended), FVideoDeviceList(nullptr), Frame(std::make_unique<TZkMBitmap>()) {
    // Automatic reset, not signalled: one wake-up per RunVideo, StopVideo or stop request.
    Event = std::make_unique<TEvent>(false, false);
}

TZkCustomBase::~TZkCustomBase() {
    FBeginDoneVideo = nullptr;
    FStartVideoStream = nullptr;
    FEndVideoStream = nullptr;
    EndLoop();
    FVideoDeviceIndex = -1;
}

void TZkCustomBase::EndLoop() {
    // The loop uses this class's members: end it and join the thread before they go.
    vStop.store(true);
    vPlay.store(false);
    if (Started() && !Finished() && std::this_thread::get_id() != ThreadID()) {
        Terminate();
        SignalEvent();
        WaitFor();
    }
}

void TZkCustomBase::SetDebugDataRead(const TZkDataReadDebugEvent& Value) {
    TZkGuard lock(FDebugLock);
    DebugDataRead = Value;
}

void TZkCustomBase::CallDebugDataRead(int64_t Size, const std::string& Text) {
    TZkDataReadDebugEvent event;
    {
        TZkGuard lock(FDebugLock);
        event = DebugDataRead;
    }
    if (event) event(ZkCamera, Size, Text);
}

// ---------------------------------------------------------------------------------------------
// Playing

void TZkCustomBase::RunVideo() {
    vPlay.store(true);
    SignalEvent();
}

void TZkCustomBase::StopVideo() {
    // A pause: the loop keeps running (only destruction ends it), so playing can resume.
    vPlay.store(false);
    SignalEvent();
}

void TZkCustomBase::PlayVideoStream() {
    if (isStartVideo.load() || FAborting.load()) {
        if (ZkCamera != nullptr) ZkCamera->CallClearLastFrame();
        return;
    }
    isStartVideo.store(true);
    BeginDoneVideo();
    Synchronize([this] { StartVideoStream(); });
    if (ZkCamera != nullptr) ZkCamera->CallBeginVideoStream();
    RunVideo();
}

void TZkCustomBase::Stop() {
    if (FAborting.load()) return;
    FAborting.store(true);
    if (isStartVideo.load()) {
        StopVideo();
        // Wait for a frame in progress, so that no frame reaches a consumer after its done
        // call. On the main thread synchronised calls keep running meanwhile.
        FFrameSection.SafeEnter();
        FFrameSection.Release();
        isStartVideo.store(false);
        EndVideoStream();
        if (ZkCamera != nullptr) ZkCamera->CallDoneVideoStream(0);
    }
    vPlay.store(false);
    FAborting.store(false);
}

void TZkCustomBase::BeginDoneVideo() {
    if (FBeginDoneVideo) FBeginDoneVideo(ZkCamera);
}

void TZkCustomBase::StartVideoStream() {
    if (FStartVideoStream) FStartVideoStream(ZkCamera);
}

void TZkCustomBase::EndVideoStream() {
    if (FEndVideoStream) FEndVideoStream(ZkCamera, 0);
}

// ---------------------------------------------------------------------------------------------
// Settings

void TZkCustomBase::SetFramePerSec(double Value) {
    if (!(Value > 0) || !std::isfinite(Value)) return;
    const bool playing = isStartVideo.load();
    if (playing) StopVideo();
    // nearbyint rounds halves to the even neighbour in the default rounding mode.
    const double ms = std::nearbyint(1000.0 / Value);
    const double limited = std::clamp(ms, 1.0, static_cast<double>(std::numeric_limits<int32_t>::max()));
    FInterval.store(static_cast<int32_t>(limited));
    if (playing) RunVideo();
}

void TZkCustomBase::SetZoomPercent(int32_t Value) {
    if (Value < kMinZoomPercent || Value > kMaxZoomPercent) return;
    FZoomPercent.store(Value);
}

bool TZkCustomBase::SetFlipHorizontallyFlipVertically(bool Horizontal, bool Vertical) {
    Flip.store((Horizontal ? 1 : 0) | (Vertical ? 2 : 0));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The pacing loop

void TZkCustomBase::TerminatedSet() {
    TZkBaseThread::TerminatedSet();
    SignalEvent();
}

void TZkFramePacer::Restart() { FDue = ZkMGetTickCount(); }

int64_t TZkFramePacer::Next(int64_t Interval) {
    const int64_t now = ZkMGetTickCount();
    FDue = ZkSatAdd(FDue, Interval);
    // Even the frame after this one is overdue: start again from now rather than catch up.
    if (ZkSatSub(now, FDue) >= Interval) FDue = now;
    return std::max<int64_t>(1, ZkSatSub(FDue, now));
}

void TZkCustomBase::Execute() {
    IsState.store(zktsRun);
    SetName();
    TZkFramePacer pacer;
    pacer.Restart();
    int64_t wait = pacer.Next(FInterval.load());
    for (;;) {
        const TWaitResult result = Event->WaitFor(static_cast<uint32_t>(wait));
        if (Terminated()) break;
        // A signal (play, pause, a new rate) makes a frame now and schedules from it.
        if (result == wrSignaled) pacer.Restart();
        const bool woke = result == wrSignaled || result == wrTimeout;
        if (woke) {
            if (vPlay.load() && !vStop.load()) {
                TCriticalSectionGuard frame(FFrameSection);
                // Stop may have paused the loop while it waited for the section.
                if (vPlay.load() && !vStop.load()) {
                    try {
                        NextFrame();
                    } catch (...) {
                        // A frame the application failed to draw is dropped; the next one follows.
                        ZkLogCurrentException(zkllWarning, zklcCamera,
                                              "the application's frame handler raised; the frame is dropped");
                    }
                }
            }
            Event->ResetEvent();
        }
        // What NextFrame cost and how late the loop woke both come off the next wait.
        wait = pacer.Next(FInterval.load());
        if (!woke || vStop.load() || Terminated()) break;
    }
    IsState.store(zktsFinish);
}

}  // namespace orbusta
