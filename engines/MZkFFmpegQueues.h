// The frame queue of a play with sound: the playing thread adds copies of decoded frames, the
// queue thread takes them out in order, waits until each is due by the media object's clock
// (or not at all in its no-delay mode), drops late ones by its rule and hands the rest to its
// OnNewImage. Owned and joined by the media object; the queue is guarded by its own lock.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/SyncObjs.h"
#include "platform/vcl/Thread.h"

namespace orbusta {

class TZkMBitmap;
class TZkMFFMPEG;

// One queued frame: a copy of its own and its time stamp (seconds); FAfterDrop when frames
// before it were dropped from the queue unshown.
struct TZkFFmpegBitmapItem {
    std::unique_ptr<TZkMBitmap> FBitmap;
    double FPts = 0;
    bool FAfterDrop = false;
    void Init(const TZkMBitmap& Bitmap, double Pts);
};

// First in, first out.
class TZkFFmpegBitmapCollection {
public:
    void AddBitmap(const TZkMBitmap& Bitmap, double Pts);
    bool PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts, bool* AfterDrop = nullptr);
    // Frees the oldest frame unshown and marks the one that follows it.
    void DropOldest();
    size_t Count() const { return FItems.size(); }

private:
    std::deque<TZkFFmpegBitmapItem> FItems;
    bool FDropped = false;  // a drop left the queue empty: the next frame added follows it
};

class TZkFFmpegBitmapQueueThread : public TThread {
public:
    // Frames the queue holds at most: the playing thread of a file stops reading at this many;
    // a live stream's frames are added whatever the queue holds, its oldest going.
    static constexpr size_t kMaxQueued = 10;

    // Created suspended; the media object starts it, stops it with Terminate and joins it.
    explicit TZkFFmpegBitmapQueueThread(TZkMFFMPEG* Owner);
    ~TZkFFmpegBitmapQueueThread() override;

    // Appends a copy (the caller may overwrite its bitmap at once) and wakes the thread. With
    // DropOldest a full queue first gives up its oldest frame, unshown; true when one went.
    bool AddBitmap(const TZkMBitmap& Bitmap, double Pts, bool DropOldest = false);
    bool PopBitmap(std::unique_ptr<TZkMBitmap>& Bitmap, double& Pts, bool* AfterDrop = nullptr);
    // 10 or more frames are queued.
    bool IsFull();
    // No more frames come (the input ended): the thread shows what is queued, each at its
    // time, then ends and sets the owner's end event. Terminate still ends it at once.
    void Finish();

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
    std::atomic<bool> FFinishing{false};   // set by Finish: an empty queue ends the thread
    TZkMFFMPEG* FOwner;                    // not owned; outlives the thread
};

}  // namespace orbusta
