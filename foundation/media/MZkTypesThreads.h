// Containers that pipeline threads pass data through: the frame queue per sender and video index,
// the received-data list per sender and data kind, PCM tracks, and the process-wide timing records
// that map each sender's clock to ours. Each list owns its items and has its own re-entrant lock;
// the timing records sit behind one process-wide lock and are handed out as copies.
// Lock order: a list's lock, then the timing records' lock (the image list's age clean-up reads
// records under its lock); the records' lock is never held while a list's lock is taken.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/net/MZkHeaderPack.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/ExtCtrls.h"

namespace orbusta {

// ---------------------------------------------------------------------------------------------
// Frames waiting for a draw stage.

class TZkImageItem : public TObject {
public:
    // An empty frame stamped now (the local tick count).
    TZkImageItem(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex);
    // Stamps the item now, forgets the difference time and paints the frame white.
    void Clear();

    TZkHeaderPack HeaderPack;
    TZkMBitmap Image;
    int32_t hClient = 0;    // connection handle, 0 for local sources
    int64_t StartTime = 0;  // the frame's time stamp on the sender's clock, ms
    int64_t DiffTime = 0;
    uint16_t VideoIndex = 0;
    double Pts = 0;  // presentation time
};

// Frames per sender (GUIDFrom of the header pack) and video index, oldest first. Every call
// takes the list's lock; a caller that keeps using a returned item holds Lock() around it.
class TZkImageList : public TObject {
public:
    TZkImageList() = default;
    // Frees the items, then every timing record of the process (as Clear does).
    ~TZkImageList() override;
    TZkImageList(const TZkImageList&) = delete;
    TZkImageList& operator=(const TZkImageList&) = delete;

    void Lock() ZK_ACQUIRE(FCriticalSection);
    void Unlock() ZK_RELEASE(FCriticalSection);
    bool Locked() const { return FLockCount.load() != 0; }

    int32_t GetItemCount() const;
    // The item at Index, oldest first (the caller holds the lock); EListError outside.
    TZkImageItem* GetItem(int32_t Index);
    // Frees the item at Index (the caller holds the lock); EListError outside.
    void DeleteIndex(int32_t Index);
    // Frees every item, then clears the process-wide timing records of all senders.
    void Clear();

    // The first item of that sender and video index, or none.
    TZkImageItem* GetGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex);
    // Clear of the first item of that sender. / Frees the first item of that sender.
    void ClearData(const TZkHeaderPack& HeaderPack);
    void DeleteGUID(const TZkHeaderPack& HeaderPack);
    // Age 0 frees everything. Otherwise, walking from the newest item to the oldest, frees the
    // items whose time stamp, mapped to the local clock through the sender's timing record, is
    // earlier than Now (0: the current tick count) - Age - 100 ms; the walk stops at the first
    // item whose sender has no record.
    void ClearAllData(int64_t Age, int64_t Now);

    // Appends an item with a copy of Img (none: an empty frame) and the given values; then
    // creates or refines the sender's timing record (outside the list's lock).
    TZkImageItem* AddGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TZkMBitmap* Img, int32_t hClient,
                          int64_t StartTime, int64_t DiffTime, bool IsFirst, double Pts);
    // The frame queue of one sender and video index. MaxCount 1: an existing item is
    // overwritten in place. Otherwise, once more than MaxCount items of the stream are queued,
    // the oldest of them is freed (one per call) and the frame is appended, so the stream holds
    // at most MaxCount + 1 items. Returns the item written.
    TZkImageItem* AddImageGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TZkMBitmap* Img,
                               int32_t hClient, int64_t StartTime, int64_t DiffTime, int32_t MaxCount, bool IsFirst,
                               double Pts);
    // As AddImageGUID, but Img's pixels move into the item written instead of being copied;
    // Img gets that item's former pixels back (an overwritten frame's, none for a new item).
    TZkImageItem* TakeImageGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, TZkMBitmap& Img, int32_t hClient,
                                int64_t StartTime, int64_t DiffTime, int32_t MaxCount, bool IsFirst, double Pts);

private:
    // How the frame reaches the item: copied from Copy, or swapped with Take (one is set, or
    // neither for an empty frame).
    struct TImageSource {
        const TZkMBitmap* Copy = nullptr;
        TZkMBitmap* Take = nullptr;
        void StoreInto(TZkMBitmap& Image) const;
    };
    TZkImageItem* AppendLocked(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TImageSource& Img,
                               int32_t hClient, int64_t StartTime, int64_t DiffTime, double Pts)
        ZK_REQUIRES(FCriticalSection);
    TZkImageItem* PutImageGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TImageSource& Img,
                               int32_t hClient, int64_t StartTime, int64_t DiffTime, int32_t MaxCount, bool IsFirst,
                               double Pts);

    // Guards List. Re-entrant by design: a caller holds it with Lock() across calls (and while
    // it uses a returned item), and every call takes it again. The list itself calls out only
    // to the timing records under it; a holder may run more (the receiver's draw stage hands
    // frames to its consumers while it holds its queue's lock).
    mutable TZkRecursiveMutex FCriticalSection;
    std::atomic<int32_t> FLockCount{0};  // nesting of Lock
    std::vector<std::unique_ptr<TZkImageItem>> List ZK_GUARDED_BY(FCriticalSection);
};

// ---------------------------------------------------------------------------------------------
// Received data per sender, data kind and media index.

class TZkDataItem;

// Bytes of one media index; Data grows as blocks arrive.
class TZkBaseDataItem : public TObject {
public:
    TZkBaseDataItem(TZkDataItem* Owner, int32_t MediaIndex) : Owner(Owner), MediaIndex(MediaIndex) {}
    virtual void Clear() { Data.Clear(); }
    bool IsEqual(int32_t AMediaIndex) const { return MediaIndex == AMediaIndex; }

    TZkDataItem* Owner;  // not owned: the item that holds this one
    int32_t MediaIndex;
    TMemoryStream Data;
};

class TZkVideoDataItem : public TZkBaseDataItem {
public:
    using TZkBaseDataItem::IsEqual;
    using TZkBaseDataItem::TZkBaseDataItem;
    // Also drops the reference frame and zeroes the changed-area counters.
    void Clear() override;
    bool IsEqual(const TZkVideoInfo& Info) const { return VideoInfo.Encoding == Info.Encoding; }
    // The reference frame that changed-area frames are drawn onto, created on first use.
    TZkMBitmap* GetLastImg();

    std::unique_ptr<TZkMBitmap> LastImg;
    TZkVideoInfo VideoInfo;
    uint16_t ChangedImg = 0;
    uint8_t NumFrame = 0;
    bool IsFirstChangedImg = false;
};

class TZkAudioDataItem : public TZkBaseDataItem {
public:
    TZkAudioDataItem(TZkDataItem* Owner, int32_t MediaIndex);
    using TZkBaseDataItem::IsEqual;
    // Also resets the format to 8000 Hz, 8 bits, 1 channel.
    void Clear() override;
    bool IsEqual(const TZkAudioInfo& Info) const;

    TZkAudioInfo AudioInfo;
};

class TZkFileDataItem : public TZkBaseDataItem {
public:
    using TZkBaseDataItem::IsEqual;
    using TZkBaseDataItem::TZkBaseDataItem;
    // Also empties the file description.
    void Clear() override;
    bool IsEqual(const TZkFileInfo& Info) const { return FileInfo.FileGUID == Info.FileGUID; }

    TZkFileInfo FileInfo;
};

// The data of one sender and key; the low 8 bits of the key are the data-kind code
// (1 video, 2 audio, 4 user data, 8 command, 16 file).
class TZkDataItem : public TObject {
public:
    // Video items keep at most this many bytes (8 MiB); older bytes are dropped.
    static constexpr int64_t kMaxVideoData = 0x800000;

    TZkDataItem(int32_t Key, const TZkHeaderPack& HeaderPack);
    // Frees every sub-item.
    void Clear() { List.clear(); }

    // The sub-item of that media index; when missing and Create is set, a new one of the
    // item's kind is appended.
    TZkBaseDataItem* GetDataByMediaIndex(int32_t MediaIndex, bool Create);
    // The sub-item a block described by Info goes to (created when missing). A video or audio
    // sub-item whose format differs from Info's is cleared and takes Info's; data of the other
    // kinds always goes to media index 0.
    TZkBaseDataItem* PrepareBaseDataItem(const TZkInfo& Info);
    // Appends a block to the sub-item for Info and returns that sub-item. The stream form
    // takes the whole stream from its start for Size 0, else Size bytes from its position (as
    // many as it holds). Nothing is appended for an empty stream, an absent buffer or a Size
    // below 1. The sub-item's read position keeps pointing at the same unread byte.
    TZkBaseDataItem* AddDataStream(TStream* Stream, int32_t Size, const TZkInfo& Info);
    TZkBaseDataItem* AddDataBuffer(const void* Buffer, int32_t Size, const TZkInfo& Info);

    uint8_t TypeData;
    std::vector<std::unique_ptr<TZkBaseDataItem>> List;
    int32_t Key;
    TZkHeaderPack HeaderPack;
    int64_t LastUse;  // tick count of the creation or of the last bytes appended

private:
    void Append(TZkBaseDataItem& Sub, const uint8_t* Bytes, int64_t Size);
};

// Data items in creation order. Every call takes the list's lock; LockList / UnlockList let a
// caller hold it across calls and while it uses a returned item.
class TZkDataList : public TObject {
public:
    void LockList() ZK_ACQUIRE(FListCriticalSection) { FListCriticalSection.lock(); }
    void UnlockList() ZK_RELEASE(FListCriticalSection) { FListCriticalSection.unlock(); }

    int32_t GetItemCount() const;
    // The item at Index (the caller holds the lock); EListError outside.
    TZkDataItem* GetItem(int32_t Index);
    void Clear();
    void DeleteIndex(int32_t Index);

    // Clear / free the first item with that key (Key 0: the first item).
    void ClearKey(int32_t Key);
    void DeleteKey(int32_t Key);
    // The first item of that sender whose key matches (Key 0 matches any).
    void ClearData(const TZkHeaderPack& HeaderPack, int32_t Key);
    void DeleteGUID(const TZkHeaderPack& HeaderPack, int32_t Key);
    TZkDataItem* GetGUID(const TZkHeaderPack& HeaderPack, int32_t Key);

    // A new item for that sender and key, with the data added when there are any. Nothing
    // (none) for a stream without memory or an absent buffer.
    TZkBaseDataItem* AddGUID(const TZkHeaderPack& HeaderPack, TMemoryStream* Stream, int32_t Key, int32_t Size,
                             const TZkInfo& Info);
    TZkBaseDataItem* AddGUID2(const TZkHeaderPack& HeaderPack, const void* Buffer, int32_t Key, int32_t Size,
                              const TZkInfo& Info);
    // The data added to the first item of that sender and key (created when there is none).
    // Nothing (none) for an empty stream, an absent buffer or Size 0.
    TZkBaseDataItem* AddDataGUID(const TZkHeaderPack& HeaderPack, TMemoryStream* Stream, int32_t Key, int32_t Size,
                                 const TZkInfo& Info);
    TZkBaseDataItem* AddBufGUID(const TZkHeaderPack& HeaderPack, const void* Buffer, int32_t Key, int32_t Size,
                                const TZkInfo& Info);
    // AddDataGUID with all bytes and the description of another sub-item.
    TZkBaseDataItem* AddDataGUIDByItem(const TZkHeaderPack& HeaderPack, int32_t Key, TZkBaseDataItem& SubItem);
    // The sub-item of that media index (created when missing) of the item of that sender and
    // key; none when there is no item.
    TZkBaseDataItem* GetItemByGUID(const TZkHeaderPack& HeaderPack, int32_t Key, int32_t MediaIndex);

    // Frees the items that got no bytes for more than MaxIdleMs, then the least recently used
    // ones beyond MaxItems (each sender and key has one item: new senders must not make the
    // list grow for ever). Returns how many were freed.
    int32_t DeleteUnused(int64_t MaxIdleMs, int32_t MaxItems);

private:
    TZkDataItem* FindLocked(const TZkHeaderPack& HeaderPack, int32_t Key) ZK_REQUIRES(FListCriticalSection);
    TZkDataItem* FindKeyLocked(int32_t Key) ZK_REQUIRES(FListCriticalSection);

    // Guards List. Re-entrant by design: a caller holds it with LockList() across calls (and
    // while it uses a returned item), and every call takes it again. The list calls nothing
    // outside under it; a holder may (the receiver's decode stage decodes and hands on the
    // received records while it holds its list's lock).
    mutable TZkRecursiveMutex FListCriticalSection;
    std::vector<std::unique_ptr<TZkDataItem>> List ZK_GUARDED_BY(FListCriticalSection);
};

// ---------------------------------------------------------------------------------------------
// PCM tracks.

inline constexpr int kZkMaxTrackChannels = 8;

// Up to eight channel planes that hold the same number of bytes (DataSize). No lock: its
// owner guards it. Writing to or reading from a channel without a plane raises EListError.
class TZkMTrack : public TObject {
public:
    using TStreams = std::array<TMemoryStream*, kZkMaxTrackChannels>;
    using TInBuffers = std::array<const void*, kZkMaxTrackChannels>;
    using TOutBuffers = std::array<void*, kZkMaxTrackChannels>;

    // Planes for the first ChannelCount channels (at most 8).
    explicit TZkMTrack(int32_t ChannelCount);
    // DataSize := 0; the planes keep their memory.
    void Clear() { DataSize = 0; }
    void Assign(const TZkMTrack& Other);
    // Appends Stream from its position to Channel; DataSize grows by that many bytes.
    void AddData(TStream& Stream, int32_t Channel);
    // Size bytes from the start of each given stream go to the same channel; DataSize grows
    // by Size once.
    void AddAllData(const TStreams& Streams, int32_t Size);
    void Add(const TZkMTrack& Other);
    void AddAllDataFromBuffers(const TInBuffers& Buffers, int32_t Size);
    // Moves the first Size bytes of Channel into Buffer; Size above DataSize fails the
    // assertion. The common DataSize drops by Size.
    void ExtractData(void* Buffer, int32_t Size, int32_t Channel);
    // The same for every channel with a plane (into its buffer when one is given); false, and
    // nothing changes, when Size is above DataSize.
    bool ExtractDataToBuffers(const TOutBuffers& Buffers, int32_t Size);

    TMemoryStream* Channel(int32_t Index) const;

    int32_t DataSize = 0;
    std::array<std::unique_ptr<TMemoryStream>, kZkMaxTrackChannels> Data;

private:
    TMemoryStream& Plane(int32_t Index) const;  // raises for a channel without a plane
    void WriteAt(TMemoryStream& Plane, const void* Bytes, int64_t Size);
};

// One audio chunk queued for playback.
class TZkTrackData : public TObject {
public:
    // Copies the description and SizeData bytes of Other's stream, read from its position.
    void Assign(TZkTrackData& Other);

    TGUID UserGUID{};
    int32_t SizeData = 0;
    TMemoryStream Data;
    int64_t StartTime = 0;
    uint32_t MSecTime = 0;  // duration, ms
    int32_t AudioDeviceId = 0;
    TZkAudioInfo AudioInfo;
};

// ---------------------------------------------------------------------------------------------
// Timing records: one per sender GUID, process-wide.

class TZkGUIDInfoItem : public TObject {
public:
    explicit TZkGUIDInfoItem(const TGUID& GUID);
    void Clear();
    // Takes T as the new reference, paired with now.
    void SetNewStartTime(int64_t T);
    // The local time of the sender time stamp T (held to the 64-bit range).
    int64_t LocalTime(int64_t T) const;

    TGUID nGUID;
    int64_t StartTime = 0;    // a sender time stamp taken as reference
    int64_t ReceiveTime = 0;  // the local tick count paired with StartTime
    int64_t PlaybackEndTime = 0;
    int64_t LastUpdate = 0;        // local tick count of the last use
    int64_t LastReceivedTime = 0;  // the last sender time stamp seen
};

// The record of that sender, its last use set to now; none when absent. A copy: the record
// itself stays in the process-wide list, which another thread may purge at any time.
std::optional<TZkGUIDInfoItem> GetGUIDInfo(const TGUID& GUID);
// Creates the record of a new sender from its time stamp T (the result, as a copy), or
// refines an existing one (result none): on a first frame, a clock that went back by more
// than 100 ms starts a new reference, else the mapping follows the fastest delivery seen.
std::optional<TZkGUIDInfoItem> GetGUIDInfoWithCreate(const TGUID& GUID, int64_t T, bool IsFirst);
// Zeroes the four times of the sender's record.
void ClearGuidInfo(const TGUID& GUID);
// Records the sender time up to which its audio has been handed to a device; nothing when the
// sender has no record.
void SetGUIDPlaybackEndTime(const TGUID& GUID, int64_t T);
// Frees every record.
void ClearAllGUID();

// The clean-up timer of the timing records: every 60 s on the main thread it frees the records
// not used for more than an hour. Created when the runtime library loads, without owner.
class TGUIDTimer : public TTimer {
public:
    static constexpr uint32_t kInterval = 60000;
    static constexpr int64_t kMaxIdle = 3600000;

    TGUIDTimer();
    void UpdateGUIDList(TObject* Sender);
};

// The one clean-up timer of the process.
TGUIDTimer* GUIDTimer();

}  // namespace orbusta
