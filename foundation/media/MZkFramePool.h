// The frame pool of a pipeline: frames whose delivery is over are kept and decoded into again,
// so that a decoder that keeps up turns two frames in turn. The pool owns the frames it keeps;
// any stage thread takes and gives frames. A kept frame that is decoded into at a much smaller
// size gives its surplus pixel memory back (TZkMCustomBitmap's resize does that).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TZkMBitmap;

class TZkFramePool {
public:
    // Keeps at most MaxFrames frames; more are freed as they are given back.
    explicit TZkFramePool(size_t MaxFrames) : FMaxFrames(MaxFrames) {}
    TZkFramePool(const TZkFramePool&) = delete;
    TZkFramePool& operator=(const TZkFramePool&) = delete;

    // A frame to decode into: a kept one when there is one, else a new empty one.
    std::shared_ptr<TZkMBitmap> Take();
    // Gives Frame back: kept when the caller held the last reference and there is room, else
    // freed (by the last holder). Nothing for null.
    void Give(std::shared_ptr<TZkMBitmap> Frame);

    // For frames held by value: Into, which has no pixels, gets a kept frame's pixels (it
    // stays empty when none is kept).
    void LendPixels(TZkMBitmap& Into);
    // Takes From's pixels, leaving it without, when there is room; else leaves it alone.
    void KeepPixels(TZkMBitmap& From);

    // Frees every kept frame.
    void Clear();
    size_t Count() const;

private:
    const size_t FMaxFrames;
    // Taken last and alone; nothing is called under it.
    mutable TZkMutex FLock;
    std::vector<std::shared_ptr<TZkMBitmap>> FFrames ZK_GUARDED_BY(FLock);
};

}  // namespace orbusta
