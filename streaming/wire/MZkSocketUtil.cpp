/*
 * Receives socket bytes within a time limit, sends fixed-layout packs in one call and strips an
 * HTTP request that precedes framed data. ZkMIsHttpRequest pulls in the rest of a request through
 * ZkMReadFromSocket, which receives either directly or through ZkMRecvNonBlock. The request check
 * looks at bytes already in the buffer, so the caller must have received the first few beforehand.
 * No state is kept between calls; a receive changes the stream's size and, when not blocking, the
 * socket's mode.
 */
#include "streaming/wire/MZkSocketUtil.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/base/MZkTypeUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

namespace {

// The longest request head that is looked at for a tunnelled connection.
constexpr int64_t kMaxRequestPrefix = 2001;
// The poll step while waiting for bytes.
constexpr int kPollStepMs = 10;

// Low byte first whatever the host's byte order: 0x0102 in 2 bytes becomes 02 01.
void PutLE(uint8_t* P, uint64_t V, int Bytes) {
    for (int i = 0; i < Bytes; ++i) P[i] = uint8_t(V >> (8 * i));
}

void PutGUID(uint8_t* P, const TGUID& G) {
    PutLE(P, G.D1, 4);
    PutLE(P + 4, G.D2, 2);
    PutLE(P + 6, G.D3, 2);
    std::memcpy(P + 8, G.D4, 8);
}

std::string PrefixText(TMemoryStream& Buffer) {
    int64_t n = std::min<int64_t>(Buffer.Size(), kMaxRequestPrefix);
    return std::string(reinterpret_cast<const char*>(Buffer.Memory()), static_cast<size_t>(std::max<int64_t>(n, 0)));
}

bool StartsWith(const std::string& S, const char* P) { return S.rfind(P, 0) == 0; }

}  // namespace

int32_t ZkMRecvNonBlock(TZkSocket& Socket, void* Buffer, int32_t Length, uint32_t TimeOut, bool WaitAll) {
    int32_t saved = 0;
    if (ZkMSetNotBlockSocket(Socket, saved) != 0) return -1;
    uint8_t* out = static_cast<uint8_t*>(Buffer);
    int64_t start = ZkMGetTickCount();
    int32_t total = 0;
    // Bounded in passes as well as in time, so that a stopped test clock cannot hold it.
    const int64_t maxPasses = int64_t(TimeOut) / kPollStepMs + 2;
    // TimeOut 100 allows 12 passes, and a pass that brings bytes uses one up too, so callers must
    // expect a short count even with WaitAll.
    for (int64_t pass = 0; pass < maxPasses && !Application()->Terminated() && total < Length; ++pass) {
        int32_t got = ZkMRecv(Socket, out + total, Length - total, 0);
        if (got > 0) {
            total += got;
            // With WaitAll the next receive follows without a poll, since more bytes may already
            // be queued.
            if (!WaitAll || total >= Length) break;
            continue;
        }
        if (got == 0) break;  // the peer closed: nothing more will come
        int32_t error = ZkMSocketError();
        // These two codes mean only that nothing has come yet; any other error replaces the count
        // with -1, even after some bytes arrived.
        if (error != WSAETIMEDOUT && error != WSAEWOULDBLOCK) {
            total = -1;
            break;
        }
        // Measured from the start, so arriving bytes do not extend the deadline; the short poll
        // step lets the loop notice termination soon.
        int64_t left = int64_t(TimeOut) - (ZkMGetTickCount() - start);
        if (left <= 0) break;
        pollfd p{Socket, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollStepMs)));
    }
    // Failures after the mode switch break out of the loop instead of returning, so the mode is
    // put back for them too.
    ZkMRestoreSocket(Socket, 0);
    return total;
}

int32_t ZkMReadFromSocket(TZkSocket Socket, TMemoryStream& Buffer, bool Blocking, int32_t Offset, int32_t TimeOut,
                          bool WaitAll, int32_t NewSize, TMemoryStream* Copy) {
    int64_t position = Buffer.Position();
    // The resize comes before Memory() is used, because growing may move the block and the receive
    // writes straight into it.
    Buffer.SetSize(std::max(NewSize, 0));
    int32_t room = NewSize - Offset;
    if (Offset < 0 || room <= 0) return 0;
    int32_t got = Blocking ? ZkMRecv(Socket, Buffer.Memory() + Offset, room, 0)
                           : ZkMRecvNonBlock(Socket, Buffer.Memory() + Offset, room,
                                             static_cast<uint32_t>(std::max(TimeOut, 0)), WaitAll);
    // Copy gets only the bytes that came. After a short read the caller must trim Buffer by the
    // returned count.
    if (got > 0 && Copy) {
        Copy->Seek(0, soEnd);
        Copy->WriteBuffer(Buffer.Memory() + Offset, got);
    }
    Buffer.SetPosition(position);
    return got;
}

int32_t ZkMSendHeaderPack(TZkSocket Socket, const TGUID& GUIDTo, const TGUID& GUIDFrom, const TGUID& GUIDGroup,
                          int64_t LenPack) {
    // Marker at 0, length at 4, GUIDs at 12, 28 and 44: 12 + 3 * 16 = 60, the layout
    // HeaderPackFromBytes reads.
    uint8_t pack[60];
    std::memcpy(pack, "hmHT", 4);
    PutLE(pack + 4, static_cast<uint64_t>(LenPack), 8);
    PutGUID(pack + 12, GUIDTo);
    PutGUID(pack + 28, GUIDFrom);
    PutGUID(pack + 44, GUIDGroup);
    return ZkMSend(Socket, pack, sizeof(pack), 0);
}

int32_t ZkMSendSessionPack(TZkSocket Socket, uint32_t SessionKey, int64_t DataLen,
                           const std::array<uint8_t, 4>& Marker) {
    uint8_t pack[16];
    std::memcpy(pack, Marker.data(), 4);
    PutLE(pack + 4, SessionKey, 4);
    PutLE(pack + 8, static_cast<uint64_t>(DataLen), 8);
    int32_t sent = ZkMSend(Socket, pack, sizeof(pack), 0);
    // A short count is passed on, so success means 16.
    return sent < 0 ? -1 : sent;
}

bool ZkMIsHttpRequest(TZkSocket Socket, TMemoryStream& Buffer, bool Blocking, int32_t TimeOut, TMemoryStream* Copy) {
    std::string text = PrefixText(Buffer);
    bool isRequest = (text.size() >= 4 && StartsWith(text, "POST")) || (text.size() >= 3 && StartsWith(text, "GET")) ||
                     (text.size() >= 7 && StartsWith(text, "CONNECT"));
    if (!isRequest) {
        Buffer.SetPosition(0);
        return false;
    }
    int64_t dataStart = -1;
    // Every pass either ends the search or grows the buffer by one byte up to the limit.
    for (int64_t pass = 0; pass <= kMaxRequestPrefix; ++pass) {
        size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
            dataStart = static_cast<int64_t>(end) + 4;
            break;
        }
        int64_t size = Buffer.Size();
        if (size >= kMaxRequestPrefix) break;
        // One byte per read, so that nothing behind the blank line is taken from the socket. At
        // size 50 this asks for offset 50 and new size 51.
        int32_t got = ZkMReadFromSocket(Socket, Buffer, Blocking, static_cast<int32_t>(size), TimeOut, false,
                                        static_cast<int32_t>(size + 1), Copy);
        if (got <= 0) {
            Buffer.SetSize(size);  // drop the byte that did not come
            break;
        }
        text = PrefixText(Buffer);
    }
    Buffer.SetPosition(dataStart < 0 ? 0 : dataStart);
    return dataStart >= 0;
}

}  // namespace orbusta
