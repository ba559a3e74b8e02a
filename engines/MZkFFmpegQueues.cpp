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
}

bool TZkFFmpegBitmapCollection::PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts) {
    if (FItems.empty()) return false;
    Bitmap = std::move(FItems.front().FBitmap);
    Pts = FItems.front().FPts;
    FItems.pop_front();
    return true;
}

TZkFFmpegBitmapQueueThread::TZkFFmpegBitmapQueueThread(TZkMFFMPEG* Owner) : TThread(true), FOwner(Owner) {}

TZkFFmpegBitmapQueueThread::~TZkFFmpegBitmapQueueThread() {
    Terminate();
    WaitFor();
}

void TZkFFmpegBitmapQueueThread::AddBitmap(const TZkMBitmap& Bitmap, double Pts) {
    {
        TZkGuard guard(FBitmapsLock);
        FBitmaps.AddBitmap(Bitmap, Pts);
    }
    FNewBitmapEvent.SetEvent();
}

bool TZkFFmpegBitmapQueueThread::PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts) {
    TZkGuard guard(FBitmapsLock);
    return FBitmaps.PopBitmap(Bitmap, Pts);
}

bool TZkFFmpegBitmapQueueThread::IsFull() {
    TZkGuard guard(FBitmapsLock);
    return FBitmaps.Count() >= kMaxQueued;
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
        if (!PopBitmap(frame, pts)) {
            FNewBitmapEvent.WaitFor();
            continue;
        }
        if (Terminated()) break;
        double delay = FOwner->ComputeVideoFrameDelay(pts);
        bool drop = FOwner->ShouldDropFrame(delay, isFirst);
        if (FOwner->DoOnDropFrame(drop)) continue;
        int64_t ms = std::llrint(delay * 1000 + 0.5);
        // The wait ends early when the play stops, so a large audio correction cannot hold
        // the teardown.
        if (ms > 1 && FStopEvent.WaitFor(static_cast<uint32_t>(std::min<int64_t>(ms, 24 * 3600 * 1000))) ==
                          TWaitResult::wrSignaled)
            break;
        if (FOwner->OnNewImage) FOwner->OnNewImage(FOwner, frame.get(), pts);
        isFirst = false;
    }
    FOwner->FrameQueueThreadEndEvent()->SetEvent();
}

}  // namespace orbusta
