// The changed-area encoder's state per (sender GUID, media index): the picture the receiver is
// assumed to show, the sender's reconstruction of what it decodes, the full-frame counters and
// the detector and coders of that stream; and the list that owns the states. A state is used
// by the thread of the source that feeds it, under the state's lock; the main thread takes
// that lock to change detector settings. The list has a lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/MZkType.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "foundation/imaging/MZkImg.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"

namespace orbusta {

class TPngImage;
class TWavelet;

class TZkImageInfo : public TObject {
public:
    // The initial size of the changed-area container buffer, reused frame after frame.
    static constexpr uint32_t kInitialBuffer = 100000;
    // A source that pauses longer than this restarts with a full frame.
    static constexpr int64_t kPauseForFullFrame = 5000;

    TZkImageInfo(const TGUID& AGUID, uint16_t AVideoIndex);
    ~TZkImageInfo() override;
    TZkImageInfo(const TZkImageInfo&) = delete;
    TZkImageInfo& operator=(const TZkImageInfo&) = delete;

    // The state's lock; nests on one thread.
    void Lock() ZK_ACQUIRE(CriticalSection);
    void Unlock() ZK_RELEASE(CriticalSection);
    bool Locked() const { return CountLock.load() > 0; }

    void ResetCounter() ZK_REQUIRES(CriticalSection);
    // FullFrameCounter + 1 when FullFrameInterval > 0; FrameDifferenceCounter + 1 when
    // FrameDifferenceInterval > 0.
    void IncCounter(uint32_t FullFrameInterval, uint16_t FrameDifferenceInterval) ZK_REQUIRES(CriticalSection);
    // Whether the next frame goes as a full frame; clears IsNeedSendFullFrame.
    bool IsSendFullImage(uint32_t FullFrameInterval, uint16_t FrameDifferenceInterval) ZK_REQUIRES(CriticalSection);

    mutable TZkRecursiveMutex CriticalSection;
    std::atomic<int32_t> CountLock{0};

    // The key.
    const TGUID nGUID;
    const uint16_t VideoIndex;

    TZkMBitmap OldSendBt ZK_GUARDED_BY(CriticalSection);   // what the receiver is assumed to show
    TZkMBitmap RealSendBt ZK_GUARDED_BY(CriticalSection);  // what the receiver decodes
    TZkMBitmap GetBt ZK_GUARDED_BY(CriticalSection);       // scratch frame (a smoothed copy)
    int32_t GetBtWidth ZK_GUARDED_BY(CriticalSection) = 0;
    int32_t GetBtHeight ZK_GUARDED_BY(CriticalSection) = 0;
    int32_t NumFrame ZK_GUARDED_BY(CriticalSection) = 0;              // sequence number of the last full frame sent
    int32_t OldBufferSingleFrame ZK_GUARDED_BY(CriticalSection) = 0;  // length of the last full frame
    // Set from any thread; the state's thread reads and clears it.
    std::atomic<bool> IsNeedSendFullFrame{true};
    int32_t OldWidth ZK_GUARDED_BY(CriticalSection) = -1;
    int32_t OldHeight ZK_GUARDED_BY(CriticalSection) = -1;
    uint32_t FullFrameCounter ZK_GUARDED_BY(CriticalSection) = 0;
    uint16_t FrameDifferenceCounter ZK_GUARDED_BY(CriticalSection) = 0;
    int64_t LastTime ZK_GUARDED_BY(CriticalSection) = 0;

    TZkMotionDetector MotionDetector;
    TZkImageWrapper Jpg ZK_GUARDED_BY(CriticalSection);
    const std::unique_ptr<TPngImage> png;  // used under CriticalSection
    // HWL fragments and the reconstruction's decoding of them.
    const std::unique_ptr<TWavelet> Wavelet ZK_PT_GUARDED_BY(CriticalSection);
    uint32_t SizeBuf = kInitialBuffer;
    TMemoryStream AData ZK_GUARDED_BY(CriticalSection);                               // changed-area container
    std::unique_ptr<TMemoryStream> SingleImageStream ZK_GUARDED_BY(CriticalSection);  // full-frame container
};

class TZkImageInfoList : public TObject {
public:
    TZkImageInfoList() = default;
    ~TZkImageInfoList() override;

    // The state of (GUID, VideoIndex), created with the list's detector settings when missing.
    // The list keeps it until Delete; a caller keeps its reference while it uses the state.
    std::shared_ptr<TZkImageInfo> GetImageInfo(const TGUID& GUID, uint16_t VideoIndex);
    std::shared_ptr<TZkImageInfo> Add(const TGUID& GUID, uint16_t VideoIndex) { return GetImageInfo(GUID, VideoIndex); }
    int32_t IndexOf(const TGUID& GUID, uint16_t VideoIndex);
    // First state with GUID at or after StartIndex; -1 when none.
    int32_t IndexBy(const TGUID& GUID, int32_t StartIndex);
    std::shared_ptr<TZkImageInfo> GetItem(int32_t Index);
    int32_t Count();
    void Delete(const TGUID& GUID);
    void DeleteByVideoIndex(const TGUID& GUID, uint16_t VideoIndex);

    // Every state (of GUIDText; of media index Index) sends a full frame next.
    void SetNeedSendFullFrame();
    // A malformed text raises EConvertError.
    void SetNeedSendFullFrameByGUID(const std::string& GUIDText);
    void SetNeedSendFullFrameByIndex(uint16_t VideoIndex);
    // Every detector releases its working buffers (under its state's lock).
    void FinalizeRegion();

    // Stored and set on every state's detector under that state's lock.
    void SetChangedAreaProcessingMode(TZkChangedAreaProcessingMode Value);
    void SetMinChangeAreaSize(int32_t Value);
    void SetMaxChangeAreaCount(int32_t Value);
    void SetPixelColorThreshold(int32_t Value);
    void SetPixelColorThresholdR(int32_t Value);
    void SetPixelColorThresholdG(int32_t Value);
    void SetPixelColorThresholdB(int32_t Value);
    void SetTestMode(TZkBoundsTestMode Value);

private:
    struct TSettings {
        int32_t MinChangeAreaSize = 10;
        int32_t MaxChangeAreaCount = 30;
        TZkChangedAreaProcessingMode ChangedAreaProcessingMode = zkcapmAuto;
        int32_t PixelColorThreshold = 8, PixelColorThresholdR = 8, PixelColorThresholdG = 8, PixelColorThresholdB = 8;
        TZkBoundsTestMode TestMode = zkstmNone;
    };
    static void Configure(TZkMotionDetector& Detector, const TSettings& S);
    // Applies the settings to every state's detector (under each state's lock).
    void ApplyAll();
    std::vector<std::shared_ptr<TZkImageInfo>> Snapshot();

    TZkMutex FLock;  // guards List and the settings; a state's lock is never taken under it
    std::vector<std::shared_ptr<TZkImageInfo>> List ZK_GUARDED_BY(FLock);
    TSettings FSettings ZK_GUARDED_BY(FLock);
};

}  // namespace orbusta
