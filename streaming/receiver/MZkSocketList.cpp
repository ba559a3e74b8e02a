/*
 * Collects received bytes per socket, and optionally per sender GUID, in items that a reader uses
 * up step by step. AddData and AddDataGUID append stream bytes to an item's RecvStream, which
 * UnPack or UnPackPackage can then inflate, while AddBlock treats the same buffer as a sliding
 * window of equal slots for datagram parts. Additions that make a new item go through Append,
 * which may drop the oldest items, so a pointer got earlier can be dead after an add. Deleting an
 * item runs its destructor, which can call the item's owner in the middle of a list operation.
 */
#include "streaming/receiver/MZkSocketList.h"

#include <algorithm>
#include <cstring>

#include "foundation/net/MZkSocket.h"
#include "platform/rtl/Collections.h"
#include "platform/rtl/SysExceptions.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

constexpr int64_t kIndexWrap = 65535;

int64_t BytesLeft(TStream& S) { return std::max<int64_t>(0, S.Size() - S.Position()); }

// The datagram window's distance test: a and b more than M apart, also across the wrap.
bool Far(int64_t A, int64_t B, int64_t M) {
    // All three distances must exceed M. For A = 65530, B = 3 and M = 10 the plain distance is
    // 65527, but 3 + 65535 - 65530 is 8, so the two count as near.
    return std::abs(B - A) > M && std::abs(B + kIndexWrap - A) > M && std::abs(A + kIndexWrap - B) > M;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TZkSocketItem::TZkSocketItem(TZkSocket Key) : TZkSocketItem(Key, TGUID{}) {}

TZkSocketItem::TZkSocketItem(TZkSocket Key, const TGUID& GUID) : vSocket(Key), vGUIDFrom(GUID) {}

TZkSocketItem::~TZkSocketItem() {
    // The flag goes up before the owner is told, because DeleteIndex and CutSocket pass over an
    // item that carries it. An Owner that is null or of another type fails the cast and nobody is
    // told.
    FDestroying = true;
    if (auto* owner = dynamic_cast<IZkSocketItemOwner*>(Owner)) owner->SocketItemDestroyed(*this);
    LockCount = 0;
}

// The window indexes, the GUID of the sender, Owner and tmp are not reset here, whatever All says.
void TZkSocketItem::Clear(bool All) {
    OldIndex = 0;
    if (All) {
        RecvStream->Clear();
    } else {
        const int64_t size = RecvStream->Size();
        int64_t count = 0;
        // Counts whole markers from the front and stops at the first other bytes or at a marker
        // cut short, which stays for the next read to complete.
        while (size - count >= static_cast<int64_t>(MARKER_NULL.size()) &&
               std::memcmp(RecvStream->Memory() + count, MARKER_NULL.data(), MARKER_NULL.size()) == 0)
            count += static_cast<int64_t>(MARKER_NULL.size());
        if (count > 0) ZkDropFront(*RecvStream, count);
    }
    UseGUID = false;
    vGUIDTo = TGUID{};
    HeaderSize = 0;
    DataSize = 0;
    tData = 0;
    IndxPart = 0;
    DataLen = 0;
    LoadData = 0;
    DataPos = 0;
    Info.FileInfo.FileName.clear();
    Info.FileInfo.FileOffs = 0;
    Info.FileInfo.TotalFileSize = 0;
    TypeCompression = zktcNone;
}

void TZkSocketItem::ClearRecv(bool All) {
    if (RecvStream->Size() == 0) {
        DataPos = 0;
        return;
    }
    if (All) {
        RecvStream->Clear();
        DataPos = 0;
        return;
    }
    // What lies before the read position counts as used. With the position at 40 and DataPos at
    // 100, 40 bytes are dropped and DataPos becomes 60, still on the same byte.
    const int64_t pos = std::clamp<int64_t>(RecvStream->Position(), 0, RecvStream->Size());
    DataPos -= pos;
    ZkDropFront(*RecvStream, pos);
}

bool TZkSocketItem::UnPack(int64_t Pos, int64_t Len, int64_t MaxOutSize) {
    if (Pos < 0 || Len <= 0 || Pos + Len > RecvStream->Size()) return false;
    RecvStream->SetPosition(Pos);
    int32_t outSize = 0;
    if (!UnPackStream(*RecvStream, Len, 0, outSize, MaxOutSize)) return false;
    LoadData += outSize;
    return true;
}

bool TZkSocketItem::UnPackPackage(int64_t /*HeaderSize*/, int64_t MaxOutSize) {
    bool result = true;
    TMemoryStream& recv = *RecvStream;
    // The caller must set the position to the first unread byte before each call: everything
    // before it is dropped at the end, and the call itself leaves the position at the end of the
    // stream.
    DataPos = std::clamp<int64_t>(recv.Position(), 0, recv.Size());
    int64_t pos = DataPos;
    tmp->Seek(0, soEnd);
    while (pos < recv.Size() && LoadData < DataLen) {
        TZkPiece piece;
        const TZkPieceFind found = ZkFindPiece(recv, pos, piece, pos);
        if (found == zkpfNone) break;  // the rest waits for the next read
        // pos is both the start of the search and its last argument, so the loop goes on from
        // where the search left it.
        if (found == zkpfNoPiece) continue;
        const bool ok = piece.Length == 0 || ZkAppendPiece(recv, piece, *tmp, MaxOutSize);
        // DataPos moves past the piece before ok is looked at, so a damaged piece is not tried
        // again on the next call. It stays put when a search finds no piece, which keeps those
        // bytes.
        DataPos = piece.End;
        pos = DataPos;
        if (!ok) {
            result = false;
            continue;
        }
        // The total is taken from tmp itself, so bytes already in tmp count towards DataLen.
        LoadData = tmp->Size();
    }
    if (DataPos > 0) ZkDropFront(recv, DataPos);
    DataPos = 0;
    recv.Seek(0, soEnd);
    return result;
}

// ---------------------------------------------------------------------------------------------

TZkSocketList::~TZkSocketList() { List.clear(); }

TZkSocketItem* TZkSocketList::Items(int Index) const {
    if (Index < 0 || Index >= Count()) RaiseListIndexError(Index);
    return List[static_cast<size_t>(Index)].get();
}

// A null GUID matches items of whatever GUID, so the calls without a GUID can return an item that
// was made with one. Among several matches the earliest added wins.
TZkSocketItem* TZkSocketList::Find(TZkSocket Key, const TGUID* GUID) const {
    for (const auto& item : List)
        if (item->vSocket == Key && (GUID == nullptr || item->vGUIDFrom == *GUID)) return item.get();
    return nullptr;
}

TZkSocketItem* TZkSocketList::Append(std::unique_ptr<TZkSocketItem> Item, TStream* Stream) {
    if (Stream != nullptr) {
        const int64_t left = BytesLeft(*Stream);
        if (left > 0) Item->RecvStream->CopyFrom(*Stream, left);
    }
    List.push_back(std::move(Item));
    TZkSocketItem* result = List.back().get();
    // The new item stands at the back and CutSocket erases from the front, so it goes last. The
    // list holds pointers, so result stays valid when the others shift.
    CutSocket();
    return result;
}

// Does not look for an existing item: a second call with the same key makes a second item, which
// GetSocket will not find while the first one stands.
TZkSocketItem* TZkSocketList::AddSocket(TZkSocket Key, TStream* Stream) {
    return Append(std::make_unique<TZkSocketItem>(Key), Stream);
}

TZkSocketItem* TZkSocketList::AddSocketGUID(TZkSocket Key, const TGUID& GUID, TStream* Stream) {
    return Append(std::make_unique<TZkSocketItem>(Key, GUID), Stream);
}

TZkSocketItem* TZkSocketList::AddData(TZkSocket Key, TStream* Stream) {
    if (Stream == nullptr || BytesLeft(*Stream) == 0) return nullptr;
    TZkSocketItem* item = Find(Key, nullptr);
    if (item == nullptr) return AddSocket(Key, Stream);
    // A reader may have left the position in the middle of the buffer, and writing there would
    // overwrite unread bytes.
    item->RecvStream->Seek(0, soEnd);
    item->RecvStream->CopyFrom(*Stream, BytesLeft(*Stream));
    return item;
}

TZkSocketItem* TZkSocketList::AddDataGUID(TZkSocket Key, const TGUID& GUID, TStream* Stream) {
    if (Stream == nullptr || BytesLeft(*Stream) == 0) return nullptr;
    TZkSocketItem* item = Find(Key, &GUID);
    if (item == nullptr) return AddSocketGUID(Key, GUID, Stream);
    item->RecvStream->Seek(0, soEnd);
    item->RecvStream->CopyFrom(*Stream, BytesLeft(*Stream));
    return item;
}

TZkSocketItem* TZkSocketList::CreateGUID(TZkSocket Key, const TGUID& GUID) {
    if (TZkSocketItem* item = Find(Key, &GUID)) return item;
    return AddSocketGUID(Key, GUID, nullptr);
}

TZkSocketItem* TZkSocketList::GetSocket(TZkSocket Key) { return Find(Key, nullptr); }

TZkSocketItem* TZkSocketList::GetSocketGUID(TZkSocket Key, const TGUID& GUID) { return Find(Key, &GUID); }

void TZkSocketList::ClearData(TZkSocket Key) {
    if (TZkSocketItem* item = Find(Key, nullptr)) item->Clear(true);
}

void TZkSocketList::ClearDataGUID(TZkSocket Key, const TGUID& GUID) {
    if (TZkSocketItem* item = Find(Key, &GUID)) item->Clear(true);
}

void TZkSocketList::Clear() {
    for (auto& item : List) item->Clear(true);
}

void TZkSocketList::DeleteIndex(int Index) {
    if (Index < 0 || Index >= Count()) return;
    if (List[static_cast<size_t>(Index)]->FDestroying) return;
    List.erase(List.begin() + Index);
}

void TZkSocketList::DeleteSocket(TZkSocket Key) {
    // Going down keeps the indexes still to be visited unchanged by an erase. The check against
    // Count() is repeated because an item's destructor calls its owner, which may have shortened
    // the list.
    for (int i = Count() - 1; i >= 0; --i)
        if (i < Count() && List[static_cast<size_t>(i)]->vSocket == Key) DeleteIndex(i);
}

void TZkSocketList::DeleteSocketGUID(TZkSocket Key, const TGUID& GUID) {
    for (int i = 0; i < Count(); ++i) {
        const auto& item = List[static_cast<size_t>(i)];
        if (item->vSocket == Key && item->vGUIDFrom == GUID) {
            DeleteIndex(i);
            return;
        }
    }
}

void TZkSocketList::CloseSockets() {
    for (size_t i = 1; i < List.size(); ++i) {
        TZkSocket s = List[i]->vSocket;
        if (s != 0) ZkMRemoveSocket(s);
    }
}

void TZkSocketList::CutSocket() {
    size_t i = 0;
    // An erase brings the next item to index i, so i grows only past items already being
    // destroyed. If those alone are left, the loop ends with the list still too long.
    while (List.size() > static_cast<size_t>(kMaxItems) && i < List.size()) {
        if (List[i]->FDestroying) {
            ++i;
            continue;
        }
        List.erase(List.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

TZkSocketItem* TZkSocketList::AddBlock(TZkSocket Key, const TGUID& GUID, TStream* Stream, uint16_t PartIndex,
                                       int32_t PartSize) {
    if (Stream == nullptr || PartSize <= 0) return nullptr;
    const int64_t n = std::min<int64_t>(PartSize, BytesLeft(*Stream));
    if (n <= 0) return nullptr;
    const int64_t P = PartIndex;
    const int64_t partSize = PartSize;
    TZkSocketItem* item = Find(Key, &GUID);
    if (item == nullptr) {
        const int64_t pos = Stream->Position();
        item = AddSocketGUID(Key, GUID, Stream);
        // Making the item read the stream to its end, so the caller's position is put back.
        Stream->SetPosition(pos);
        item->MinIndex = item->MaxIndex = P;
        return item;
    }
    if (item->MaxIndex == -1) item->MinIndex = item->MaxIndex = P;
    // mn and mx below write straight into the item, so the old bounds are kept here to tell how
    // far the window moved.
    const int64_t m0 = item->MinIndex, x0 = item->MaxIndex;
    // A part more than 10 indexes away from the newest one starts a new window, and the old buffer
    // is thrown away.
    bool restart = Far(x0, P, 10);
    int64_t& mn = item->MinIndex;
    int64_t& mx = item->MaxIndex;
    if (restart) {
        mn = mx = P;
    } else {
        bool late = false;
        if (P != x0) {
            // P is near x0 by now, so a large plain gap means that the wrap lies between them.
            // With x0 = 65533 and P = 2, P is the newest part; with x0 = 2 and P = 65533, it is an
            // older one that came late.
            if (x0 > 32767) {
                if (P > x0) mx = P;
                else if (x0 - P > 10) mx = P;  // the index wrapped
                else late = true;
            } else {
                if (P < x0) late = true;
                else if (P - x0 > 10) late = true;  // from before a wrap
                else mx = P;
            }
        }
        if (late) {
            // A late part can pull the start back. With m0 = 2 and P = 65533 the larger number is
            // the earlier index, so the minimum would be wrong and P itself becomes the start.
            if (std::abs(m0 - P) < kMaxWindow) mn = std::min(m0, P);
            else if (P > m0) mn = P;
        }
        // The oldest indexes give way when the window is too wide: mx = 1005 moves a start of 0 to
        // 5. Across the wrap, mx = 5 and mn = 64000 span 1540, so the start becomes 5 + 65535 -
        // 1000 = 64540.
        if (std::abs(mx - mn) > kMaxWindow) {
            if (mx > mn) {
                mn = mx - kMaxWindow;
            } else if (mx + kIndexWrap - mn > kMaxWindow) {
                mn = mx + kIndexWrap - kMaxWindow;
                if (mn >= kIndexWrap) mn -= kIndexWrap;
            }
        } else if (mx < mn) {
            mn = mx;
        }
        restart = Far(mn, P, kMaxWindow) || Far(mn, mx, kMaxWindow);
    }
    // k is the number of slots the start moved, s the slot of P and w the width in slots. With
    // PartSize 1000, a full window of 100 to 105 and P = 98, k is -2, s is 0 and w is 8: the 6000
    // old bytes move up by 2000 and the part lands at offset 0.
    int64_t k = 0, s = 0, w = 1;
    if (restart) {
        mn = mx = P;
    } else {
        k = mn - m0;
        if (mn < m0 && m0 - mn > kMaxWindow) k = mn + kIndexWrap - m0;
        else if (mn >= m0 && mn - m0 > kMaxWindow) k = mn - m0 - kIndexWrap;
        s = P - mn + (mn > P ? kIndexWrap : 0);
        w = mx - mn + 1 + (mn > mx ? kIndexWrap : 0);
    }
    TMemoryStream& buf = *item->RecvStream;
    if (restart) buf.Clear();
    // The order matters: old slots leave the front before SetSize, which would otherwise cut the
    // newest bytes off the end, and the bytes move up after it, once there is room.
    if (k > 0 && buf.Size() > k * partSize) ZkDropFront(buf, k * partSize);
    const int64_t s0 = buf.Size();
    buf.SetSize(w * partSize);
    if (k < 0 && buf.Size() - s0 >= -k * partSize && s0 > 0)
        std::memmove(buf.Memory() + (-k * partSize), buf.Memory(), static_cast<size_t>(s0));
    const int64_t at = s * partSize;
    const int64_t count = std::min(n, buf.Size() - at);
    if (count > 0) {
        const int64_t pos = Stream->Position();
        Stream->ReadBuffer(buf.Memory() + at, count);
        Stream->SetPosition(pos);
    }
    return item;
}

}  // namespace orbusta
