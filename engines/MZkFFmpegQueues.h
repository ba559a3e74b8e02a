// The frame queue of a play with sound: the playing thread adds copies of decoded frames, the
// queue thread takes them out in order, waits until each is due by the media object's clock,
// drops late ones by its rule and hands the rest to its OnNewImage. Owned and joined by the
// media object; the queue is guarded by its own lock.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/SyncObjs.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

class TZkMBitmap;
class TZkMFFMPEG;

// One queued frame: a copy of its own and its time stamp (seconds).
struct TZkFFmpegBitmapItem {
    std::unique_ptr<TZkMBitmap> FBitmap;
    double FPts = 0;
    void Init(const TZkMBitmap& Bitmap, double Pts);
};

// First in, first out.
class TZkFFmpegBitmapCollection {
public:
    void AddBitmap(const TZkMBitmap& Bitmap, double Pts);
    bool PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts);
    size_t Count() const { return FItems.size(); }

private:
    std::deque<TZkFFmpegBitmapItem> FItems;
};

class TZkFFmpegBitmapQueueThread : public TThread {
public:
    // Frames the queue holds at most before the playing thread stops reading.
    static constexpr size_t kMaxQueued = 10;

    // Created suspended; the media object starts it, stops it with Terminate and joins it.
    explicit TZkFFmpegBitmapQueueThread(TZkMFFMPEG* Owner);
    ~TZkFFmpegBitmapQueueThread() override;

    // Appends a copy (the caller may overwrite its bitmap at once) and wakes the thread.
    void AddBitmap(const TZkMBitmap& Bitmap, double Pts);
    bool PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts);
    // 10 or more frames are queued.
    bool IsFull();
protected:
    void Execute() override;
    // Terminate wakes the thread from its waits (an empty queue, a frame not yet due).
    void TerminatedSet() override;

private:
    std::string FThreadName = "TZkFFmpegBitmapQueueThread";
    TZkMutex FBitmapsLock;  // guards FBitmaps; taken alone, nothing is called under it
    TZkFFmpegBitmapCollection FBitmaps ZK_GUARDED_BY(FBitmapsLock);
    TEvent FNewBitmapEvent{false, false};  // automatic reset; set by AddBitmap and Terminate
    TEvent FStopEvent{true, false};        // set by Terminate; cuts a pacing wait short
    TZkMFFMPEG* FOwner;                    // not owned; outlives the thread
};

}  // namespace orbusta
