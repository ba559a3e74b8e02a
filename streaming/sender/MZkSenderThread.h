// The block writer: frames one data block (header, optional whole-block or piece compression)
// and writes it to a socket, or through any send call, in packet-sized pieces with pacing.
// Runs on the calling sending thread; keeps no state (part index and info are the caller's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/base/MZkType.h"
#include "foundation/net/MZkSocket.h"
#include "foundation/net/MZkTypeNet.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Guid.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

class TThread;

// Packet size and pacing of one data kind. The sender may change them from another thread
// while a block is being written; the writer reads them again before every piece.
class TZkSendParam : public TObject {
public:
    // The most bytes handed to one send call for a piece, header and framing included. It
    // must leave room for the block header and 10 bytes of piece framing.
    std::atomic<uint32_t> BufferSize{0};
    // Milliseconds to sleep after every successful send call; 0 = no pause.
    std::atomic<uint32_t> Interval{0};
};

// One send call of the block writer: hands over up to Count bytes and answers how many were
// taken (possibly fewer), or -1 on failure. It may raise; that counts as a failure.
using TZkSendCall = std::function<int64_t(const uint8_t* Data, int64_t Count)>;
// A gathering send call: hands over up to HeadCount bytes of Head followed by up to BodyCount
// bytes of Body as one stream of bytes and answers how many were taken, or -1 on failure.
using TZkSendGatherCall =
    std::function<int64_t(const uint8_t* Head, int64_t HeadCount, const uint8_t* Body, int64_t BodyCount)>;

// Writes the block that Stream holds from its position to its end and answers the bytes
// written (headers and framing included), or -1 when a piece failed to go out or Thread was
// asked to terminate before the block was complete.
// - Compression zktcFully (not on UDP): the block is deflated as a whole at level 9; when that
//   does not make it smaller it goes uncompressed and the header says so.
// - zktcParts, and on UDP any compression: each piece is framed "mcBD" L data "mcED" (L < 0:
//   stored raw); a piece never carries more than 32767 bytes.
// - TCP and HTTP: one header, then the payload cut into pieces of at most one packet. UDP:
//   every datagram starts with its own header and carries one piece.
// - Each piece is handed over in at most 6 socket calls, with SendParam.Interval after each
//   successful call, and DatagramPause after each datagram on UDP. A failed piece posts the
//   connect-error message for DataType to Owner. PostDebug posts the total to Owner (also
//   after a failure). Dump, when given, receives a copy of every byte sent. OnSendData runs
//   after every piece, on this thread, with Owner as Sender.
// - Info's FileOffs and TotalFileSize are kept current for files; PartIndex grows by one per
//   piece, 65535 followed by 0.
// Socket is a connected TCP socket, or the UDP socket with Addr the datagrams' destination
// (null: the socket's connected peer). Sends never raise SIGPIPE. A TCP or HTTP block in a
// memory stream without piece compression, pause or OnSendData goes out as one gathering send
// (see TZkSendJob::SendGather): the same bytes, and at most 6 calls that leave a piece short.
int64_t ZkSendStream(TComponent* Owner, const TThread* Thread, TZkSessionKey SessionKey, TStream& Stream,
                     uint16_t DataType, TZkCompressionType Compression, TZkProtocol Protocol,
                     const TZkSendParam& SendParam, bool UseGUID, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                     const TGUID& GUIDGroup, TZkSocket Socket, const TZkSockAddrIn* Addr, int32_t DatagramPause,
                     bool PostDebug, TMemoryStream* Dump, TZkInfo& Info, uint16_t& PartIndex,
                     const TZkSendDataEvent& OnSendData);

// What the block writer needs to write one block, besides the block and the state it keeps
// current (Info, PartIndex); the fields mean what ZkSendStream's parameters of the same names
// mean. The record refers to the caller's objects and is valid while the call runs.
struct TZkSendJob {
    TComponent* Owner = nullptr;
    const TThread* Thread = nullptr;
    TZkSessionKey SessionKey = 0;
    uint16_t DataType = 0;
    TZkCompressionType Compression = zktcNone;
    TZkProtocol Protocol = zkpTCP;
    const TZkSendParam* SendParam = nullptr;  // required
    bool UseGUID = false;
    TGUID GUIDFrom{};
    TGUID GUIDTo{};
    TGUID GUIDGroup{};
    TZkSocket Socket = INVALID_SOCKET;  // only passed on to OnSendData
    int32_t DatagramPause = 0;
    bool PostDebug = false;
    TMemoryStream* Dump = nullptr;
    const TZkSendDataEvent* OnSendData = nullptr;
    // When given, a TCP or HTTP block held in memory whose pieces need nothing between them
    // (no piece compression, no pause, no OnSendData) goes out through it straight from the
    // stream's memory, header and payload together, instead of piece by piece through the
    // work buffer: the same bytes in fewer, larger calls. PartIndex, the total and the dump
    // come out as the piece-by-piece writing gives them.
    const TZkSendGatherCall* SendGather = nullptr;
};

// The same writer over any send call (a memory buffer, a test peer).
int64_t ZkSendStreamVia(const TZkSendJob& Job, TStream& Stream, TZkInfo& Info, uint16_t& PartIndex,
                        const TZkSendCall& Send);

}  // namespace orbusta
