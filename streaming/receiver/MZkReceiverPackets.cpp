/*
 * Cuts received bytes into blocks at a marker, parses each header into a socket item, copies or
 * inflates the payload and hands it to the target. The stream path keeps unfinished bytes and the
 * parsed header in the connection's item, so a block may span many reads; a non-zero HeaderSize
 * says the header is already done. The datagram path picks an item for each block and keeps no
 * payload between datagrams. Both hold the list lock until the last hand-over and wait for file
 * buffer room only after releasing it, so other threads can use the list meanwhile.
 */
#include "streaming/receiver/MZkReceiverPackets.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/MZkThreadBase.h"
#include "platform/rtl/Streams.h"
#include "streaming/receiver/MZkSocketList.h"
#include "streaming/wire/MZkMediaTypeFuncs.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

constexpr uint16_t kVideo = 1, kAudio = 2, kUser = 4, kCmd = 8, kFile = 16;
constexpr int64_t kVideoBlockMax = 9999999;
constexpr int64_t kOtherBlockMax = 999999;
// A buffer's processing ends after this many blocks at the latest; the rest waits for the
// next read, so one read can never keep a reader busy for good.
constexpr int kMaxBlocksPerRead = 100000;

// The block of the item is given up: the bytes through its header (or through the marker
// of a bad header) go, its state is reset and the scan goes on with what follows.
void DropBlock(TZkSocketItem& Item, int64_t Through) {
    ZkDropFront(*Item.RecvStream, Through);
    Item.RecvStream->SetPosition(0);
    Item.tmp->Clear();
    Item.Clear(false);
}

}  // namespace

int64_t GetBufferSize(uint16_t DataType) {
    switch (DataType) {
        case kAudio:
        case kUser:
        case kCmd:
        case kFile: return kOtherBlockMax;
        default: return kVideoBlockMax;
    }
}

int64_t GetInflateLimit(uint16_t DataType) { return DataType == kFile ? kVideoBlockMax : GetBufferSize(DataType); }

// Compares whole words instead of testing bits, so a mix such as 3 (video and audio together) is
// unknown and ReadPacketHeader rejects it.
bool IsKnownDataType(uint16_t DataType) {
    return DataType == kVideo || DataType == kAudio || DataType == kUser || DataType == kCmd || DataType == kFile;
}

TZkPacketReader::TZkPacketReader(TZkSocketList& List, TZkCriticalSection& ListLock, IZkPacketTarget& Target)
    : FList(List), FListLock(ListLock), FTarget(Target) {}

// Parses into locals and fills the item only once the whole header has passed, so a header cut off
// by the end of a read can be parsed again from its marker. The part read for every kind is 18
// bytes (marker 4, flags 2, media index 2, part index 2, length 8), plus 16 for each flagged GUID.
TZkPacketReader::THeaderResult TZkPacketReader::ReadPacketHeader(TMemoryStream& Stream, TZkSocketItem*& Item,
                                                                 TZkHeaderPack& HeaderPack, uint16_t& PartIndex,
                                                                 bool Datagram) {
    const int64_t size = Stream.Size();
    const int64_t m = ZkFindInMemory(Stream, Stream.Position(), MARKER);
    if (m < 0) return hrNeedMore;
    const int64_t available = size - m;
    int64_t len = ZK_BLOCK_HEADER_FIXED;
    if (len > available) return hrNeedMore;
    const uint8_t* at = Stream.Memory() + m;
    const uint16_t flags = ZkReadLE<uint16_t>(at + 4);
    for (uint16_t bit : {ZK_FLAG_GUID_FROM, ZK_FLAG_GUID_TO, ZK_FLAG_GUID_GROUP})
        if (flags & bit) len += 16;
    const uint16_t kind = flags & ZK_FLAG_KIND_MASK;
    if (!IsKnownDataType(kind)) {
        Stream.SetPosition(m + 4);
        return hrBad;
    }
    // A stream may still bring the missing GUID bytes; a datagram can't, so there the search moves
    // on behind the marker.
    if (len > available) {
        if (Datagram) {
            Stream.SetPosition(m + 4);
            return hrBad;
        }
        return hrNeedMore;
    }
    // p walks the header from behind marker and flags, and absent GUIDs take no room. With a
    // sender and a receiver GUID it goes 6, 22, 38; the last 12 bytes start at 38 and p ends at
    // 50.
    int64_t p = 6;
    TGUID from{}, to{}, group{};
    if (flags & ZK_FLAG_GUID_FROM) {
        from = ZkGUIDFromBytes(at + p);
        p += 16;
    }
    if (flags & ZK_FLAG_GUID_TO) {
        to = ZkGUIDFromBytes(at + p);
        p += 16;
    }
    if (flags & ZK_FLAG_GUID_GROUP) {
        group = ZkGUIDFromBytes(at + p);
        p += 16;
    }
    const uint16_t mediaIndex = ZkReadLE<uint16_t>(at + p);
    const uint16_t partIndex = ZkReadLE<uint16_t>(at + p + 2);
    const int64_t length = ZkReadLE<int64_t>(at + p + 4);
    p += 12;
    TZkCompressionType compression = zktcNone;
    if ((flags & 0x1800) == ZK_FLAG_FULLY) compression = zktcFully;
    else if ((flags & 0x1800) == ZK_FLAG_PARTS) compression = zktcParts;

    // The type block: a cut-off one waits for more on a stream, is bad in a datagram.
    TZkInfo info;
    uint32_t count = 0;
    Stream.SetPosition(m + p);
    bool typeOk = true;
    if (kind == kVideo) typeOk = LoadVideoInfo(info, Stream, count);
    else if (kind == kAudio) typeOk = LoadAudioInfo(info, Stream, count);
    else if (kind == kFile) {
        typeOk = LoadFileInfo(info.FileInfo, Stream, count);
        // The name comes from the peer: only its base name reaches the application.
        info.FileInfo.FileName = ZkWireFileBaseName(info.FileInfo.FileName);
    }
    if (!typeOk) {
        if (Datagram) {
            Stream.SetPosition(m + 4);
            return hrBad;
        }
        Stream.SetPosition(m);
        return hrNeedMore;
    }
    len += count;

    // When PacketReceiverToSender is true, the GUIDs the caller put into HeaderPack stay, and the
    // item below takes those instead of the block's.
    if (!FTarget.PacketReceiverToSender()) {
        HeaderPack.GUIDFrom = from;
        HeaderPack.GUIDTo = to;
        HeaderPack.GUIDGroup = group;
    }
    if (Datagram) Item = FList.CreateGUID(kind, HeaderPack.GUIDFrom);
    if (Item == nullptr) return hrNeedMore;
    TZkSocketItem& it = *Item;
    if (kind == kVideo) it.Info.VideoInfo = info.VideoInfo;
    if (kind == kAudio) it.Info.AudioInfo = info.AudioInfo;
    if (kind == kFile) {
        it.Info.FileInfo = info.FileInfo;
        it.OldFileGUID = info.FileInfo.FileGUID;
    }
    // Follows the block's own flag even when the GUIDs came from the caller; Deliver gives the
    // target a sender GUID only if this is set.
    it.UseGUID = (flags & ZK_FLAG_GUID_FROM) != 0;
    it.vGUIDFrom = HeaderPack.GUIDFrom;
    it.vGUIDTo = HeaderPack.GUIDTo;
    it.vGUIDGroup = HeaderPack.GUIDGroup;
    it.HeaderSize = static_cast<int32_t>(len);
    it.tData = kind;
    it.IndxPart = partIndex;
    it.DataLen = length;
    it.LoadData = 0;
    it.TypeCompression = compression;
    // Offset from the start of the stream, not from the marker: 5 stray bytes and a 50-byte header
    // give 55, and DataPos less HeaderSize gives the marker's place, 5, back.
    it.DataPos = m + len;
    it.Info.MediaIndex = mediaIndex;
    PartIndex = partIndex;
    Stream.SetPosition(m + len);
    return hrOk;
}

// Moves up to Count payload bytes from RecvStream to tmp and drops them with everything before
// them. With DataPos 50, Count 60 and 150 bytes held, 60 are copied, 110 dropped and 40 stay.
// DataPos becomes 0 because what follows now starts at the front. Count must not be negative, or
// the clamp's bounds would be reversed.
void TZkPacketReader::TakeBlockPayload(TZkSocketItem& Item, int64_t Count) {
    TMemoryStream& recv = *Item.RecvStream;
    const int64_t n = std::clamp<int64_t>(std::min(Count, recv.Size() - Item.DataPos), 0, Count);
    Item.tmp->SetSize(n);
    if (n > 0) std::memcpy(Item.tmp->Memory(), recv.Memory() + Item.DataPos, static_cast<size_t>(n));
    ZkDropFront(recv, Item.DataPos + n);
    recv.SetPosition(0);
    Item.DataPos = 0;
    Item.tmp->SetPosition(0);
}

// A block of an unwanted kind or for another receiver answers true, like an accepted one, so the
// caller consumes it and goes on; false comes only from the target and ends the reading of this
// buffer.
bool TZkPacketReader::Deliver(TZkSocketItem& Item, TMemoryStream& Data, TZkHeaderPack& HeaderPack) {
    const auto kind = static_cast<uint16_t>(Item.tData);
    if (!FTarget.PacketReceiveMediaTypes().Contains(ConvertToMediaType(kind))) return true;
    // A block addressed to another receiver is consumed and dropped.
    if (!ZkIsNullGUID(Item.vGUIDTo) && Item.vGUIDTo != FTarget.PacketGUIDMy()) return true;
    HeaderPack.GUIDFrom = Item.vGUIDFrom;
    HeaderPack.GUIDTo = Item.vGUIDTo;
    HeaderPack.GUIDGroup = Item.vGUIDGroup;
    const TZkInfo info = Item.Info;
    if (kind == kFile) WriteFileHeader(Data, info.FileInfo);
    Data.SetPosition(0);
    return FTarget.PacketDeliver(kind, HeaderPack, Data, info, Item.UseGUID ? &Item.vGUIDFrom : nullptr);
}

// Works as a state machine on the connection's item: find a header, wait for enough payload, hand
// it on, repeat. The breaks for missing bytes leave header and bytes in the item, so the next call
// resumes at the same block. The lock is taken by hand, so each way out has to release it.
void TZkPacketReader::ReadStreamPackets(TStream& Buffer, TZkSocket Socket, TZkHeaderPack& HeaderPack,
                                        uint16_t& DataType, uint16_t& MediaIndex) {
    uint16_t waitKind = 0;
    TZkHeaderPack waitPack;
    TZkInfo waitInfo;
    FListLock.SafeEnter();
    TZkSocketItem* item = FTarget.PacketReceiverToSender() ? FList.AddDataGUID(Socket, HeaderPack.GUIDFrom, &Buffer)
                                                           : FList.AddData(Socket, &Buffer);
    if (item == nullptr) {
        FListLock.Release();
        return;
    }
    TMemoryStream& recv = *item->RecvStream;
    recv.SetPosition(0);
    for (int round = 0; round < kMaxBlocksPerRead && recv.Size() > 0; ++round) {
        if (item->HeaderSize == 0) {
            recv.SetPosition(0);
            uint16_t part = 0;
            const THeaderResult r = ReadPacketHeader(recv, item, HeaderPack, part, false);
            if (r == hrNeedMore) {
                // Bytes before the first marker can never become a block (a tunnel's request,
                // keep-alives, noise): only a marker's first bytes at the end may.
                const int64_t m = ZkFindInMemory(recv, 0, MARKER);
                // The marker has 4 bytes, so at most 3 of a split one can stand at the end: of 10
                // bytes without a marker, 7 go and 3 stay. If a marker is there, the cut-off
                // header moves to the front.
                ZkDropFront(recv, m >= 0 ? m : recv.Size() - 3);
                recv.SetPosition(0);
                break;
            }
            if (r == hrBad) {
                DropBlock(*item, recv.Position());
                continue;
            }
            DataType = static_cast<uint16_t>(item->tData);
            const auto kind = static_cast<uint16_t>(item->tData);
            // Lengths the peer merely claims are checked before anything is held for them.
            const bool tooLong = kind == kFile
                                     ? (item->TypeCompression == zktcFully && item->DataLen > GetInflateLimit(kind))
                                     : item->DataLen > GetBufferSize(kind);
            if (item->DataLen < 0 || tooLong) {
                // The search resumes right after this header's marker: a header that only
                // looked like one must not swallow the block that follows it.
                DropBlock(*item, item->DataPos - item->HeaderSize + 4);
                continue;
            }
            if (item->DataLen == 0) {  // nothing to hand on
                DropBlock(*item, item->DataPos);
                continue;
            }
        }
        const auto kind = static_cast<uint16_t>(item->tData);
        const bool isFile = kind == kFile;
        const int64_t limit = GetInflateLimit(kind);
        if (item->TypeCompression == zktcParts) {
            recv.SetPosition(item->DataPos);
            // With Through 0 only the item's state and tmp are reset; the marker search starts
            // again at the front of what RecvStream still holds.
            if (!item->UnPackPackage(item->HeaderSize, limit)) {
                DropBlock(*item, 0);
                continue;
            }
        } else if (item->TypeCompression == zktcFully) {
            if (recv.Size() - item->DataPos < item->DataLen) break;
            item->LoadData = 0;
            if (!item->UnPack(item->DataPos, item->DataLen, limit)) {
                DropBlock(*item, item->DataPos + item->DataLen);
                continue;
            }
        } else {
            item->LoadData = std::min(recv.Size() - item->DataPos, item->DataLen);
        }
        if (item->LoadData <= 0) break;
        // Only files are handed on in pieces: with 300 of 500 bytes there, an audio block waits
        // for the other 200, while a file block passes on its 300 now.
        if (!isFile && item->DataLen > item->LoadData) break;
        // Inflated data can be longer than the announced length; raising DataLen to it makes the
        // file subtraction below end at exactly 0.
        if (item->TypeCompression != zktcNone && item->DataLen <= item->LoadData) item->DataLen = item->LoadData;
        if (item->TypeCompression != zktcParts) TakeBlockPayload(*item, item->LoadData);
        item->tmp->SetPosition(0);
        MediaIndex = item->Info.MediaIndex;
        // Copies for the wait after the lock is released, when the item must no longer be touched.
        // Each block overwrites them, so the wait concerns the last one.
        waitKind = kind;
        waitPack = HeaderPack;
        waitPack.GUIDFrom = item->vGUIDFrom;
        waitInfo = item->Info;
        if (!Deliver(*item, *item->tmp, HeaderPack)) {
            item->Clear(true);
            item->tmp->Clear();
            break;
        }
        if (isFile) {
            // HeaderSize stays set, so the next bytes count as payload of the same block: after
            // 300 of 1000 bytes DataLen is 700, and the block is done when it reaches 0.
            item->DataLen -= item->LoadData;
            item->LoadData = 0;
            item->DataPos = 0;
            item->tmp->Clear();
        }
        if (item->DataLen <= item->LoadData) {  // the block is done
            item->Clear(false);
            item->tmp->Clear();
        }
        recv.SetPosition(0);
    }
    FListLock.Release();
    if (waitKind == kFile) FTarget.PacketWaitFileBuffer(waitKind, waitPack, waitInfo);
}

// Appends piece after piece to Dst. dataPos moves only to the end of a piece that was found, and
// the bytes up to it are dropped. It starts at the payload, so the block's header goes even when
// no piece is found; otherwise, after the rewind to 0, the caller would read the same header
// again.
bool TZkPacketReader::UnpackCompressedBlock(TMemoryStream& Src, TMemoryStream& Dst, TZkSocketItem& Item,
                                            int64_t Limit) {
    bool result = true;
    int64_t dataPos = Src.Position();
    int64_t pos = dataPos;
    Dst.Seek(0, soEnd);
    while (pos < Src.Size()) {
        TZkPiece piece;
        const TZkPieceFind found = ZkFindPiece(Src, pos, piece, pos);
        if (found == zkpfNone) break;
        if (found == zkpfNoPiece) continue;
        // An empty piece leaves the answer of the one before.
        if (piece.Length > 0) result = ZkAppendPiece(Src, piece, Dst, Limit);
        dataPos = piece.End;
        Item.LoadData = Dst.Size();
        pos = dataPos;
    }
    if (dataPos > 0) ZkDropFront(Src, dataPos);
    Src.SetPosition(0);
    return result;
}

// Each block is finished within its datagram: the item serves as working storage, with RecvStream
// holding just the payload, and is cleared before the next block.
void TZkPacketReader::ReadDatagramPackets(TMemoryStream& Datagram, TZkHeaderPack& HeaderPack, uint16_t& DataType,
                                          uint16_t& MediaIndex) {
    uint16_t waitKind = 0;
    TZkHeaderPack waitPack;
    TZkInfo waitInfo;
    Datagram.SetPosition(0);
    FListLock.SafeEnter();
    for (int round = 0; round < kMaxBlocksPerRead; ++round) {
        TZkSocketItem* item = nullptr;
        uint16_t part = 0;
        const THeaderResult r = ReadPacketHeader(Datagram, item, HeaderPack, part, true);
        if (r == hrNeedMore) break;
        if (r == hrBad || item == nullptr) continue;  // the search goes on behind the marker
        const auto kind = static_cast<uint16_t>(item->tData);
        DataType = kind;
        const int64_t limit = GetInflateLimit(kind);
        if (item->DataLen < 0) {
            item->Clear(true);
            continue;
        }
        TMemoryStream& recv = *item->RecvStream;
        recv.Clear();
        if (item->TypeCompression == zktcNone) {
            // The whole rest of the datagram, however the sender's packet size compares
            // with ours, and never more than the block announced.
            const int64_t n = std::min(Datagram.Size() - Datagram.Position(), item->DataLen);
            // A payload shorter than announced is handed on as it is: 600 bytes left of 1000
            // announced give 600. With none left, nothing is delivered.
            if (n > 0) {
                recv.WriteBuffer(Datagram.Memory() + Datagram.Position(), n);
                Datagram.SetPosition(Datagram.Position() + n);
            }
        } else {
            // This drops the used bytes and rewinds Datagram, whereas the branch above moves its
            // position; either way the next header search starts behind them.
            UnpackCompressedBlock(Datagram, recv, *item, limit);
        }
        MediaIndex = item->Info.MediaIndex;
        TZkInfo info;
        info.MediaIndex = item->Info.MediaIndex;
        if (kind == kVideo) info.VideoInfo = item->Info.VideoInfo;
        if (kind == kAudio) info.AudioInfo = item->Info.AudioInfo;
        if (kind == kFile && item->Info.FileInfo.FileGUID == item->OldFileGUID) {
            info = item->Info;
            item->Info.FileInfo.FileName.clear();
        }
        if (recv.Size() > 0) {
            const TZkInfo keep = item->Info;
            // Deliver reads item->Info, so this block's info is swapped in for the call and the
            // item's own is put back afterwards.
            item->Info = info;
            const bool alive = Deliver(*item, recv, HeaderPack);
            item->Info = keep;
            waitKind = kind;
            waitPack = HeaderPack;
            waitInfo = info;
            if (!alive) {
                item->Clear(true);
                break;
            }
        }
        recv.Clear();
        item->Clear(true);
    }
    FListLock.Release();
    if (waitKind == kFile) FTarget.PacketWaitFileBuffer(waitKind, waitPack, waitInfo);
}

}  // namespace orbusta
