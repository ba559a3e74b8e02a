/*
 * Queues images and collects media bytes per sender, buffers audio in one plane per channel, and
 * keeps process-wide records that translate a sender's clock into the local one. Each image added
 * to a TZkImageList also feeds its sender's record, which ClearAllData reads back to judge the
 * image's age. TZkDataList finds or adds an item by sender and key, and the item passes the bytes
 * to a sub-item, which it empties when the video or audio format changes. The lists own what they
 * return, so a returned pointer lasts only until its item is removed. TZkMTrack takes no lock, so
 * its users must serialise access.
 */
#include "foundation/media/MZkTypesThreads.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/base/MZkTypeUtils.h"

namespace orbusta {

namespace {

// Takes 64 bits so that any index type fits. Being noreturn, it lets the range checks below stand
// before the access without an else branch.
[[noreturn]] void IndexError(int64_t Index) {
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
}

// Only the sender's GUID counts; other header fields may differ between two packs of the same
// sender.
bool SameSender(const TZkHeaderPack& A, const TZkHeaderPack& B) { return A.GUIDFrom == B.GUIDFrom; }

// The process-wide timing records and their lock.
struct TGUIDStore {
    TZkMutex Lock;  // guards Items; taken last (see the lock order in the header)
    std::vector<TZkGUIDInfoItem> Items ZK_GUARDED_BY(Lock);

    // The pointer leads into the vector, so it is good only while Lock is held and until the next
    // insertion or erasure. Callers outside this unit therefore get copies.
    TZkGUIDInfoItem* Find(const TGUID& GUID) ZK_REQUIRES(Lock) {
        for (TZkGUIDInfoItem& item : Items)
            if (item.nGUID == GUID) return &item;
        return nullptr;
    }
};

// Built at the first call, so code that runs during static construction can already use the store.
TGUIDStore& GUIDStore() {
    static TGUIDStore store;
    return store;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TZkImageItem / TZkImageList

TZkImageItem::TZkImageItem(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex)
    : HeaderPack(HeaderPack), StartTime(ZkMGetTickCount()), VideoIndex(VideoIndex) {}

// Restarts the item's age at the present tick and releases the picture; the sender, video index,
// client and Pts stay, so the item can still be found by GetGUID.
void TZkImageItem::Clear() {
    StartTime = ZkMGetTickCount();
    DiffTime = 0;
    Image.Reset();
}

TZkImageList::~TZkImageList() {
    {
        TZkGuard lock(FCriticalSection);
        List.clear();
    }
    // The timing records are shared by the whole process, so this also drops those of senders
    // queued in other lists; the next image of such a sender creates its record anew. It runs
    // after the list's lock has been released.
    ClearAllGUID();
}

void TZkImageList::Lock() {
    FCriticalSection.lock();
    // The count changes only while the mutex is held: it goes up after locking here and down
    // before unlocking in Unlock.
    ++FLockCount;
}

void TZkImageList::Unlock() {
    --FLockCount;
    FCriticalSection.unlock();
}

int32_t TZkImageList::GetItemCount() const {
    TZkGuard lock(FCriticalSection);
    return static_cast<int32_t>(List.size());
}

TZkImageItem* TZkImageList::GetItem(int32_t Index) {
    TZkGuard lock(FCriticalSection);
    if (Index < 0 || static_cast<size_t>(Index) >= List.size()) IndexError(Index);
    // The items are allocated singly, so the pointer survives growth of the list, but not the
    // removal of its item by another thread after the lock is released here.
    return List[static_cast<size_t>(Index)].get();
}

void TZkImageList::DeleteIndex(int32_t Index) {
    TZkGuard lock(FCriticalSection);
    if (Index < 0 || static_cast<size_t>(Index) >= List.size()) IndexError(Index);
    List.erase(List.begin() + Index);
}

void TZkImageList::Clear() {
    // Age 0 takes the short way that empties the list without looking at any timing record.
    ClearAllData(0, 0);
    ClearAllGUID();
}

// Returns the first match, which is the oldest queued image of that sender and video index,
// because new items go to the end.
TZkImageItem* TZkImageList::GetGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex) {
    TZkGuard lock(FCriticalSection);
    for (auto& item : List)
        if (SameSender(item->HeaderPack, HeaderPack) && item->VideoIndex == VideoIndex) return item.get();
    return nullptr;
}

// Empties only the first item of the sender, whatever its video index, and leaves it in the list.
void TZkImageList::ClearData(const TZkHeaderPack& HeaderPack) {
    TZkGuard lock(FCriticalSection);
    for (auto& item : List)
        if (SameSender(item->HeaderPack, HeaderPack)) {
            item->Clear();
            return;
        }
}

// Removes one item per call, the sender's oldest; further images of the same sender stay queued.
void TZkImageList::DeleteGUID(const TZkHeaderPack& HeaderPack) {
    TZkGuard lock(FCriticalSection);
    auto it = std::find_if(List.begin(), List.end(),
                           [&](const auto& item) { return SameSender(item->HeaderPack, HeaderPack); });
    if (it != List.end()) List.erase(it);
}

void TZkImageList::ClearAllData(int64_t Age, int64_t Now) {
    TZkGuard lock(FCriticalSection);
    if (Age == 0) {
        List.clear();
        return;
    }
    const int64_t now = Now != 0 ? Now : ZkMGetTickCount();
    // Allows 100 ms beyond Age. With now 10000 and Age 500 the limit is 9400: an image with local
    // time 9399 goes, one with 9400 stays.
    const int64_t oldest = now - Age - 100;
    // Walks from the end, so an erasure shifts only items that were already looked at.
    for (size_t i = List.size(); i-- > 0;) {
        // Takes the store's lock while the list's lock is held, never the other way round, which
        // keeps the store's lock last. The lookup also refreshes the record's LastUpdate and so
        // postpones its removal by the timer.
        const std::optional<TZkGUIDInfoItem> record = GetGUIDInfo(List[i]->HeaderPack.GUIDFrom);
        if (!record) break;
        // The image's stamp is in the sender's clock and must be converted before it can be
        // compared with the local limit.
        if (record->LocalTime(List[i]->StartTime) < oldest) List.erase(List.begin() + static_cast<ptrdiff_t>(i));
    }
}

// Take wins over Copy. Taking swaps, so no pixels are copied and the giver ends up with what the
// item held before. With neither set the item's picture stays as it was.
void TZkImageList::TImageSource::StoreInto(TZkMBitmap& Image) const {
    if (Take != nullptr) Image.SwapPixels(*Take);
    else if (Copy != nullptr) Image.AssignZkMBitmap(*Copy);
}

// The caller holds the list's lock. The explicit StartTime replaces the tick that the constructor
// stored, because ages are worked out from the sender's stamp.
TZkImageItem* TZkImageList::AppendLocked(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TImageSource& Img,
                                         int32_t hClient, int64_t StartTime, int64_t DiffTime, double Pts) {
    auto item = std::make_unique<TZkImageItem>(HeaderPack, VideoIndex);
    Img.StoreInto(item->Image);
    item->hClient = hClient;
    item->StartTime = StartTime;
    item->DiffTime = DiffTime;
    item->Pts = Pts;
    List.push_back(std::move(item));
    return List.back().get();
}

// Appends without any limit on the number queued; PutImageGUID is the variant that bounds a
// stream.
TZkImageItem* TZkImageList::AddGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TZkMBitmap* Img,
                                    int32_t hClient, int64_t StartTime, int64_t DiffTime, bool IsFirst, double Pts) {
    TZkImageItem* item;
    {
        TZkGuard lock(FCriticalSection);
        item = AppendLocked(HeaderPack, VideoIndex, TImageSource{Img, nullptr}, hClient, StartTime, DiffTime, Pts);
    }
    // The timing record is made after the list's lock is given up, so producers hold it briefly.
    GetGUIDInfoWithCreate(HeaderPack.GUIDFrom, StartTime, IsFirst);
    return item;
}

TZkImageItem* TZkImageList::AddImageGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TZkMBitmap* Img,
                                         int32_t hClient, int64_t StartTime, int64_t DiffTime, int32_t MaxCount,
                                         bool IsFirst, double Pts) {
    return PutImageGUID(HeaderPack, VideoIndex, TImageSource{Img, nullptr}, hClient, StartTime, DiffTime, MaxCount,
                        IsFirst, Pts);
}

// Img holds other pixels afterwards: an empty picture if an item was appended, or the replaced
// picture if a queued item was reused.
TZkImageItem* TZkImageList::TakeImageGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, TZkMBitmap& Img,
                                          int32_t hClient, int64_t StartTime, int64_t DiffTime, int32_t MaxCount,
                                          bool IsFirst, double Pts) {
    return PutImageGUID(HeaderPack, VideoIndex, TImageSource{nullptr, &Img}, hClient, StartTime, DiffTime, MaxCount,
                        IsFirst, Pts);
}

TZkImageItem* TZkImageList::PutImageGUID(const TZkHeaderPack& HeaderPack, uint16_t VideoIndex, const TImageSource& Img,
                                         int32_t hClient, int64_t StartTime, int64_t DiffTime, int32_t MaxCount,
                                         bool IsFirst, double Pts) {
    TZkImageItem* item = nullptr;
    {
        TZkGuard lock(FCriticalSection);
        // A limit of 1 keeps a single item per stream and refreshes it in place, so its address
        // and its place in the list do not change and the consumer sees the latest picture.
        if (MaxCount == 1) {
            for (auto& queued : List)
                if (SameSender(queued->HeaderPack, HeaderPack) && queued->VideoIndex == VideoIndex) {
                    item = queued.get();
                    break;
                }
            if (item != nullptr) {
                item->hClient = hClient;
                item->StartTime = StartTime;
                item->DiffTime = DiffTime;
                item->Pts = Pts;
                Img.StoreInto(item->Image);
            }
        } else {
            int32_t count = 0;
            for (size_t i = 0; i < List.size(); ++i) {
                if (!SameSender(List[i]->HeaderPack, HeaderPack) || List[i]->VideoIndex != VideoIndex) continue;
                if (++count > MaxCount) {
                    // Drop the oldest of the stream: the first one met.
                    auto first = std::find_if(List.begin(), List.end(), [&](const auto& q) {
                        return SameSender(q->HeaderPack, HeaderPack) && q->VideoIndex == VideoIndex;
                    });
                    List.erase(first);
                    // Must leave the loop here, since the erasure has shifted the items behind the
                    // index. One call therefore drops at most one image.
                    break;
                }
            }
        }
        // Appending under the same lock as the count keeps two producers of one stream from
        // both appending past the limit.
        if (item == nullptr) item = AppendLocked(HeaderPack, VideoIndex, Img, hClient, StartTime, DiffTime, Pts);
    }
    // Made outside the list's lock, as in AddGUID. It runs for a refreshed item as well, so every
    // image put here can adjust its sender's clock offset.
    GetGUIDInfoWithCreate(HeaderPack.GUIDFrom, StartTime, IsFirst);
    return item;
}

// ---------------------------------------------------------------------------------------------
// Data sub-items

void TZkVideoDataItem::Clear() {
    // VideoInfo is not reset here; PrepareBaseDataItem writes the new format right after clearing.
    TZkBaseDataItem::Clear();
    LastImg.reset();
    ChangedImg = 0;
    NumFrame = 0;
    IsFirstChangedImg = false;
}

// Creates the bitmap on first use, so the result is never null. The sub-item owns it and Clear
// frees it, after which an earlier pointer is dangling.
TZkMBitmap* TZkVideoDataItem::GetLastImg() {
    if (!LastImg) LastImg = std::make_unique<TZkMBitmap>();
    return LastImg.get();
}

namespace {
// The format assumed before any block came: 8000 samples per second, 8 bits, one channel. A first
// block in another format makes PrepareBaseDataItem clear the sub-item and store the real one.
constexpr TZkAudioInfo kInitialAudioInfo{8000, zkbps8, 1};
}

TZkAudioDataItem::TZkAudioDataItem(TZkDataItem* Owner, int32_t MediaIndex)
    : TZkBaseDataItem(Owner, MediaIndex), AudioInfo(kInitialAudioInfo) {}

void TZkAudioDataItem::Clear() {
    TZkBaseDataItem::Clear();
    AudioInfo = kInitialAudioInfo;
}

// Compares all three values, because bytes of differing formats must not be joined in one stream.
bool TZkAudioDataItem::IsEqual(const TZkAudioInfo& Info) const {
    return AudioInfo.SamplesPerSec == Info.SamplesPerSec && AudioInfo.BitsPerSample == Info.BitsPerSample &&
           AudioInfo.Channels == Info.Channels;
}

void TZkFileDataItem::Clear() {
    TZkBaseDataItem::Clear();
    FileInfo = TZkFileInfo{};
}

// ---------------------------------------------------------------------------------------------
// TZkDataItem

TZkDataItem::TZkDataItem(int32_t Key, const TZkHeaderPack& HeaderPack)
    : TypeData(static_cast<uint8_t>(Key & 0xFF)), Key(Key), HeaderPack(HeaderPack), LastUse(ZkMGetTickCount()) {}

// TypeData alone picks the class of a new sub-item and does so for each one in the list, which is
// what makes the static_casts in PrepareBaseDataItem valid. A new media type with its own class
// needs a case here. With Create set the result is never null.
TZkBaseDataItem* TZkDataItem::GetDataByMediaIndex(int32_t MediaIndex, bool Create) {
    for (auto& sub : List)
        if (sub->IsEqual(MediaIndex)) return sub.get();
    if (!Create) return nullptr;
    std::unique_ptr<TZkBaseDataItem> sub;
    switch (TypeData) {
        case ZkDataTypeVideo: sub = std::make_unique<TZkVideoDataItem>(this, MediaIndex); break;
        case ZkDataTypeAudio: sub = std::make_unique<TZkAudioDataItem>(this, MediaIndex); break;
        case ZkDataTypeFile: sub = std::make_unique<TZkFileDataItem>(this, MediaIndex); break;
        default: sub = std::make_unique<TZkBaseDataItem>(this, MediaIndex); break;
    }
    List.push_back(std::move(sub));
    return List.back().get();
}

TZkBaseDataItem* TZkDataItem::PrepareBaseDataItem(const TZkInfo& Info) {
    switch (TypeData) {
        case ZkDataTypeVideo: {
            auto* sub = static_cast<TZkVideoDataItem*>(GetDataByMediaIndex(Info.MediaIndex, true));
            // Old bytes cannot be read in the new format, so a change of format throws them away
            // before the new format is stored.
            if (!sub->IsEqual(Info.VideoInfo)) {
                sub->Clear();
                sub->VideoInfo = Info.VideoInfo;
            }
            return sub;
        }
        case ZkDataTypeAudio: {
            auto* sub = static_cast<TZkAudioDataItem*>(GetDataByMediaIndex(Info.MediaIndex, true));
            if (!sub->IsEqual(Info.AudioInfo)) {
                sub->Clear();
                sub->AudioInfo = Info.AudioInfo;
            }
            return sub;
        }
        // Types other than video and audio keep one sub-item at index 0, whatever media index Info
        // names.
        default: return GetDataByMediaIndex(0, true);
    }
}

// Adds at the end without disturbing the reader: the read position stays on the same byte. The new
// LastUse is what keeps the item from being dropped by DeleteUnused.
void TZkDataItem::Append(TZkBaseDataItem& Sub, const uint8_t* Bytes, int64_t Size) {
    LastUse = ZkMGetTickCount();
    TMemoryStream& data = Sub.Data;
    int64_t position = data.Position();
    int64_t held = data.Size();
    // Only video is bounded. If the limit were 1000 with 900 bytes held and the position at 500, a
    // block of 400 would keep 600, drop 300 and move the position to 200. A block above the limit
    // drops all that was held and is stored whole.
    if (TypeData == ZkDataTypeVideo && held + Size > kMaxVideoData) {
        // Keep only the newest bytes that leave room for the new block.
        const int64_t keep = std::max<int64_t>(0, kMaxVideoData - Size);
        const int64_t dropped = held - keep;
        // The ranges may overlap, hence memmove, and the shift must come before SetSize cuts off
        // the tail that holds the newest bytes.
        std::memmove(data.Memory(), data.Memory() + dropped, static_cast<size_t>(keep));
        data.SetSize(keep);
        held = keep;
        position = std::max<int64_t>(0, position - dropped);
    }
    data.SetSize(held + Size);
    std::memcpy(data.Memory() + held, Bytes, static_cast<size_t>(Size));
    data.SetPosition(std::min(position, data.Size()));
}

TZkBaseDataItem* TZkDataItem::AddDataStream(TStream* Stream, int32_t Size, const TZkInfo& Info) {
    // Prepared before the data is checked, so a call without bytes still creates the sub-item, and
    // a changed format still empties it.
    TZkBaseDataItem* sub = PrepareBaseDataItem(Info);
    if (Stream == nullptr || Stream->Size() == 0 || Size < 0) return sub;
    // Size 0 means the whole stream from its start; a positive size reads from the current
    // position and is cut to what is left. With 100 bytes, position 80 and Size 50, 20 bytes are
    // taken.
    if (Size == 0) Stream->SetPosition(0);
    const int64_t available = Stream->Size() - Stream->Position();
    const int64_t count = Size == 0 ? Stream->Size() : std::min<int64_t>(Size, available);
    if (count <= 0) return sub;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    const int64_t read = Stream->Read(bytes.data(), count);
    // Appends what was really read, which may be less than was asked for.
    if (read > 0) Append(*sub, bytes.data(), read);
    return sub;
}

TZkBaseDataItem* TZkDataItem::AddDataBuffer(const void* Buffer, int32_t Size, const TZkInfo& Info) {
    TZkBaseDataItem* sub = PrepareBaseDataItem(Info);
    if (Buffer == nullptr || Size < 1) return sub;
    Append(*sub, static_cast<const uint8_t*>(Buffer), Size);
    return sub;
}

// ---------------------------------------------------------------------------------------------
// TZkDataList

int32_t TZkDataList::GetItemCount() const {
    TZkGuard lock(FListCriticalSection);
    return static_cast<int32_t>(List.size());
}

TZkDataItem* TZkDataList::GetItem(int32_t Index) {
    TZkGuard lock(FListCriticalSection);
    if (Index < 0 || static_cast<size_t>(Index) >= List.size()) IndexError(Index);
    return List[static_cast<size_t>(Index)].get();
}

void TZkDataList::Clear() {
    TZkGuard lock(FListCriticalSection);
    List.clear();
}

void TZkDataList::DeleteIndex(int32_t Index) {
    TZkGuard lock(FListCriticalSection);
    if (Index < 0 || static_cast<size_t>(Index) >= List.size()) IndexError(Index);
    List.erase(List.begin() + Index);
}

// Works in two steps: items idle for longer than MaxIdleMs go first, then the least recently used
// until MaxItems remain. At a limit of 5000 an item idle for exactly 5000 ms stays. A negative
// MaxItems counts as 0 and empties the list. Returns the number removed.
int32_t TZkDataList::DeleteUnused(int64_t MaxIdleMs, int32_t MaxItems) {
    TZkGuard lock(FListCriticalSection);
    const size_t before = List.size();
    const int64_t now = ZkMGetTickCount();
    std::erase_if(List, [&](const auto& item) { return now - item->LastUse > MaxIdleMs; });
    while (List.size() > static_cast<size_t>(std::max(MaxItems, 0))) {
        auto oldest = std::min_element(List.begin(), List.end(),
                                       [](const auto& a, const auto& b) { return a->LastUse < b->LastUse; });
        List.erase(oldest);
    }
    return static_cast<int32_t>(before - List.size());
}

// Key 0 matches anything, so it yields the first item of the list, and ClearKey and DeleteKey with
// 0 act on that one. The caller holds the lock, also for as long as it uses the result.
TZkDataItem* TZkDataList::FindKeyLocked(int32_t Key) {
    for (auto& item : List)
        if (Key == 0 || item->Key == Key) return item.get();
    return nullptr;
}

// Here Key 0 stands for any key of this sender, and the oldest such item is returned.
TZkDataItem* TZkDataList::FindLocked(const TZkHeaderPack& HeaderPack, int32_t Key) {
    for (auto& item : List)
        if (SameSender(item->HeaderPack, HeaderPack) && (Key == 0 || item->Key == Key)) return item.get();
    return nullptr;
}

void TZkDataList::ClearKey(int32_t Key) {
    TZkGuard lock(FListCriticalSection);
    if (TZkDataItem* item = FindKeyLocked(Key)) item->Clear();
}

void TZkDataList::DeleteKey(int32_t Key) {
    TZkGuard lock(FListCriticalSection);
    if (TZkDataItem* item = FindKeyLocked(Key))
        List.erase(std::find_if(List.begin(), List.end(), [item](auto& p) { return p.get() == item; }));
}

void TZkDataList::ClearData(const TZkHeaderPack& HeaderPack, int32_t Key) {
    TZkGuard lock(FListCriticalSection);
    if (TZkDataItem* item = FindLocked(HeaderPack, Key)) item->Clear();
}

void TZkDataList::DeleteGUID(const TZkHeaderPack& HeaderPack, int32_t Key) {
    TZkGuard lock(FListCriticalSection);
    if (TZkDataItem* item = FindLocked(HeaderPack, Key))
        List.erase(std::find_if(List.begin(), List.end(), [item](auto& p) { return p.get() == item; }));
}

TZkDataItem* TZkDataList::GetGUID(const TZkHeaderPack& HeaderPack, int32_t Key) {
    TZkGuard lock(FListCriticalSection);
    return FindLocked(HeaderPack, Key);
}

// Adds a new item even if one with the same sender and key exists; AddDataGUID is the way to
// extend an existing one.
TZkBaseDataItem* TZkDataList::AddGUID(const TZkHeaderPack& HeaderPack, TMemoryStream* Stream, int32_t Key, int32_t Size,
                                      const TZkInfo& Info) {
    // A stream without bytes has no memory behind it: nothing to keep.
    if (Stream == nullptr || Stream->Size() == 0) return nullptr;
    TZkGuard lock(FListCriticalSection);
    List.push_back(std::make_unique<TZkDataItem>(Key, HeaderPack));
    return List.back()->AddDataStream(Stream, Size, Info);
}

TZkBaseDataItem* TZkDataList::AddGUID2(const TZkHeaderPack& HeaderPack, const void* Buffer, int32_t Key, int32_t Size,
                                       const TZkInfo& Info) {
    if (Buffer == nullptr) return nullptr;
    TZkGuard lock(FListCriticalSection);
    List.push_back(std::make_unique<TZkDataItem>(Key, HeaderPack));
    if (Size <= 0) return nullptr;
    return List.back()->AddDataBuffer(Buffer, Size, Info);
}

TZkBaseDataItem* TZkDataList::AddDataGUID(const TZkHeaderPack& HeaderPack, TMemoryStream* Stream, int32_t Key,
                                          int32_t Size, const TZkInfo& Info) {
    if (Stream == nullptr || Stream->Size() == 0) return nullptr;
    // Held across the search and the addition, so two threads cannot both miss and add the same
    // key. AddGUID locks again on this thread, so the mutex has to be re-entrant; AddBufGUID
    // relies on the same.
    TZkGuard lock(FListCriticalSection);
    if (TZkDataItem* item = FindLocked(HeaderPack, Key)) return item->AddDataStream(Stream, Size, Info);
    return AddGUID(HeaderPack, Stream, Key, Size, Info);
}

TZkBaseDataItem* TZkDataList::AddBufGUID(const TZkHeaderPack& HeaderPack, const void* Buffer, int32_t Key, int32_t Size,
                                         const TZkInfo& Info) {
    if (Buffer == nullptr || Size == 0) return nullptr;
    TZkGuard lock(FListCriticalSection);
    if (TZkDataItem* item = FindLocked(HeaderPack, Key)) return item->AddDataBuffer(Buffer, Size, Info);
    return AddGUID2(HeaderPack, Buffer, Key, Size, Info);
}

// Copies the sub-item's bytes to the item for this sender and key, together with its format, so
// that the target is prepared for the same kind of data. The owner's type decides which format is
// read, since the cast must match the class; without an owner no format is passed.
TZkBaseDataItem* TZkDataList::AddDataGUIDByItem(const TZkHeaderPack& HeaderPack, int32_t Key,
                                                TZkBaseDataItem& SubItem) {
    TZkInfo info;
    info.MediaIndex = static_cast<uint16_t>(SubItem.MediaIndex);
    switch (SubItem.Owner != nullptr ? SubItem.Owner->TypeData : 0) {
        case ZkDataTypeVideo: info.VideoInfo = static_cast<TZkVideoDataItem&>(SubItem).VideoInfo; break;
        case ZkDataTypeAudio: info.AudioInfo = static_cast<TZkAudioDataItem&>(SubItem).AudioInfo; break;
        case ZkDataTypeFile: info.FileInfo = static_cast<TZkFileDataItem&>(SubItem).FileInfo; break;
        default: break;
    }
    // Size 0: the whole stream; the sub-item's own read position is kept.
    const int64_t position = SubItem.Data.Position();
    // Reading the whole stream moves its position, so the position is saved before this call and
    // put back after it.
    TZkBaseDataItem* result = AddDataGUID(HeaderPack, &SubItem.Data, Key, 0, info);
    SubItem.Data.SetPosition(position);
    return result;
}

// A missing media index is created on the spot, but a missing item is not: null means that the
// sender has nothing under this key.
TZkBaseDataItem* TZkDataList::GetItemByGUID(const TZkHeaderPack& HeaderPack, int32_t Key, int32_t MediaIndex) {
    TZkGuard lock(FListCriticalSection);
    TZkDataItem* item = FindLocked(HeaderPack, Key);
    return item != nullptr ? item->GetDataByMediaIndex(MediaIndex, true) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// TZkMTrack

TZkMTrack::TZkMTrack(int32_t ChannelCount) {
    // Channels outside the clamped count stay null, and that is how the other methods tell which
    // channels the track has.
    const int32_t n = std::clamp(ChannelCount, 0, kZkMaxTrackChannels);
    for (int32_t i = 0; i < n; ++i) Data[static_cast<size_t>(i)] = std::make_unique<TMemoryStream>();
}

TMemoryStream* TZkMTrack::Channel(int32_t Index) const {
    if (Index < 0 || Index >= kZkMaxTrackChannels) return nullptr;
    return Data[static_cast<size_t>(Index)].get();
}

// Raising variant of Channel, for callers that need a plane to exist.
TMemoryStream& TZkMTrack::Plane(int32_t Index) const {
    TMemoryStream* plane = Channel(Index);
    if (plane == nullptr) throw EListError("Track channel " + std::to_string(Index) + " has no buffer");
    return *plane;
}

// Writes at the common fill level and leaves DataSize alone, so several planes can be filled at
// the same offset before the caller advances it once. The plane only grows; its size may exceed
// DataSize, which alone tells how much is valid.
void TZkMTrack::WriteAt(TMemoryStream& Plane, const void* Bytes, int64_t Size) {
    if (Plane.Size() < DataSize + Size) Plane.SetSize(DataSize + Size);
    if (Size > 0) std::memcpy(Plane.Memory() + DataSize, Bytes, static_cast<size_t>(Size));
}

// Makes the channel layout match as well: planes the source lacks are freed, missing ones are
// created. Only the valid bytes are copied, and larger buffers are kept for reuse.
void TZkMTrack::Assign(const TZkMTrack& Other) {
    if (&Other == this) return;
    DataSize = Other.DataSize;
    for (size_t ch = 0; ch < Data.size(); ++ch) {
        TMemoryStream* from = Other.Data[ch].get();
        if (from == nullptr) {
            Data[ch].reset();
            continue;
        }
        if (!Data[ch]) Data[ch] = std::make_unique<TMemoryStream>();
        const int64_t n = std::min<int64_t>(DataSize, from->Size());
        if (Data[ch]->Size() < n) Data[ch]->SetSize(n);
        if (n > 0) std::memcpy(Data[ch]->Memory(), from->Memory(), static_cast<size_t>(n));
    }
}

void TZkMTrack::AddData(TStream& Stream, int32_t Channel) {
    TMemoryStream& plane = Plane(Channel);
    const int64_t n = Stream.Size() - Stream.Position();
    if (n <= 0) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    Stream.ReadBuffer(bytes.data(), n);
    WriteAt(plane, bytes.data(), n);
    // The fill level is common to all planes, so the next write to any channel starts behind this
    // block.
    DataSize += static_cast<int32_t>(n);
}

void TZkMTrack::AddAllData(const TStreams& Streams, int32_t Size) {
    if (Size <= 0) return;
    // Check everything first, so that a refused call changes nothing.
    for (int32_t ch = 0; ch < kZkMaxTrackChannels; ++ch) {
        TMemoryStream* from = Streams[static_cast<size_t>(ch)];
        if (from == nullptr) continue;
        // Called just for its exception when the track lacks this channel.
        Plane(ch);
        if (from->Size() < Size) throw EReadError("Track channel " + std::to_string(ch) + " source holds fewer bytes");
    }
    for (int32_t ch = 0; ch < kZkMaxTrackChannels; ++ch)
        if (TMemoryStream* from = Streams[static_cast<size_t>(ch)]) WriteAt(Plane(ch), from->Memory(), Size);
    DataSize += Size;
}

// Goes through AddAllData, so a channel that Other has and this track lacks raises before anything
// is written.
void TZkMTrack::Add(const TZkMTrack& Other) {
    TStreams streams{};
    for (size_t ch = 0; ch < streams.size(); ++ch) streams[ch] = Other.Data[ch].get();
    AddAllData(streams, Other.DataSize);
}

// Checks the channels first, like AddAllData, but the buffers carry no length: the caller must
// supply Size readable bytes in each one that is not null.
void TZkMTrack::AddAllDataFromBuffers(const TInBuffers& Buffers, int32_t Size) {
    if (Size <= 0) return;
    for (int32_t ch = 0; ch < kZkMaxTrackChannels; ++ch)
        if (Buffers[static_cast<size_t>(ch)] != nullptr) Plane(ch);
    for (int32_t ch = 0; ch < kZkMaxTrackChannels; ++ch)
        if (const void* from = Buffers[static_cast<size_t>(ch)]) WriteAt(Plane(ch), from, Size);
    DataSize += Size;
}

void TZkMTrack::ExtractData(void* Buffer, int32_t Size, int32_t Channel) {
    if (Size > DataSize) throw EAssertionFailed("Assertion failure (MZkTypesThreads, line 374)");
    TMemoryStream& plane = Plane(Channel);
    if (Size <= 0) return;
    std::memcpy(Buffer, plane.Memory(), static_cast<size_t>(Size));
    // Closes the gap at the front so that the data always starts at offset 0. With 1000 bytes held
    // and 400 extracted, bytes 400 to 999 move to 0 and DataSize becomes 600.
    std::memmove(plane.Memory(), plane.Memory() + Size, static_cast<size_t>(DataSize - Size));
    DataSize -= Size;
}

bool TZkMTrack::ExtractDataToBuffers(const TOutBuffers& Buffers, int32_t Size) {
    // Too little data is an ordinary answer here, not an exception, and leaves the track
    // untouched, so a caller can simply try again later.
    if (Size > DataSize) return false;
    if (Size <= 0) return true;
    for (size_t ch = 0; ch < Data.size(); ++ch) {
        TMemoryStream* plane = Data[ch].get();
        if (plane == nullptr) continue;
        // A null buffer discards the channel's bytes; the plane is still shifted below, which
        // keeps the channels in step.
        if (Buffers[ch] != nullptr) std::memcpy(Buffers[ch], plane->Memory(), static_cast<size_t>(Size));
        std::memmove(plane->Memory(), plane->Memory() + Size, static_cast<size_t>(DataSize - Size));
    }
    DataSize -= Size;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TZkTrackData

void TZkTrackData::Assign(TZkTrackData& Other) {
    if (&Other == this) return;
    UserGUID = Other.UserGUID;
    AudioInfo = Other.AudioInfo;
    StartTime = Other.StartTime;
    MSecTime = Other.MSecTime;
    AudioDeviceId = Other.AudioDeviceId;
    SizeData = Other.SizeData;
    Data.Clear();
    const int64_t available = Other.Data.Size() - Other.Data.Position();
    const int64_t n = std::min<int64_t>(std::max(SizeData, 0), available);
    if (n > 0) Data.CopyFrom(Other.Data, n);
}

// ---------------------------------------------------------------------------------------------
// Timing records

TZkGUIDInfoItem::TZkGUIDInfoItem(const TGUID& GUID) : nGUID(GUID), LastUpdate(ZkMGetTickCount()) {}

// With both anchors at 0, LocalTime returns its argument unchanged. The record stays in the store,
// and LastUpdate is left to the caller.
void TZkGUIDInfoItem::Clear() {
    StartTime = 0;
    ReceiveTime = 0;
    PlaybackEndTime = 0;
    LastReceivedTime = 0;
}

// Shifts a sender stamp by the offset between the two clocks. With StartTime 5000 received at
// 90000, the stamp 5040 becomes 90040. Saturation keeps extreme stamps from overflowing.
int64_t TZkGUIDInfoItem::LocalTime(int64_t T) const { return ZkSatAdd(T, ZkSatSub(ReceiveTime, StartTime)); }

// Anchors the sender's clock afresh: T is taken as arriving right now, and the offset learned
// before is forgotten.
void TZkGUIDInfoItem::SetNewStartTime(int64_t T) {
    StartTime = T;
    LastReceivedTime = T;
    ReceiveTime = ZkMGetTickCount();
}

// Returns a copy, since the record itself may be moved or erased once the lock is released. Asking
// counts as use and keeps the record from expiring.
std::optional<TZkGUIDInfoItem> GetGUIDInfo(const TGUID& GUID) {
    TGUIDStore& store = GUIDStore();
    TZkGuard lock(store.Lock);
    TZkGUIDInfoItem* item = store.Find(GUID);
    if (item == nullptr) return std::nullopt;
    item->LastUpdate = ZkMGetTickCount();
    return *item;
}

// The result is filled only when the record was created by this call; an existing record is
// updated and nullopt returned. Without IsFirst an existing record is merely kept alive, and its
// clock offset does not change.
std::optional<TZkGUIDInfoItem> GetGUIDInfoWithCreate(const TGUID& GUID, int64_t T, bool IsFirst) {
    TGUIDStore& store = GUIDStore();
    TZkGuard lock(store.Lock);
    const int64_t now = ZkMGetTickCount();
    TZkGUIDInfoItem* item = store.Find(GUID);
    if (item == nullptr) {
        TZkGUIDInfoItem& added = store.Items.emplace_back(GUID);
        added.StartTime = T;
        added.LastReceivedTime = T;
        added.PlaybackEndTime = T;
        added.ReceiveTime = now;
        added.LastUpdate = now;
        return added;
    }
    item->LastUpdate = now;
    if (IsFirst) {
        // The stamps come from the sender: the arithmetic is held to the 64-bit range.
        if (ZkSatAdd(T, 100) < item->LastReceivedTime) {
            // The sender's clock went back by more than 100 ms: it restarted.
            item->SetNewStartTime(T);
        } else if (ZkSatSub(item->ReceiveTime, item->StartTime) > ZkSatSub(now, T)) {
            // Follow the fastest delivery seen.
            item->ReceiveTime = ZkSatAdd(ZkSatSub(now, T), item->StartTime);
        }
        item->LastReceivedTime = T;
    }
    return std::nullopt;
}

// Neither creates a record nor refreshes LastUpdate, so calling this alone does not keep a
// sender's record from expiring.
void SetGUIDPlaybackEndTime(const TGUID& GUID, int64_t T) {
    TGUIDStore& store = GUIDStore();
    TZkGuard lock(store.Lock);
    if (TZkGUIDInfoItem* item = store.Find(GUID)) item->PlaybackEndTime = T;
}

// Resets the sender's times but keeps its record, with a fresh idle period before the timer may
// remove it.
void ClearGuidInfo(const TGUID& GUID) {
    TGUIDStore& store = GUIDStore();
    TZkGuard lock(store.Lock);
    if (TZkGUIDInfoItem* item = store.Find(GUID)) {
        item->LastUpdate = ZkMGetTickCount();
        item->Clear();
    }
}

void ClearAllGUID() {
    TGUIDStore& store = GUIDStore();
    TZkGuard lock(store.Lock);
    store.Items.clear();
}

TGUIDTimer::TGUIDTimer() : TTimer(nullptr) {
    SetInterval(kInterval);
    SetOnTimer([this](TObject* Sender) { UpdateGUIDList(Sender); });
}

// Removes records that have been idle for longer than kMaxIdle; a sender that comes back later
// gets a new record with a new clock offset.
void TGUIDTimer::UpdateGUIDList(TObject* /*Sender*/) {
    TGUIDStore& store = GUIDStore();
    TZkGuard lock(store.Lock);
    const int64_t now = ZkMGetTickCount();
    std::erase_if(store.Items, [now](const TZkGUIDInfoItem& item) { return now - item.LastUpdate > kMaxIdle; });
}

namespace {

// The clean-up timer lives from library load to unload; at unload the records go first.
struct TGUIDTimerLifetime {
    std::unique_ptr<TGUIDTimer> Timer;
    TGUIDTimerLifetime() {
        GUIDStore();  // constructed first, so destroyed after the timer
        Timer = std::make_unique<TGUIDTimer>();
    }
    ~TGUIDTimerLifetime() {
        ClearAllGUID();
        Timer.reset();
    }
};

TGUIDTimerLifetime gGUIDTimerLifetime;

}  // namespace

// The timer remains owned by the lifetime object above, so callers must not free it or keep the
// pointer past unload.
TGUIDTimer* GUIDTimer() { return gGUIDTimerLifetime.Timer.get(); }

}  // namespace orbusta
