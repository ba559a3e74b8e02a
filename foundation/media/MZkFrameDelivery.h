// The delivery end of a frame pipeline (the camera's and the network receiver's): the fan-out
// of one frame to a source's viewers, senders and recorders, and the snapshot of the newest
// frame. The source owns the registries, its draw stage owns the delivery and the snapshot;
// deliveries run on the draw stage's thread (or a caller's, one at a time), snapshots are read
// from any thread. Lock order: see docs/threads.md.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/media/MZkConsumerRegistry.h"
#include "foundation/media/MZkFramePool.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TObject;
class TZkImageWrapper;
class TZkMBitmap;

// The fan-out of frames to the registered consumers, outside the registry locks: a consumer
// is never called after its unregister call returned, and may unregister from its intake.
class TZkFrameDelivery {
public:
    // Sender: the Sender of every intake call (the source). The registries are the source's.
    TZkFrameDelivery(TObject* Sender, const TZkConsumerRegistry& Views, const TZkConsumerRegistry& Senders,
                     const TZkConsumerRegistry& Recorders);
    ~TZkFrameDelivery();
    TZkFrameDelivery(const TZkFrameDelivery&) = delete;
    TZkFrameDelivery& operator=(const TZkFrameDelivery&) = delete;

    // Hands Frame to every viewer not showing full screen, every sender and every recorder,
    // in that order. Senders get SenderImage when given (a wrapper that holds Frame), else a
    // copy of Frame in the delivery's own wrapper. One delivery at a time (the caller's pass
    // lock serialises them); Frame is the caller's and valid during the call only.
    void Deliver(TZkMBitmap& Frame, TZkImageWrapper* SenderImage, const TGUID& GUID, uint16_t VideoIndex,
                 bool IsCamera);
    // Whether any consumer is registered.
    bool HasConsumers() const;

private:
    TObject* const FSender;
    const TZkConsumerRegistry& FViews;
    const TZkConsumerRegistry& FSenders;
    const TZkConsumerRegistry& FRecorders;
    // The copy handed to senders; the delivering thread's (created on first use).
    std::unique_ptr<TZkImageWrapper> FSenderImage;
};

// A frame event of a source (the application's handler): set on the main thread, read by the
// delivering thread, which calls a copy outside the lock, so a handler may set it again.
template <class TFn>
class TZkFrameEvent {
public:
    void Set(const TFn& Value) {
        TZkGuard lock(FLock);
        FFn = Value;
    }
    TFn Get() const {
        TZkGuard lock(FLock);
        return FFn;
    }

private:
    // Guards FFn only; taken alone.
    mutable TZkMutex FLock;
    TFn FFn ZK_GUARDED_BY(FLock);
};

// The snapshot of the newest frame handed to a draw stage: the frame itself is kept by
// reference while consumers only read it, and copied only when a snapshot is asked for. Any
// thread reads it; the draw thread keeps it.
class TZkFrameSnapshot {
public:
    // Kept frames go back to Pool once a newer one is handed in.
    explicit TZkFrameSnapshot(TZkFramePool& Pool);
    ~TZkFrameSnapshot();
    TZkFrameSnapshot(const TZkFrameSnapshot&) = delete;
    TZkFrameSnapshot& operator=(const TZkFrameSnapshot&) = delete;

    // A newer frame was queued: it is the snapshot from now on, and the delivered frame kept
    // until now goes back to the pool (at once when nobody holds it, else when its delivery
    // ends), so that a decoder that keeps up writes two frames in turn.
    void Queued(const std::shared_ptr<TZkMBitmap>& Frame, double Time);
    // A frame delivered at once, on the caller's thread: the snapshot is a copy of it.
    void Delivered(const TZkMBitmap& Frame, double Time);
    // Frame is about to be delivered: when it is still the newest, it is kept as it is
    // (ByReference: consumers only read it), or first copied (a frame event may draw on it;
    // the copy is made outside the lock, so the intake is not held up). Draw thread only.
    void Keep(const std::shared_ptr<TZkMBitmap>& Frame, bool ByReference);
    // Copies the snapshot into Into with its time; false (Into and Time untouched) before the
    // first frame.
    bool CopyTo(TZkMBitmap& Into, double& Time) const;

private:
    TZkFramePool& FPool;
    // Taken alone, or after the draw stage's image lock; only the pool's lock comes after it.
    mutable TZkMutex FLock;
    std::shared_ptr<TZkMBitmap> FPending ZK_GUARDED_BY(FLock);  // newest frame, not yet delivered
    double FPendingTime ZK_GUARDED_BY(FLock) = 0;
    std::shared_ptr<TZkMBitmap> FKept ZK_GUARDED_BY(FLock);  // delivered frame kept as it is
    std::unique_ptr<TZkMBitmap> FCopy ZK_GUARDED_BY(FLock);  // copy, when none is kept
    double FTime ZK_GUARDED_BY(FLock) = 0;                   // time of FKept or FCopy
    // The next copy, made outside the lock; Keep's thread only.
    std::unique_ptr<TZkMBitmap> FSpare;
};

}  // namespace orbusta
