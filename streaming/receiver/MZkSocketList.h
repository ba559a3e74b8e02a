// Socket receive buffers: per connection (or per data kind and sender GUID) the bytes received
// and not yet used, with the state of the block being read, so that a reader resumes where the
// previous read ended; also the two payload inflations and the placement of datagram parts.
// The list owns its items and has no lock: every user holds its own lock around each call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/base/MZkType.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

class TZkSocketItem;

// An object that serves the connection of an item (the sender-side server) and must hear when
// its item is destroyed, so that it reports the disconnection and detaches itself. It is
// called on the thread that destroys the item, under the owner's own lock.
class IZkSocketItemOwner {
public:
    virtual ~IZkSocketItemOwner() = default;
    virtual void SocketItemDestroyed(TZkSocketItem& Item) = 0;
};

class TZkSocketItem : public TObject {
public:
    explicit TZkSocketItem(TZkSocket Key);
    TZkSocketItem(TZkSocket Key, const TGUID& GUID);
    // Tells an IZkSocketItemOwner owner first; then frees both streams.
    ~TZkSocketItem() override;
    TZkSocketItem(const TZkSocketItem&) = delete;
    TZkSocketItem& operator=(const TZkSocketItem&) = delete;

    // Resets the block state. All also empties RecvStream; otherwise only the keep-alive
    // records at its start are dropped.
    void Clear(bool All);
    // Drops the used part of RecvStream (All: everything); DataPos follows the bytes kept.
    void ClearRecv(bool All);
    // Inflates in place the Len compressed bytes at Pos of RecvStream (a wholly compressed
    // payload); LoadData grows by the inflated count. False, nothing changed, when the data
    // is damaged or would inflate beyond MaxOutSize.
    bool UnPack(int64_t Pos, int64_t Len, int64_t MaxOutSize = ZK_MAX_INFLATE_SIZE);
    // Inflates the compressed pieces that arrived, from RecvStream's position, into tmp
    // (appending) until DataLen bytes were gathered; a piece not complete yet stays in
    // RecvStream from its begin marker on. Used bytes are dropped from RecvStream's front.
    // False when a compressed piece failed to inflate (it is skipped) or tmp would grow
    // beyond MaxOutSize. HeaderSize is not used.
    bool UnPackPackage(int64_t HeaderSize, int64_t MaxOutSize = ZK_MAX_INFLATE_SIZE);

    int64_t MinIndex = -1;  // window of datagram parts in RecvStream (AddBlock)
    int64_t MaxIndex = -1;
    int64_t OldIndex = 0;
    TGUID OldFileGUID{};
    TObject* Owner = nullptr;  // not owned
    TZkSocket vSocket = INVALID_SOCKET;
    bool UseGUID = false;
    TGUID vGUIDFrom{};
    TGUID vGUIDTo{};
    TGUID vGUIDGroup{};
    int32_t HeaderSize = 0;
    uint32_t DataSize = 0;
    int32_t tData = 0;
    int32_t IndxPart = 0;
    int64_t DataLen = 0;
    int64_t LoadData = 0;
    int64_t DataPos = 0;
    TZkInfo Info;
    TZkCompressionType TypeCompression = zktcNone;
    std::unique_ptr<TMemoryStream> RecvStream = std::make_unique<TMemoryStream>();
    std::unique_ptr<TMemoryStream> tmp = std::make_unique<TMemoryStream>();
    int32_t LockCount = 0;
    bool FDestroying = false;
};

class TZkSocketList : public TObject {
public:
    static constexpr int kMaxItems = 9999;
    // A datagram window spans at most this many part indexes.
    static constexpr int64_t kMaxWindow = 1000;

    TZkSocketList() = default;
    ~TZkSocketList() override;
    TZkSocketList(const TZkSocketList&) = delete;
    TZkSocketList& operator=(const TZkSocketList&) = delete;

    TZkSocketItem* AddSocket(TZkSocket Key, TStream* Stream);
    TZkSocketItem* AddSocketGUID(TZkSocket Key, const TGUID& GUID, TStream* Stream);
    // Null when Stream is null or has no bytes left; else the rest of Stream is appended to
    // the first item of the key (and GUID), made when missing. RecvStream's position ends at
    // its end.
    TZkSocketItem* AddData(TZkSocket Key, TStream* Stream);
    TZkSocketItem* AddDataGUID(TZkSocket Key, const TGUID& GUID, TStream* Stream);
    TZkSocketItem* CreateGUID(TZkSocket Key, const TGUID& GUID);
    TZkSocketItem* GetSocket(TZkSocket Key);
    TZkSocketItem* GetSocketGUID(TZkSocket Key, const TGUID& GUID);
    void ClearData(TZkSocket Key);
    void ClearDataGUID(TZkSocket Key, const TGUID& GUID);
    void Clear();
    void DeleteIndex(int Index);
    void DeleteSocket(TZkSocket Key);
    void DeleteSocketGUID(TZkSocket Key, const TGUID& GUID);
    // Shuts down and closes the socket of every item but the first whose key is not 0; the
    // items stay. Only for a list whose owner owns those sockets.
    void CloseSockets();
    void CutSocket();
    // Places one datagram part by its running 16-bit index into the buffer of (Key, GUID);
    // slot i of the window lies at i * PartSize. Null for a null stream, PartSize below 1 or
    // no bytes left. Stream's position is not moved.
    TZkSocketItem* AddBlock(TZkSocket Key, const TGUID& GUID, TStream* Stream, uint16_t PartIndex, int32_t PartSize);

    int Count() const { return static_cast<int>(List.size()); }
    TZkSocketItem* Items(int Index) const;

private:
    TZkSocketItem* Append(std::unique_ptr<TZkSocketItem> Item, TStream* Stream);
    TZkSocketItem* Find(TZkSocket Key, const TGUID* GUID) const;

    std::vector<std::unique_ptr<TZkSocketItem>> List;
};

}  // namespace orbusta
