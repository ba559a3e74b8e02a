// The frame queue thread of a play with sound.
#include "engines/MZkFFmpegQueues.h"

#include <pthread.h>

#include <cmath>

#include "engines/MZkFFMPEGObject.h"
#include "foundation/imaging/MZkBitmap.h"

namespace orbusta {

void TZkFFmpegBitmapItem::Init(const TZkMBitmap& Bitmap, double Pts) {
    FBitmap = std::make_unique<TZkMBitmap>(Bitmap);
    FPts = Pts;
}

void TZkFFmpegBitmapCollection::AddBitmap(const TZkMBitmap& Bitmap, double Pts) {
    FItems.emplace_back();
    FItems.back().Init(Bitmap, Pts);
    FItems.back().FAfterDrop = FDropped;
    FDropped = false;
}

bool TZkFFmpegBitmapCollection::PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts, bool* AfterDrop) {
    if (FItems.empty()) return false;
    Bitmap = std::move(FItems.front().FBitmap);
    Pts = FItems.front().FPts;
    if (AfterDrop) *AfterDrop = FItems.front().FAfterDrop;
    FItems.pop_front();
    return true;
}

void TZkFFmpegBitmapCollection::DropOldest() {
    if (FItems.empty()) return;
    FItems.pop_front();
    if (FItems.empty()) FDropped = true;
    else FItems.front().FAfterDrop = true;
}

TZkFFmpegBitmapQueueThread::TZkFFmpegBitmapQueueThread(TZkMFFMPEG* Owner) : TThread(true), FOwner(Owner) {}

TZkFFmpegBitmapQueueThread::~TZkFFmpegBitmapQueueThread() {
    Terminate();
    WaitFor();
}

bool TZkFFmpegBitmapQueueThread::AddBitmap(const TZkMBitmap& Bitmap, double Pts, bool DropOldest) {
    bool dropped = false;
    {
        TZkGuard guard(FBitmapsLock);
        if (DropOldest && FBitmaps.Count() >= kMaxQueued) {
            FBitmaps.DropOldest();
            dropped = true;
        }
        FBitmaps.AddBitmap(Bitmap, Pts);
    }
    FNewBitmapEvent.SetEvent();
    return dropped;
}

bool TZkFFmpegBitmapQueueThread::PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts, bool* AfterDrop) {
    TZkGuard guard(FBitmapsLock);
    return FBitmaps.PopBitmap(Bitmap, Pts, AfterDrop);
}

bool TZkFFmpegBitmapQueueThread::IsFull() {
    TZkGuard guard(FBitmapsLock);
    return FBitmaps.Count() >= kMaxQueued;
}

void TZkFFmpegBitmapQueueThread::Finish() {
    FFinishing.store(true);
    FNewBitmapEvent.SetEvent();
}

void TZkFFmpegBitmapQueueThread::TerminatedSet() {
    FStopEvent.SetEvent();
    FNewBitmapEvent.SetEvent();
}

void TZkFFmpegBitmapQueueThread::Execute() {
    // Thread names are limited to 15 characters.
    pthread_setname_np(pthread_self(), FThreadName.substr(0, 15).c_str());
    bool isFirst = true;
    while (!Terminated()) {
        std::unique_ptr<TZkMBitmap> frame;
        double pts = 0;
        bool afterDrop = false;
        if (!PopBitmap(frame, pts, &afterDrop)) {
            // Finish sets its flag before it wakes the thread: an empty queue seen after the
            // wake-up is the end.
            if (FFinishing.load()) break;
            FNewBitmapEvent.WaitFor();
            continue;
        }
        if (Terminated()) break;
        // Frames dropped from a full queue take no time: the next one is due one frame after
        // the last shown, so the display catches up with the stream instead of waiting out
        // the gap (and filling the queue again).
        double delay = FOwner->ComputeVideoFrameDelay(pts, afterDrop);
        bool drop = FOwner->ShouldDropFrame(delay, isFirst);
        if (FOwner->DoOnDropFrame(drop)) continue;
        int64_t ms = std::llrint(delay * 1000 + 0.5);
        // In the no-delay mode a frame is shown as soon as it is decoded, as without sound.
        // The wait ends early when the play stops, so a large audio correction cannot hold
        // the teardown.
        if (!FOwner->ActiveNoDelay() && ms > 1 &&
            FStopEvent.WaitFor(static_cast<uint32_t>(std::min<int64_t>(ms, 24 * 3600 * 1000))) ==
                TWaitResult::wrSignaled)
            break;
        if (FOwner->OnNewImage) FOwner->OnNewImage(FOwner, frame.get(), pts);
        isFirst = false;
    }
    FOwner->FrameQueueThreadEndEvent()->SetEvent();
}

}  // namespace orbusta
