// Socket helpers of the streaming threads and the HTTP client: a receive that waits on a
// socket up to a time-out, the read of a socket into a memory stream, the senders of the
// framing's header and session packs, and the skipping of an HTTP request that leads a
// tunnelled connection. Stateless; a socket is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/net/MZkSocket.h"
#include "platform/rtl/Guid.h"

namespace orbusta {

class TMemoryStream;

// Receives into Buffer until Length bytes came (WaitAll) or the first bytes came (not
// WaitAll), the peer closed, TimeOut ms passed or the application is terminating. The socket
// is non-blocking during the call and blocking afterwards. Returns the bytes received
// (possibly 0), or -1 when the mode switch failed or a hard receive error happened.
int32_t ZkMRecvNonBlock(TZkSocket& Socket, void* Buffer, int32_t Length, uint32_t TimeOut, bool WaitAll);

// Sets Buffer's size to NewSize and receives into it from Offset, at most NewSize - Offset
// bytes (Blocking: one recv; else ZkMRecvNonBlock). Received bytes are appended to Copy when
// given. Returns the count; Buffer keeps the size NewSize and its position.
int32_t ZkMReadFromSocket(TZkSocket Socket, TMemoryStream& Buffer, bool Blocking, int32_t Offset, int32_t TimeOut,
                          bool WaitAll, int32_t NewSize, TMemoryStream* Copy);

// Sends the 60-byte header pack ("hmHT", LenPack, the three GUIDs, little-endian) in one send.
int32_t ZkMSendHeaderPack(TZkSocket Socket, const TGUID& GUIDTo, const TGUID& GUIDFrom, const TGUID& GUIDGroup,
                          int64_t LenPack);
// Sends the 16-byte session pack (marker, key, DataLen, little-endian) in one send; -1 on
// failure.
int32_t ZkMSendSessionPack(TZkSocket Socket, uint32_t SessionKey, int64_t DataLen,
                           const std::array<uint8_t, 4>& Marker);

// When Buffer begins with an HTTP request ("POST", "GET" or "CONNECT"), finds its end (the
// blank line), reading further bytes one at a time from the socket while the request has not
// ended; the search stops at 2001 bytes, on a read that brings nothing (time-out or closed
// peer) or on an error. Buffer's position is left at the first byte after the request (true),
// or at 0 (false).
bool ZkMIsHttpRequest(TZkSocket Socket, TMemoryStream& Buffer, bool Blocking, int32_t TimeOut, TMemoryStream* Copy);

}  // namespace orbusta
