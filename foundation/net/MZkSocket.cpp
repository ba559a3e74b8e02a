/*
 * Runs BSD socket calls and reports them in one convention: a result or SOCKET_ERROR, with the
 * cause kept per thread as a WSA number. Wrappers hand the system result to Done or Fail, and
 * ZkMSocketError reads the number back, so it must be asked on the same thread before another
 * wrapper replaces it. IPv4 addresses pass through ToSystem and FromSystem. A wait on lists goes
 * from ZkMWSSelect, which packs them into sets, to ZkMSelect, which merges the sets into one poll
 * call and filters them by its answer.
 */
#include "foundation/net/MZkSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstring>

namespace orbusta {

namespace {

// The thread's last socket error, set by every failing wrapper (errno alone would be
// overwritten by unrelated calls between the failure and the caller's question).
thread_local int32_t tLastError = 0;

int32_t MapErrno(int E) {
    switch (E) {
        case 0: return 0;
        case EINTR: return WSAEINTR;
        case EBADF: return WSAENOTSOCK;
        case ENOTSOCK: return WSAENOTSOCK;
        case EINVAL: return WSAEINVAL;
#if EAGAIN != EWOULDBLOCK
        // Compiled only where the two numbers differ, because equal case labels in one switch do
        // not compile.
        case EWOULDBLOCK:
#endif
        case EAGAIN:
        // A non-blocking connect that has just started therefore reports WSAEWOULDBLOCK, the same
        // number as a read with no data.
        case EINPROGRESS: return WSAEWOULDBLOCK;
        case EALREADY: return WSAEALREADY;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EADDRINUSE: return WSAEADDRINUSE;
        case ENETUNREACH: return WSAENETUNREACH;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case EPIPE: return WSAESHUTDOWN;
        case ENOBUFS: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        // Keeps unmapped errors distinct and non-zero: EACCES, 13, becomes 10013.
        default: return 10000 + E;
    }
}

// Must run straight after the failing call, before anything else can change errno.
int32_t Fail() {
    tLastError = MapErrno(errno);
    return SOCKET_ERROR;
}

// Zero counts as success, so a ZkMRecv that meets the peer's orderly close returns 0 with the last
// error cleared. Results above INT32_MAX are capped so that the cast cannot turn them negative.
int32_t Done(long Result) {
    if (Result < 0) return Fail();
    tLastError = 0;
    return static_cast<int32_t>(std::min<long>(Result, INT32_MAX));
}

sockaddr_in ToSystem(const TZkSockAddrIn& Addr) {
    sockaddr_in a{};
    a.sin_family = Addr.sin_family;
    // Copied without a byte swap, since both structures hold port and address in network byte
    // order.
    a.sin_port = Addr.sin_port;
    a.sin_addr.s_addr = Addr.sin_addr;
    return a;
}

void FromSystem(const sockaddr_in& A, TZkSockAddrIn& Addr) {
    ZkMClearSockAddrIn(Addr);
    Addr.sin_family = A.sin_family;
    Addr.sin_port = A.sin_port;
    Addr.sin_addr = A.sin_addr.s_addr;
}

}  // namespace

void ZkMInitSockAddr(uint16_t Family, TZkSockAddrIn& Addr) { Addr.sin_family = Family; }

void ZkMInitSockAddrIn(uint16_t Family, uint16_t Port, uint32_t Address, TZkSockAddrIn& Addr) {
    Addr.sin_family = Family;
    Addr.sin_port = Port;
    Addr.sin_addr = Address;
}

void ZkMClearSockAddrIn(TZkSockAddrIn& Addr) { Addr = TZkSockAddrIn{}; }

TZkSocket ZkMSocket(int32_t Family, int32_t Type, int32_t Protocol) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program started with exec.
    int s = ::socket(Family, Type | SOCK_CLOEXEC, Protocol);
    if (s < 0) return Fail();
    tLastError = 0;
    return s;
}

int32_t ZkMBind(TZkSocket Socket, const TZkSockAddrIn& Addr, int32_t Length) {
    sockaddr_in a = ToSystem(Addr);
    (void)Length;
    // The size passed is that of the converted local structure, so the caller's Length has no
    // effect.
    return Done(::bind(Socket, reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
}

int32_t ZkMConnect(TZkSocket Socket, const TZkSockAddrIn& Addr, int32_t Length) {
    sockaddr_in a = ToSystem(Addr);
    (void)Length;
    // On a non-blocking socket SOCKET_ERROR with WSAEWOULDBLOCK means the connection is still
    // being made; the write set of ZkMSelect shows when the attempt has ended.
    return Done(::connect(Socket, reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
}

int32_t ZkMListen(TZkSocket Socket, int32_t Backlog) { return Done(::listen(Socket, Backlog)); }

// Addr and Length may each be null, and both are left untouched on failure. The new socket is the
// caller's to close.
TZkSocket ZkMAccept(TZkSocket Socket, TZkSockAddrIn* Addr, int32_t* Length) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    int s = ::accept4(Socket, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (s < 0) return Fail();
    tLastError = 0;
    if (Addr) FromSystem(a, *Addr);
    if (Length) *Length = static_cast<int32_t>(sizeof(TZkSockAddrIn));
    return s;
}

int32_t ZkMSetSockOpt(TZkSocket Socket, int32_t Level, int32_t Option, const void* Value, int32_t Length) {
    // A negative length becomes 0 here; cast directly, it would turn into a huge unsigned size.
    return Done(::setsockopt(Socket, Level, Option, Value, static_cast<socklen_t>(std::max(Length, 0))));
}

int32_t ZkMSetRecvTimeOut(TZkSocket Socket, uint32_t Ms) {
    timeval tv{};
    // Split into whole seconds and the rest, because tv_usec must stay below one million: 1500 ms
    // gives 1 s and 500000 us.
    tv.tv_sec = Ms / 1000;
    tv.tv_usec = (Ms % 1000) * 1000;
    return ZkMSetSockOpt(Socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int32_t ZkMSocketError() { return tLastError; }

int32_t ZkMRecv(TZkSocket Socket, void* Buffer, int32_t Length, int32_t Flags) {
    return Done(::recv(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)), Flags));
}

int32_t ZkMSend(TZkSocket Socket, const void* Buffer, int32_t Length, int32_t Flags) {
    // May send fewer bytes than asked, so the caller has to go on from the returned count.
    return Done(::send(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)), Flags | MSG_NOSIGNAL));
}

int32_t ZkMRecvFrom(TZkSocket Socket, void* Buffer, int32_t Length, int32_t Flags, TZkSockAddrIn& Addr,
                    int32_t& AddrLength) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    long got = ::recvfrom(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)), Flags,
                          reinterpret_cast<sockaddr*>(&a), &len);
    // The outputs are written only on success. On failure nothing runs between recvfrom and Done,
    // so errno is still the one recvfrom set.
    if (got >= 0) {
        FromSystem(a, Addr);
        AddrLength = static_cast<int32_t>(sizeof(TZkSockAddrIn));
    }
    return Done(got);
}

int32_t ZkMSendTo(TZkSocket Socket, const void* Buffer, int32_t Length, int32_t Flags, const TZkSockAddrIn& Addr,
                  int32_t AddrLength) {
    sockaddr_in a = ToSystem(Addr);
    (void)AddrLength;
    return Done(::sendto(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)), Flags | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&a), sizeof(a)));
}

void ZkMFD_ZERO(TZkFDSet& Set) { Set.fd_count = 0; }

void ZkMFD_SET(TZkSocket Socket, TZkFDSet& Set) {
    // A full set drops the socket without a sign; ZkMFD_ISSET afterwards tells whether it went in.
    if (ZkMFD_ISSET(Socket, Set) || Set.fd_count >= kZkFDSetSize) return;
    Set.fd_array[Set.fd_count++] = Socket;
}

// Compacts in place and keeps the order: removing 7 from {5, 7, 9} leaves {5, 9} and a count of 2.
// The write index never passes the read index, so no unread entry is overwritten.
void ZkMFD_CLR(TZkSocket Socket, TZkFDSet& Set) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < Set.fd_count && i < kZkFDSetSize; ++i)
        if (Set.fd_array[i] != Socket) Set.fd_array[kept++] = Set.fd_array[i];
    Set.fd_count = kept;
}

int32_t ZkMFD_ISSET(TZkSocket Socket, const TZkFDSet& Set) {
    // The second bound keeps the loop inside the array even if fd_count holds more than the array
    // does.
    for (uint32_t i = 0; i < Set.fd_count && i < kZkFDSetSize; ++i)
        if (Set.fd_array[i] == Socket) return 1;
    return 0;
}

void ZkSetTimeOut(int64_t Ms, TZkTimeVal& TimeVal) {
    TimeVal.tv_sec = static_cast<int32_t>(Ms / 1000);
    TimeVal.tv_usec = static_cast<int32_t>((Ms % 1000) * 1000);
}

int32_t ZkMSelect(int32_t Count, TZkFDSet* ReadSet, TZkFDSet* WriteSet, TZkFDSet* ExceptSet,
                  const TZkTimeVal* TimeOut) {
    (void)Count;
    // One poll entry per distinct socket, carrying the interests of all three sets.
    std::vector<pollfd> fds;
    // Merging matters for the lookup in ready, which stops at the first entry of a socket: a
    // socket in both the read and write sets needs one entry with POLLIN and POLLOUT.
    auto add = [&fds](const TZkFDSet* Set, short Events) {
        if (!Set) return;
        for (uint32_t i = 0; i < Set->fd_count && i < kZkFDSetSize; ++i) {
            TZkSocket s = Set->fd_array[i];
            auto it = std::find_if(fds.begin(), fds.end(), [s](const pollfd& p) { return p.fd == s; });
            if (it == fds.end()) fds.push_back(pollfd{s, Events, 0});
            else it->events |= Events;
        }
    };
    add(ReadSet, POLLIN);
    add(WriteSet, POLLOUT);
    add(ExceptSet, POLLPRI);
    int timeoutMs = -1;
    if (TimeOut) {
        // Microseconds round up to whole milliseconds, so a wait of 1 us becomes 1 ms instead of
        // an immediate return; 2 s and 1500 us give 2002 ms.
        int64_t ms = int64_t(TimeOut->tv_sec) * 1000 + (TimeOut->tv_usec + 999) / 1000;
        timeoutMs = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    }
    int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0) return Fail();
    tLastError = 0;
    // One descriptor that is not open fails the whole call, as in select. This runs before the
    // filtering, so on failure the sets still hold what the caller put in.
    for (const pollfd& p : fds)
        if (p.revents & POLLNVAL) {
            tLastError = WSAENOTSOCK;
            return SOCKET_ERROR;
        }
    auto ready = [&fds](TZkSocket S, short Mask) {
        for (const pollfd& p : fds)
            if (p.fd == S) return (p.revents & Mask) != 0;
        return false;
    };
    // Hang-up and error count as readable and writable (a read or write then reports them),
    // as select does.
    const short readMask = POLLIN | POLLHUP | POLLERR;
    const short writeMask = POLLOUT | POLLHUP | POLLERR;
    int32_t total = 0;
    // Rebuilds a set from its ready sockets in their old order. A socket ready in two sets adds 2
    // to the total, and after a time-out each given set ends up empty.
    auto filter = [&](TZkFDSet* Set, short Mask) {
        if (!Set) return;
        TZkFDSet kept;
        for (uint32_t i = 0; i < Set->fd_count && i < kZkFDSetSize; ++i)
            if (ready(Set->fd_array[i], Mask)) kept.fd_array[kept.fd_count++] = Set->fd_array[i];
        *Set = kept;
        total += static_cast<int32_t>(kept.fd_count);
    };
    filter(ReadSet, readMask);
    filter(WriteSet, writeMask);
    filter(ExceptSet, POLLPRI);
    return total;
}

int32_t ZkMWSSelect(int32_t Count, TZkSocketArray* ReadList, TZkSocketArray* WriteList, TZkSocketArray* ErrorList,
                    int32_t TimeOut) {
    TZkFDSet sets[3];
    TZkSocketArray* lists[3] = {ReadList, WriteList, ErrorList};
    // Going through ZkMFD_SET removes duplicates, so a socket listed twice comes back at most
    // once.
    for (int i = 0; i < 3; ++i)
        if (lists[i] && lists[i]->size() <= size_t(kZkFDSetSize))
            for (TZkSocket s : *lists[i]) ZkMFD_SET(s, sets[i]);
    TZkTimeVal tv;
    // Negative values other than -1 become 0, which polls once without waiting.
    if (TimeOut != -1) ZkSetTimeOut(std::max(TimeOut, 0), tv);
    int32_t result = ZkMSelect(Count, ReadList ? &sets[0] : nullptr, WriteList ? &sets[1] : nullptr,
                               ErrorList ? &sets[2] : nullptr, TimeOut == -1 ? nullptr : &tv);
    for (int i = 0; i < 3; ++i) {
        if (!lists[i]) continue;
        // Cleared whatever the result, so after a time-out or a failure the given lists are empty
        // and the caller must fill them again before the next wait.
        lists[i]->clear();
        if (result > 0)
            for (uint32_t k = 0; k < sets[i].fd_count; ++k) lists[i]->push_back(sets[i].fd_array[k]);
    }
    return result;
}

uint32_t ZkMGetSendBufferSize(TZkSocket Socket, uint32_t Default) {
    (void)Socket;
    return Default != 0 ? Default : 8192;
}

int32_t ZkMSetNotBlockSocket(TZkSocket Socket, int32_t& Saved) {
    int on = 1;
    Saved = 0;
    return Done(::ioctl(Socket, FIONBIO, &on));
}

int32_t ZkMRestoreSocket(TZkSocket Socket, int32_t Value) {
    int on = Value != 0 ? 1 : 0;
    return Done(::ioctl(Socket, FIONBIO, &on));
}

TZkSocket ZkMExchangeSocket(TZkSocket& Socket) {
    TZkSocket s = Socket;
    Socket = INVALID_SOCKET;
    return s;
}

// The variable is set to -1 before the descriptor is closed, so a repeated call does nothing; a
// second close could hit a number the system has already given to another socket. The thread's
// last error stays as it was.
void ZkMCloseSocket(TZkSocket& Socket) {
    if (Socket == INVALID_SOCKET) return;
    ::close(ZkMExchangeSocket(Socket));
}

// The shutdown ends the connection even when another descriptor still refers to the same socket,
// which close alone would not do.
void ZkMRemoveSocket(TZkSocket& Socket) {
    if (Socket == INVALID_SOCKET) return;
    ::shutdown(Socket, SHUT_RDWR);
    ZkMCloseSocket(Socket);
}

void ZkMShutdownSocket(TZkSocket Socket) {
    if (Socket != INVALID_SOCKET) ::shutdown(Socket, SHUT_RDWR);
}

}  // namespace orbusta
