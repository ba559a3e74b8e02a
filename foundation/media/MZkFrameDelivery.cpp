/*
 * Hands one frame in turn to viewers, senders and recorders, and keeps the newest frame readable
 * from other threads. A queued frame enters the snapshot as pending; Keep, called before its
 * delivery, turns it into a kept reference or a private copy, while Delivered copies at once and
 * drops a pending one. A pending and a kept frame never coexist: Queued and Delivered empty the
 * kept slot, and Keep clears the pending one. Replaced frames are given to the pool after the
 * snapshot's lock is released.
 */
#include "foundation/media/MZkFrameDelivery.h"

#include <utility>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkMediaConsumers.h"

namespace orbusta {

// ---------------------------------------------------------------------------------------------
// TZkFrameDelivery

TZkFrameDelivery::TZkFrameDelivery(TObject* Sender, const TZkConsumerRegistry& Views,
                                   const TZkConsumerRegistry& Senders, const TZkConsumerRegistry& Recorders)
    : FSender(Sender), FViews(Views), FSenders(Senders), FRecorders(Recorders) {}

// Defined here, where TZkImageWrapper is a complete type, because the unique_ptr member needs that
// to delete it.
TZkFrameDelivery::~TZkFrameDelivery() = default;

// Each registry is asked under its own lock in turn, so the answer can be outdated as soon as it
// is returned.
bool TZkFrameDelivery::HasConsumers() const { return !FViews.Empty() || !FSenders.Empty() || !FRecorders.Empty(); }

void TZkFrameDelivery::Deliver(TZkMBitmap& Frame, TZkImageWrapper* SenderImage, const TGUID& GUID, uint16_t VideoIndex,
                               bool IsCamera) {
    FViews.ForEachOf<IZkCamViewer>([&](IZkCamViewer& View) {
        if (!View.ViewerFullScreen()) View.ViewerGetImageBMP(FSender, &Frame, GUID, VideoIndex, IsCamera);
    });
    FSenders.ForEachOf<IZkSenderIntake>([&](IZkSenderIntake& Sender) {
        TZkImageWrapper* wrapper = SenderImage;
        if (wrapper == nullptr) {
            // A sender may change what it is handed: each gets a fresh copy.
            if (!FSenderImage) FSenderImage = std::make_unique<TZkImageWrapper>();
            FSenderImage->GetBitmap()->AssignZkMBitmap(Frame);
            wrapper = FSenderImage.get();
        }
        Sender.SenderGetImage(FSender, wrapper, GUID, VideoIndex);
    });
    FRecorders.ForEachOf<IZkRecorderIntake>(
        [&](IZkRecorderIntake& Recorder) { Recorder.RecorderGetImage(FSender, &Frame, GUID, VideoIndex); });
}

// ---------------------------------------------------------------------------------------------
// TZkFrameSnapshot

TZkFrameSnapshot::TZkFrameSnapshot(TZkFramePool& Pool) : FPool(Pool) {}

TZkFrameSnapshot::~TZkFrameSnapshot() = default;

void TZkFrameSnapshot::Queued(const std::shared_ptr<TZkMBitmap>& Frame, double Time) {
    std::shared_ptr<TZkMBitmap> old;
    {
        TZkGuard lock(FLock);
        FPending = Frame;
        FPendingTime = Time;
        old = std::move(FKept);
    }
    FPool.Give(std::move(old));
}

void TZkFrameSnapshot::Delivered(const TZkMBitmap& Frame, double Time) {
    std::shared_ptr<TZkMBitmap> old;
    {
        TZkGuard lock(FLock);
        if (!FCopy) FCopy = std::make_unique<TZkMBitmap>();
        FCopy->AssignZkMBitmap(Frame);
        FTime = Time;
        // A frame still pending is no longer the newest; a later Keep for it finds no match and
        // leaves this copy in place.
        FPending.reset();
        old = std::move(FKept);
    }
    FPool.Give(std::move(old));
}

void TZkFrameSnapshot::Keep(const std::shared_ptr<TZkMBitmap>& Frame, bool ByReference) {
    {
        TZkGuard lock(FLock);
        if (FPending != Frame) return;
        if (ByReference) {
            // The frame kept before went back to the pool when this one was queued.
            FKept = Frame;
            FTime = FPendingTime;
            FPending.reset();
            return;
        }
    }
    // The frame is not touched until it has been copied, and is delivered only afterwards.
    if (!FSpare) FSpare = std::make_unique<TZkMBitmap>();
    FSpare->AssignZkMBitmap(*Frame);
    TZkGuard lock(FLock);
    if (FPending != Frame) return;  // a newer frame came in meanwhile
    // The old copy becomes the next spare, so two bitmaps alternate and a reader never meets one
    // half written.
    std::swap(FCopy, FSpare);
    FTime = FPendingTime;
    FPending.reset();
}

bool TZkFrameSnapshot::CopyTo(TZkMBitmap& Into, double& Time) const {
    // Held through the whole copy, so that Delivered cannot overwrite FCopy while it is being
    // read.
    TZkGuard lock(FLock);
    // FKept is asked before FCopy because an older copy can remain beside it, as when one frame
    // was copied and the next kept by reference.
    const TZkMBitmap* source = FPending ? FPending.get() : FKept ? FKept.get() : FCopy.get();
    if (source == nullptr) return false;
    Into.AssignZkMBitmap(*source);
    Time = FPending ? FPendingTime : FTime;
    return true;
}

}  // namespace orbusta
