// The receiver's packet reading: cuts the data blocks out of the bytes its readers received
// (TCP and HTTP streams, polling replies, UDP datagrams), checks and inflates each block and
// hands every complete one that is addressed to this receiver, of a kind it takes and from a
// sender it accepts, to its pipeline. Runs on the calling reader's thread under the socket
// list's lock; the hand-over itself takes the receiver's pipeline lock inside it.
#pragma once

#include <cstdint>

#include "foundation/base/MZkType.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/ThreadSafety.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

class TMemoryStream;
class TStream;
class TZkCriticalSection;
class TZkSocketItem;
class TZkSocketList;

// What the packet reading needs of its receiver. Called on reader threads.
class IZkPacketTarget {
public:
    virtual ~IZkPacketTarget() = default;
    virtual TGUID PacketGUIDMy() const = 0;
    virtual bool PacketReceiverToSender() const = 0;
    virtual TZkMediaTypes PacketReceiveMediaTypes() const = 0;
    // Under the receiver's pipeline lock: when the sender is accepted (GUIDFrom null: the
    // block named none) the block goes to the pipeline's intake. False when the pipeline is
    // gone; a refused block answers true.
    virtual bool PacketDeliver(uint16_t Key, const TZkHeaderPack& HeaderPack, TMemoryStream& Data, const TZkInfo& Info,
                               const TGUID* GUIDFrom) = 0;
    // Files only: pauses the reader while the pipeline holds too much file data of this block;
    // wakes early when the receiver stops.
    virtual void PacketWaitFileBuffer(uint16_t Key, const TZkHeaderPack& HeaderPack, const TZkInfo& Info) = 0;
};

// The largest block of a kind: audio, user data, commands 999,999; files are not bounded
// here (their payload streams through); video and any other word 9,999,999.
int64_t GetBufferSize(uint16_t DataType);
// The most a compressed block of a kind may inflate to (files: the video bound, per block
// or per read of a block).
int64_t GetInflateLimit(uint16_t DataType);
// True for the five data-kind words 1, 2, 4, 8, 16.
bool IsKnownDataType(uint16_t DataType);

class TZkPacketReader {
public:
    // List and ListLock belong to the receiver thread; Target outlives the reader.
    TZkPacketReader(TZkSocketList& List, TZkCriticalSection& ListLock, IZkPacketTarget& Target);

    // The stream path (TCP, HTTP, polling replies): appends the unread bytes of Buffer to the
    // connection's item and hands on every complete block. DataType receives the kind word of
    // the last header read. MediaIndex receives the media index of the item used (0: none).
    void ReadStreamPackets(TStream& Buffer, TZkSocket Socket, TZkHeaderPack& HeaderPack, uint16_t& DataType,
                           uint16_t& MediaIndex);
    // One UDP datagram: each block in it is handed on as soon as it is read.
    void ReadDatagramPackets(TMemoryStream& Datagram, TZkHeaderPack& HeaderPack, uint16_t& DataType,
                             uint16_t& MediaIndex);

    enum THeaderResult : uint8_t { hrNeedMore, hrBad, hrOk };
    // Reads the block header at the first "mdBD" from Stream's position. hrNeedMore: no
    // marker, or the header is cut off (nothing changed); hrBad: the header is inconsistent,
    // Stream's position is just after the marker; hrOk: Item (chosen by kind and sender on
    // UDP) holds the header and DataPos is the first payload byte. The list lock is held.
    THeaderResult ReadPacketHeader(TMemoryStream& Stream, TZkSocketItem*& Item, TZkHeaderPack& HeaderPack,
                                   uint16_t& PartIndex, bool Datagram) ZK_REQUIRES(FListLock);
    // The pieces of a compressed datagram payload at Src's position, inflated or copied onto
    // Dst's end; the used bytes are dropped from Src, which is rewound. False when a piece
    // failed to inflate (the piece is skipped).
    static bool UnpackCompressedBlock(TMemoryStream& Src, TMemoryStream& Dst, TZkSocketItem& Item, int64_t Limit);

private:
    void TakeBlockPayload(TZkSocketItem& Item, int64_t Count);
    // The hand-over of the item's work stream; false when the pipeline is gone.
    bool Deliver(TZkSocketItem& Item, TMemoryStream& Data, TZkHeaderPack& HeaderPack);

    // The connections' items, guarded by the receiver thread's list lock: held while a read
    // is cut into blocks and while they are handed on (the pipeline's locks are taken inside).
    TZkSocketList& FList ZK_GUARDED_BY(FListLock);
    TZkCriticalSection& FListLock;
    IZkPacketTarget& FTarget;
};

}  // namespace orbusta
