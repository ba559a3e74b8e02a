#include "streaming/sender/MZkSenderThread.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/base/MZkTypePosting.h"
#include "platform/rtl/Log.h"
#include "platform/vcl/Thread.h"
#include "streaming/wire/MZkStreamFuncs.h"

namespace orbusta {

namespace {

// Deflates pieces one after another with one zlib state, reset between pieces: the bytes are
// those of compress2 at the same level, without a state made and freed per piece.
class TPieceCoder {
public:
    ~TPieceCoder() {
        if (FReady) deflateEnd(&FStream);
    }
    // Out has room for compressBound(Count) bytes; OutLength gets the compressed length.
    bool Compress(const uint8_t* In, int64_t Count, uint8_t* Out, uLongf& OutLength) {
        if (!FReady) {
            if (deflateInit(&FStream, Z_BEST_COMPRESSION) != Z_OK) return false;
            FReady = true;
        } else if (deflateReset(&FStream) != Z_OK) {
            return false;
        }
        FStream.next_in = const_cast<Bytef*>(In);
        FStream.avail_in = static_cast<uInt>(Count);
        FStream.next_out = Out;
        FStream.avail_out = static_cast<uInt>(OutLength);
        if (deflate(&FStream, Z_FINISH) != Z_STREAM_END) return false;
        OutLength = FStream.total_out;
        return true;
    }

private:
    z_stream FStream{};
    bool FReady = false;
};

// The longest block header: the fixed part, three GUIDs and a file type block with the
// longest name that its 8-bit length can announce.
constexpr int64_t kMaxHeaderLen = ZK_BLOCK_HEADER_FIXED + 3 * 16 + 33 + 255;
// A piece is handed over in at most this many socket calls.
constexpr int kMaxSendCalls = 6;
constexpr int kBestCompression = 9;

void SleepMs(uint32_t Ms) {
    if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

bool Terminated(const TThread* Thread) { return Thread != nullptr && Thread->Terminated(); }

}  // namespace

int64_t ZkSendStreamVia(const TZkSendJob& Job, TStream& Stream, TZkInfo& Info, uint16_t& PartIndex,
                        const TZkSendCall& Send) {
    TComponent* const Owner = Job.Owner;
    const TThread* const Thread = Job.Thread;
    const uint16_t DataType = Job.DataType;
    TZkCompressionType Compression = Job.Compression;
    const TZkProtocol Protocol = Job.Protocol;
    const TZkSendParam& SendParam = *Job.SendParam;
    const TGUID& GUIDFrom = Job.GUIDFrom;
    const TGUID& GUIDTo = Job.GUIDTo;
    const TGUID& GUIDGroup = Job.GUIDGroup;
    const bool UseGUID = Job.UseGUID;
    const bool udp = Protocol == zkpUDP;
    const bool isFile = (DataType & ZkDataTypeFile) != 0;
    const int64_t p0 = Stream.Position();

    // The data to send: the block itself, or its whole-block compression when that is smaller.
    TStream* data = &Stream;
    int64_t dataPos = p0;
    std::unique_ptr<TMemoryStream> packed;
    if (Compression == zktcFully && !udp) {
        packed = std::make_unique<TMemoryStream>();
        ZkDeflateStream(Stream, Stream.Size() - p0, *packed, kBestCompression);
        if (packed->Size() >= Stream.Size() - p0) {
            packed.reset();
            Compression = zktcNone;
        } else {
            data = packed.get();
            dataPos = 0;
        }
    }
    const int64_t dataEnd = data->Size();
    const bool pieces = Compression == zktcParts || (udp && Compression != zktcNone);
    const int64_t overhead = pieces ? ZK_PIECE_FRAMING : 0;

    // The work buffer: one packet, grown on demand and never zero-filled (every byte sent
    // is written first).
    size_t bufSize = static_cast<size_t>(kMaxHeaderLen);
    std::unique_ptr<uint8_t[]> bufMem(new uint8_t[bufSize]);
    struct {
        std::unique_ptr<uint8_t[]>& Mem;
        size_t& Cap;
        uint8_t* data() { return Mem.get(); }
        size_t size() const { return Cap; }
        void resize(size_t N) {
            std::unique_ptr<uint8_t[]> grown(new uint8_t[N]);
            std::memcpy(grown.get(), Mem.get(), Cap);
            Mem = std::move(grown);
            Cap = N;
        }
    } buf{bufMem, bufSize};
    std::vector<uint8_t> raw;       // a piece's bytes before compression
    std::vector<uint8_t> deflated;  // scratch of the piece compression
    TPieceCoder pieceCoder;         // one zlib state for all pieces of the block
    int64_t headerLen = 0;
    if (!udp) {
        if (isFile) {
            Info.FileInfo.FileOffs = p0;
            Info.FileInfo.TotalFileSize = Stream.Size();
        }
        headerLen = FillHeader(buf.data(), SendParam.BufferSize, DataType, Compression, PartIndex, dataEnd - dataPos,
                               GUIDFrom, GUIDTo, GUIDGroup, Info, 0, UseGUID, Protocol);
    }

    int64_t total = 0;
    bool failed = false;
    auto* memory = dynamic_cast<TMemoryStream*>(data);
    if (Job.SendGather != nullptr && *Job.SendGather && !udp && !pieces && memory != nullptr &&
        SendParam.Interval.load() == 0 && (Job.OnSendData == nullptr || !*Job.OnSendData) && dataPos < dataEnd &&
        !Terminated(Thread)) {
        // Nothing has to happen between the pieces: header and payload go out together from
        // the stream's memory, and the pieces are counted as the loop below would cut them.
        const int64_t packetSize = SendParam.BufferSize;
        const int64_t bodyLen = dataEnd - dataPos;
        const int64_t firstChunk = std::min(bodyLen, packetSize - headerLen);
        if (firstChunk > 0) {
            const int64_t pieceCount = 1 + (bodyLen - firstChunk + packetSize - 1) / packetSize;
            const uint8_t* body = memory->Memory() + dataPos;
            const int64_t length = headerLen + bodyLen;
            int64_t sent = 0;
            try {
                // As piece by piece: at most kMaxSendCalls calls that leave a piece unfinished.
                int64_t pieceEnd = headerLen + firstChunk;
                for (int calls = 0; calls < kMaxSendCalls && sent < length;) {
                    const int64_t h = std::min(sent, headerLen);
                    const int64_t r = (*Job.SendGather)(buf.data() + h, headerLen - h, body + (sent - h),
                                                        bodyLen - (sent - h));
                    if (r < 0) break;
                    sent += r;
                    ++calls;
                    if (sent >= pieceEnd) {
                        calls = 0;
                        pieceEnd = std::min(length, pieceEnd + ((sent - pieceEnd) / packetSize + 1) * packetSize);
                    }
                }
            } catch (...) {
                ZkLogCurrentException(zkllWarning, zklcSender, "a send call raised; the block fails");
            }
            if (Job.Dump != nullptr && sent > 0) {
                const int64_t h = std::min(sent, headerLen);
                Job.Dump->Seek(0, soEnd);
                Job.Dump->WriteBuffer(buf.data(), h);
                Job.Dump->WriteBuffer(body, sent - h);
            }
            // The pieces that went out whole.
            int64_t whole = 0;
            int64_t wholeBytes = 0;
            if (sent == length) {
                whole = pieceCount;
                wholeBytes = length;
            } else if (sent >= headerLen + firstChunk) {
                whole = 1 + (sent - headerLen - firstChunk) / packetSize;
                wholeBytes = headerLen + firstChunk + (whole - 1) * packetSize;
            }
            total = wholeBytes;
            if (whole > 0) dataPos += wholeBytes - headerLen;
            PartIndex = static_cast<uint16_t>(PartIndex + whole);
            headerLen = 0;
            if (sent != length) {
                // A send cut by the thread's own termination ends the block without an error,
                // as termination between pieces does.
                if (!Terminated(Thread)) ZkErrorConnectedEvent(Owner, DataType);
                failed = true;
            }
        }
    }
    while (!failed && dataPos < dataEnd && !Terminated(Thread)) {
        const int64_t packetSize = SendParam.BufferSize;
        if (udp) {
            if (isFile) {
                Info.FileInfo.FileOffs = dataPos;
                Info.FileInfo.TotalFileSize = Stream.Size();
            }
            headerLen = FillHeader(buf.data(), static_cast<uint32_t>(packetSize), DataType, Compression, PartIndex,
                                   dataEnd - dataPos, GUIDFrom, GUIDTo, GUIDGroup, Info, 0, UseGUID, Protocol);
        }
        int64_t room = packetSize - headerLen - overhead;
        // The piece length field is signed 16-bit: larger packets carry smaller pieces.
        if (pieces) room = std::min<int64_t>(room, ZK_PIECE_MAX_DATA);
        int64_t length = 0;
        bool sentAll = false;
        int64_t sent = 0;
        if (room > 0) {
            const int64_t chunk = std::min(dataEnd - dataPos, room);
            if (buf.size() < static_cast<size_t>(headerLen + overhead + chunk))
                buf.resize(static_cast<size_t>(headerLen + overhead + chunk));
            uint8_t* at = buf.data() + headerLen;
            data->SetPosition(dataPos);
            if (pieces) {
                raw.resize(static_cast<size_t>(chunk));
                data->ReadBuffer(raw.data(), chunk);
                uLongf packedLen = compressBound(static_cast<uLong>(chunk));
                deflated.resize(packedLen);
                if (!pieceCoder.Compress(raw.data(), chunk, deflated.data(), packedLen))
                    throw EZkMediaError("zlib compression failed");
                const bool shrank = static_cast<int64_t>(packedLen) < chunk;
                const int64_t l = shrank ? static_cast<int64_t>(packedLen) : chunk;
                std::memcpy(at, MARKER_COMPRESSION_BEGIN.data(), 4);
                ZkWriteLE<int16_t>(at + 4, static_cast<int16_t>(shrank ? l : -l));
                std::memcpy(at + 6, shrank ? deflated.data() : raw.data(), static_cast<size_t>(l));
                std::memcpy(at + 6 + l, MARKER_COMPRESSION_END.data(), 4);
                length = headerLen + ZK_PIECE_FRAMING + l;
            } else {
                data->ReadBuffer(at, chunk);
                length = headerLen + chunk;
            }

            try {
                for (int call = 0; call < kMaxSendCalls && sent < length; ++call) {
                    const int64_t r = Send(buf.data() + sent, length - sent);
                    if (r < 0) break;
                    sent += r;
                    SleepMs(SendParam.Interval);
                }
            } catch (...) {
                // A failing socket call ends the block like any failed piece.
                ZkLogCurrentException(zkllWarning, zklcSender, "a send call raised; the block fails");
            }
            sentAll = sent == length;
            if (Job.Dump != nullptr && sent > 0) {
                Job.Dump->Seek(0, soEnd);
                Job.Dump->WriteBuffer(buf.data(), sent);
            }
            if (sentAll) dataPos += chunk;
        }
        headerLen = 0;  // on TCP and HTTP the following pieces are raw continuation

        if (!sentAll) {
            // Also a packet too small for any payload: nothing could ever go out.
            ZkErrorConnectedEvent(Owner, DataType);
            failed = true;
            break;
        }
        if (Job.OnSendData != nullptr && *Job.OnSendData)
            (*Job.OnSendData)(Owner, Job.SessionKey, DataType, Info, Job.Socket, GUIDFrom, GUIDTo, GUIDGroup);
        total += length;
        if (udp && Job.DatagramPause > 0) SleepMs(static_cast<uint32_t>(Job.DatagramPause));
        PartIndex = static_cast<uint16_t>(PartIndex + 1);
    }
    // A block cut short by termination never counts as sent.
    const bool complete = !failed && dataPos >= dataEnd;
    if (Job.PostDebug) ZkDebug(Owner, total, GUIDTo);
    return complete ? total : -1;
}

int64_t ZkSendStream(TComponent* Owner, const TThread* Thread, TZkSessionKey SessionKey, TStream& Stream,
                     uint16_t DataType, TZkCompressionType Compression, TZkProtocol Protocol,
                     const TZkSendParam& SendParam, bool UseGUID, const TGUID& GUIDFrom, const TGUID& GUIDTo,
                     const TGUID& GUIDGroup, TZkSocket Socket, const TZkSockAddrIn* Addr, int32_t DatagramPause,
                     bool PostDebug, TMemoryStream* Dump, TZkInfo& Info, uint16_t& PartIndex,
                     const TZkSendDataEvent& OnSendData) {
    const bool udp = Protocol == zkpUDP;
    const TZkSendCall send = [&](const uint8_t* Data, int64_t Count) -> int64_t {
        // A piece never exceeds one packet, whose size is a 32-bit count.
        const auto length = static_cast<int32_t>(std::min<int64_t>(Count, INT32_MAX));
        if (udp && Addr != nullptr)
            return ZkMSendTo(Socket, Data, length, 0, *Addr, static_cast<int32_t>(sizeof(TZkSockAddrIn)));
        return ZkMSend(Socket, Data, length, 0);
    };
    const TZkSendGatherCall gather = [&](const uint8_t* Head, int64_t HeadCount, const uint8_t* Body,
                                         int64_t BodyCount) -> int64_t {
        iovec parts[2] = {{const_cast<uint8_t*>(Head), static_cast<size_t>(HeadCount)},
                          {const_cast<uint8_t*>(Body), static_cast<size_t>(BodyCount)}};
        msghdr message{};
        message.msg_iov = HeadCount > 0 ? parts : parts + 1;
        message.msg_iovlen = HeadCount > 0 ? 2 : 1;
        // Like the socket layer's send: never SIGPIPE, any failure is -1.
        const ssize_t r = ::sendmsg(Socket, &message, MSG_NOSIGNAL);
        return r >= 0 ? static_cast<int64_t>(r) : -1;
    };
    const TZkSendJob job{.Owner = Owner,
                         .Thread = Thread,
                         .SessionKey = SessionKey,
                         .DataType = DataType,
                         .Compression = Compression,
                         .Protocol = Protocol,
                         .SendParam = &SendParam,
                         .UseGUID = UseGUID,
                         .GUIDFrom = GUIDFrom,
                         .GUIDTo = GUIDTo,
                         .GUIDGroup = GUIDGroup,
                         .Socket = Socket,
                         .DatagramPause = DatagramPause,
                         .PostDebug = PostDebug,
                         .Dump = Dump,
                         .OnSendData = &OnSendData,
                         .SendGather = udp ? nullptr : &gather};
    return ZkSendStreamVia(job, Stream, Info, PartIndex, send);
}

}  // namespace orbusta
