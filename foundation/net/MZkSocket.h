// The suite's socket wrappers: BSD socket calls under the suite's names with the platform
// error numbers the network code branches on, a select over descriptor sets and socket lists
// (built on poll, so any descriptor number works), and the close and swap helpers.
// Stateless; a socket is used by one thread at a time; the caller owns every socket it opens.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/net/Sockets.h"

struct sockaddr;

namespace orbusta {

using TZkSocket = TSocket;

// What a failed call answers.
inline constexpr int32_t SOCKET_ERROR = -1;

// Error numbers ZkMSocketError reports (the values the suite's callers compare against).
inline constexpr int32_t WSAEINTR = 10004;
inline constexpr int32_t WSAEBADF = 10009;
inline constexpr int32_t WSAEINVAL = 10022;
inline constexpr int32_t WSAEWOULDBLOCK = 10035;
inline constexpr int32_t WSAEINPROGRESS = 10036;
inline constexpr int32_t WSAEALREADY = 10037;
inline constexpr int32_t WSAENOTSOCK = 10038;
inline constexpr int32_t WSAEMSGSIZE = 10040;
inline constexpr int32_t WSAEADDRINUSE = 10048;
inline constexpr int32_t WSAENETUNREACH = 10051;
inline constexpr int32_t WSAECONNABORTED = 10053;
inline constexpr int32_t WSAECONNRESET = 10054;
inline constexpr int32_t WSAENOBUFS = 10055;
inline constexpr int32_t WSAEISCONN = 10056;
inline constexpr int32_t WSAENOTCONN = 10057;
inline constexpr int32_t WSAESHUTDOWN = 10058;
inline constexpr int32_t WSAETIMEDOUT = 10060;
inline constexpr int32_t WSAECONNREFUSED = 10061;
inline constexpr int32_t WSAEHOSTUNREACH = 10065;

// The 16-byte IPv4 socket address: family, port and address in network byte order, zeros.
struct TZkSockAddrIn {
    uint16_t sin_family = 0;
    uint16_t sin_port = 0;
    uint32_t sin_addr = 0;
    uint8_t sin_zero[8] = {};
};
static_assert(sizeof(TZkSockAddrIn) == 16, "the IPv4 socket address is 16 bytes");

// A descriptor set: a count and at most 64 sockets.
inline constexpr int kZkFDSetSize = 64;
struct TZkFDSet {
    uint32_t fd_count = 0;
    TZkSocket fd_array[kZkFDSetSize] = {};
};

// A time-out of select: seconds and microseconds.
struct TZkTimeVal {
    int32_t tv_sec = 0;
    int32_t tv_usec = 0;
};

// The socket lists of ZkMWSSelect.
using TZkSocketArray = std::vector<TZkSocket>;

void ZkMInitSockAddr(uint16_t Family, TZkSockAddrIn& Addr);
// Port and Address are taken as given (network byte order).
void ZkMInitSockAddrIn(uint16_t Family, uint16_t Port, uint32_t Address, TZkSockAddrIn& Addr);
void ZkMClearSockAddrIn(TZkSockAddrIn& Addr);

TZkSocket ZkMSocket(int32_t Family, int32_t Type, int32_t Protocol);
int32_t ZkMBind(TZkSocket Socket, const TZkSockAddrIn& Addr, int32_t Length);
int32_t ZkMConnect(TZkSocket Socket, const TZkSockAddrIn& Addr, int32_t Length);
int32_t ZkMListen(TZkSocket Socket, int32_t Backlog);
TZkSocket ZkMAccept(TZkSocket Socket, TZkSockAddrIn* Addr, int32_t* Length);
int32_t ZkMSetSockOpt(TZkSocket Socket, int32_t Level, int32_t Option, const void* Value, int32_t Length);
// The receive time-out in milliseconds (0: none), whatever form the platform wants.
int32_t ZkMSetRecvTimeOut(TZkSocket Socket, uint32_t Ms);
// The calling thread's last socket error as one of the WSA numbers above (10000 + the
// system's number for any other error).
int32_t ZkMSocketError();
int32_t ZkMRecv(TZkSocket Socket, void* Buffer, int32_t Length, int32_t Flags);
// Never raises SIGPIPE: a send to a closed peer fails with WSAECONNRESET / WSAESHUTDOWN.
int32_t ZkMSend(TZkSocket Socket, const void* Buffer, int32_t Length, int32_t Flags);
int32_t ZkMRecvFrom(TZkSocket Socket, void* Buffer, int32_t Length, int32_t Flags, TZkSockAddrIn& Addr,
                    int32_t& AddrLength);
int32_t ZkMSendTo(TZkSocket Socket, const void* Buffer, int32_t Length, int32_t Flags, const TZkSockAddrIn& Addr,
                  int32_t AddrLength);

void ZkMFD_ZERO(TZkFDSet& Set);
// Adds the socket when there is room and it is not in the set yet.
void ZkMFD_SET(TZkSocket Socket, TZkFDSet& Set);
void ZkMFD_CLR(TZkSocket Socket, TZkFDSet& Set);
int32_t ZkMFD_ISSET(TZkSocket Socket, const TZkFDSet& Set);
void ZkSetTimeOut(int64_t Ms, TZkTimeVal& TimeVal);
// Select over the sets (each may be null); TimeOut null waits without limit. The sets keep
// only their ready sockets; returns how many sockets are ready in all sets together, 0 on
// time-out, SOCKET_ERROR on failure. Count is not needed and ignored.
int32_t ZkMSelect(int32_t Count, TZkFDSet* ReadSet, TZkFDSet* WriteSet, TZkFDSet* ExceptSet, const TZkTimeVal* TimeOut);
// Select over lists: a list of more than 64 sockets takes part empty; TimeOut -1 waits
// without limit. Each given list keeps only its ready sockets, in order.
int32_t ZkMWSSelect(int32_t Count, TZkSocketArray* ReadList, TZkSocketArray* WriteList, TZkSocketArray* ErrorList,
                    int32_t TimeOut);

// The largest message the socket takes: the platform has no such query, so Default (8192
// when Default is 0).
uint32_t ZkMGetSendBufferSize(TZkSocket Socket, uint32_t Default);
// Non-blocking mode on; Saved := 0, the value ZkMRestoreSocket takes to switch it back.
int32_t ZkMSetNotBlockSocket(TZkSocket Socket, int32_t& Saved);
// Value 0 makes the socket blocking, any other value non-blocking.
int32_t ZkMRestoreSocket(TZkSocket Socket, int32_t Value);
// Returns the socket and leaves -1 in the variable.
TZkSocket ZkMExchangeSocket(TZkSocket& Socket);
// Closes the socket held by the variable (nothing for -1); the variable becomes -1.
void ZkMCloseSocket(TZkSocket& Socket);
// Shuts both directions down, then closes as ZkMCloseSocket does.
void ZkMRemoveSocket(TZkSocket& Socket);
// Shuts both directions down without closing: wakes a thread blocked on the socket, which
// then closes it itself (only the owner closes a descriptor).
void ZkMShutdownSocket(TZkSocket Socket);

}  // namespace orbusta
