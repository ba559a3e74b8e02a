#include "streaming/receiver/MZkMultiThreads.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/MZkAudioOutput.h"
#include "audio/MZkAudioViewer.h"
#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkFuncImg.h"
#include "foundation/imaging/MZkGraphicFuncs.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWavelet.h"
#include "foundation/media/MZkMediaConsumers.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/JpegImage.h"
#include "platform/vcl/PngImage.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/wire/MZkCmd.h"
#include "streaming/wire/MZkFrameRecord.h"

namespace orbusta {

namespace {

constexpr int32_t kKindVideo = 1, kKindAudio = 2, kKindUser = 4, kKindCmd = 8, kKindFile = 16;
// Queued file data above this pauses the reader that brings more.
constexpr int64_t kFileBufferLimit = 32 * 1024 * 1024;
// Audio record: "AUB", n (4), start time (8), duration (4), n data bytes, n (4), "AUE".
constexpr int64_t kAudioHead = 19;
constexpr int64_t kAudioFraming = 26;
// A sender's state per key (sender, data kind and connection) is freed once it has sent nothing
// for this long, the receiver's default read time-out after which its connection is dropped
// too; each list of a stage holds at most this many such items, the least recently used going
// first, so that ever new sender identities cannot make the receiver grow.
constexpr int64_t kSenderIdleMs = 15000;
constexpr int32_t kMaxSenderItems = 256;
// Frame smoothing keeps one whole frame per stream: at most this many streams at a time.
constexpr size_t kMaxSmoothBuffers = 32;

template <class T>
T ReadAt(const uint8_t* At) {
    return ZkReadLE<T>(At);
}

// One pass of the decode and get-data stages, under the stage's AccessSection.
template <class PassFn>
auto UnderPassLock(TZkCriticalSection& AccessSection, PassFn&& Pass) {
    return [&AccessSection, Pass = std::forward<PassFn>(Pass)] {
        AccessSection.Acquire();
        Pass();
        AccessSection.Release();
    };
}

// Hands every sub-item of List that holds bytes to Take, under List's lock, and empties it
// afterwards: the next walk sees only what arrived since.
template <class TakeFn>
void TakeSubItems(TZkDataList& List, TakeFn&& Take) {
    List.LockList();
    for (int32_t i = 0; i < List.GetItemCount(); ++i) {
        TZkDataItem* item = List.GetItem(i);
        for (auto& sub : item->List) {
            if (sub->Data.Size() == 0) continue;
            Take(*item, *sub);
            sub->Data.Clear();
        }
    }
    List.UnlockList();
}

// The bytes an intake holds for one block's sub-item (sender, key and media index), read
// under the intake lock, which the caller holds (named for the lock analysis only); false when
// the intake has no such sub-item.
bool QueuedBytes([[maybe_unused]] TZkMutex& IntakeLock, TZkDataList& Intake, int32_t Key,
                 const TZkHeaderPack& HeaderPack, int32_t MediaIndex, int64_t& Bytes) ZK_REQUIRES(IntakeLock) {
    bool found = false;
    Intake.LockList();
    if (TZkDataItem* item = Intake.GetGUID(HeaderPack, Key))
        if (TZkBaseDataItem* sub = item->GetDataByMediaIndex(MediaIndex, false)) {
            found = true;
            Bytes = sub->Data.Size();
        }
    Intake.UnlockList();
    return found;
}

// How many sender items a stage's intake (under its lock) and working list hold.
int32_t HeldItems([[maybe_unused]] TZkMutex& IntakeLock, TZkDataList& Intake, TZkDataList& Work)
    ZK_REQUIRES(IntakeLock) {
    return Intake.GetItemCount() + Work.GetItemCount();
}

// Empties a stage's working list under the stage's pass lock; its intake is emptied first,
// under the intake lock, which is not held meanwhile.
void ClearWorkList(TZkCriticalSection& AccessSection, TZkDataList& Work) {
    TZkSafeGuard pass(AccessSection);
    Work.Clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Draw stage

TZkMultiDrawImage::TZkMultiDrawImage(TZkCamReceiver* AOwner) : Owner(AOwner) {
    if (Owner != nullptr)
        FDelivery = std::make_unique<TZkFrameDelivery>(Owner, Owner->ViewRegistry(), Owner->SenderRegistry(),
                                                       Owner->RecorderRegistry());
}

TZkMultiDrawImage::~TZkMultiDrawImage() { StopAndJoin(); }

void TZkMultiDrawImage::Run() { StartThread(this); }

void TZkMultiDrawImage::SetOnGetImage(const TZkGetImageEvent& Value) { OnGetImage.Set(Value); }

void TZkMultiDrawImage::AddToIntake(const TZkHeaderPack& HeaderPack, const TZkMBitmap& Img, int32_t hClient,
                                    int64_t StartTime, int64_t DiffTime, uint16_t VideoIndex) {
    if (Img.Width() <= 0 || Img.Height() <= 0) return;
    TZkGuard lock(Section);
    tmp.AddImageGUID(HeaderPack, VideoIndex, &Img, hClient, StartTime, DiffTime, Limit(), DiffTime == 0, 0);
}

void TZkMultiDrawImage::TakeIntoIntake(const TZkHeaderPack& HeaderPack, TZkMBitmap& Img, int32_t hClient,
                                       int64_t StartTime, int64_t DiffTime, uint16_t VideoIndex) {
    if (Img.Width() <= 0 || Img.Height() <= 0) return;
    TZkGuard lock(Section);
    tmp.TakeImageGUID(HeaderPack, VideoIndex, Img, hClient, StartTime, DiffTime, Limit(), DiffTime == 0, 0);
    if (Img.IsEmpty()) FPool.LendPixels(Img);
}

void TZkMultiDrawImage::Recycle(TZkMBitmap& Img) { FPool.KeepPixels(Img); }

void TZkMultiDrawImage::Draw(const TZkHeaderPack& HeaderPack, const TZkMBitmap& Img, int32_t hClient, int64_t StartTime,
                             int64_t DiffTime, uint16_t VideoIndex) {
    AddToIntake(HeaderPack, Img, hClient, StartTime, DiffTime, VideoIndex);
    SignalEvent();
}

void TZkMultiDrawImage::Clear() {
    {
        TZkGuard lock(Section);
        tmp.Lock();
        while (tmp.GetItemCount() > 0) tmp.DeleteIndex(0);
        tmp.Unlock();
    }
    FPool.Clear();
    AccessSection.SafeEnter();
    Images.Lock();
    while (Images.GetItemCount() > 0) Images.DeleteIndex(0);
    Images.Unlock();
    AccessSection.Release();
}

namespace {
// The local tick at which a queued frame is due, or now when its sender has no timing record
// (another pipeline's clean-up may have removed it): such a frame is shown at once rather
// than held for good.
int64_t DueTime(const TZkImageItem& Item, int64_t Now) {
    auto info = GetGUIDInfo(Item.HeaderPack.GUIDFrom);
    return info ? info->LocalTime(Item.StartTime) : Now;
}
}  // namespace

void TZkMultiDrawImage::Execute() {
    RunTimed([this] {
        DoRepeat();
        uint32_t timeout = INFINITE;
        const uint32_t latency = FVideoLatency.load();
        if (latency > 0) {
            Images.Lock();
            if (Images.GetItemCount() > 0) {
                const int64_t now = ZkMGetTickCount() - latency;
                const int64_t due = DueTime(*Images.GetItem(0), now);
                timeout = due > now ? uint32_t(std::min<int64_t>(due - now, 60000)) : 0;
            }
            Images.Unlock();
        }
        return timeout;
    });
}

void TZkMultiDrawImage::DoRepeat() {
    AccessSection.Acquire();
    const int32_t limit = Limit();
    {
        TZkGuard lock(Section);
        Images.Lock();
        tmp.Lock();
        while (tmp.GetItemCount() > 0) {
            TZkImageItem* f = tmp.GetItem(0);
            Images.TakeImageGUID(f->HeaderPack, f->VideoIndex, f->Image, f->hClient, f->StartTime, f->DiffTime, limit,
                                 f->DiffTime == 0, f->Pts);
            tmp.DeleteIndex(0);
        }
        tmp.Unlock();
        Images.Unlock();
    }
    DisplaySection.lock();
    Images.Lock();
    try {
        const uint32_t latency = FVideoLatency.load();
        if (latency == 0) {
            while (Images.GetItemCount() > 0 && !Terminated()) {
                DeliverFrame(*Images.GetItem(0));
                Recycle(Images.GetItem(0)->Image);
                Images.DeleteIndex(0);
            }
        } else {
            const int64_t now = ZkMGetTickCount() - latency;
            int32_t i = 0;
            // Every step either delivers and deletes one item or moves on: bounded.
            while (i < Images.GetItemCount() && !Terminated()) {
                TZkImageItem* f = Images.GetItem(i);
                if (DueTime(*f, now) > now) {
                    ++i;
                    continue;
                }
                // Of one stream only the newest due frame is shown.
                int32_t taken = i;
                for (int32_t j = i + 1; j < Images.GetItemCount(); ++j) {
                    TZkImageItem* g = Images.GetItem(j);
                    if (g->HeaderPack.GUIDFrom != f->HeaderPack.GUIDFrom || g->VideoIndex != f->VideoIndex) continue;
                    if (DueTime(*g, now) > now) break;
                    taken = j;
                }
                if (taken != i) {
                    // Drop the older due frames of the stream between i and taken.
                    TZkImageItem* keep = Images.GetItem(taken);
                    const TGUID guid = keep->HeaderPack.GUIDFrom;
                    const uint16_t vi = keep->VideoIndex;
                    for (int32_t j = taken - 1; j >= i; --j) {
                        TZkImageItem* g = Images.GetItem(j);
                        if (g->HeaderPack.GUIDFrom == guid && g->VideoIndex == vi) {
                            Images.DeleteIndex(j);
                            --taken;
                        }
                    }
                }
                DeliverFrame(*Images.GetItem(taken));
                Recycle(Images.GetItem(taken)->Image);
                Images.DeleteIndex(taken);
            }
        }
    } catch (...) {
        // A consumer raised: the rest of this pass is skipped, undelivered frames stay queued.
        ZkLogCurrentException(zkllWarning, zklcReceiver,
                              "a frame consumer raised; the frames left wait for the next pass");
    }
    Images.Unlock();
    DisplaySection.unlock();
    AccessSection.Release();
}

TZkImageWrapper& TZkMultiDrawImage::SmoothBuffer(const TGUID& GUIDFrom, uint16_t VideoIndex) {
    const int64_t now = ZkMGetTickCount();
    for (TZkSmoothBuffer& b : Smooth)
        if (b.GUIDFrom == GUIDFrom && b.VideoIndex == VideoIndex) {
            b.LastUse = now;
            return *b.Image;
        }
    // Each buffer is a whole frame: those of streams silent for the time-out go, and at most
    // kMaxSmoothBuffers are kept, the least recently used going first.
    std::erase_if(Smooth, [now](const TZkSmoothBuffer& b) { return now - b.LastUse > kSenderIdleMs; });
    while (Smooth.size() >= kMaxSmoothBuffers)
        Smooth.erase(std::min_element(Smooth.begin(), Smooth.end(),
                                      [](const auto& A, const auto& B) { return A.LastUse < B.LastUse; }));
    TZkSmoothBuffer b{GUIDFrom, VideoIndex, std::make_unique<TZkImageWrapper>(), now};
    b.Image->GetBitmap()->SetSmoothImage(true);
    Smooth.push_back(std::move(b));
    return *Smooth.back().Image;
}

void TZkMultiDrawImage::DetectRegions(TZkMBitmap& Img, const TGUID& GUIDFrom, uint16_t VideoIndex) {
    TZkMultiMotionDetectorProperties* props = Owner->MotionDetectorProperties();
    if (Owner->OnGetRegions) {
        // The peer's detector and its item's settings are taken under the settings' lock; the
        // detector is held for this detection, so reassigning the settings cannot free it.
        TZkMultiMotionDetectorProperties::TZkPeerDetection peer = props->PreparePeerDetection(GUIDFrom);
        if (peer.Detector) {
            TZkMotionDetector& det = *peer.Detector;
            std::unique_ptr<TZkMBitmap> changed;
            const int32_t count = det.DetectChanges(Img, det.oImg, changed);
            changed.reset();
            ZkUpdateReferenceImage(det, Img, count, peer.HasItem && peer.ItemTestMode != zkstmNone);
            Owner->OnGetRegions(Owner, &Img, VideoIndex, GUIDFrom, &det);
        }
    }
    props->NeedResizeArea.store(false);
}

void TZkMultiDrawImage::DeliverFrame(TZkImageItem& Item) {
    // With smoothing on, the stream's own buffer takes the frame (averaged with the stream's
    // previous frames) and every consumer sees that buffer instead.
    TZkImageWrapper* smooth = nullptr;
    if (FSmoothImage.load()) {
        smooth = &SmoothBuffer(Item.HeaderPack.GUIDFrom, Item.VideoIndex);
        smooth->GetBitmap()->AssignZkMBitmap(Item.Image);
    }
    TZkMBitmap& img = smooth != nullptr ? *smooth->GetBitmap() : Item.Image;
    img.Update();
    const TGUID& from = Item.HeaderPack.GUIDFrom;
    if (Owner != nullptr) DetectRegions(img, from, Item.VideoIndex);
    const TZkGetImageEvent onGetImage = OnGetImage.Get();
    if (onGetImage) onGetImage(Owner, &img, Item.hClient, from, Item.HeaderPack.GUIDTo, Item.VideoIndex);
    if (FDelivery) FDelivery->Deliver(img, smooth, from, Item.VideoIndex, false);
}

// ---------------------------------------------------------------------------------------------
// Decode stage

TZkMultiDecode::TZkMultiDecode(TZkCamReceiver* AOwner)
    : Owner(AOwner),
      paint(std::make_unique<TZkMultiDrawImage>(AOwner)),
      Img(std::make_unique<TZkImageWrapper>()),
      png(std::make_unique<TPngImage>()),
      Wavelet(std::make_unique<TWavelet>()),
      FColor(clNone) {}

TZkMultiDecode::~TZkMultiDecode() {
    StopAndJoin();
    paint.reset();
}

void TZkMultiDecode::Run() {
    StartThread(this);
    paint->Run();
}

void TZkMultiDecode::Decode(int32_t Key, const TZkHeaderPack& HeaderPack, TZkBaseDataItem& SubItem) {
    {
        TZkGuard lock(FtmpDataSection);
        tmpData.AddDataGUIDByItem(HeaderPack, Key, SubItem);
    }
    SignalEvent();
}

bool TZkMultiDecode::IsFileBufferTooLarge(int32_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info) {
    int64_t bytes = 0;
    {
        TZkGuard lock(FtmpDataSection);
        QueuedBytes(FtmpDataSection, tmpData, Key, HeaderPack, Info.MediaIndex, bytes);
    }
    SignalEvent();
    return bytes > kFileBufferLimit;
}

void TZkMultiDecode::Clear() {
    {
        TZkGuard lock(FtmpDataSection);
        tmpData.Clear();
    }
    ClearWorkList(AccessSection, Data);
    paint->Clear();
}

void TZkMultiDecode::Execute() {
    RunOnWakeUps(UnderPassLock(AccessSection, [this] {
        {
            TZkGuard lock(FtmpDataSection);
            TakeSubItems(tmpData, [this](TZkDataItem& Item, TZkBaseDataItem& Sub) {
                Data.AddDataGUIDByItem(Item.HeaderPack, Item.Key, Sub);
            });
            tmpData.DeleteUnused(kSenderIdleMs, kMaxSenderItems);
        }
        // Video sub-items keep the bytes their decoder has not consumed yet, so this walk
        // empties only the others; it also stops between items once the stage is terminated.
        Data.LockList();
        for (int32_t i = 0; i < Data.GetItemCount() && !Terminated(); ++i) {
            TZkDataItem* item = Data.GetItem(i);
            for (auto& sub : item->List) {
                if (sub->Data.Size() == 0) continue;
                const int32_t kind = item->Key & 255;
                // A handler that raises, or a record that makes a decoder raise, costs the
                // bytes of this sub-item and nothing else.
                try {
                    if (kind == kKindVideo) DecodeVideo(*item, static_cast<TZkVideoDataItem&>(*sub));
                    else if (kind == kKindUser) DecodeUser(*item, *sub);
                    else if (kind == kKindFile) DecodeFile(*item, static_cast<TZkFileDataItem&>(*sub));
                } catch (...) {
                    ZkLogCurrentException(zkllWarning, zklcReceiver,
                                          "decoding a received record raised; its bytes are dropped");
                    sub->Data.Clear();
                }
                if (kind != kKindVideo) sub->Data.Clear();
            }
        }
        Data.UnlockList();
        Data.DeleteUnused(kSenderIdleMs, kMaxSenderItems);
    }));
}

int32_t TZkMultiDecode::HeldItems() {
    TZkGuard lock(FtmpDataSection);
    return orbusta::HeldItems(FtmpDataSection, tmpData, Data);
}

TZkMBitmap& TZkMultiDecode::GetCurDImage() {
    TZkDecodeData& slot = DecodeData[size_t(DataCount)];
    if (!slot.Image) slot.Image = std::make_unique<TZkMBitmap>();
    return *slot.Image;
}

void TZkMultiDecode::AddImageToList(const TZkHeaderPack& HeaderPack, int32_t hClient, int64_t StartTime,
                                    int64_t DiffTime, uint16_t VideoIndex) {
    if (OnFPS) OnFPS(this);
    if (DataCount >= ZK_DECODE_SLOTS) return;
    TZkDecodeData& slot = DecodeData[size_t(DataCount)];
    slot.HeaderPack = HeaderPack;
    slot.hClient = hClient;
    slot.StartTime = StartTime;
    slot.DiffTime = DiffTime;
    slot.VideoIndex = VideoIndex;
    ++DataCount;
}

void TZkMultiDecode::HandOnSelectedSlots() {
    if (DataCount == 0) return;
    const int64_t latency = paint->VideoLatency();
    int64_t sum = 0;
    int32_t chosen = 0;
    for (int32_t i = 0; i < DataCount; ++i) {
        sum = ZkSatAdd(sum, DecodeData[size_t(i)].DiffTime);  // times from the wire
        chosen = i + 1;
        if (DecodeData[size_t(i)].DiffTime == 0 || sum > latency) break;
    }
    for (int32_t i = chosen - 1; i >= 0; --i) {
        TZkDecodeData& s = DecodeData[size_t(i)];
        paint->TakeIntoIntake(s.HeaderPack, *s.Image, s.hClient, s.StartTime, s.DiffTime, s.VideoIndex);
    }
    paint->Wake();
}

void TZkMultiDecode::DecodeVideo(TZkDataItem& Item, TZkVideoDataItem& Sub) {
    Sub.Data.SetPosition(Sub.Data.Size());
    if (const TZkFrameCoding* coding = ZkFrameCodingOfEncoding(Sub.VideoInfo.Encoding)) {
        DecodeIMG(Item, Sub, coding->ImageType);
        ReleaseWhenConsumed(Sub);
        return;
    }
    DecodeIMG_CNG(Item, Sub);
    const int64_t keepFrom = Sub.Data.Position();
    ZkMRemoveFromBeginning(Sub.Data, keepFrom);
    ReleaseWhenConsumed(Sub);
}

void TZkMultiDecode::ReleaseWhenConsumed(TZkVideoDataItem& Sub) {
    // A sender gone quiet then holds no frame's worth of buffer.
    if (Sub.Data.Size() == 0) Sub.Data.Clear();
}

void TZkMultiDecode::DecodeIMG(TZkDataItem& Item, TZkVideoDataItem& Sub, uint8_t ImageType) {
    const TZkFrameCoding* coding = ZkFrameCodingOfType(ImageType);
    if (coding == nullptr) return;
    DataCount = 0;
    const bool consumer = Owner == nullptr || Owner->HasFrameConsumer();
    const uint8_t* bytes = static_cast<const uint8_t*>(Sub.Data.Memory());
    const int64_t size = Sub.Data.Size();
    // Records are visited newest first; once the frames decoded fill the window that
    // HandOnSelectedSlots shows (the newest back to a start or past the latency), the older
    // ones would be decoded only to be dropped, so the walk ends there.
    const int64_t latency = paint->VideoLatency();
    int64_t window = 0;
    const int64_t lastEnd = ZkScanFrameRecordsBackward(bytes, size, *coding, [&](const TZkFrameRecordView& R) {
        if (Terminated()) return false;
        if (!consumer) return true;
        ImgStream.SetSize(R.Length);
        std::memcpy(ImgStream.Memory(), bytes + R.ImageOffset, R.Length);
        ImgStream.SetPosition(0);
        uint8_t type = ImageType;
        if (Owner != nullptr && Owner->OnDecodeVideo) Owner->OnDecodeVideo(Owner, &ImgStream, type);
        ImgStream.SetPosition(0);
        // A JPEG image that ends before its end-of-image marker is not decoded at all.
        const TZkJpegIntegrity integrity = FJpegIntegrity.load();
        if (type == ZK_IMAGE_JPEG && integrity != zkjiNone) {
            const bool complete = CheckJpegIntegrity(ImgStream, integrity);
            ImgStream.SetPosition(0);
            if (!complete) return true;
        }
        TZkMBitmap& target = GetCurDImage();
        if (!ZkDecodeFrameImage(ImgStream, ImgStream.Size(), type, target, *Img, *png, Wavelet.get())) return true;
        AddImageToList(Item.HeaderPack, Item.Key >> 8, R.StartTime, R.DiffTime, uint16_t(Sub.MediaIndex));
        window = ZkSatAdd(window, R.DiffTime);
        return !(R.DiffTime == 0 || window > latency || DataCount >= ZK_DECODE_SLOTS);
    });
    if (lastEnd < 0) return;  // no end marker yet: everything waits for the next block
    HandOnSelectedSlots();
    ZkMRemoveFromBeginning(Sub.Data, lastEnd + ZK_FRAME_MARKER_LEN);
}

bool TZkMultiDecode::DecodeFragmentImage(const uint8_t* Bytes, int64_t Size, uint8_t Format, TZkMBitmap& Target) {
    TMemoryStream s;
    s.Write(Bytes, Size);
    s.SetPosition(0);
    return ZkDecodeFrameImage(s, Size, Format, Target, *Img, *png, Wavelet.get());
}

bool TZkMultiDecode::DecodeIMG_CNG(TZkDataItem& Item, TZkVideoDataItem& Sub) {
    const uint8_t* B = static_cast<const uint8_t*>(Sub.Data.Memory());
    const int64_t S = Sub.Data.Size();
    int64_t consumed = 0;
    if (S < 12) return true;  // position stays at the end: the few bytes are dropped
    try {
        int64_t pos = 0;
        while (pos < S - 12 && !Terminated()) {
            if (std::memcmp(B + pos, MZK_BEGINIMG.data(), 4) != 0) {
                consumed = pos = pos + 1;
                continue;
            }
            const int64_t c = pos;
            const int64_t L = ReadAt<uint32_t>(B + c + 8);
            if (c + L > S) {
                consumed = L > ZK_MAX_CHANGED_CONTAINER ? c + 4 : c;
                Sub.Data.SetPosition(consumed);
                return false;
            }
            // The head (25 bytes after the 12 of marker, CRC and length) and the end marker must fit.
            if (L < 12 + 21 + 4 || std::memcmp(B + c + L - 4, MZK_ENDIMG.data(), 4) != 0) {
                consumed = pos = std::min(c + 4, S);
                continue;
            }
            const int64_t end = c + L;
            const int32_t W = ReadAt<uint16_t>(B + c + 12), H = ReadAt<uint16_t>(B + c + 14);
            const int64_t startTime = ReadAt<int64_t>(B + c + 16), diffTime = ReadAt<int64_t>(B + c + 24);
            const uint8_t q = B[c + 32];
            // The size comes from the wire: a container may claim 65535 x 65535 in 37 bytes.
            // One beyond what the picture decoders accept is passed over and counted.
            if ((W > 0 || H > 0) && !JpegSizeAcceptable(W, H)) {
                FOversizedContainers.fetch_add(1);
                consumed = pos = end;
                continue;
            }
            TZkMBitmap& ref = *Sub.GetLastImg();
            if (ref.Width() != W || ref.Height() != H) ref.SetSize(W, H);
            const TColor color = FColor.load();
            if (color != clNone) ref.FillRect(Rect(0, 0, W, H), color);
            const bool ignore = FIgnoreCorruptedFrames.load();
            bool failed = false;
            pos = c + 33;
            bool badLength = false;
            // Each fragment advances pos by at least its 15-byte head: bounded by L.
            while (pos + 4 <= end && std::memcmp(B + pos, MZK_ENDIMG.data(), 4) != 0) {
                if (pos + 15 > end - 4) {
                    badLength = true;
                    break;
                }
                const int32_t X = ReadAt<uint16_t>(B + pos), Y = ReadAt<uint16_t>(B + pos + 2);
                const int32_t FW = ReadAt<uint16_t>(B + pos + 4), FH = ReadAt<uint16_t>(B + pos + 6);
                const uint8_t f = B[pos + 8];
                const uint16_t d = ReadAt<uint16_t>(B + pos + 9);
                const int32_t n = ReadAt<int32_t>(B + pos + 11);
                const int64_t imgAt = pos + 15;
                if (n <= 0 || imgAt + n > end - 4) {
                    consumed = std::max(consumed, imgAt);
                    badLength = true;
                    break;
                }
                const bool full = d == 0 && FW == W && FH == H;
                if (full) Sub.NumFrame = q;
                if (ignore || Sub.IsFirstChangedImg || full) {
                    TZkMBitmap pic;
                    bool ok = false;
                    if (Owner != nullptr && Owner->OnDecodeVideo) {
                        TMemoryStream copy;
                        copy.Write(B + imgAt, n);
                        uint8_t type = f;
                        Owner->OnDecodeVideo(Owner, &copy, type);
                        copy.SetPosition(0);
                        ok = ZkDecodeFrameImage(copy, copy.Size(), type, pic, *Img, *png, Wavelet.get());
                    } else {
                        ok = DecodeFragmentImage(B + imgAt, n, f, pic);
                    }
                    if (ok && pic.Width() > 0) {
                        bool drawn = false;
                        if (d == 0) {
                            ref.Draw(X, Y, pic);
                            drawn = true;
                        } else if (ignore || (Sub.NumFrame == q && (d == Sub.ChangedImg || d == Sub.ChangedImg + 1))) {
                            if (X + FW <= ref.Width() && Y + FH <= ref.Height() && pic.Width() >= FW &&
                                pic.Height() >= FH) {
                                for (int32_t y = 0; y < FH; ++y) {
                                    uint8_t* r = ref.ScanLine(Y + y) + size_t(X) * 4;
                                    const uint8_t* p = pic.ScanLine(y);
                                    for (int32_t x = 0; x < FW; ++x, r += 4, p += 4) {
                                        for (int k = 0; k < 3; ++k)
                                            r[k] = uint8_t(std::clamp(int(r[k]) + 2 * int(p[k]) - 255, 0, 255));
                                        r[3] = 255;
                                    }
                                }
                            }
                            drawn = true;
                        } else {
                            Sub.IsFirstChangedImg = false;
                            failed = true;
                        }
                        if (drawn) {
                            Sub.ChangedImg = d;
                            Sub.IsFirstChangedImg = true;
                        }
                    }
                }
                pos = std::min<int64_t>(imgAt + n, S);
            }
            if (badLength) {
                Sub.Data.SetPosition(std::max(consumed, c + 4));
                return false;
            }
            consumed = pos = std::min(pos + 4, end);
            const bool consumer = Owner == nullptr || Owner->HasFrameConsumer();
            if (consumer && (!failed || ignore)) {
                if (OnFPS) OnFPS(this);
                ref.Update();
                paint->Draw(Item.HeaderPack, ref, Item.Key >> 8, startTime, diffTime, uint16_t(Sub.MediaIndex));
            }
        }
    } catch (...) {
        ZkLogCurrentException(zkllWarning, zklcReceiver, "decoding a received frame raised");
        Sub.Data.SetPosition(S);
        return true;
    }
    Sub.Data.SetPosition(consumed);
    return true;
}

void TZkMultiDecode::DecodeUser(TZkDataItem& Item, TZkBaseDataItem& Sub) {
    if (Owner == nullptr || !Owner->OnReceiveUserData) return;
    if (Owner->SynchonizedReceiveUserData()) {
        auto msg = std::make_unique<TZkUserMessage>();
        msg->Record.SessionKey = Owner->SessionKey();
        msg->Record.Data = std::make_unique<TMemoryStream>();
        msg->Record.Data->Write(Sub.Data.Memory(), Sub.Data.Size());
        msg->Record.ASocket = Item.Key >> 8;
        msg->Record.HeaderPack = Item.HeaderPack;
        msg->Record.MediaIndex = uint16_t(Sub.MediaIndex);
        Owner->DoPostMessage(ZK_MSG_USER_DATA, 0, 0, std::move(msg));
        return;
    }
    Sub.Data.SetPosition(0);
    Owner->OnReceiveUserData(Owner, Owner->SessionKey(), &Sub.Data, Item.Key >> 8, Item.HeaderPack.GUIDFrom,
                             Item.HeaderPack.GUIDTo, Item.HeaderPack.GUIDGroup, uint16_t(Sub.MediaIndex));
}

void TZkMultiDecode::DecodeFile(TZkDataItem& Item, TZkFileDataItem& Sub) {
    if (Owner == nullptr) return;
    auto post = [&](intptr_t Complete) {
        auto msg = std::make_unique<TZkFileMessage>();
        msg->Record.SessionKey = Owner->SessionKey();
        msg->Record.ASocket = Item.Key >> 8;
        msg->Record.FileName = Sub.FileInfo.FileName;
        msg->Record.TotalFileSize = Sub.FileInfo.TotalFileSize;
        msg->Record.HeaderPack = Item.HeaderPack;
        Owner->DoPostMessage(ZK_MSG_FILE_DATA, 0, Complete, std::move(msg));
    };
    TMemoryStream& s = Sub.Data;
    s.SetPosition(0);
    TMemoryStream chunk;
    // Each envelope consumes at least its header: bounded by the stream's size.
    while (s.Position() < s.Size() && !Terminated()) {
        TZkFileInfo fi;
        uint32_t count = 0;
        if (!LoadFileInfo(fi, s, count)) break;
        int64_t d = 0;
        if (s.Read(&d, 8) != 8) break;
        d = ZkReadLE<int64_t>(reinterpret_cast<const uint8_t*>(&d));
        // A data length that runs past the buffered bytes ends the walk: the envelope is not whole.
        if (d < 0 || d > s.Size() - s.Position()) break;
        chunk.Clear();
        chunk.CopyFrom(s, d);
        chunk.SetPosition(0);
        if (fi.FileGUID != Sub.FileInfo.FileGUID) {
            Sub.FileInfo = fi;
            if (Owner->OnReceivingFile) post(0);
        }
        // An offset the wire gave that is negative or would pass the largest one ends the walk.
        if (Sub.FileInfo.FileOffs < 0 || d > INT64_MAX - Sub.FileInfo.FileOffs) break;
        if (Owner->OnReceiveFileData)
            Owner->OnReceiveFileData(Owner, Owner->GetSessionKey(), fi.FileName, Sub.FileInfo.FileOffs,
                                     fi.TotalFileSize, &chunk, Item.Key >> 8, Item.HeaderPack.GUIDFrom,
                                     Item.HeaderPack.GUIDTo, Item.HeaderPack.GUIDGroup, uint16_t(Sub.MediaIndex));
        Sub.FileInfo.FileOffs += d;
        if (Owner->OnReceivedFile && Sub.FileInfo.FileOffs == fi.TotalFileSize) post(1);
    }
}

// ---------------------------------------------------------------------------------------------
// Get-data stage

TZkMultiGetData::TZkMultiGetData(TZkCamReceiver* AOwner)
    : Owner(AOwner), Decode(std::make_unique<TZkMultiDecode>(AOwner)) {}

TZkMultiGetData::~TZkMultiGetData() {
    StopAndJoin();
    Decode.reset();
}

void TZkMultiGetData::Run() {
    StartThread(this);
    Decode->Run();
}

void TZkMultiGetData::CopyFrom(int32_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Stream, int32_t Size,
                               const TZkInfo& Info) {
    const int32_t kind = Key & 255;
    if (kind == kKindCmd) {
        Stream.SetPosition(0);
        DecodeCmd(Key, Stream, HeaderPack, Info.MediaIndex);
        return;
    }
    if (kind == 0) return;
    {
        TZkGuard lock(FTmpDataSection);
        if (Terminated()) return;
        tmpData.AddDataGUID(HeaderPack, &Stream, Key, Size, Info);
    }
    SignalEvent();
}

bool TZkMultiGetData::IsFileBufferTooLarge(int32_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info) {
    int64_t bytes = 0;
    bool found = false;
    {
        TZkGuard lock(FTmpDataSection);
        found = QueuedBytes(FTmpDataSection, tmpData, Key, HeaderPack, Info.MediaIndex, bytes);
    }
    SignalEvent();
    // Only a block the intake still holds is looked up further down the pipeline.
    bool large = bytes > kFileBufferLimit;
    if (found && !large) large = Decode->IsFileBufferTooLarge(Key, HeaderPack, Info);
    return large;
}

void TZkMultiGetData::Clear() {
    {
        TZkGuard lock(FTmpDataSection);
        tmpData.Clear();
    }
    ClearWorkList(AccessSection, Data);
    Decode->Clear();
}

void TZkMultiGetData::StopThread() {
    TZkPipelineStage::StopThread();
    Decode->Abort();
    Decode->Paint().Abort();
}

void TZkMultiGetData::Execute() {
    RunOnWakeUps(UnderPassLock(AccessSection, [this] {
        {
            TZkGuard lock(FTmpDataSection);
            // Audio is played from the intake; every other kind moves on to the working list.
            TakeSubItems(tmpData, [this](TZkDataItem& Item, TZkBaseDataItem& Sub) {
                try {
                    if ((Item.Key & 255) == kKindAudio)
                        DecodeAudio(Item.Key, Sub.Data, Item.HeaderPack, uint16_t(Sub.MediaIndex),
                                    static_cast<TZkAudioDataItem&>(Sub).AudioInfo);
                    else Data.AddDataGUIDByItem(Item.HeaderPack, Item.Key, Sub);
                } catch (...) {
                    // A consumer that raises costs this block only.
                    ZkLogCurrentException(zkllWarning, zklcReceiver,
                                          "a received block's consumer raised; the block is dropped");
                }
            });
            tmpData.DeleteUnused(kSenderIdleMs, kMaxSenderItems);
        }
        TakeSubItems(
            Data, [this](TZkDataItem& Item, TZkBaseDataItem& Sub) { Decode->Decode(Item.Key, Item.HeaderPack, Sub); });
        Data.DeleteUnused(kSenderIdleMs, kMaxSenderItems);
    }));
    DeletePlayedAudio();
}

void TZkMultiGetData::DeletePlayedAudio() {
    if (Owner == nullptr) return;
    // A stopped receiver leaves no queued audio behind.
    TZkGuard lock(FTmpDataSection);
    for (const auto& stream : FPlayedAudio) {
        Owner->PlaySound().DeleteGUID(stream.first, stream.second);
        Owner->WithAudioOutput([&](TCustomZkAudioOutput& Output) { Output.DeleteGUID(stream.first, stream.second); });
    }
    FPlayedAudio.clear();
}

int32_t TZkMultiGetData::HeldItems() {
    TZkGuard lock(FTmpDataSection);
    return orbusta::HeldItems(FTmpDataSection, tmpData, Data);
}

void TZkMultiGetData::DecodeAudio(int32_t /*Key*/, TMemoryStream& Stream, const TZkHeaderPack& HeaderPack,
                                  uint16_t AudioIndex, const TZkAudioInfo& AudioInfo) {
    const uint8_t* B = static_cast<const uint8_t*>(Stream.Memory());
    const int64_t S = Stream.Size();
    int64_t i = 0;
    while (i < S - 2 && !Terminated()) {
        if (std::memcmp(B + i, SOI_AUDIO.data(), 3) != 0) {
            ++i;
            continue;
        }
        if (i + kAudioHead > S) break;
        const int64_t n = ReadAt<uint32_t>(B + i + 3);
        const int64_t e = i + kAudioHead + 4 + n;  // the end marker
        const bool good = n > 0 && e + 2 < S && std::memcmp(B + e, EOI_AUDIO.data(), 3) == 0 &&
                          int64_t(ReadAt<uint32_t>(B + e - 4)) == n;
        if (!good) {
            ++i;
            continue;
        }
        const int64_t startTime = ReadAt<int64_t>(B + i + 7);
        const uint32_t duration = ReadAt<uint32_t>(B + i + 15);
        if (TrackStream.Size() < n) TrackStream.SetSize(n);
        std::memcpy(TrackStream.Memory(), B + i + kAudioHead, size_t(n));
        TrackStream.SetPosition(0);
        PlayAudio(TrackStream, int32_t(n), HeaderPack, AudioIndex, AudioInfo, startTime, duration);
        i = e + 3;
    }
    static_assert(kAudioFraming == kAudioHead + 7, "audio record framing");
}

void TZkMultiGetData::PlayAudio(TMemoryStream& Stream, int32_t Size, const TZkHeaderPack& HeaderPack,
                                uint16_t AudioIndex, const TZkAudioInfo& AudioInfo, int64_t StartTime,
                                uint32_t Duration) {
    if (Owner == nullptr) return;
    const int64_t p = Stream.Position();
    // Outside the registry locks: a consumer may unregister from its intake.
    Owner->SenderRegistry().ForEachOf<IZkSenderIntake>([&](IZkSenderIntake& Sender) {
        Sender.SenderGetAudio(Owner, &Stream, Size, HeaderPack.GUIDFrom, AudioIndex, StartTime, Duration,
                              AudioInfo.SamplesPerSec, AudioInfo.BitsPerSample, AudioInfo.Channels);
        Stream.SetPosition(p);
    });
    Owner->RecorderRegistry().ForEachOf<IZkRecorderIntake>([&](IZkRecorderIntake& Recorder) {
        Recorder.RecorderGetAudio(Owner, &Stream, Size, HeaderPack.GUIDFrom, AudioIndex, StartTime, Duration,
                                  AudioInfo.SamplesPerSec, AudioInfo.BitsPerSample, AudioInfo.Channels);
        Stream.SetPosition(p);
    });
    Stream.SetPosition(p);
    ViewerAudio(Stream, Size, HeaderPack.GUIDFrom, AudioIndex, AudioInfo.BitsPerSample);
    bool doDefault = true;
    // Only playback sees what the hook may change.
    int32_t size = Size;
    int64_t start = StartTime;
    uint32_t duration = Duration;
    int32_t rate = AudioInfo.SamplesPerSec, channels = AudioInfo.Channels;
    TZkBitsPerSample bits = AudioInfo.BitsPerSample;
    Stream.SetPosition(p);
    if (Owner->OnDecodeAudio) {
        Owner->OnDecodeAudio(Owner, &Stream, size, AudioIndex, start, duration, rate, bits, channels, doDefault);
        Stream.SetPosition(p);
    }
    if (!doDefault) return;
    size = std::clamp<int32_t>(size, 0, int32_t(std::min<int64_t>(Stream.Size(), INT32_MAX)));
    const std::pair<TGUID, uint16_t> stream{HeaderPack.GUIDFrom, AudioIndex};
    if (std::find(FPlayedAudio.begin(), FPlayedAudio.end(), stream) == FPlayedAudio.end())
        FPlayedAudio.push_back(stream);
    // The assigned output plays it, else the receiver's own playback.
    bool toOutput = false;
    Owner->WithAudioOutput([&](TCustomZkAudioOutput& Output) {
        toOutput = true;
        Stream.SetPosition(p);
        Output.PlayAudio(&Stream, size, HeaderPack.GUIDFrom, AudioIndex, start, duration, rate, bits, channels, true,
                         true);
    });
    if (!toOutput)
        Owner->PlaySound().PlayAudio(HeaderPack.GUIDFrom, AudioIndex, Stream, size, start, duration, rate, bits,
                                     channels, true, true);
}

void TZkMultiGetData::ViewerAudio(TMemoryStream& Stream, int32_t Size, const TGUID& GUIDFrom, uint16_t AudioIndex,
                                  TZkBitsPerSample Bits) {
    // The peak of the block, 0..128: 8-bit samples around 128, 16-bit signed little-endian
    // samples shifted down by 8 bits. Measured once, and only when a viewer takes it.
    int32_t peak = -1;
    auto measure = [&] {
        const int64_t n = std::clamp<int64_t>(Size, 0, Stream.Size());
        const uint8_t* d = static_cast<const uint8_t*>(Stream.Memory());
        int32_t p = 0;
        if (Bits == zkbps8) {
            for (int64_t i = 0; i < n; ++i) p = std::max(p, std::abs(int32_t(d[i]) - 128));
        } else {
            for (int64_t i = 0; i + 1 < n; i += 2) {
                const int16_t v = int16_t(uint16_t(d[i]) | uint16_t(d[i + 1]) << 8);
                p = std::max(p, std::abs(int32_t(v)) >> 8);
            }
        }
        return p;
    };
    Owner->ForEachAudioViewer([&](TComponent* c) {
        auto* viewer = dynamic_cast<TZkAudioViewer*>(c);
        if (viewer == nullptr || viewer->FullScreen() || viewer->IndexFrom() != AudioIndex ||
            viewer->GUIDFromValue() != GUIDFrom)
            return;
        if (peak < 0) peak = measure();
        viewer->GetViewerAudio(Owner, uint16_t(peak + 127));
    });
}

void TZkMultiGetData::DecodeCmd(int32_t Key, TMemoryStream& Stream, const TZkHeaderPack& HeaderPack,
                                uint16_t MediaIndex) {
    if (Owner == nullptr) return;
    TZkCmd cmd;
    cmd.SetSessionKey(Owner->GetSessionKey());
    uint8_t count = 0;
    if (Stream.Read(&count, 1) != 1) return;
    for (int i = 0; i < count; ++i) {
        // A count larger than the commands the block holds stops at the block's end instead
        // of posting copies of the last command read.
        if (Stream.Position() >= Stream.Size()) break;
        try {
            cmd.LoadFromStream(Stream);
        } catch (...) {
            ZkLogCurrentException(zkllWarning, zklcReceiver, "a malformed command ends its block; the rest is dropped");
            break;
        }
        auto msg = std::make_unique<TZkCmdMessage>();
        msg->Cmd = std::make_unique<TZkCmd>();
        msg->Cmd->Assign(&cmd);
        msg->Record.ASocket = Key >> 8;
        msg->Record.HeaderPack = HeaderPack;
        msg->Record.MediaIndex = MediaIndex;
        Owner->DoPostMessage(ZK_MSG_COMMAND, 0, 0, std::move(msg));
    }
}

}  // namespace orbusta
