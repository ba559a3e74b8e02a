// The receiver's decode pipeline: the get-data stage (intake from the readers, commands and
// audio), the decode stage (frames, user data, file chunks) and the draw stage (latency pacing
// and delivery to the receiver's frame event, viewers, senders and recorders). The receiver
// owns the get-data stage, each stage owns the next; every stage runs one worker thread, and
// the readers, the receiver's main thread and the stages meet only at the intake locks.
// Lock order: see docs/threads.md (checked by the ZK_ACQUIRED_AFTER marks below).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/base/MZkType.h"
#include "foundation/media/MZkFrameDelivery.h"
#include "foundation/media/MZkFramePool.h"
#include "foundation/media/MZkPipelineStage.h"
#include "foundation/media/MZkTypesThreads.h"
#include "platform/rtl/ThreadSafety.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

class TPngImage;
class TWavelet;
class TZkCamReceiver;
class TZkImageWrapper;
class TZkMBitmap;

// A frame handed to the receiver's frame event, on the draw thread.
using TZkGetImageEvent = std::function<void(TObject* Sender, TZkMBitmap* AImg, int32_t hClient, const TGUID& AGUIDFrom,
                                            const TGUID& AGUIDTo, uint16_t AVideoIndex)>;

// The most decode slots one whole-frame pass fills; older frames of the pass go to one
// spare slot and are dropped.
inline constexpr int32_t ZK_DECODE_SLOTS = 100;
// The draw stage's per-stream queue bound while frames are paced.
inline constexpr int32_t ZK_DRAW_QUEUE_LIMIT = 50;
// Changed-area containers above this size that are still incomplete are given up.
inline constexpr int64_t ZK_MAX_CHANGED_CONTAINER = 8 * 1024 * 1024;

// Draw stage: frames of every sender and video index, released when due.
class TZkMultiDrawImage : public TZkPipelineStage {
public:
    explicit TZkMultiDrawImage(TZkCamReceiver* AOwner);
    ~TZkMultiDrawImage() override;

    void Run();
    // One frame (copied), for a changed-area record.
    void Draw(const TZkHeaderPack& HeaderPack, const TZkMBitmap& Img, int32_t hClient, int64_t StartTime,
              int64_t DiffTime, uint16_t VideoIndex);
    void Clear() override;

    void SetVideoLatency(uint32_t Value) { FVideoLatency.store(Value); }
    uint32_t VideoLatency() const { return FVideoLatency.load(); }
    void SetOnGetImage(const TZkGetImageEvent& Value);
    void SetSmoothImage(bool Value) { FSmoothImage.store(Value); }

    // Held while frames are delivered (inside AccessSection, by the draw pass alone): the
    // application's OnGetImage and OnGetRegions and the intakes of the receiver's viewers,
    // senders and recorders run under it. Registry changes do not take it: the registries wait
    // for a delivery to the consumer they remove. Plain: nothing that a consumer may call
    // takes it.
    TZkMutex DisplaySection ZK_ACQUIRED_AFTER(AccessSection);

    // Used by the decode stage: queues a frame under the intake lock (no wake).
    void AddToIntake(const TZkHeaderPack& HeaderPack, const TZkMBitmap& Img, int32_t hClient, int64_t StartTime,
                     int64_t DiffTime, uint16_t VideoIndex);
    // The same without a copy: Img's pixels move into the queue, and Img gets pixels back to
    // decode the next frame into (a delivered frame's, when one is spare; else none).
    void TakeIntoIntake(const TZkHeaderPack& HeaderPack, TZkMBitmap& Img, int32_t hClient, int64_t StartTime,
                        int64_t DiffTime, uint16_t VideoIndex);
    void Wake() { SignalEvent(); }

protected:
    void Execute() override;

private:
    void DoRepeat();
    void DeliverFrame(TZkImageItem& Item) ZK_REQUIRES(DisplaySection);
    // A delivered frame's pixels are kept for the decode stage to fill again (draw thread).
    void Recycle(TZkMBitmap& Img);
    // Motion detection of a frame being delivered, for the receiver's OnGetRegions: the peer's
    // detector compares Img with its reference, which is then brought up to date.
    void DetectRegions(TZkMBitmap& Img, const TGUID& GUIDFrom, uint16_t VideoIndex) ZK_REQUIRES(DisplaySection);
    int32_t Limit() const { return FVideoLatency.load() > 0 ? ZK_DRAW_QUEUE_LIMIT : 1; }

    TZkCamReceiver* const Owner;
    // The intake lock: guards tmp, where the decode stage queues frames; taken inside
    // AccessSection by the draw pass, alone by the decode stage.
    TZkMutex Section ZK_ACQUIRED_AFTER(AccessSection);
    TZkImageList tmp ZK_GUARDED_BY(Section);
    // Pixels of a delivered frame waiting to be decoded into again: at most one frame.
    TZkFramePool FPool{1};
    // The fan-out to the receiver's consumers (none without an owner).
    std::unique_ptr<TZkFrameDelivery> FDelivery;
    // The pass lock: held while a pass moves tmp into Images and delivers what is due.
    TZkCriticalSection AccessSection;
    TZkImageList Images;
    std::atomic<uint32_t> FVideoLatency{1000};
    std::atomic<bool> FSmoothImage{false};
    // One smoothing buffer per stream (sender, video index); used by the draw thread alone.
    struct TZkSmoothBuffer {
        TGUID GUIDFrom;
        uint16_t VideoIndex = 0;
        std::unique_ptr<TZkImageWrapper> Image;
        int64_t LastUse = 0;  // tick of its stream's last frame
    };
    std::vector<TZkSmoothBuffer> Smooth ZK_GUARDED_BY(DisplaySection);
    TZkImageWrapper& SmoothBuffer(const TGUID& GUIDFrom, uint16_t VideoIndex) ZK_REQUIRES(DisplaySection);
    TZkFrameEvent<TZkGetImageEvent> OnGetImage;
};

// One decode slot of a whole-frame pass.
struct TZkDecodeData {
    TZkHeaderPack HeaderPack;
    std::unique_ptr<TZkMBitmap> Image;
    int32_t hClient = 0;
    int64_t StartTime = 0;
    int64_t DiffTime = 0;
    uint16_t VideoIndex = 0;
};

// Decode stage: video records into frames, user data and file chunks to the application.
class TZkMultiDecode : public TZkPipelineStage {
public:
    explicit TZkMultiDecode(TZkCamReceiver* AOwner);
    ~TZkMultiDecode() override;

    void Run();
    // Appends a sub-item's bytes and description to the intake; called by the get-data thread.
    void Decode(int32_t Key, const TZkHeaderPack& HeaderPack, TZkBaseDataItem& SubItem);
    bool IsFileBufferTooLarge(int32_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info);
    void Clear() override;

    TZkMultiDrawImage& Paint() { return *paint; }
    void SetColor(TColor Value) { FColor.store(Value); }
    void SetIgnoreCorruptedFrames(bool Value) { FIgnoreCorruptedFrames.store(Value); }
    // How whole JPEG frames are checked for completeness before they are decoded.
    void SetJpegIntegrity(TZkJpegIntegrity Value) { FJpegIntegrity.store(Value); }
    TZkJpegIntegrity JpegIntegrity() const { return FJpegIntegrity.load(); }
    // Called once per decoded frame, on the decode thread; set before Run.
    std::function<void(TObject*)> OnFPS;
    // Changed-area containers skipped because their frame size is beyond what the picture
    // decoders accept; any thread.
    uint64_t OversizedContainers() const { return FOversizedContainers.load(); }
    // Sender items (one per sender, data kind and connection) held in the stage's lists.
    int32_t HeldItems();

    // The record decoders; run on the decode thread (public for the tests' fixtures).
    void DecodeVideo(TZkDataItem& Item, TZkVideoDataItem& Sub);
    void DecodeIMG(TZkDataItem& Item, TZkVideoDataItem& Sub, uint8_t ImageType);
    bool DecodeIMG_CNG(TZkDataItem& Item, TZkVideoDataItem& Sub);
    void DecodeUser(TZkDataItem& Item, TZkBaseDataItem& Sub);
    void DecodeFile(TZkDataItem& Item, TZkFileDataItem& Sub);

protected:
    void Execute() override;

private:
    TZkMBitmap& GetCurDImage();
    void AddImageToList(const TZkHeaderPack& HeaderPack, int32_t hClient, int64_t StartTime, int64_t DiffTime,
                        uint16_t VideoIndex);
    void HandOnSelectedSlots();
    bool DecodeFragmentImage(const uint8_t* Bytes, int64_t Size, uint8_t Format, TZkMBitmap& Target);
    void ReleaseWhenConsumed(TZkVideoDataItem& Sub);

    TZkCamReceiver* const Owner;
    // The intake lock: guards tmpData, where the get-data stage queues sub-items; taken inside
    // AccessSection by the decode pass, alone by the get-data stage (inside its own locks).
    TZkMutex FtmpDataSection ZK_ACQUIRED_AFTER(AccessSection);
    TZkDataList tmpData ZK_GUARDED_BY(FtmpDataSection);
    // The pass lock: held while a pass walks Data; the application's OnDecodeVideo,
    // OnReceiveFileData and, unsynchronised, OnReceiveUserData run under it, and so does the
    // draw stage's intake lock while frames are handed on.
    TZkCriticalSection AccessSection;
    TZkDataList Data;
    int32_t DataCount = 0;
    std::array<TZkDecodeData, ZK_DECODE_SLOTS + 1> DecodeData;
    std::unique_ptr<TZkMultiDrawImage> paint;
    std::unique_ptr<TZkImageWrapper> Img;
    std::unique_ptr<TPngImage> png;
    std::unique_ptr<TWavelet> Wavelet;  // the HWL decoder, whole frames and fragments
    TMemoryStream ImgStream;
    std::atomic<TColor> FColor;
    std::atomic<bool> FIgnoreCorruptedFrames{false};
    std::atomic<TZkJpegIntegrity> FJpegIntegrity{zkjiNone};
    std::atomic<uint64_t> FOversizedContainers{0};
};

// Get-data stage: the intake of complete blocks from the readers.
class TZkMultiGetData : public TZkPipelineStage {
public:
    explicit TZkMultiGetData(TZkCamReceiver* AOwner);
    ~TZkMultiGetData() override;

    void Run();
    // One complete block, on a reader thread. Commands are decoded at once; kind 0 is ignored;
    // other kinds are appended to the intake (nothing once the stage is terminated).
    void CopyFrom(int32_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Stream, int32_t Size,
                  const TZkInfo& Info);
    // True while the queued file data of this block exceeds 32 MiB.
    bool IsFileBufferTooLarge(int32_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info);
    void Clear() override;
    // Also ends the decode and draw stages.
    void StopThread() override;

    TZkMultiDecode& Decoder() { return *Decode; }
    // Sender items (one per sender, data kind and connection) held in the stage's lists.
    int32_t HeldItems();

    // Record decoders (public for the tests' fixtures).
    void DecodeAudio(int32_t Key, TMemoryStream& Stream, const TZkHeaderPack& HeaderPack, uint16_t AudioIndex,
                     const TZkAudioInfo& AudioInfo);
    void DecodeCmd(int32_t Key, TMemoryStream& Stream, const TZkHeaderPack& HeaderPack, uint16_t MediaIndex);

protected:
    void Execute() override;

private:
    void PlayAudio(TMemoryStream& Stream, int32_t Size, const TZkHeaderPack& HeaderPack, uint16_t AudioIndex,
                   const TZkAudioInfo& AudioInfo, int64_t StartTime, uint32_t Duration);
    // The block's peak level to the receiver's audio viewers of that sender and audio index.
    void ViewerAudio(TMemoryStream& Stream, int32_t Size, const TGUID& GUIDFrom, uint16_t AudioIndex,
                     TZkBitsPerSample Bits);

    TZkCamReceiver* const Owner;
    // The intake lock: guards tmpData, where the readers queue complete blocks (a reader holds
    // the receiver's pipeline lock around it). Audio is played from the intake under this
    // lock: the application's OnDecodeAudio, the assigned audio output's intake and the audio
    // viewers run under it. Taken inside AccessSection by the get-data pass.
    TZkMutex FTmpDataSection ZK_ACQUIRED_AFTER(AccessSection);
    TZkDataList tmpData ZK_GUARDED_BY(FTmpDataSection);
    // On the loop's end: every audio stream played is dropped from playback.
    void DeletePlayedAudio();
    // The pass lock: held while a pass walks Data; the decode stage's intake lock is taken
    // inside it while sub-items are handed on.
    TZkCriticalSection AccessSection;
    TMemoryStream TrackStream;
    // The audio streams (sender GUID, audio index) played so far: when the loop ends their
    // tracks are dropped from the own playback and the assigned output (get-data thread only).
    std::vector<std::pair<TGUID, uint16_t>> FPlayedAudio;
    TZkDataList Data;
    std::unique_ptr<TZkMultiDecode> Decode;
};

}  // namespace orbusta
