// The camera's frame pipeline: the intake of compressed MJPEG data or raw bitmaps (TZkGetData),
// the decoder that cuts JPEG images out of the byte stream and decodes them (TZkDecodeImage) and
// the draw stage that queues frames and delivers them to the camera's frame events, viewers,
// senders and recorders (TZkDrawImage). The camera owns the intake and each stage owns the next;
// producers call in from any thread, each stage runs on its own worker thread.
// Lock order: see docs/threads.md (checked by the ZK_ACQUIRED_BEFORE marks below).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "foundation/imaging/MZkJpegScan.h"
#include "foundation/media/MZkFrameDelivery.h"
#include "foundation/media/MZkFramePool.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "foundation/media/MZkPipelineStage.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TBitmap;
class TFileStream;
class TMemoryStream;
class TStream;
class TZkImageWrapper;
class TZkMBitmap;

// Frame events of a video source. A frame handed to a handler is valid only during the call.
using TZkGetImageExEvent = std::function<void(TObject* Sender, TZkMBitmap* AImage, double ATime)>;

// A camera's registry (the camera's own, shared with its pipeline, never copied).
using TZkConsumerList = TZkConsumerRegistry;

// ---------------------------------------------------------------------------------------------
// Draw stage

class TZkDrawImage : public TZkPipelineStage {
public:
    // Frames queued with a latency; without one the queue holds one frame, the newest
    // replacing an undelivered one.
    static constexpr int32_t kMaxLatencyFrames = 50;
    // Pacing sleeps only when at least this many milliseconds remain.
    static constexpr int64_t kMinPacingWaitMs = 11;
    // A gap between frames longer than this counts as a new start (difference time 0).
    static constexpr int64_t kMaxDiffTimeMs = 1000;

    TZkDrawImage(TObject* Owner, const TZkConsumerList& CamViews, const TZkConsumerList& CamSenders,
                 const TZkConsumerList& CamRecorders, const TGUID& GUID);
    ~TZkDrawImage() override;

    // Intake. A copy of Frame is queued (the caller keeps its frame); nothing for an empty frame.
    void AddToBuffer(const TZkMBitmap& Frame, double Time);
    // The same, taking a frame the decoder filled (from TakeFreeFrame).
    void AddToBuffer(std::shared_ptr<TZkMBitmap> Frame, double Time);
    // A frame to decode into: a recycled one when there is one.
    std::shared_ptr<TZkMBitmap> TakeFreeFrame();
    // Waits until the queue has room for one more frame, or Abort() is true, or the stage stops.
    void WaitForRoom(const std::function<bool()>& Abort);

    // Delivers Frame (the caller's) at once on the calling thread, under the display lock.
    void OutputImageProtected(TZkMBitmap& Frame, double Time);

    void Run();
    // Deliveries stop at the next frame while the queue is emptied.
    void StopThread() override;
    // Empties the queue; frames of a pass in progress are no longer delivered.
    void Clear() override;

    // Opens (ToFile) or closes the MJPEG file that receives every delivered frame.
    void SetFileInfo(const std::string& FileName, bool ToFile);
    bool FileOpen() const;

    // Snapshots of the last frame handed in, rotated by Rotation: a new bitmap (empty while no
    // frame has arrived) / a new wrapper. Time: the frame's time stamp (0 when none).
    void GetCurrentImage(std::unique_ptr<TBitmap>& Bitmap, double& Time);
    void GetSnapShot(std::unique_ptr<TZkImageWrapper>& Image, double& Time);
    // Counter and tick of the frames handed in; 0 before the first.
    int32_t FrameIndex() const { return FFrameIndex.load(); }
    // Frames handed in that no delivery pass has been through yet (queued or being delivered).
    int32_t Undelivered() const {
        const int32_t queued = FQueued.load();  // read first: a pass moves its frames on before emptying the queue
        return queued + FInPass.load();
    }
    int64_t LastFrameTickCount() const { return FLastFrameTick.load(); }

    void LockDisplay() ZK_ACQUIRE(FDisplaySection);
    void UnlockDisplay() ZK_RELEASE(FDisplaySection);
    void LockImage() ZK_ACQUIRE(FSection);
    void UnlockImage() ZK_RELEASE(FSection);

    // Settings, copied in by the camera on the main thread.
    void SetLatency(int32_t Value) { FLatency.store(Value < 0 ? 0 : Value); }
    int32_t Latency() const { return FLatency.load(); }
    void SetRotation(TZkRotation Value) { FRotation.store(Value); }
    TZkRotation Rotation() const { return FRotation.load(); }
    void SetSmoothImage(bool Value) { FSmoothImage.store(Value); }
    bool SmoothImage() const { return FSmoothImage.load(); }
    // Frame events (taken under the display lock, so a running delivery finishes first).
    void SetFrameEvents(const TZkImageEvent& OnGetImage, const TZkGetImageExEvent& OnGetImageEx);
    void SetOnGetRegions(const TZkGetRegionsEvent& Value);
    // The camera's motion-detector settings (not owned; they outlive the stage).
    void SetMotionDetectorProperties(IGlobalMotionDetectorProperties* Value) { FMDP.store(Value); }

    // Whether anybody takes frames: a frame event or a registered consumer. The camera calls
    // UpdateConsumers after every registry change.
    bool HasConsumers() const { return FHasConsumers.load(); }
    bool HasFrameEvents() const { return FHasFrameEvents.load(); }
    void UpdateConsumers();

    // Milliseconds since the stage was made.
    int64_t GetStartTime() const;

protected:
    void Execute() override;

private:
    struct TQueuedFrame {
        std::shared_ptr<TZkMBitmap> Frame;
        int64_t StartTime = 0;   // ms since the stage was made
        int64_t DiffTime = 0;    // ms since the frame before it, 0 after a gap
        int64_t QueuedTick = 0;  // tick at which it was queued
        double Pts = 0;
    };

    // Under FSection: the difference time of a frame handed in now; stamps the counters.
    int64_t TakeDiffTimeLocked() ZK_REQUIRES(FSection);
    void Recycle(std::shared_ptr<TZkMBitmap> Frame) { FPool.Give(std::move(Frame)); }
    void QueueLocked(std::shared_ptr<TZkMBitmap> Frame, double Time) ZK_REQUIRES(FSection);
    void DoExecute();
    // Delivers the frames of one pass (display lock held); returns the next wait in ms.
    uint32_t DisplayFrames(std::vector<TQueuedFrame>& Images);
    // Keeps the frame about to be delivered as the snapshot, when it is the last one handed in.
    void KeepSnapshot(const TQueuedFrame& Item) ZK_REQUIRES(FDisplaySection);
    // A copy of the snapshot rotated by Rotation into Dest; false before the first frame.
    bool CopySnapshot(TZkMBitmap& Dest, double& Time);
    void OutputImage(TZkMBitmap& Frame, const TGUID& GUID, uint16_t VideoIndex, int64_t DiffTime, double Time)
        ZK_REQUIRES(FDisplaySection);
    void DoOutputImage(TZkMBitmap& Frame, const TGUID& GUID, uint16_t VideoIndex, double Time)
        ZK_REQUIRES(FDisplaySection);
    void DetectMotion(TZkMBitmap& Frame) ZK_REQUIRES(FDisplaySection);
    void SaveImageTowcF(TZkMBitmap& Frame);
    // Copies Source, rotated by Value, into Dest.
    static void CopyRotated(const TZkMBitmap& Source, TZkMBitmap& Dest, TZkRotation Value);

    // Set at construction.
    TObject* const Owner;        // the camera: Sender of every callback
    TZkFrameDelivery FDelivery;  // the camera's viewers, senders and recorders
    const TGUID FGUID;
    const int64_t DrawStartTime;

    // Recycled frames and the snapshot of the last frame handed in, kept by reference; each
    // has its own lock, taken after FSection. A decoder that keeps up turns two frames (one
    // decoded while the other is delivered and kept); the third is room for a burst.
    TZkFramePool FPool{3};
    TZkFrameSnapshot FSnapshot{FPool};

    // The image lock: the intake queue and the counters. Nothing outside the stage is called
    // under it.
    TCriticalSection FSection;
    std::deque<TQueuedFrame> tmp ZK_GUARDED_BY(FSection);
    int64_t LastTickCount ZK_GUARDED_BY(FSection) = 0;  // tick of the last frame handed in
    std::atomic<int32_t> FFrameIndex{0};
    std::atomic<int32_t> FQueued{0};  // tmp.size(), read without the lock
    std::atomic<int32_t> FInPass{0};  // frames taken from tmp by the running delivery pass
    std::atomic<int64_t> FLastFrameTick{0};

    // The display lock: one delivery pass at a time, and the frame events; guards what
    // follows. Registry changes do not take it (the registries wait for a delivery to the
    // consumer they remove). Re-entrant by design: the camera's OnGetImage, OnGetImageEx and
    // OnGetRegions handlers run under it and may set the frame events again from inside.
    TZkCriticalSection FDisplaySection ZK_ACQUIRED_BEFORE(FSection, FFileSection);
    TZkImageEvent OnGetImage ZK_GUARDED_BY(FDisplaySection);
    TZkGetImageExEvent OnGetImageEx ZK_GUARDED_BY(FDisplaySection);
    TZkGetRegionsEvent OnGetRegions ZK_GUARDED_BY(FDisplaySection);
    int64_t LastTickDraw ZK_GUARDED_BY(FDisplaySection) = 0;              // tick of the last delivery
    std::unique_ptr<TZkMBitmap> FWorkImg ZK_GUARDED_BY(FDisplaySection);  // rotated copy of the frame being delivered
    std::unique_ptr<TZkImageWrapper> SmoothImg
        ZK_GUARDED_BY(FDisplaySection);                               // its frame smooths; created on first use
    bool SmoothWrapperUsable ZK_GUARDED_BY(FDisplaySection) = false;  // SmoothImg holds the frame being delivered

    // Draw thread only.
    uint32_t ZkWait = INFINITE;

    // The file lock: the MJPEG file; nothing outside the stage is called under it.
    mutable TZkCriticalSection FFileSection;
    std::unique_ptr<TFileStream> wcF ZK_GUARDED_BY(FFileSection);
    std::string FileName ZK_GUARDED_BY(FFileSection);

    std::atomic<IGlobalMotionDetectorProperties*> FMDP{nullptr};  // not owned
    std::atomic<int32_t> FLatency{0};
    std::atomic<TZkRotation> FRotation{zkrNone};
    std::atomic<bool> FSmoothImage{false};
    std::atomic<bool> FHasConsumers{false};
    std::atomic<bool> FHasFrameEvents{false};
    std::atomic<uint32_t> FClearCount{0};  // a pass stops delivering when Clear ran
};

// ---------------------------------------------------------------------------------------------
// Decoder

// Why the decoder let a picture go.
enum TZkDropReason : uint8_t {
    zkdrSize,      // its size is beyond what the coders accept
    zkdrNotJpeg,   // no JPEG header, or bytes without any image
    zkdrCutShort,  // it ends before its end marker, or inside its header
    zkdrDamaged,   // the integrity check refused it
    zkdrCoder,     // the JPEG coder failed on it
    zkdrCount
};

// The log reports of dropped pictures, bounded: the first kLoggedEach drops of each reason are
// reported one by one (warning, category camera); later ones are counted and reported as one
// summary line with the count by reason at most once every kSummaryMs. Used under the
// decoder's AccessSection.
class TZkDropReport {
public:
    static constexpr int32_t kLoggedEach = 3;
    static constexpr int64_t kSummaryMs = 1000;

    static const char* ReasonText(TZkDropReason Reason);
    void Drop(TZkDropReason Reason, const std::string& Detail, int64_t Now);
    // Reports the drops counted since the last summary, once kSummaryMs have passed (at once
    // with Force).
    void Flush(int64_t Now, bool Force);
    // A new stream: what is counted is reported, and the first drops are reported again.
    void Reset(int64_t Now);

private:
    int32_t FLogged[zkdrCount] = {};
    int32_t FPending[zkdrCount] = {};
    int64_t FLastSummary = 0;
};

class TZkDecodeImage : public TZkPipelineStage {
public:
    // Producers are asked to hold back above this many waiting bytes.
    static constexpr int64_t kCheckDataBytes = 524288;
    // Bytes without a complete image beyond this are trimmed to the image that has begun.
    static constexpr int64_t kMaxPendingBytes = 4 * 1024 * 1024;
    // No image is that large: an unfinished one past this is dropped as well.
    static constexpr int64_t kMaxImageBytes = 32 * 1024 * 1024;
    // Bytes without a start marker are reported as not a JPEG when this many came in a row
    // (what a stream puts between its images stays far below it).
    static constexpr int64_t kJunkReportBytes = 64 * 1024;

    TZkDecodeImage(TObject* Owner, const TZkConsumerList& CamViews, const TZkConsumerList& CamSenders,
                   const TZkConsumerList& CamRecorders, const TGUID& GUID, int64_t DataSize);
    ~TZkDecodeImage() override;

    // Called by the intake thread: appends Size bytes of Data (compressed mode) or makes them
    // the one raw bitmap (bitmap mode; a change of mode empties what waits).
    void CopyFrom(const uint8_t* Data, int64_t Size, bool BitmapMode, int32_t BPP, int32_t Width, int32_t Height);
    // The same without copying, for the intake thread: while nothing waits, Bytes and the
    // decoder's empty spare buffer change places (Bytes comes back empty, with the spare's
    // room); bytes that wait still get Bytes appended. The decoder decodes where they lie.
    void HandOver(std::vector<uint8_t>& Bytes, bool BitmapMode, int32_t BPP, int32_t Width, int32_t Height);
    // True while compressed bytes handed in have not been taken by the decoder yet.
    bool IsBytesWaiting();
    void SetFramePerSec(double Value);
    double FramePerSec() const { return FFramePerSec.load(); }
    // True: decode every image in order. False: once the waiting data are decoded,
    // OnEndFileDecode fires and the newest image is shown again.
    void SetFileMode(bool Value);
    bool FileMode() const { return FFileMode.load(); }
    void SetJpegIntegrity(TZkJpegIntegrity Value) { FJpegIntegrity.store(Value); }
    TZkJpegIntegrity JpegIntegrity() const { return FJpegIntegrity.load(); }
    // The camera's first-frame event (main thread).
    void SetOnStartVideoStream(const TNotifyEvent& Value);
    // A new stream begins: its first decoded image fires OnStartVideoStream again.
    void ResetStartVideo() { isStartVideo.store(false); }
    bool IsStartVideo() const { return isStartVideo.load(); }
    bool IsImgError() const { return FImgErrors.load() > 0; }
    // A stream worker took note of the image error.
    void ClearImgError() { FImgErrors.store(0); }
    // The images that raised or failed in the JPEG coder since the last call; starts again at 0.
    // Every picture let go, for whatever reason, is reported in the log (TZkDropReport).
    int32_t TakeImgErrors() { return FImgErrors.exchange(0); }
    // True while the decoder waits out the rest of a frame interval.
    bool IsPacing() const { return FPacing.load(); }
    // Passes over new input finished so far.
    uint64_t DecodePasses() const { return FPasses.load(); }

    bool IsCheckData();
    int64_t GetDataSize();
    void Clear() override;
    void Run();

    TZkDrawImage* Paint() { return paint.get(); }

    // Fired per decoded frame, on the decoder thread; assign before Run.
    TNotifyEvent OnFPS;
    // When assigned, takes the place of the bounded pacing wait of Ms milliseconds (a test on a
    // simulated clock advances its clock instead); decoder thread, assign before feeding data.
    std::function<void(int64_t Ms)> OnPacingWait;
    // Fired when a played file is completely decoded; set by the intake before Run.
    TNotifyEvent OnEndFileDecode;
    // Fired on the decoder thread when it took what was handed in, so that the intake hands on
    // what it held back meanwhile; set by the intake before Run.
    TNotifyEvent OnInputTaken;
    // When assigned, sees where each JPEG image handed to the coder lies (decoder thread; a
    // test follows the bytes through the pipeline with it); assign before feeding data.
    std::function<void(const uint8_t* Bytes, int64_t Size)> OnDecodeBytes;

protected:
    void Execute() override;

private:
    // One wake-up: takes over what came in and decodes it.
    void DecodeInput();
    // Takes what was handed in (true when there was something): a raw bitmap into Data,
    // compressed bytes into FInput.
    bool TakeInput() ZK_REQUIRES(AccessSection);
    // Decodes the bytes waiting in Data and those taken into FInput, in order.
    void DecodeCompressed() ZK_REQUIRES(AccessSection);
    void DecodeWaiting() ZK_REQUIRES(AccessSection);
    // Copies the start of FInput that completes the image waiting in Data behind it; returns
    // the first byte of FInput not copied (all of it when the image does not end there).
    int64_t JoinWaitingImage() ZK_REQUIRES(AccessSection);
    // Bytes of Data not yet done with.
    int64_t WaitingBytes() const ZK_REQUIRES(AccessSection) { return static_cast<int64_t>(Data.size()) - FDataFrom; }
    void DecodeJPEG() ZK_REQUIRES(AccessSection);
    void DecodeAllJPEGs() ZK_REQUIRES(AccessSection);
    void DecodeBitmap() ZK_REQUIRES(AccessSection);
    void Pace(int64_t FoundTick) ZK_REQUIRES(AccessSection);
    void LoadJPEGStream(int64_t Start, int64_t EndMarker) ZK_REQUIRES(AccessSection);
    void CopyFinishData(int64_t EndMarker) ZK_REQUIRES(AccessSection);
    void LimitPending(TZkJpegScan Last, int64_t PendingStart) ZK_REQUIRES(AccessSection);
    void DoOnStartVideoStream();
    void EndFileMode() ZK_REQUIRES(AccessSection);
    // Reports a whole image (Bytes[Start .. EndMarker + 2)) that was let go, with its reason
    // read from its header; Damaged: the integrity check refused it.
    void DropImage(const uint8_t* Bytes, int64_t Start, int64_t EndMarker, bool Damaged) ZK_REQUIRES(AccessSection);
    // Reports the images in Data[From .. To) whose end marker never came: the scan passed over
    // them for a start marker that followed.
    void DropCutOff(int64_t From, int64_t To) ZK_REQUIRES(AccessSection);
    // Counts Count bytes let go outside any image; reported once they add up to kJunkReportBytes.
    void DropJunk(int64_t Count) ZK_REQUIRES(AccessSection);
    bool Stopped() const { return Terminated() || FStopping.load(); }

    TObject* const Owner;
    std::unique_ptr<TZkDrawImage> paint;
    std::unique_ptr<TZkImageWrapper> img;

    // Section: the intake buffer and its description; taken alone or inside AccessSection,
    // nothing is called under it.
    TCriticalSection Section;
    std::vector<uint8_t> tmp ZK_GUARDED_BY(Section);
    bool FBitmapMode ZK_GUARDED_BY(Section) = false;
    int32_t FBitmapBPP ZK_GUARDED_BY(Section) = 0, FBitmapWidth ZK_GUARDED_BY(Section) = 0,
                       FBitmapHeight ZK_GUARDED_BY(Section) = 0;

    // AccessSection: the data being scanned, decoding and the mode switches. Held for a whole
    // decoding pass, so the draw stage's intake (AddToBuffer, Clear) and the intake's
    // OnFPS, OnPacingWait and OnEndFileDecode handlers run under it; the first frame's
    // OnStartVideoStream runs on the main thread while the decoder waits under it, which is
    // why the main thread enters it with SafeEnter (it keeps running synchronised calls).
    TZkCriticalSection AccessSection ZK_ACQUIRED_BEFORE(Section);
    // The bytes being scanned; those before FDataFrom are done with. JPEGStream borrows the
    // buffer while an image in it is checked and decoded.
    std::vector<uint8_t> Data ZK_GUARDED_BY(AccessSection);
    int64_t FDataFrom ZK_GUARDED_BY(AccessSection) = 0;
    // The compressed bytes taken over in this pass, while Data still holds bytes of its own.
    std::vector<uint8_t> FInput ZK_GUARDED_BY(AccessSection);
    bool FDataBitmapMode ZK_GUARDED_BY(AccessSection) = false;
    int32_t FDataBPP ZK_GUARDED_BY(AccessSection) = 0, FDataWidth ZK_GUARDED_BY(AccessSection) = 0,
                     FDataHeight ZK_GUARDED_BY(AccessSection) = 0;
    std::unique_ptr<TMemoryStream> JPEGStream ZK_GUARDED_BY(AccessSection);
    bool AllFileDataReceived ZK_GUARDED_BY(AccessSection) = false;
    int64_t UpdateTimeOld ZK_GUARDED_BY(AccessSection) = 0;
    int64_t UpdateTimeNew ZK_GUARDED_BY(AccessSection) = 0;
    TZkDropReport FDrops ZK_GUARDED_BY(AccessSection);
    // Bytes let go outside any image since the last image found (or the last report).
    int64_t FJunkBytes ZK_GUARDED_BY(AccessSection) = 0;

    // Guards OnStartVideoStream; taken alone, the handler is called after it is given up.
    TZkMutex FEventLock;
    TNotifyEvent OnStartVideoStream ZK_GUARDED_BY(FEventLock);

    std::atomic<double> FFramePerSec{25};
    std::atomic<int64_t> SleepMSec{40};
    std::atomic<bool> FFileMode{false};
    std::atomic<TZkJpegIntegrity> FJpegIntegrity{zkjiNone};
    std::atomic<bool> isStartVideo{false};
    std::atomic<int32_t> FImgErrors{0};
    std::atomic<int64_t> FTmpSize{0};
    std::atomic<int64_t> FDataSize{0};
    std::atomic<bool> FPacing{false};
    std::atomic<uint64_t> FPasses{0};
};

// ---------------------------------------------------------------------------------------------
// Intake

class TZkGetData : public TZkPipelineStage {
public:
    // Bytes copied from a producer's stream at a time.
    static constexpr int64_t kCopyBufferBytes = 1048576;

    // Created suspended; Run starts the three threads.
    TZkGetData(TObject* Owner, const TZkConsumerList& CamViews, const TZkConsumerList& CamSenders,
               const TZkConsumerList& CamRecorders, const TGUID& GUID, int64_t DataSize);
    ~TZkGetData() override;

    // Producers (any thread). Compressed data: the whole stream from its start when Size is 0,
    // else min(Size, what is left) bytes from its position. A raw bitmap replaces whatever
    // waits in the intake. Ignored once the thread was asked to end.
    void CopyFrom(TStream& Stream, int64_t Size);
    void CopyFromBuffer(const void* Buffer, int64_t Size);
    void CopyFromBitmap(const void* Buffer, int64_t Size, int32_t BPP, int32_t Width, int32_t Height);
    void SetFileMode(bool Value);
    // True when more than 512 KiB wait here or in the decoder; producers may hold back.
    bool IsCheckData();
    int64_t GetDataSize();
    // Empties every buffer of the three stages.
    void Clear() override;
    void Run();

    TZkDecodeImage* Decode() { return FDecode.get(); }
    TZkDrawImage* Paint() { return FDecode->Paint(); }

    // Fired (Sender = this intake) when a played file is completely decoded; assign before Run.
    TNotifyEvent OnEndFileDecode;
    // When assigned, told where each producer's bytes were copied to (producer thread, under
    // the intake's lock; a test follows the bytes through the pipeline with it).
    std::function<void(const uint8_t* Bytes, int64_t Size)> OnBytesCopied;

protected:
    void Execute() override;

private:
    // One wake-up: hands what came in to the decoder.
    void PassOnInput();
    void DoEndFileDecode(TObject* Sender);
    void Append(const uint8_t* Bytes, int64_t Size) ZK_REQUIRES(TmpSection);

    TObject* const Owner;
    std::unique_ptr<TZkDecodeImage> FDecode;

    // tmp and the bitmap description; taken alone or inside DataSection, nothing but the
    // decoder's IsBytesWaiting and OnBytesCopied is called under it. tmp is filled by the producers and handed
    // to the decoder whole: the buffer the decoder gives back in exchange is filled next.
    TCriticalSection TmpSection;
    std::vector<uint8_t> tmp ZK_GUARDED_BY(TmpSection);
    bool FBitmapMode ZK_GUARDED_BY(TmpSection) = false;
    int32_t FBitmapBPP ZK_GUARDED_BY(TmpSection) = 0, FBitmapWidth ZK_GUARDED_BY(TmpSection) = 0,
                       FBitmapHeight ZK_GUARDED_BY(TmpSection) = 0;
    // The end of file mode, passed on behind the bytes that came before it.
    bool FPendingFileEnd ZK_GUARDED_BY(TmpSection) = false;

    // Data, while it is handed to the decoder: the decoder's intake (HandOver, SetFileMode)
    // runs under it, and with the end of a played file the decoder's OnEndFileDecode, that is
    // this intake's OnEndFileDecode handler.
    TZkCriticalSection DataSection ZK_ACQUIRED_BEFORE(TmpSection);
    std::vector<uint8_t> Data ZK_GUARDED_BY(DataSection);

    std::atomic<int64_t> FTmpSize{0};
};

}  // namespace orbusta
