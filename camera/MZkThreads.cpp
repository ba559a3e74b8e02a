/*
 * Carries a camera's data through three stages, each with its own thread: TZkGetData takes in
 * bytes, TZkDecodeImage finds the JPEG images in them or accepts raw bitmaps, and TZkDrawImage
 * hands the decoded frames to event handlers and consumers. Each stage has an intake guarded by a
 * briefly held critical section and a longer lock held for a whole pass; buffers are mostly
 * swapped between stages rather than copied. Locks are taken from the first stage towards the
 * last. Clearing raises FStopping before it asks for the long lock, so that waits inside a running
 * pass end early.
 */
#include "camera/MZkThreads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkGraphicFuncs.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/JpegImage.h"

namespace orbusta {

namespace {

// Holds a lock that the main thread must enter without blocking its loop.
using TSafeGuard = TZkSafeGuard;

// Lends a buffer to a memory stream for as long as it lives, so that the stream reads the
// bytes where they lie; the buffer comes back however the scope is left.
class TLentBuffer {
public:
    // Exchange swaps the two buffers, so while this object lives, Buffer holds whatever the stream
    // had before. Code in the scope has to read the bytes through the stream and must not resize
    // the buffer.
    TLentBuffer(TMemoryStream& Stream, std::vector<uint8_t>& Buffer) : FStream(Stream), FBuffer(Buffer) {
        FStream.Exchange(FBuffer);
    }
    ~TLentBuffer() { FStream.Exchange(FBuffer); }
    TLentBuffer(const TLentBuffer&) = delete;
    TLentBuffer& operator=(const TLentBuffer&) = delete;

private:
    TMemoryStream& FStream;
    std::vector<uint8_t>& FBuffer;
};

int64_t RoundedInterval(double FramePerSec) {
    // Written as a negated comparison so that NaN gives 0 as well, like zero and negative rates. A
    // result of 0 means no pacing; 30 frames per second give 33 ms.
    if (!(FramePerSec > 0)) return 0;
    const double ms = std::round(1000.0 / FramePerSec);
    // The cap keeps the conversion defined for tiny rates, whose interval might not fit an
    // int64_t.
    return ms > 1e12 ? int64_t{1000000000000} : static_cast<int64_t>(ms);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkDrawImage

TZkDrawImage::TZkDrawImage(TObject* Owner, const TZkConsumerList& CamViews, const TZkConsumerList& CamSenders,
                           const TZkConsumerList& CamRecorders, const TGUID& GUID)
    : Owner(Owner),
      FDelivery(Owner, CamViews, CamSenders, CamRecorders),
      FGUID(GUID),
      DrawStartTime(ZkMGetTickCount()) {
    LastTickDraw = DrawStartTime;
}

TZkDrawImage::~TZkDrawImage() {
    // The thread uses the members below: it ends before they go.
    StopAndJoin();
    TSafeGuard guard(FFileSection);
    wcF.reset();
}

void TZkDrawImage::Run() { StartThread(this); }

void TZkDrawImage::StopThread() {
    // Set before the base class stops the thread, so that a wait for room, a pacing wait or a
    // delivery loop sees it and gives up. It is lowered again afterwards, so that the stage can be
    // run anew.
    FStopping.store(true);
    TZkPipelineStage::StopThread();
    FStopping.store(false);
}

int64_t TZkDrawImage::GetStartTime() const { return ZkMGetTickCount() - DrawStartTime; }

// Called with FSection held. Both queued frames and those sent through OutputImageProtected move
// the same LastTickCount, so the result is the time since the last frame by either route. A
// backward or overlong gap comes out as 0, which DisplayFrames takes for the start of a new run.
int64_t TZkDrawImage::TakeDiffTimeLocked() {
    const int64_t now = ZkMGetTickCount();
    const int64_t diff = now - LastTickCount;
    LastTickCount = now;
    const int32_t index = FFrameIndex.load();
    // The index goes back to 0 just before the largest int32_t, so that it never overflows into
    // negative numbers.
    FFrameIndex.store(index >= 0x7FFFFFFE ? 0 : index + 1);
    FLastFrameTick.store(now);
    return (diff < 0 || diff > kMaxDiffTimeMs) ? 0 : diff;
}

std::shared_ptr<TZkMBitmap> TZkDrawImage::TakeFreeFrame() { return FPool.Take(); }

void TZkDrawImage::QueueLocked(std::shared_ptr<TZkMBitmap> Frame, double Time) {
    TQueuedFrame item;
    item.DiffTime = TakeDiffTimeLocked();
    item.StartTime = GetStartTime();
    item.QueuedTick = ZkMGetTickCount();
    item.Pts = Time;
    item.Frame = std::move(Frame);
    // The newest frame is the snapshot; an older one that was still waiting is not needed.
    FSnapshot.Queued(item.Frame, Time);
    // Without latency there is room for one frame, so a new frame replaces one that still waits.
    // With latency the oldest go until the new one fits, and the queue never grows past
    // kMaxLatencyFrames.
    const size_t limit = FLatency.load() != 0 ? kMaxLatencyFrames : 1;
    while (tmp.size() >= limit) {
        std::shared_ptr<TZkMBitmap> dropped = std::move(tmp.front().Frame);
        tmp.pop_front();
        Recycle(std::move(dropped));
    }
    tmp.push_back(std::move(item));
    FQueued.store(static_cast<int32_t>(tmp.size()));
}

void TZkDrawImage::AddToBuffer(std::shared_ptr<TZkMBitmap> Frame, double Time) {
    if (!Frame || Frame->IsEmpty()) return;
    {
        TCriticalSectionGuard guard(FSection);
        QueueLocked(std::move(Frame), Time);
    }
    // Signalled after the lock is released, so that the woken draw thread does not run straight
    // into it.
    SignalEvent();
}

void TZkDrawImage::AddToBuffer(const TZkMBitmap& Frame, double Time) {
    if (Frame.IsEmpty()) return;
    // The copy into a pooled frame is made before FSection is taken, so that a large picture does
    // not hold up the queue.
    std::shared_ptr<TZkMBitmap> copy = TakeFreeFrame();
    copy->AssignZkMBitmap(Frame);
    AddToBuffer(std::move(copy), Time);
}

// Returning does not promise room: a stop, an abort or a draw thread that is not running also ends
// the wait. A frame added then pushes out the oldest as usual. The decoder calls this in file
// mode, where frames should wait rather than be dropped.
void TZkDrawImage::WaitForRoom(const std::function<bool()>& Abort) {
    const size_t limit = FLatency.load() != 0 ? kMaxLatencyFrames : 1;
    auto done = [&] {
        return static_cast<size_t>(FQueued.load()) < limit || Terminated() || FStopping.load() || Abort();
    };
    // Bounded slices: a draw thread that was never started must not keep the caller forever.
    while (!done()) {
        if (!Started() || Finished()) return;
        FSignal.WaitFor(kStoppingIdleMs, done);
    }
}

void TZkDrawImage::Clear() {
    // Raised before the queue is emptied: a DisplayFrames pass under way compares this count
    // before each frame and leaves out the rest of its batch. The frame being delivered at that
    // moment is still finished.
    FClearCount.fetch_add(1);
    TCriticalSectionGuard guard(FSection);
    while (!tmp.empty()) {
        std::shared_ptr<TZkMBitmap> frame = std::move(tmp.front().Frame);
        tmp.pop_front();
        Recycle(std::move(frame));
    }
    FQueued.store(0);
    // Wakes a caller in WaitForRoom, for which the queue now has room.
    FSignal.Notify();
}

// While the display lock is held, neither the draw thread nor OutputImageProtected can deliver a
// frame, and the handlers cannot be exchanged. The image lock below stops only queueing and taking
// from the queue. Each lock must be paired with its unlock.
void TZkDrawImage::LockDisplay() { FDisplaySection.SafeEnter(); }
void TZkDrawImage::UnlockDisplay() { FDisplaySection.Release(); }
void TZkDrawImage::LockImage() { FSection.Acquire(); }
void TZkDrawImage::UnlockImage() { FSection.Release(); }

void TZkDrawImage::SetFrameEvents(const TZkImageEvent& AOnGetImage, const TZkGetImageExEvent& AOnGetImageEx) {
    TSafeGuard guard(FDisplaySection);
    OnGetImage = AOnGetImage;
    OnGetImageEx = AOnGetImageEx;
    // Stored before UpdateConsumers, which reads it. The display lock keeps a delivery from seeing
    // one new handler beside one old one.
    FHasFrameEvents.store(static_cast<bool>(OnGetImage) || static_cast<bool>(OnGetImageEx));
    UpdateConsumers();
}

void TZkDrawImage::SetOnGetRegions(const TZkGetRegionsEvent& Value) {
    TSafeGuard guard(FDisplaySection);
    OnGetRegions = Value;
}

// The result is kept in a flag and worked out only here, so a change among the delivery's
// consumers shows in it after the next call.
void TZkDrawImage::UpdateConsumers() { FHasConsumers.store(FHasFrameEvents.load() || FDelivery.HasConsumers()); }

void TZkDrawImage::SetFileInfo(const std::string& AFileName, bool AToFile) {
    TSafeGuard guard(FFileSection);
    FileName = AFileName;
    if (!AToFile) {
        wcF.reset();
    } else if (!wcF) {
        // fmCreate empties a file that exists, so the stream is made only when none is open. While
        // one is open, a new name is merely stored; it takes effect after the stream has been
        // closed with AToFile false.
        wcF = std::make_unique<TFileStream>(FileName, fmCreate);
    }
}

bool TZkDrawImage::FileOpen() const {
    TSafeGuard guard(FFileSection);
    return static_cast<bool>(wcF);
}

// ---- delivery

void TZkDrawImage::OutputImageProtected(TZkMBitmap& Frame, double Time) {
    int64_t diff = 0;
    FSnapshot.Delivered(Frame, Time);
    {
        // FSection covers only the timing and is released before the display lock is requested, so
        // that a long delivery does not keep other threads from queueing frames.
        TCriticalSectionGuard guard(FSection);
        diff = TakeDiffTimeLocked();
    }
    TSafeGuard guard(FDisplaySection);
    OutputImage(Frame, FGUID, 0, diff, Time);
}

void TZkDrawImage::CopyRotated(const TZkMBitmap& Source, TZkMBitmap& Dest, TZkRotation Value) {
    Dest.AssignZkMBitmap(Source);
    if (Value != zkrNone && !Dest.IsEmpty()) RotateImg(Dest, Value);
}

void TZkDrawImage::DetectMotion(TZkMBitmap& Frame) {
    // Only with the camera's settings and an OnGetRegions handler; without a handler the
    // reference frame is not kept up to date either.
    IGlobalMotionDetectorProperties* mdp = FMDP.load();
    if (mdp == nullptr || !OnGetRegions) return;
    TZkGlobalMotionDetectorProperties* props = mdp->GetMotionDetectorProperties();
    if (props == nullptr) return;
    TZkMotionDetector* det = props->GetMotionDetector();
    // A pending resize of the settings is handed on; one the detector already has stays.
    if (props->NeedResizeArea.exchange(false)) det->NeedResizeArea.store(true);
    std::unique_ptr<TZkMBitmap> changed;
    // The frame is compared with the reference before the reference is brought up to date, as the
    // update would otherwise hide the very change being looked for. The handler comes last and
    // sees the detector with both steps done.
    const int32_t count = det->DetectChanges(Frame, det->oImg, changed);
    changed.reset();
    ZkUpdateReferenceImage(*det, Frame, count, props->TestMode() != zkstmNone);
    OnGetRegions(Owner, &Frame, det);
}

void TZkDrawImage::SaveImageTowcF(TZkMBitmap& Frame) {
    // Held across the write, so that SetFileInfo cannot close the stream in the middle of a frame.
    TSafeGuard guard(FFileSection);
    if (!wcF) return;
    try {
        SaveToStreamMJPEG_(*wcF, Frame);
    } catch (const std::exception&) {
        // A full disk or a failing file loses this part, not the delivery of the frame.
        ZkLogCurrentException(zkllWarning, zklcCamera, "writing a frame to the MJPEG file failed");
    }
}

// Both callers here hold FDisplaySection, which protects the working frames, the handlers and
// LastTickDraw. The frame passes through smoothing, rotation, motion detection and the file before
// any frame event runs, so the file holds the turned picture without anything a handler draws on
// it.
void TZkDrawImage::OutputImage(TZkMBitmap& Frame, const TGUID& GUID, uint16_t VideoIndex, int64_t DiffTime,
                               double Time) {
    TZkMBitmap* frame = &Frame;
    bool smoothed = false;
    if (FSmoothImage.load()) {
        // Made on first use and kept from frame to frame, as smoothing needs the picture that came
        // before.
        if (!SmoothImg) {
            SmoothImg = std::make_unique<TZkImageWrapper>();
            SmoothImg->GetBitmap()->SetSmoothImage(true);
        }
        SmoothImg->GetBitmap()->AssignZkMBitmap(*frame);
        frame = SmoothImg->GetBitmap();
        smoothed = true;
    }
    const TZkRotation rotation = FRotation.load();
    if (rotation != zkrNone) {
        // The caller's frame (and the smoothing history) stay as they are: the turn is made in
        // the stage's own working frame.
        if (!FWorkImg) FWorkImg = std::make_unique<TZkMBitmap>();
        CopyRotated(*frame, *FWorkImg, rotation);
        frame = FWorkImg.get();
        // The wrapper still holds the unturned picture, so it must not be passed on in place of
        // the turned one.
        smoothed = false;
    }
    DetectMotion(*frame);
    SaveImageTowcF(*frame);

    const int64_t now = ZkMGetTickCount();
    const int64_t sinceDraw = now - LastTickDraw;
    // With latency on, a frame is held until half its own interval has passed since the last one.
    // For DiffTime 40 and 5 ms gone, the wait is 40 / 2 - 5 = 15 ms; waits below kMinPacingWaitMs
    // are skipped.
    const int64_t wait = DiffTime / 2 - sinceDraw;
    if (FLatency.load() > 0 && wait >= kMinPacingWaitMs && sinceDraw < DiffTime)
        FSignal.WaitFor(wait, [this] { return Terminated() || FStopping.load(); });
    LastTickDraw = now;

    // Senders get the smoothing wrapper itself when it holds the frame delivered.
    SmoothWrapperUsable = smoothed;
    DoOutputImage(*frame, GUID, VideoIndex, Time);
}

void TZkDrawImage::DoOutputImage(TZkMBitmap& Frame, const TGUID& GUID, uint16_t VideoIndex, double Time) {
    // The handlers run before the consumers and on the same frame, so whatever they draw is part
    // of what viewers, senders and recorders get.
    if (OnGetImage) OnGetImage(Owner, &Frame);
    if (OnGetImageEx) OnGetImageEx(Owner, &Frame, Time);
    // Senders get the smoothing wrapper itself when it holds the frame delivered.
    FDelivery.Deliver(Frame, SmoothWrapperUsable ? SmoothImg.get() : nullptr, GUID, VideoIndex, true);
}

void TZkDrawImage::KeepSnapshot(const TQueuedFrame& Item) {
    // Consumers only read the frame (a viewer copies it): it is kept as it is, and copied only
    // when a snapshot is asked for. A frame event may draw on it, so with one the snapshot is
    // the copy taken before the delivery, as ever.
    FSnapshot.Keep(Item.Frame, !HasFrameEvents() && !OnGetRegions);
}

uint32_t TZkDrawImage::DisplayFrames(std::vector<TQueuedFrame>& Images) {
    // No frames means nothing to time: the thread may sleep until it is signalled.
    if (Images.empty()) return INFINITE;
    const uint32_t clearCount = FClearCount.load();
    {
        FDisplaySection.Acquire();
        const int64_t latency = FLatency.load();
        size_t first = 0;
        if (latency >= 1) {
            // The window: back from the newest frame until a start or the latency is used up.
            int64_t sum = 0;
            // With latency 100 and four frames 40 ms apart, the sum runs 40, 80, 120 from the
            // newest back and stops there: three frames are delivered and the oldest is skipped.
            // The frame that passes the limit is still included, so at least one frame is always
            // in the window.
            first = Images.size() - 1;
            for (size_t i = Images.size(); i-- > 0;) {
                first = i;
                sum += Images[i].DiffTime;
                if (Images[i].DiffTime == 0 || sum > latency) break;
            }
        }
        for (size_t i = first; i < Images.size(); ++i) {
            if (Terminated() || FStopping.load() || FClearCount.load() != clearCount) break;
            const TQueuedFrame& item = Images[i];
            try {
                KeepSnapshot(item);
                OutputImage(*item.Frame, FGUID, 0, item.DiffTime, item.Pts);
            } catch (...) {
                // A consumer's failure must not end the draw thread; the next frame goes on.
                ZkLogCurrentException(zkllWarning, zklcCamera, "a frame consumer raised; delivery goes on");
            }
        }
        FDisplaySection.Release();
    }
    // The result is what remains of the latency since the oldest frame was queued. Queued at 1000,
    // with latency 200 and the clock at 1050, that is 1000 - 850 = 150 ms. The cap at INFINITE - 1
    // keeps a long wait from being read as an endless one.
    const int64_t due = Images.front().QueuedTick;
    const int64_t limit = ZkMGetTickCount() - FLatency.load();
    return due > limit ? static_cast<uint32_t>(std::min<int64_t>(due - limit, INFINITE - 1)) : 0;
}

void TZkDrawImage::DoExecute() {
    if (FStopping.load()) {
        FSignal.WaitFor(kStoppingIdleMs, [this] { return Terminated(); });
        ZkWait = 0;  // look again at once when the clearing is over
        return;
    }
    std::vector<TQueuedFrame> images;
    {
        TCriticalSectionGuard guard(FSection);
        images.reserve(tmp.size());
        // The frames are moved out in one short step, so that producers can queue new ones while
        // these are being delivered without FSection.
        for (TQueuedFrame& item : tmp) images.push_back(std::move(item));
        tmp.clear();
        // Stored before FQueued goes to 0, so the frames count as being in the pass before they
        // stop counting as queued.
        FInPass.store(static_cast<int32_t>(images.size()));
        FQueued.store(0);
    }
    FSignal.Notify();  // room in the queue
    ZkWait = DisplayFrames(images);
    FInPass.store(0);
    // Given back only after the whole pass, because DisplayFrames works on the frames in this list
    // until it returns.
    for (TQueuedFrame& item : images) Recycle(std::move(item.Frame));
}

void TZkDrawImage::Execute() {
    ZkWait = INFINITE;
    RunTimed([this] {
        DoExecute();
        return ZkWait;
    });
}

// ---- snapshots

bool TZkDrawImage::CopySnapshot(TZkMBitmap& Dest, double& Time) {
    TZkMBitmap copy;
    // Without a snapshot Dest is left as it was. Snapshots are kept unturned, so the rotation in
    // force at the time of asking is applied, not the one from when the frame arrived.
    if (!FSnapshot.CopyTo(copy, Time)) return false;
    CopyRotated(copy, Dest, FRotation.load());
    return true;
}

void TZkDrawImage::GetCurrentImage(std::unique_ptr<TBitmap>& Bitmap, double& Time) {
    // The caller gets a bitmap object in any case; it stays empty, with Time 0 set beforehand,
    // when there is no snapshot yet.
    Bitmap = std::make_unique<TBitmap>();
    Time = 0;
    TZkMBitmap rotated;
    if (CopySnapshot(rotated, Time)) Bitmap->Assign(&rotated);
}

void TZkDrawImage::GetSnapShot(std::unique_ptr<TZkImageWrapper>& Image, double& Time) {
    Image = std::make_unique<TZkImageWrapper>();
    Time = 0;
    CopySnapshot(*Image->GetBitmap(), Time);
}

// ---------------------------------------------------------------------------------------------
// TZkDecodeImage

// ---- dropped pictures

const char* TZkDropReport::ReasonText(TZkDropReason Reason) {
    switch (Reason) {
        case zkdrSize: return "size over the limits";
        case zkdrNotJpeg: return "not a JPEG";
        case zkdrCutShort: return "cut short";
        case zkdrDamaged: return "damaged";
        case zkdrCoder: return "coder failure";
        default: return "unknown";
    }
}

void TZkDropReport::Drop(TZkDropReason Reason, const std::string& Detail, int64_t Now) {
    // The first kLoggedEach drops of a reason are logged one by one with their details; later ones
    // are only counted, so that a broken stream cannot flood the log.
    if (FLogged[Reason] < kLoggedEach) {
        ++FLogged[Reason];
        ZkLog(zkllWarning, zklcCamera,
              std::string("a picture was dropped: ") + ReasonText(Reason) + " (" + Detail + ")");
        return;
    }
    ++FPending[Reason];
    Flush(Now, false);
}

void TZkDropReport::Flush(int64_t Now, bool Force) {
    int32_t total = 0;
    std::string counts;
    for (int32_t r = 0; r < zkdrCount; ++r) {
        if (FPending[r] == 0) continue;
        total += FPending[r];
        counts += (counts.empty() ? "" : ", ") + std::to_string(FPending[r]) + " " +
                  ReasonText(static_cast<TZkDropReason>(r));
    }
    // Without Force the counts are held until kSummaryMs have passed since the last summary, and
    // nothing is lost meanwhile: they go on adding up.
    if (total == 0 || (!Force && Now - FLastSummary < kSummaryMs)) return;
    ZkLog(zkllWarning, zklcCamera, "more pictures were dropped: " + counts);
    for (int32_t& n : FPending) n = 0;
    FLastSummary = Now;
}

void TZkDropReport::Reset(int64_t Now) {
    // Counts still pending are written out first; after that each reason may again be logged in
    // detail.
    Flush(Now, true);
    for (int32_t& n : FLogged) n = 0;
}

// ---- decoder

TZkDecodeImage::TZkDecodeImage(TObject* Owner, const TZkConsumerList& CamViews, const TZkConsumerList& CamSenders,
                               const TZkConsumerList& CamRecorders, const TGUID& GUID, int64_t DataSize)
    : Owner(Owner),
      paint(std::make_unique<TZkDrawImage>(Owner, CamViews, CamSenders, CamRecorders, GUID)),
      img(std::make_unique<TZkImageWrapper>()),
      JPEGStream(std::make_unique<TMemoryStream>()) {
    if (DataSize > 0) Data.reserve(static_cast<size_t>(DataSize));
}

TZkDecodeImage::~TZkDecodeImage() {
    // The decoder's thread uses both the drop report and paint, so it ends first; then the pending
    // drops are logged, and the draw stage is freed last.
    StopAndJoin();
    {
        TSafeGuard guard(AccessSection);
        FDrops.Flush(ZkMGetTickCount(), true);
    }
    ZkMFreeThread(paint);
}

void TZkDecodeImage::Run() {
    StartThread(this);
    paint->Run();
}

void TZkDecodeImage::CopyFrom(const uint8_t* Bytes, int64_t Size, bool BitmapMode, int32_t BPP, int32_t Width,
                              int32_t Height) {
    std::vector<uint8_t> bytes;
    if (Bytes != nullptr && Size > 0) bytes.assign(Bytes, Bytes + Size);
    HandOver(bytes, BitmapMode, BPP, Width, Height);
}

void TZkDecodeImage::HandOver(std::vector<uint8_t>& Bytes, bool BitmapMode, int32_t BPP, int32_t Width,
                              int32_t Height) {
    {
        TCriticalSectionGuard guard(Section);
        // A bitmap replaces whatever waits, since only the latest is of use, and a change of mode
        // also drops bytes of the other kind. Compressed chunks in a row are joined, because an
        // image may be spread over several of them.
        if (BitmapMode || BitmapMode != FBitmapMode) tmp.clear();
        FBitmapMode = BitmapMode;
        FBitmapBPP = BPP;
        FBitmapWidth = Width;
        FBitmapHeight = Height;
        // With an empty intake the buffers change places without copying, and the caller is left
        // with the intake's old buffer. Bytes is empty on return either way but keeps its capacity
        // for reuse.
        if (tmp.empty()) tmp.swap(Bytes);
        else tmp.insert(tmp.end(), Bytes.begin(), Bytes.end());
        FTmpSize.store(static_cast<int64_t>(tmp.size()));
    }
    Bytes.clear();
    SignalEvent();
}

bool TZkDecodeImage::IsBytesWaiting() {
    TCriticalSectionGuard guard(Section);
    // Bitmaps do not count as waiting: a new one replaces the old, so the stage before has no
    // reason to hold it back.
    return !tmp.empty() && !FBitmapMode;
}

void TZkDecodeImage::SetFramePerSec(double Value) {
    FFramePerSec.store(Value);
    SleepMSec.store(RoundedInterval(Value));
}

void TZkDecodeImage::SetOnStartVideoStream(const TNotifyEvent& Value) {
    TZkGuard lock(FEventLock);
    OnStartVideoStream = Value;
}

void TZkDecodeImage::SetFileMode(bool Value) {
    TSafeGuard guard(AccessSection);
    if (Value == FFileMode.load()) return;
    if (Value) {
        AllFileDataReceived = false;
        FFileMode.store(true);
        return;
    }
    // File mode may end only when all bytes have been decoded, both those kept from earlier passes
    // and those in the intake. If any are left, the end is noted and DecodeInput carries it out
    // after its pass; otherwise it happens at once on the caller's thread.
    bool waiting = WaitingBytes() > 0;
    {
        TCriticalSectionGuard lock(Section);
        waiting = waiting || !tmp.empty();
    }
    if (waiting) {
        AllFileDataReceived = true;
        SignalEvent();
    } else {
        EndFileMode();
    }
}

void TZkDecodeImage::EndFileMode() {
    // Both flags are reset before the handler is called, so the handler finds the mode already
    // off. Callers hold AccessSection, which is therefore held during the handler too.
    FFileMode.store(false);
    AllFileDataReceived = false;
    if (OnEndFileDecode) OnEndFileDecode(this);
}

bool TZkDecodeImage::IsCheckData() { return FTmpSize.load() > kCheckDataBytes; }

int64_t TZkDecodeImage::GetDataSize() { return FDataSize.load(); }

void TZkDecodeImage::Clear() {
    // A pass keeps AccessSection until it ends, and it may be pacing or waiting for room in the
    // draw queue. Raising the flag and notifying first cuts those waits short, so the lock below
    // comes free soon.
    FStopping.store(true);
    FSignal.Notify();
    {
        TCriticalSectionGuard guard(Section);
        tmp.clear();
        FTmpSize.store(0);
    }
    {
        TSafeGuard guard(AccessSection);
        Data.clear();
        FDataFrom = 0;
        FInput.clear();
        FDataSize.store(0);
        img->GetBitmap()->FillData(0);
        // Done under AccessSection, so that no pass can queue another frame between emptying this
        // stage and emptying the next.
        paint->Clear();
        FJunkBytes = 0;
        FDrops.Reset(ZkMGetTickCount());
    }
    FStopping.store(false);
}

void TZkDecodeImage::DoOnStartVideoStream() {
    isStartVideo.store(true);
    TNotifyEvent handler;
    {
        // The handler is copied under the lock and called outside it, so it may itself set a new
        // handler without blocking on FEventLock.
        TZkGuard lock(FEventLock);
        handler = OnStartVideoStream;
    }
    if (handler) handler(Owner);
}

void TZkDecodeImage::Pace(int64_t FoundTick) {
    // Each interval runs from the end of the previous wait, so that frames come SleepMSec apart
    // (measured from the tick taken before the wait, every second frame would find its interval
    // already spent). A wait that ends late counts from the tick it was set to end at.
    UpdateTimeNew = FoundTick;
    // With SleepMSec 40, the last interval ending at 1000 and an image found at 1015, the wait is
    // 40 - 15 = 25 ms. Waking at 1043 records min(1043, 1040) = 1040, so the delay does not build
    // up. The callers copy UpdateTimeNew to UpdateTimeOld after the image is handled.
    const int64_t wait = SleepMSec.load() - (FoundTick - UpdateTimeOld);
    if (Terminated() || wait < TZkDrawImage::kMinPacingWaitMs) return;
    FPacing.store(true);
    if (OnPacingWait) OnPacingWait(wait);
    else FSignal.WaitFor(wait, [this] { return Stopped(); });
    FPacing.store(false);
    UpdateTimeNew = std::min(ZkMGetTickCount(), FoundTick + wait);
}

void TZkDecodeImage::LoadJPEGStream(int64_t Start, int64_t EndMarker) {
    if (Stopped()) return;
    // EndMarker is the offset of the first of the marker's two bytes, hence the 2: Start 100 and
    // EndMarker 598 give 500 bytes, offsets 100 to 599.
    const int64_t length = EndMarker + 2 - Start;
    if (length <= 0) return;
    // The image is checked and decoded where it lies in Data.
    TLentBuffer lent(*JPEGStream, Data);
    JPEGStream->SetPosition(Start);
    const TZkJpegIntegrity integrity = FJpegIntegrity.load();
    if (integrity != zkjiNone) {
        TStreamWindow image(*JPEGStream, length);
        int64_t imageStart = 0, imageLength = 0;
        const bool whole = CheckJpegIntegrity(image, imageStart, imageLength, integrity);
        if (!whole) {
            DropImage(JPEGStream->Memory(), Start, EndMarker, true);
            return;
        }
        // The check has moved the stream, so it is set back to the image's first byte for
        // decoding.
        JPEGStream->SetPosition(Start);
    }
    if (Stopped()) return;
    if (!isStartVideo.load()) {
        bool hasHandler = false;
        {
            TZkGuard lock(FEventLock);
            hasHandler = static_cast<bool>(OnStartVideoStream);
        }
        // The handler runs through Synchronize on the main thread while this thread waits with
        // AccessSection held. That is why the main thread must take that section through
        // TSafeGuard.
        if (hasHandler) Synchronize([this] { DoOnStartVideoStream(); });
        else isStartVideo.store(true);
    }
    // Without a consumer the costly decoding is skipped. The start of the video has been announced
    // by then, so a handler can still learn of a stream that nobody shows yet.
    if (!paint->HasConsumers()) return;
    std::shared_ptr<TZkMBitmap> frame = paint->TakeFreeFrame();
    if (OnDecodeBytes) OnDecodeBytes(JPEGStream->Memory() + Start, length);
    bool decoded = false;
    try {
        decoded = img->LoadFromStream(*JPEGStream, static_cast<int32_t>(length), frame.get()) && !frame->IsEmpty();
    } catch (...) {
        ZkLogCurrentException(zkllWarning, zklcCamera, "decoding a JPEG image raised");
        decoded = false;
    }
    if (img->IsImgError) {
        FImgErrors.fetch_add(1);
        img->IsImgError = false;
    }
    if (!decoded) {
        DropImage(JPEGStream->Memory(), Start, EndMarker, false);
        return;
    }
    if (OnFPS) OnFPS(this);
    // In file mode every picture counts, so decoding waits for the draw queue; in stream mode an
    // older waiting frame gives way instead. The stop is tested again afterwards, since it may be
    // what ended the wait.
    if (FFileMode.load()) paint->WaitForRoom([this] { return Stopped(); });
    if (Stopped()) return;
    paint->AddToBuffer(std::move(frame), 0);
}

void TZkDecodeImage::DropImage(const uint8_t* Bytes, int64_t Start, int64_t EndMarker, bool Damaged) {
    int32_t w = 0, h = 0;
    int64_t headerEnd = 0;
    // The header is read again to find the most telling reason. The size is tested before Damaged,
    // so a picture over the limits is reported as such even if the integrity check was what
    // refused it.
    const TZkJpegHeader header = ZkReadJpegHeader(Bytes, EndMarker + 2, Start, w, h, headerEnd);
    const std::string bytes = std::to_string(EndMarker + 2 - Start) + " bytes";
    const int64_t now = ZkMGetTickCount();
    if (header == zkjhNotJpeg) FDrops.Drop(zkdrNotJpeg, bytes + " without a JPEG frame header", now);
    else if (header == zkjhShort) FDrops.Drop(zkdrCutShort, bytes + " ending inside the header", now);
    else if (!JpegSizeAcceptable(w, h))
        FDrops.Drop(zkdrSize, std::to_string(w) + " x " + std::to_string(h) + " pixels", now);
    else if (Damaged) FDrops.Drop(zkdrDamaged, bytes + ", refused by the integrity check", now);
    else FDrops.Drop(zkdrCoder, std::to_string(w) + " x " + std::to_string(h) + " pixels, " + bytes, now);
}

// Reports the images that begin between From and To but were found to have no end. It reads Data
// directly, so it must not run while the buffer is lent to JPEGStream.
void TZkDecodeImage::DropCutOff(int64_t From, int64_t To) {
    const uint8_t* bytes = Data.data();
    for (int64_t k = ZkFindJpegStart(bytes, To, From); k >= 0;) {
        int32_t w = 0, h = 0;
        int64_t headerEnd = 0;
        const TZkJpegHeader header = ZkReadJpegHeader(bytes, To, k, w, h, headerEnd);
        // The search resumes behind the header just read, and at least two bytes on, so that the
        // loop always advances and a start marker inside that header is not counted as another
        // picture.
        const int64_t next = ZkFindJpegStart(bytes, To, std::max(headerEnd, k + 2));
        const std::string detail = std::to_string((next >= 0 ? next : To) - k) + " bytes before the next start marker";
        const int64_t now = ZkMGetTickCount();
        if (header == zkjhNotJpeg) FDrops.Drop(zkdrNotJpeg, detail + ", without a JPEG frame header", now);
        else if (header == zkjhFrame && !JpegSizeAcceptable(w, h))
            FDrops.Drop(zkdrSize, std::to_string(w) + " x " + std::to_string(h) + " pixels", now);
        else FDrops.Drop(zkdrCutShort, detail + " without an end marker", now);
        k = next;
    }
}

void TZkDecodeImage::DropJunk(int64_t Count) {
    FJunkBytes += Count;
    // Junk is added up over several passes and reported in portions of at least kJunkReportBytes.
    // The decoding loops set the sum back to 0 whenever they find a whole image, so a few stray
    // bytes between images are never reported.
    if (FJunkBytes < kJunkReportBytes) return;
    FDrops.Drop(zkdrNotJpeg, std::to_string(FJunkBytes) + " bytes without a start marker", ZkMGetTickCount());
    FJunkBytes = 0;
}

void TZkDecodeImage::CopyFinishData(int64_t EndMarker) {
    int64_t cut = EndMarker + 2;
    const int64_t size = static_cast<int64_t>(Data.size());
    // A second end marker directly behind the first goes with the image; left in place, it would
    // count as junk in the next pass.
    if (cut + 1 < size && Data[cut] == kZkJpegMarker && Data[cut + 1] == kZkJpegEOI) cut += 2;
    // Only the offset moves, which avoids shifting the remaining bytes after every image. The
    // buffer is emptied as soon as nothing is left behind the offset.
    FDataFrom = std::min(cut, size);
    if (FDataFrom == size) {
        Data.clear();
        FDataFrom = 0;
    }
}

void TZkDecodeImage::LimitPending(TZkJpegScan Last, int64_t PendingStart) {
    const int64_t size = static_cast<int64_t>(Data.size());
    if (Last == zkjsNone && size - FDataFrom > 1) {
        // Bytes without a start marker never become part of an image; only the last byte may
        // be the first half of a marker.
        const int64_t keep = Data.back() == kZkJpegMarker ? size - 1 : size;
        DropJunk(keep - FDataFrom);
        FDataFrom = keep;
    }
    // A moderate remainder stays where it is, with the used bytes still in front of it. The work
    // below is done only when too much waits, or when everything has been used.
    if (size - FDataFrom <= kMaxPendingBytes && FDataFrom < size) return;
    // Bytes ahead of the image still in progress can no longer complete anything: images begun
    // there are reported as dropped, and the offset moves to the pending one.
    if (Last == zkjsIncomplete && PendingStart > FDataFrom) {
        DropCutOff(FDataFrom, PendingStart);
        FDataFrom = PendingStart;
    }
    // An image without an end that grows past kMaxImageBytes is given up together with the whole
    // buffer, which bounds the memory a stream can take.
    if (size - FDataFrom > kMaxImageBytes) {
        FDrops.Drop(zkdrSize, "more than " + std::to_string(kMaxImageBytes) + " bytes without an end marker",
                    ZkMGetTickCount());
        FDataFrom = size;
    }
    if (FDataFrom == 0) return;
    // What was let go leaves the buffer, so that bytes without an image never pile up.
    Data.erase(Data.begin(), Data.begin() + FDataFrom);
    FDataFrom = 0;
}

// Stream mode: all whole images are found, but only the newest is decoded, so that the display
// keeps up with the camera. With three whole images and the beginning of a fourth in Data, the
// third is decoded and the fourth stays for the next batch.
void TZkDecodeImage::DecodeJPEG() {
    const int64_t size = static_cast<int64_t>(Data.size());
    if (size - FDataFrom < 2) return;
    SleepMSec.store(RoundedInterval(FFramePerSec.load()));
    int64_t from = FDataFrom, start = 0, end = 0, newestStart = -1, newestEnd = -1;
    TZkJpegScan last = zkjsNone;
    for (;;) {
        last = ZkFindJpegImage(Data.data(), size, from, start, end);
        if (last != zkjsComplete) break;
        // Images that began before this one without an end are reported here. Whole images passed
        // over for a newer one are not counted as drops.
        DropCutOff(from, start);
        FJunkBytes = 0;
        newestStart = start;
        newestEnd = end;
        from = end + 2;
        if (Terminated()) return;
    }
    if (newestEnd >= 0) {
        Pace(ZkMGetTickCount());
        LoadJPEGStream(newestStart, newestEnd);
        UpdateTimeOld = UpdateTimeNew;
        CopyFinishData(newestEnd);
    }
    // After the loop, start belongs to the scan that failed, so it is the place of the image still
    // in progress.
    LimitPending(last, start);
}

// File mode: every whole image is decoded in order, each paced by the interval. A stop between
// images leaves the rest in Data behind FDataFrom.
void TZkDecodeImage::DecodeAllJPEGs() {
    const int64_t size = static_cast<int64_t>(Data.size());
    if (size - FDataFrom < 2) return;
    SleepMSec.store(RoundedInterval(FFramePerSec.load()));
    int64_t from = FDataFrom, start = 0, end = 0, lastEnd = -1;
    TZkJpegScan last = zkjsNone;
    for (;;) {
        last = ZkFindJpegImage(Data.data(), size, from, start, end);
        if (last != zkjsComplete) break;
        DropCutOff(from, start);
        FJunkBytes = 0;
        Pace(ZkMGetTickCount());
        LoadJPEGStream(start, end);
        UpdateTimeOld = UpdateTimeNew;
        lastEnd = end;
        from = end + 2;
        if (Stopped()) break;
    }
    if (lastEnd >= 0) CopyFinishData(lastEnd);
    // If the loop was left by a stop, the last scan was complete and there is no pending image to
    // judge, so the limits are not applied.
    if (last != zkjsComplete) LimitPending(last, start);
}

void TZkDecodeImage::DecodeBitmap() {
    if (Data.empty()) return;
    const int32_t bpp = FDataBPP, w = FDataWidth, h = FDataHeight;
    const bool known = bpp == 32 || bpp == 24 || bpp == 16 || bpp == 15;
    const bool sizeOk = w > 0 && h > 0 && w <= TZkMCustomBitmap::kMaxBmpSide && h <= TZkMCustomBitmap::kMaxBmpSide &&
                        int64_t{w} * h <= TZkMCustomBitmap::kMaxBmpPixels;
    std::vector<uint8_t> bits;
    // Taking the bytes out of Data first means that each way out of this method, with success or
    // not, leaves nothing to be decoded a second time.
    bits.swap(Data);
    if (!known || !sizeOk) {
        ZkLog(zkllWarning, zklcCamera, "a bitmap of unknown depth or size was dropped");
        return;
    }
    const int64_t bytesPerPixel = bpp == 15 ? 2 : bpp / 8;
    // Rows of a DIB are padded to a multiple of 4 bytes: 5 pixels at 24 bits take 15 bytes and so
    // 16 in the buffer. The size test above comes first, so row * h below stays within int64_t.
    const int64_t row = (int64_t{w} * bytesPerPixel + 3) & ~int64_t{3};
    if (static_cast<int64_t>(bits.size()) < row * h) {
        ZkLog(zkllWarning, zklcCamera, "a bitmap shorter than its description was dropped");
        return;
    }
    std::shared_ptr<TZkMBitmap> frame = paint->TakeFreeFrame();
    try {
        frame->AssignFromDIB(bpp, w, h, bits.data(), static_cast<int64_t>(bits.size()), true, false);
    } catch (...) {
        ZkLogCurrentException(zkllWarning, zklcCamera, "a bitmap was dropped");
        return;
    }
    if (OnFPS) OnFPS(this);
    paint->AddToBuffer(std::move(frame), 0);
}

bool TZkDecodeImage::TakeInput() {
    TCriticalSectionGuard guard(Section);
    if (tmp.empty()) return false;
    if (FBitmapMode) {
        // A bitmap is complete by itself and goes straight into Data; leftovers of a compressed
        // stream end up in tmp and are cleared there. Compressed bytes go to FInput instead,
        // because Data may hold the beginning of an image that they continue.
        Data.swap(tmp);
        FDataFrom = 0;
        FDataBitmapMode = true;
        FDataBPP = FBitmapBPP;
        FDataWidth = FBitmapWidth;
        FDataHeight = FBitmapHeight;
    } else {
        if (FDataBitmapMode) {
            Data.clear();
            FDataFrom = 0;
        }
        FDataBitmapMode = false;
        FInput.swap(tmp);
    }
    // tmp now holds an empty buffer with room: the spare the intake gets in the next exchange.
    tmp.clear();
    FTmpSize.store(0);
    return true;
}

// Copies just enough of FInput behind the waiting bytes to complete their image, and returns how
// many bytes of FInput were used. If the image lacks 300 bytes of a batch of 1000, the result is
// 300 and the other 700 are not copied. Both buffers must hold at least one byte on entry, which
// DecodeCompressed sees to.
int64_t TZkDecodeImage::JoinWaitingImage() {
    const int64_t size = static_cast<int64_t>(FInput.size());
    const uint8_t* input = FInput.data();
    int64_t start = 0, end = 0;
    const TZkJpegScan waiting = ZkFindJpegImage(Data.data(), static_cast<int64_t>(Data.size()), FDataFrom, start, end);
    // Whole images wait only when a pass stopped early: they go first, the batch behind them.
    if (waiting == zkjsComplete) return 0;
    if (waiting == zkjsNone) {
        // No image has begun: only a last marker byte can still matter, when the start marker
        // it begins ends the other side of the join.
        if (Data.back() != kZkJpegMarker || input[0] != kZkJpegSOI) {
            Data.clear();
            FDataFrom = 0;
            return 0;
        }
        FDataFrom = static_cast<int64_t>(Data.size()) - 1;
        start = FDataFrom;
    }
    // The image that waits ends at one of the end markers ahead; its bytes are copied up to
    // each in turn until the scan finds it complete.
    int64_t copied = 0;
    uint8_t previous = Data.back();
    for (int64_t at = 0; at < size;) {
        int64_t marker = -1;
        // Covers an end marker split between the two buffers, or between the waiting bytes and
        // this batch: its first byte is the last one in Data, its second the first one here.
        if (previous == kZkJpegMarker && input[at] == kZkJpegEOI) {
            marker = at;
        } else {
            for (const uint8_t* p = input + at; marker < 0;) {
                p = static_cast<const uint8_t*>(std::memchr(p, kZkJpegMarker, static_cast<size_t>(input + size - p)));
                // A marker byte at the very end of the batch cannot be judged yet. It is copied
                // with the rest below, and the next batch settles it.
                if (p == nullptr || p + 1 >= input + size) break;
                if (p[1] == kZkJpegEOI) marker = (p + 1) - input;
                ++p;
            }
        }
        if (marker < 0) break;
        Data.insert(Data.end(), input + copied, input + marker + 1);
        copied = marker + 1;
        // An end marker is not proof of the end, since one may lie inside the image, for instance
        // in an embedded thumbnail. While the scan still says incomplete, the search goes on to
        // the next end marker.
        if (ZkFindJpegImage(Data.data(), static_cast<int64_t>(Data.size()), start, start, end) != zkjsIncomplete) {
            // A doubled end marker goes with the image.
            if (copied + 1 < size && input[copied] == kZkJpegMarker && input[copied + 1] == kZkJpegEOI) {
                Data.insert(Data.end(), input + copied, input + copied + 2);
                copied += 2;
            }
            return copied;
        }
        previous = kZkJpegEOI;
        at = copied;
    }
    // The image does not end in this batch either: all of it joins the waiting bytes, and nothing
    // is left for the caller to decode separately.
    Data.insert(Data.end(), input + copied, input + size);
    return size;
}

void TZkDecodeImage::DecodeWaiting() {
    if (FFileMode.load()) DecodeAllJPEGs();
    else DecodeJPEG();
}

void TZkDecodeImage::DecodeCompressed() {
    // A pass can be woken without new bytes, for instance by the end of a file; whatever an
    // earlier pass left is then looked at again.
    if (FInput.empty()) {
        DecodeWaiting();
        return;
    }
    if (WaitingBytes() == 0) {
        // With nothing waiting, the batch becomes Data by a swap, without a copy.
        Data.swap(FInput);
        FDataFrom = 0;
        FInput.clear();
        DecodeWaiting();
        return;
    }
    // An image that began in an earlier batch: its end is copied behind it, the rest of the
    // batch is decoded where it lies.
    const int64_t rest = JoinWaitingImage();
    const bool more = rest < static_cast<int64_t>(FInput.size());
    int64_t start = 0, end = 0;
    // In stream mode a newer image in the rest makes the waiting one too old to show.
    const bool newer = more && !FFileMode.load() &&
                       ZkFindJpegImage(FInput.data(), static_cast<int64_t>(FInput.size()), rest, start, end) ==
                           zkjsComplete;
    if (!newer) DecodeWaiting();
    if (more) {
        // When a newer image makes the waiting one obsolete, or the waiting bytes are used up, the
        // batch takes the place of Data. Starting at rest skips the bytes that were already
        // joined, so they are not scanned twice.
        if (newer || WaitingBytes() == 0) {
            Data.swap(FInput);
            FDataFrom = rest;
        } else {
            // The pass stopped before the bytes that wait were done with.
            Data.insert(Data.end(), FInput.begin() + rest, FInput.end());
        }
        DecodeWaiting();
    }
    FInput.clear();
}

void TZkDecodeImage::DecodeInput() {
    // Held for the whole pass, including the waits and the handlers called in it, so Clear and
    // SetFileMode take effect between passes.
    AccessSection.Acquire();
    try {
        // Tells the stage before that the intake is empty again. TZkGetData holds back compressed
        // bytes until then, so without this signal they could sit there until more input came.
        if (TakeInput() && OnInputTaken) OnInputTaken(this);
        if (FDataBitmapMode) {
            DecodeBitmap();
        } else {
            DecodeCompressed();
            // The noted end of the file is carried out only after the remaining bytes have had
            // their pass, so that the handler comes after the last picture was queued.
            if (FFileMode.load() && AllFileDataReceived) EndFileMode();
        }
    } catch (...) {
        // Nothing that one batch of input does may end the decoder.
        FInput.clear();
        ZkLogCurrentException(zkllError, zklcCamera, "decoding a batch of input raised; it is dropped");
    }
    // Called on every pass, so that drops counted earlier get into the log even if no further
    // picture is dropped.
    FDrops.Flush(ZkMGetTickCount(), false);
    FDataSize.store(WaitingBytes());
    AccessSection.Release();
    FPasses.fetch_add(1);
}

void TZkDecodeImage::Execute() {
    RunOnWakeUps([this] { DecodeInput(); });
}

// ---------------------------------------------------------------------------------------------
// TZkGetData

TZkGetData::TZkGetData(TObject* Owner, const TZkConsumerList& CamViews, const TZkConsumerList& CamSenders,
                       const TZkConsumerList& CamRecorders, const TGUID& GUID, int64_t DataSize)
    : Owner(Owner), FDecode(std::make_unique<TZkDecodeImage>(Owner, CamViews, CamSenders, CamRecorders, GUID, 0)) {
    // The callbacks are set before either thread is started, so the decoder cannot run without
    // them.
    FDecode->OnEndFileDecode = [this](TObject* Sender) { DoEndFileDecode(Sender); };
    FDecode->OnInputTaken = [this](TObject*) { SignalEvent(); };
    if (DataSize > 0) {
        Data.reserve(static_cast<size_t>(DataSize));
        tmp.reserve(static_cast<size_t>(DataSize));
    }
}

TZkGetData::~TZkGetData() {
    // This stage's thread hands data to the decoder, so it has to end before the decoder is freed.
    StopAndJoin();
    ZkMFreeThread(FDecode);
}

void TZkGetData::Run() {
    StartThread(this);
    FDecode->Run();
}

void TZkGetData::DoEndFileDecode(TObject* /*Sender*/) {
    if (OnEndFileDecode) OnEndFileDecode(this);
}

void TZkGetData::Append(const uint8_t* Bytes, int64_t Size) {
    // Called with TmpSection held. A bitmap still waiting is discarded when compressed bytes
    // arrive, because the two kinds cannot share a buffer.
    if (FBitmapMode) {
        tmp.clear();
        FBitmapMode = false;
    }
    tmp.insert(tmp.end(), Bytes, Bytes + Size);
    FTmpSize.store(static_cast<int64_t>(tmp.size()));
    // The pointer leads into tmp itself and holds good only during the call, as the next append or
    // swap may move the bytes.
    if (OnBytesCopied) OnBytesCopied(tmp.data() + tmp.size() - Size, Size);
}

void TZkGetData::CopyFrom(TStream& Stream, int64_t Size) {
    {
        TCriticalSectionGuard guard(TmpSection);
        if (Terminated()) return;
        int64_t count = 0;
        // Size 0 means the whole stream from its beginning; any other size starts at the current
        // position and is cut to what is left. At position 300 of 500, a Size of 400 gives 200.
        if (Size == 0) {
            Stream.SetPosition(0);
            count = Stream.Size();
        } else {
            count = std::min(Size, Stream.Size() - Stream.Position());
        }
        if (auto* memory = dynamic_cast<TMemoryStream*>(&Stream); memory != nullptr && count > 0) {
            const int64_t at = memory->Position();
            // A memory stream's bytes are appended directly, without the intermediate buffer. The
            // position is then moved on by hand, so the stream ends up where ordinary reads would
            // have left it.
            Append(memory->Memory() + at, count);
            memory->SetPosition(at + count);
        } else {
            std::vector<uint8_t> buffer(static_cast<size_t>(std::min(std::max<int64_t>(count, 0), kCopyBufferBytes)));
            while (count > 0) {
                const int64_t got = Stream.Read(buffer.data(),
                                                std::min<int64_t>(count, static_cast<int64_t>(buffer.size())));
                // A stream that delivers less than its size promised ends the copy here; what has
                // been read so far is kept.
                if (got <= 0) break;
                Append(buffer.data(), got);
                count -= got;
            }
        }
    }
    SignalEvent();
}

void TZkGetData::CopyFromBuffer(const void* Buffer, int64_t Size) {
    if (Buffer == nullptr || Size <= 0) return;
    {
        TCriticalSectionGuard guard(TmpSection);
        if (Terminated()) return;
        Append(static_cast<const uint8_t*>(Buffer), Size);
    }
    SignalEvent();
}

void TZkGetData::CopyFromBitmap(const void* Buffer, int64_t Size, int32_t BPP, int32_t Width, int32_t Height) {
    {
        TCriticalSectionGuard guard(TmpSection);
        if (Terminated()) return;
        FBitmapMode = true;
        FBitmapBPP = BPP;
        FBitmapWidth = Width;
        FBitmapHeight = Height;
        tmp.clear();
        // Without usable bytes the intake just ends up empty, so the call then merely discards
        // what was waiting.
        if (Buffer != nullptr && Size > 0) {
            const auto* bytes = static_cast<const uint8_t*>(Buffer);
            tmp.assign(bytes, bytes + Size);
        }
        FTmpSize.store(static_cast<int64_t>(tmp.size()));
    }
    SignalEvent();
}

void TZkGetData::SetFileMode(bool Value) {
    // Switching on takes effect at once. Switching off also goes directly to the decoder when this
    // stage's thread is not running, since nobody would pass the noted end on.
    if (Value || !Started() || Finished()) {
        TSafeGuard guard(DataSection);
        FDecode->SetFileMode(Value);
        if (Value) {
            TCriticalSectionGuard lock(TmpSection);
            // A new file cancels an end still waiting from the one before; otherwise that end
            // would switch the new file's mode off.
            FPendingFileEnd = false;
        }
        return;
    }
    // The end of the file follows the bytes that came before it through the intake.
    {
        TCriticalSectionGuard guard(TmpSection);
        FPendingFileEnd = true;
    }
    SignalEvent();
}

bool TZkGetData::IsCheckData() { return FTmpSize.load() > TZkDecodeImage::kCheckDataBytes || FDecode->IsCheckData(); }

int64_t TZkGetData::GetDataSize() {
    TSafeGuard guard(DataSection);
    return static_cast<int64_t>(Data.size());
}

void TZkGetData::Clear() {
    FStopping.store(true);
    FSignal.Notify();
    {
        TCriticalSectionGuard guard(TmpSection);
        tmp.clear();
        FTmpSize.store(0);
    }
    {
        TSafeGuard guard(DataSection);
        Data.clear();
        // The decoder is cleared while DataSection is held, so a pass of this stage cannot hand it
        // old bytes in between.
        FDecode->Clear();
    }
    FStopping.store(false);
}

void TZkGetData::PassOnInput() {
    // Held from the taking of the bytes to their handover, so that Clear finds them either still
    // in the intake or already with the decoder.
    DataSection.Acquire();
    bool bitmap = false, fileEnd = false;
    int32_t bpp = 0, width = 0, height = 0;
    {
        TCriticalSectionGuard guard(TmpSection);
        // Compressed bytes stay here while the decoder has not taken those before them: the
        // decoder wakes this stage when it takes them, and these go on whole, never appended
        // to another buffer. The end of a file waits behind them.
        if (tmp.empty() || FBitmapMode || !FDecode->IsBytesWaiting()) {
            // tmp gets the empty buffer the decoder gave back in the last exchange.
            Data.swap(tmp);
            FTmpSize.store(0);
            bitmap = FBitmapMode;
            bpp = FBitmapBPP;
            width = FBitmapWidth;
            height = FBitmapHeight;
            fileEnd = FPendingFileEnd;
            FPendingFileEnd = false;
        }
    }
    // If the bytes were held back above, Data is still empty and nothing is passed on. HandOver
    // returns an empty buffer with its capacity, which the next exchange puts into the intake.
    if (!Data.empty()) FDecode->HandOver(Data, bitmap, bpp, width, height);
    Data.clear();
    // The end follows the handover, so the decoder finds the file's last bytes in its intake and
    // puts off the end until they are decoded.
    if (fileEnd) FDecode->SetFileMode(false);
    DataSection.Release();
}

void TZkGetData::Execute() {
    RunOnWakeUps([this] { PassOnInput(); });
}

}  // namespace orbusta
