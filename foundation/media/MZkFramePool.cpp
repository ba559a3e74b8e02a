#include "foundation/media/MZkFramePool.h"

#include <utility>

#include "foundation/imaging/MZkBitmap.h"

namespace orbusta {

std::shared_ptr<TZkMBitmap> TZkFramePool::Take() {
    {
        TZkGuard lock(FLock);
        if (!FFrames.empty()) {
            std::shared_ptr<TZkMBitmap> frame = std::move(FFrames.back());
            FFrames.pop_back();
            return frame;
        }
    }
    return std::make_shared<TZkMBitmap>();
}

void TZkFramePool::Give(std::shared_ptr<TZkMBitmap> Frame) {
    if (!Frame) return;
    TZkGuard lock(FLock);
    // A reference given back is dropped under the lock: the holder that later finds the frame
    // unique here, under the same lock, then sees every read made through the dropped one
    // done, before the frame is filled again.
    if (Frame.use_count() == 1 && FFrames.size() < FMaxFrames) {
        FFrames.push_back(std::move(Frame));
        return;
    }
    Frame.reset();
}

void TZkFramePool::LendPixels(TZkMBitmap& Into) {
    std::shared_ptr<TZkMBitmap> frame;
    {
        TZkGuard lock(FLock);
        if (FFrames.empty()) return;
        frame = std::move(FFrames.back());
        FFrames.pop_back();
    }
    Into.SwapPixels(*frame);
}

void TZkFramePool::KeepPixels(TZkMBitmap& From) {
    if (From.IsEmpty()) return;
    {
        TZkGuard lock(FLock);
        if (FFrames.size() >= FMaxFrames) return;
    }
    auto frame = std::make_shared<TZkMBitmap>();
    frame->SwapPixels(From);
    Give(std::move(frame));
}

void TZkFramePool::Clear() {
    std::vector<std::shared_ptr<TZkMBitmap>> gone;
    TZkGuard lock(FLock);
    gone.swap(FFrames);
}

size_t TZkFramePool::Count() const {
    TZkGuard lock(FLock);
    return FFrames.size();
}

}  // namespace orbusta
