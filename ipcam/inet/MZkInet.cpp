/*
 * Speaks HTTP and RTSP over TCP: it connects, tunnels through a proxy, sends request texts and
 * reads headers and bodies. InternetOpen makes a handle, InternetConnect gives it a server and a
 * socket, SendRequest writes, ReadHead and SetBodyFraming work out the answer, InternetReadFile
 * hands out the body, and InternetCloseHandle goes back one stage per call. Sockets are shared
 * through a process-wide pool, whose records are matched to handles by socket number. Host records
 * carry what was learned about an origin to its next connection.
 */
#include "ipcam/inet/MZkInet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/base/MZkTypeUtils.h"
#include "foundation/net/MZkMD5.h"
#include "ipcam/inet/MZkInetPrivate.h"
#include "platform/net/NameLookup.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/vcl/Forms.h"

namespace orbusta::MZkInet {

using namespace detail;

namespace {

// Hard caps on loop passes, beside the time limits, so that no loop can run away when the
// clock does not move.
constexpr int kMaxPasses = 100000;
// The wait slice of connection set-up, so that an abort is seen promptly.
constexpr int64_t kConnectSliceMs = 100;

// Process-wide state: the pool (each record owns its socket), the host records, the name
// cache and the idle sweep timer. Made when the library loads; torn down when it unloads.
//
// Lock order: a host record's connect section (ZkSetConnect holds it while it takes a pooled
// socket or connects) comes before PoolLock, HostLock and LookupLock; those three are each
// taken alone, never one inside another, and no callback runs under any of them.
struct TInetGlobals {
    TZkMutex PoolLock;  // guards ConnectList and every pooled record's fields
    std::vector<std::unique_ptr<TInet>> ConnectList ZK_GUARDED_BY(PoolLock);
    TZkMutex HostLock;  // guards HostList and the host records' fields
    std::vector<std::unique_ptr<THostInfo>> HostList ZK_GUARDED_BY(HostLock);
    TZkMutex LookupLock;  // guards the name cache
    std::vector<TLookupInfo> LookupNameList ZK_GUARDED_BY(LookupLock);
    HWND TimerWnd = 0;

    TInetGlobals() {
        // The handler reaches the pool through Globals(), so it must not run before this
        // constructor has returned.
        TimerWnd = AllocateHWnd([](TMessage& Message) {
            if (Message.Msg == WM_TIMER) UpdateSocketList();
        });
        if (TimerWnd) SetTimer(TimerWnd, 1, kSweepPeriodMs);
    }

    ~TInetGlobals() {
        // The timer goes first, so no sweep can start on a pool that is being emptied.
        if (TimerWnd) {
            KillTimer(TimerWnd, 1);
            DeallocateHWnd(TimerWnd);
        }
        TZkGuard lock(PoolLock);
        for (auto& record : ConnectList) ZkMCloseSocket(record->Socket);
        ConnectList.clear();
    }
};

TInetGlobals& Globals() {
    // A local static is built once, on first use, even when several threads arrive together.
    static TInetGlobals globals;
    return globals;
}

// Its initializer builds the globals, and with them the sweep timer, at load time and not at the
// first request.
[[maybe_unused]] const bool gInetStarted = (Globals(), true);

void InitRecord(TInet& H, const std::string& Agent) {
    H.Agent = Agent;
    SetInetTimeOut(&H, zktMedium);
    H.StepConnect = 1;
    H.ConnectTimeOut = H.cZKINET_CONNECT_TIMEOUT;
    H.ConnectTry = static_cast<uint32_t>(H.cZKINET_CONNECT_TRY);
    H.WaitSend = H.cZKINET_WAIT_SEND;
    H.WaitRecv = H.cZKINET_WAIT_RECV;
    H.IsUsed = true;
    H.Socket = INVALID_SOCKET;
    H.CurChannel = -1;
    H.ChannelRTSP.resize(2);
    H.Abort = std::make_unique<std::atomic<bool>>(false);
}

// Compares the server as it was given, in text and port: "cam:8080" with port 0 and "cam" with
// port 8080 are two origins, though they lead to the same target.
bool SameOrigin(const TInet& A, const TInet& B) {
    return A.OriginHost == B.OriginHost && A.OriginPort == B.OriginPort && A.Protocol == B.Protocol;
}

bool SameProxy(const TInet& A, const TInet& B) { return A.ProxyHost == B.ProxyHost && A.ProxyPort == B.ProxyPort; }

// Compares where requests go now, with the port split off and the name in lower case. The
// const_cast serves the signature; CurrentTarget only reads the handle.
bool SameTarget(const TInet& A, const TInet& B) {
    std::string ha, hb;
    uint16_t pa = 0, pb = 0;
    CurrentTarget(const_cast<PInet>(&A), ha, pa);
    CurrentTarget(const_cast<PInet>(&B), hb, pb);
    return ha == hb && pa == pb && A.Protocol == B.Protocol;
}

// A pooled idle socket that has something to read was closed by the peer or holds stray
// bytes: either way it cannot carry a new request.
bool IsStale(TZkSocket Socket) {
    pollfd p{Socket, POLLIN, 0};
    // The zero wait makes this a pure query. A poll error (-1) counts as stale as well.
    return ::poll(&p, 1, 0) != 0;
}

// Builds the pool record of one socket. It copies the fields that TakeFromPool compares, the flags
// and the waits, but of the authentication only the type: user names, passwords and nonces stay
// with the handle.
std::unique_ptr<TInet> MakeClone(PInet H, TZkSocket Socket, bool InUse) {
    auto clone = std::make_unique<TInet>();
    InitRecord(*clone, H->Agent);
    clone->Protocol = H->Protocol;
    clone->OriginHost = H->OriginHost;
    clone->OriginPort = H->OriginPort;
    clone->ReceiverHost = H->ReceiverHost;
    clone->ReceiverPort = H->ReceiverPort;
    clone->DefaultPort = H->DefaultPort;
    clone->ProxyHost = H->ProxyHost;
    clone->ProxyPort = H->ProxyPort;
    clone->AuthInfo.TypeAuth = H->AuthInfo.TypeAuth;
    clone->ProxyInfo.TypeAuth = H->ProxyInfo.TypeAuth;
    clone->isKeepAlive = H->isKeepAlive;
    clone->IsProxy = H->IsProxy;
    clone->isAuthorize = H->isAuthorize;
    clone->IsCloseSocket = H->IsCloseSocket;
    clone->VersionProtocol = H->VersionProtocol;
    clone->ConnectTimeOut = H->ConnectTimeOut;
    clone->WaitSend = H->WaitSend;
    clone->WaitRecv = H->WaitRecv;
    clone->cOPEN_CONNECT = H->cOPEN_CONNECT;
    clone->isStart = true;
    clone->LastUpdate = NowMs();
    clone->IsUsed = InUse;
    clone->Socket = Socket;
    return clone;
}

// Gives the handle the first idle socket that fits, and returns false when there is none. Search
// and marking happen under one lock, so two handles cannot take the same socket.
bool TakeFromPool(PInet H) {
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    int64_t now = NowMs();
    for (size_t i = 0; i < g.ConnectList.size();) {
        TInet& r = *g.ConnectList[i];
        // Agent, proxy, origin and current target must all agree. The idle limit is tested here
        // too, because the timer may not have swept an expired record yet.
        bool candidate = !r.IsUsed && r.Socket != INVALID_SOCKET && now - r.LastUpdate < kPoolIdleMs &&
                         r.Agent == H->Agent && SameProxy(r, *H) && SameOrigin(r, *H) && SameTarget(r, *H);
        if (!candidate) {
            ++i;
            continue;
        }
        if (IsStale(r.Socket)) {
            // After the erase the next record sits at index i, so i must not advance.
            ZkMCloseSocket(r.Socket);
            g.ConnectList.erase(g.ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        r.IsUsed = true;
        H->Socket = r.Socket;
        // A socket that already has its tunnel must not get a second CONNECT, so the flag travels
        // with it.
        H->IsTunnel = r.IsTunnel;
        return true;
    }
    return false;
}

// Opens up to ConnectCount sockets at once; the first connected one becomes the handle's,
// the others wait idle in the pool for later requests to the same origin.
bool ParallelConnect(PInet H) {
    // Capped by what the origin may still open; a limit that is used up gives 0 or less, and
    // nothing is opened. The count takes HostLock and PoolLock, so neither may be held here.
    int32_t n = std::min(H->ConnectCount, GetAllowedNumberConnections(H));
    if (n <= 0) return false;
    std::string host;
    uint16_t port = 0;
    // With a proxy all sockets lead to it, and EnsureTunnel asks for the real target later. A
    // proxy port of 0 becomes 80.
    if (!H->ProxyHost.empty()) {
        host = H->ProxyHost;
        port = H->ProxyPort != 0 ? H->ProxyPort : 80;
    } else {
        CurrentTarget(H, host, port);
    }
    uint32_t address = ZkLookupName(host);
    if (address == 0) return false;
    ZkMClearSockAddrIn(H->SockAddr);
    ZkMInitSockAddrIn(AF_INET, htons(port), address, H->SockAddr);

    enum TState : uint8_t { sUnconnected, sPending, sConnected };
    std::vector<std::pair<TZkSocket, TState>> sockets;
    for (int32_t i = 0; i < n; ++i) {
        TZkSocket s = ZkOpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // A failure here or below ends the opening, but sockets opened so far are still used.
        if (s == INVALID_SOCKET) break;
        int32_t saved = 0;
        // Non-blocking mode has to be set before the connect, so that the attempts run side by
        // side and can be aborted.
        if (ZkMSetRecvTimeOut(s, static_cast<uint32_t>(std::max<int64_t>(H->ConnectTimeOut, 0))) != 0 || IsAborted(H) ||
            ZkMSetNotBlockSocket(s, saved) != 0) {
            ZkMCloseSocket(s);
            break;
        }
        TState state = sUnconnected;
        // Three outcomes: connected at once, under way, or failed. A failed socket keeps
        // sUnconnected and is closed further down.
        if (ZkMConnect(s, H->SockAddr, sizeof(TZkSockAddrIn)) == 0) state = sConnected;
        else if (ZkMSocketError() == WSAEWOULDBLOCK) state = sPending;
        sockets.emplace_back(s, state);
    }
    auto anyPending = [&sockets] {
        return std::any_of(sockets.begin(), sockets.end(), [](const auto& p) { return p.second == sPending; });
    };
    // A further round waits longer for the same sockets and starts no new connect: ConnectTry 3
    // with 2000 ms waits up to 6000 ms in all. The wait ends early when no socket is pending any
    // more.
    for (uint32_t round = 0; round < H->ConnectTry && anyPending() && !IsAborted(H); ++round) {
        int64_t deadline = NowMs() + std::max<int64_t>(H->ConnectTimeOut, 0);
        for (int pass = 0; pass < kMaxPasses && anyPending() && !IsAborted(H); ++pass) {
            int64_t left = deadline - NowMs();
            if (left <= 0) break;
            std::vector<pollfd> fds;
            for (const auto& [s, state] : sockets)
                if (state == sPending) fds.push_back(pollfd{s, POLLIN | POLLOUT, 0});
            int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(left, kConnectSliceMs)));
            if (ready <= 0) continue;
            for (const pollfd& p : fds) {
                if (p.revents == 0) continue;
                // Readiness alone does not mean connected: a refused connect is ready too.
                int error = 0;
                socklen_t len = sizeof(error);
                bool ok = ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
                for (auto& entry : sockets)
                    if (entry.first == p.fd) entry.second = ok ? sConnected : sUnconnected;
            }
        }
    }
    // Brings the handle up to date with its host record before the clones copy from it.
    LoadHostProperty(H);
    std::vector<std::unique_ptr<TInet>> clones;
    for (auto& [s, state] : sockets) {
        // Also closes the sockets that were still pending when the time ran out or an abort came.
        if (state != sConnected) {
            ZkMCloseSocket(s);
            continue;
        }
        // The handle must come in without a socket; the first connected one fills it, and its
        // record alone is marked as in use.
        bool first = H->Socket == INVALID_SOCKET;
        if (first) H->Socket = s;
        clones.push_back(MakeClone(H, s, first));
    }
    if (clones.empty()) return false;
    H->IsTunnel = false;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    // The handle's record goes first, so that it is the one reused next.
    g.ConnectList.insert(g.ConnectList.begin(), std::make_move_iterator(clones.begin()),
                         std::make_move_iterator(clones.end()));
    return true;
}

// The pointer stays valid after the lock is released, since the list holds each record by
// unique_ptr and no record is removed before shutdown; its fields still need HostLock.
THostInfo* FindHost(TInetGlobals& G, PInet H) ZK_REQUIRES(G.HostLock) {
    for (auto& record : G.HostList)
        if (record->OriginHost == H->OriginHost && record->OriginPort == H->OriginPort &&
            record->Protocol == H->Protocol)
            return record.get();
    return nullptr;
}

// The authentication state that travels with a host record: everything but the credentials
// and the retry count.
void CopyAuthState(const TZkMHeaderInfo& From, TZkMHeaderInfo& To) {
    To.realm = From.realm;
    To.algorithm = From.algorithm;
    To.qop = From.qop;
    To.nc = From.nc;  // the counts handed out per nonce are kept apart (TakeNonceCount)
    To.nonce = From.nonce;
    To.Proven = From.Proven;
    To.cnonce = From.cnonce;
    To.TypeAuth = From.TypeAuth;
    To.opaque = From.opaque;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers.

namespace detail {

int64_t NowMs() { return ZkMGetTickCount(); }

// Two flags can stop a handle, its own and one lent by the caller; either may be absent. A null
// handle counts as not aborted.
bool IsAborted(PInet Handle) {
    return Handle && ((Handle->Abort && Handle->Abort->load()) || (Handle->CallerAbort && Handle->CallerAbort->load()));
}

bool WaitReadable(TZkSocket Socket, int64_t Ms) {
    pollfd p{Socket, POLLIN, 0};
    // Negative waits become 0, because poll would take them as endless, and the upper bound fits
    // its int. A closed or failed socket is reported as ready too, so the next read shows the
    // reason.
    return ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(Ms, 0, 60000))) > 0;
}

bool WaitWritable(TZkSocket Socket, int64_t Ms) {
    pollfd p{Socket, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(Ms, 0, 60000))) > 0;
}

namespace {

// Waits in slices and looks at the abort flags before each one. The slice count bounds the loop
// even when the clock stands still: with slices of 100 ms a wait of 350 ms makes at most four
// passes. Timeout and abort both return false.
bool WaitAbortable(PInet Handle, int64_t Ms, bool (*Wait)(TZkSocket, int64_t)) {
    const int64_t deadline = NowMs() + std::max<int64_t>(Ms, 0);
    for (int64_t slice = 0; slice <= Ms / kAbortSliceMs && !IsAborted(Handle); ++slice) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        if (Wait(Handle->Socket, std::min(left, kAbortSliceMs))) return true;
    }
    return false;
}

}  // namespace

bool WaitReadable(PInet Handle, int64_t Ms) { return WaitAbortable(Handle, Ms, WaitReadable); }
bool WaitWritable(PInet Handle, int64_t Ms) { return WaitAbortable(Handle, Ms, WaitWritable); }

// At least 1 ms, so that a sleep time of 0 cannot turn the send and receive loops into busy ones.
int64_t SleepStep(PInet Handle) { return std::max<int64_t>(Handle->cZKINET_SLEEP_TIME, 1); }

bool SameHostName(const std::string& A, const std::string& B) { return LowerCase(A) == LowerCase(B); }

// Works on copies: the handle keeps its text, while the caller gets a lower-case name without a
// port and a port filled from the text, the field or the protocol's default.
void CurrentTarget(PInet Handle, std::string& Host, uint16_t& Port) {
    Host = Handle->ReceiverHost;
    Port = Handle->ReceiverPort;
    uint16_t def = Handle->DefaultPort != 0 ? Handle->DefaultPort : GetDefaultPort(Handle->Protocol);
    GetSeparationHostPort(Host, Port, def);
    Host = LowerCase(Host);
}

// Only the host names count. The ports are split off to clean the names and then ignored, so
// another port of the same host still gets the credentials.
bool CredentialsAllowed(PInet Handle) {
    std::string target = Handle->ReceiverHost, origin = Handle->OriginHost;
    uint16_t p1 = 0, p2 = 0;
    GetSeparationHostPort(target, p1, 1);
    GetSeparationHostPort(origin, p2, 1);
    return SameHostName(target, origin);
}

void DropServerCredentials(PInet Handle) {
    TZkMHeaderInfo& a = Handle->AuthInfo;
    // Resets the challenge data together with the login, so no nonce of the old server is left.
    // The proxy's credentials are not touched.
    a = TZkMHeaderInfo{};
    Handle->isAuthorize = false;
}

// The length 3 is given because the list ends in a NUL, which would otherwise cut it short.
bool BreaksLine(const std::string& Value) { return Value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool SafeHeaderValue(const std::string& Value) {
    return std::none_of(Value.begin(), Value.end(), [](char ch) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and fail as control
        // bytes. They pass here, and so does a tab.
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Refuses characters that could end the host part of a URL or a header line. A colon passes, since
// "host:port" is accepted as a server; an empty name passes too.
bool SafeHost(const std::string& Host) {
    return std::none_of(Host.begin(), Host.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F || std::strchr("/?#@\\\"", ch) != nullptr;
    });
}

// Encodes what may not stand in a request target and keeps escapes that are already there, so
// encoding twice changes nothing: "/a b%20c%" becomes "/a%20b%20c%25".
std::string EncodeTarget(const std::string& Target) {
    static const char kDigits[] = "0123456789ABCDEF";
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    out.reserve(Target.size());
    for (size_t i = 0; i < Target.size(); ++i) {
        const char ch = Target[i];
        const auto c = static_cast<unsigned char>(ch);
        const bool escape = ch == '%' && i + 2 < Target.size() && isHex(Target[i + 1]) && isHex(Target[i + 2]);
        // Unreserved and reserved characters of a URI stand as they are.
        const bool plain = std::isalnum(c) != 0 || std::strchr("-._~:/?#[]@!$&'()*+,;=", ch) != nullptr;
        // strchr also finds the terminating NUL of its list, so a NUL byte has to be ruled out by
        // hand.
        if (escape || (plain && ch != '\0')) {
            out += ch;
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

// Checks the head up to the empty line; a body after it may hold any bytes.
bool WellFormedRequest(const std::string& Text) {
    const size_t headEnd = Text.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    size_t pos = 0;
    // headEnd + 2 takes in the line feed of the last header line, whose line break is the first
    // half of the separator.
    for (int line = 0; line < 10000 && pos < headEnd + 2; ++line) {
        const size_t end = Text.find("\r\n", pos);
        const std::string text = Text.substr(pos, end - pos);
        // Lines were cut at CR LF pairs, so a CR, LF or NUL that is left inside one came in with a
        // value.
        if (BreaksLine(text)) return false;
        // The request line must be three words with single blanks, as in "GET /a HTTP/1.1"; a
        // blank inside the target would make a fourth.
        if (line == 0 && (text.empty() || std::count(text.begin(), text.end(), ' ') != 2 ||
                          text.find("  ") != std::string::npos || text.front() == ' ' || text.back() == ' '))
            return false;
        pos = end + 2;
    }
    return true;
}

void RefuseUnsafe(PInet Handle, const std::string& Reason) {
    if (Handle) Handle->ErrCode = cZkInetErrUnsafeValue;
    ZkLog(zkllError, zklcInet, "request refused, nothing sent: " + Reason);
}

bool RefuseConnectValues(PInet Handle, const std::string& Server, const std::string& UserName) {
    // The host is checked before the user name because the second message quotes it in the log.
    if (!SafeHost(Server)) {
        RefuseUnsafe(Handle, "the host name holds a control byte, a blank or a URL delimiter");
        return true;
    }
    if (!SafeHeaderValue(UserName)) {
        RefuseUnsafe(Handle, "the user name for " + Server + " holds a line break or another control byte");
        return true;
    }
    return false;
}

// Sends the whole text and returns its length, or -1. A missing socket is fetched first, and a
// broken one is replaced within the attempts allowed here.
int32_t SendText(PInet H, const std::string& Text) {
    if (H->Socket == INVALID_SOCKET && !ZkSetConnect(H)) return -1;
    const int32_t maxFailures = std::max(1, H->cOPEN_CONNECT + H->cADD_CONNECT);
    int32_t failures = 0;
    size_t sent = 0;
    int64_t deadline = NowMs() + H->WaitSend;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (IsAborted(H)) return -1;
        // Asked on each pass because the socket may have been replaced; once the tunnel stands
        // this returns at once.
        if (!EnsureTunnel(H)) return -1;
        if (sent == Text.size()) return static_cast<int32_t>(sent);
        // Pieces of at most 1 MiB keep the length within int32_t.
        int32_t chunk = static_cast<int32_t>(std::min<size_t>(Text.size() - sent, 1 << 20));
        int32_t n = ZkMSend(H->Socket, Text.data() + sent, chunk, 0);
        if (n > 0) {
            // A partial send goes on with the rest.
            sent += static_cast<size_t>(n);
            // Progress renews the deadline, so WaitSend limits a standstill and not the whole
            // transfer.
            deadline = NowMs() + H->WaitSend;
            continue;
        }
        if (n < 0 && ZkMSocketError() == WSAEWOULDBLOCK) {
            int64_t left = deadline - NowMs();
            if (left <= 0) return -1;
            WaitWritable(H, std::min(left, SleepStep(H)));
            continue;
        }
        // A broken socket: another one, up to the attempts of the preset.
        if (++failures >= maxFailures) return -1;
        ZkCloseSocket(H);
        if (!ZkSetConnect(H)) return -1;
        // The new connection has seen nothing of the request, so it starts again from the first
        // byte.
        sent = 0;
        deadline = NowMs() + H->WaitSend;
    }
    return -1;
}

// Makes sure that a proxied socket leads to the target. Without a proxy, with a finished tunnel or
// without a socket there is nothing to do, and the answer is true. The second attempt serves to
// answer a 407 challenge with credentials.
bool EnsureTunnel(PInet H) {
    if (H->ProxyHost.empty() || H->IsTunnel || H->Socket == INVALID_SOCKET) return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string host;
        uint16_t port = 0;
        CurrentTarget(H, host, port);
        std::string authority = host + ":" + std::to_string(port);
        // The proxy is spoken to in HTTP even when the tunnel will carry RTSP.
        std::string version = H->Protocol == zkcpHTTP && !H->VersionProtocol.empty() ? H->VersionProtocol : "HTTP/1.1";
        std::string text = "CONNECT " + authority + " " + version + "\r\nHost: " + authority + "\r\n";
        // The proxy's credentials go on the CONNECT request only, never into the tunnel.
        std::string auth = BuildProxyAuthorizationHeader(H, "CONNECT", authority);
        if (!auth.empty()) text += auth + "\r\n";
        text += "\r\n";
        size_t sent = 0;
        // This deadline covers the whole CONNECT request and is not renewed by partial sends.
        int64_t deadline = NowMs() + H->WaitSend;
        for (int pass = 0; pass < kMaxPasses && sent < text.size(); ++pass) {
            if (IsAborted(H)) return false;
            int32_t n = ZkMSend(H->Socket, text.data() + sent, static_cast<int32_t>(text.size() - sent), 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && ZkMSocketError() == WSAEWOULDBLOCK && NowMs() < deadline) {
                WaitWritable(H, std::min(deadline - NowMs(), SleepStep(H)));
            } else {
                break;
            }
        }
        if (sent < text.size()) {
            ZkCloseSocket(H);
            return false;
        }
        std::string head, rest;
        if (ReadHead(H, head, rest, "HTTP/") != rhOK) {
            ZkCloseSocket(H);
            return false;
        }
        int32_t status = StatusLineCode(head, "HTTP/");
        H->ErrCode = status;
        // Nothing was asked of the target yet, so bytes after the proxy's header belong to no
        // answer and make the tunnel unusable.
        if (status == 200 && rest.empty()) {
            H->IsTunnel = true;
            return true;
        }
        std::string realm;
        bool challenged = status == 407 && ParseChallengeInto(head, true, H->ProxyInfo, realm);
        if (challenged) SaveHostProperty(H);  // the next connection loads the host record
        ZkCloseSocket(H);
        // A second refusal, or a challenge without a user name to answer it, ends the attempt; the
        // socket is already closed then.
        if (!challenged || attempt > 0 || H->ProxyInfo.UserName.empty()) return false;
        // The proxy may have closed the connection with its 407: start on a fresh one.
        if (!ZkSetConnect(H)) return false;
        // The pool may have supplied a socket whose tunnel already stands.
        if (H->IsTunnel) return true;
    }
    return false;
}

// Reads until the empty line. Head gets everything up to and including it, Rest the body bytes
// that came along, which the caller must keep. The result tells a silent close, a timeout, an
// abort and a foreign protocol apart.
TReadHead ReadHead(PInet H, std::string& Head, std::string& Rest, const std::string& Prefix) {
    Head.clear();
    Rest.clear();
    std::string acc;
    char buffer[8192];
    int64_t deadline = NowMs() + H->WaitRecv;
    size_t end = std::string::npos, sepLen = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (IsAborted(H)) return rhAborted;
        int32_t n = ZkMRecv(H->Socket, buffer, sizeof(buffer), 0);
        if (n > 0) {
            // The separator may be split between two reads, so the search goes back a little: with
            // 100 bytes held, the long form is sought from 97 and the short one from 98.
            size_t from = acc.size() >= 3 ? acc.size() - 3 : 0;
            acc.append(buffer, static_cast<size_t>(n));
            H->LastUpdate = NowMs();
            end = acc.find("\r\n\r\n", from);
            sepLen = 4;
            if (end == std::string::npos) {
                end = acc.find("\n\n", from == 0 ? 0 : from + 1);
                sepLen = 2;
            }
            if (end != std::string::npos) break;
            if (acc.size() > kMaxHeaderBytes) return rhTooLong;
            // Bytes that cannot begin a status line: no answer of this protocol.
            size_t start = acc.find_first_not_of("\r\n");
            // Line breaks before the status line are skipped, and the test waits until as many
            // bytes as Prefix has are there. It runs on incomplete headers only; a complete one
            // with another start is returned and gets -1 from StatusLineCode.
            if (start != std::string::npos && acc.size() - start >= Prefix.size() &&
                acc.compare(start, Prefix.size(), Prefix) != 0)
                return rhNotResponse;
            continue;
        }
        if (n == 0) {
            // A close before the first byte gets its own result, since no part of an answer was
            // lost.
            if (acc.empty()) return rhClosedEmpty;
            H->IsPeerClosed = true;
            break;
        }
        int32_t error = ZkMSocketError();
        if (error == WSAEWOULDBLOCK || error == WSAETIMEDOUT) {
            // The deadline is fixed at the start and looked at only when no data is waiting.
            int64_t left = deadline - NowMs();
            if (left <= 0) return rhTimeout;
            WaitReadable(H, std::min(left, SleepStep(H)));
            continue;
        }
        // A reset before the first byte counts like an orderly close without an answer.
        return acc.empty() && (error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAESHUTDOWN)
                   ? rhClosedEmpty
                   : rhError;
    }
    if (end == std::string::npos) {
        if (!H->IsPeerClosed) return rhTimeout;
        Head = acc;  // the peer closed: what came is the header
        return rhOK;
    }
    // The last read may pass the limit and complete the header at once, so the size is tested
    // again.
    if (end + sepLen > kMaxHeaderBytes) return rhTooLong;
    Head = acc.substr(0, end + sepLen);
    Rest = acc.substr(end + sepLen);
    return rhOK;
}

std::string StatusLineVersion(const std::string& Head) {
    // Skips line breaks before the status line, then takes the text up to the first blank:
    // "HTTP/1.1 200 OK" gives "HTTP/1.1".
    size_t start = Head.find_first_not_of("\r\n");
    if (start == std::string::npos) return "";
    size_t space = Head.find_first_of(" \r\n", start);
    return Head.substr(start, space == std::string::npos ? std::string::npos : space - start);
}

// Returns the three-digit code, or -1 when the line does not begin with the prefix or has no such
// code: "HTTP/1.1 200 OK" gives 200, "HTTP/1.1 2000" gives -1.
int32_t StatusLineCode(const std::string& Head, const std::string& ProtocolPrefix) {
    size_t start = Head.find_first_not_of("\r\n");
    if (start == std::string::npos || Head.compare(start, ProtocolPrefix.size(), ProtocolPrefix) != 0) return -1;
    size_t space = Head.find(' ', start);
    size_t lineEnd = Head.find('\n', start);
    // A blank after the line end belongs to a later header line, so this status line has no code.
    if (space == std::string::npos || space > lineEnd) return -1;
    size_t p = Head.find_first_not_of(' ', space);
    if (p == std::string::npos || p + 3 > Head.size()) return -1;
    int32_t code = 0;
    for (size_t i = p; i < p + 3; ++i) {
        if (Head[i] < '0' || Head[i] > '9') return -1;
        code = code * 10 + (Head[i] - '0');
    }
    if (p + 3 < Head.size() && Head[p + 3] >= '0' && Head[p + 3] <= '9') return -1;
    return code;
}

// Has to run before SetBodyFraming, which raises flags but never lowers them; left-overs of the
// previous response would end or cut the new body. A BodyLength of -1 means unknown.
void ResetBody(PInet H) {
    H->Chunked = false;
    H->ContentLength = 0;
    H->HasContentLength = false;
    H->BodyLength = -1;
    H->BodyDone = 0;
    H->BytesRead = 0;
    H->RemainingChunkSize = 0;
    H->IncompleteChunkSize.clear();
    H->ChunkState = TZkChunkState{};
    H->IsBodyEnd = false;
    H->IsPeerClosed = false;
}

// Decides from the header how the body ends. The order matters: responses without a body come
// first, then chunked framing, then Content-Length, and last the close of the connection. Chunked
// therefore wins when both headers are present.
void SetBodyFraming(PInet H, int32_t RawStatus, bool IsRtsp) {
    std::string te = LowerCase(Trim(GetHeaderValue(H->Header, "Transfer-Encoding")));
    std::string cl = Trim(GetHeaderValue(H->Header, "Content-Length"));
    // An answer to HEAD may announce a length although no body follows, so these cases must end
    // before the length is used.
    bool bodiless = (!IsRtsp && H->Query == "HEAD") || (RawStatus >= 100 && RawStatus < 200) || RawStatus == 204 ||
                    RawStatus == 304;
    uint64_t length = 0;
    // Fifteen digits cannot overflow 64 bits. The 32-bit ContentLength stops at its maximum, while
    // BodyLength keeps the full number.
    bool validLength = !cl.empty() && cl.size() <= 15 &&
                       std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (validLength) {
        for (char c : cl) length = length * 10 + uint64_t(c - '0');
        H->ContentLength = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
    }
    if (bodiless) {
        H->IsBodyEnd = true;
    } else if (!IsRtsp && te.size() >= 7 && te.compare(te.size() - 7, 7, "chunked") == 0) {
        H->Chunked = true;
    } else if (!cl.empty()) {
        if (validLength) {
            H->HasContentLength = true;
            H->BodyLength = static_cast<int64_t>(length);
            if (length == 0) H->IsBodyEnd = true;
        } else {
            H->IsCloseSocket = true;  // no trustworthy end: the body runs to the close
        }
    } else if (IsRtsp) {
        H->IsBodyEnd = true;  // an RTSP message without a length has no body
    } else {
        H->IsCloseSocket = true;  // the body runs until the server closes
    }
    // Bytes past the announced end are not ours to hand out; the socket is not reused.
    int64_t have = H->Buffer.Size();
    // With 100 bytes buffered and a Content-Length of 60 the buffer is cut to 60 and the socket
    // marked for closing. Chunked bodies keep all bytes, since only the decoder finds their end.
    int64_t allowed = H->IsBodyEnd ? 0 : (H->HasContentLength ? H->BodyLength : have);
    if (have > allowed) {
        H->Buffer.SetSize(allowed);
        H->IsCloseSocket = true;
    }
    H->Buffer.SetPosition(0);
}

// Appends the rest of the body to Out. True means that the real end was reached; a timeout, an
// error or a body above MaxBytes returns false, and Out keeps what was read before.
bool ReadBodyAll(PInet H, std::string& Out, size_t MaxBytes) {
    char buffer[4096];
    for (int pass = 0; pass < kMaxPasses && !H->IsBodyEnd; ++pass) {
        uint32_t got = 0;
        if (!InternetReadFile(H, buffer, sizeof(buffer), got)) return false;
        if (got == 0) return H->IsBodyEnd;  // nothing more within the receive wait
        if (Out.size() + got > MaxBytes) return false;
        Out.append(buffer, got);
    }
    return H->IsBodyEnd;
}

// Reads what is left of a response, so that the socket can carry the next request. When that fails
// or the rest is too long, the socket is closed instead.
bool DrainBody(PInet H) {
    std::string ignored;
    if (H->IsBodyEnd || ReadBodyAll(H, ignored, kMaxInternalBody)) return true;
    ZkCloseSocket(H);
    return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Sessions and connections.

PInet InternetOpen(const std::string& Agent, uint32_t AccessType, const std::string& Proxy,
                   const std::string& ProxyBypass, uint32_t Flags) {
    (void)AccessType;
    (void)ProxyBypass;
    (void)Flags;
    // The caller owns the handle and ends it with InternetCloseHandle, ZkFreeConnect or a
    // TZkInetHandle.
    auto handle = new TInet();
    InitRecord(*handle, Agent);
    size_t colon = Proxy.find(':');
    // "proxy" gets port 8080 and "proxy:3128" gets 3128; "proxy:x" gets 0, which ParallelConnect
    // turns into 80. An empty text leaves ProxyHost empty, which means a direct connection.
    if (colon == std::string::npos) {
        handle->ProxyHost = Proxy;
        handle->ProxyPort = 8080;
    } else {
        handle->ProxyHost = Proxy.substr(0, colon);
        std::string text = Trim(Proxy.substr(colon + 1)).substr(0, 99);
        int32_t value = StrToIntDef(text, 0);
        handle->ProxyPort = static_cast<uint16_t>(value >= 0 && value <= 65535 ? value : 0);
    }
    return handle;
}

bool InternetSetOption(PInet Handle, uint32_t Option, const char* Value, uint32_t Length) {
    if (!Handle) return false;
    std::string text;
    // Length is an upper bound: the text ends at the first NUL before it. A null Value clears the
    // option.
    if (Value) text.assign(Value, strnlen(Value, Length));
    const bool userName = Option == INTERNET_OPTION_USERNAME || Option == INTERNET_OPTION_PROXY_USERNAME;
    // A user name that cannot travel in a header is not taken: the old one stays.
    const bool refused = userName && !SafeHeaderValue(text);
    if (refused) RefuseUnsafe(Handle, "the user name holds a line break or another control byte");
    bool known = !refused;
    if (!refused) {
        switch (Option) {
            case INTERNET_OPTION_USERNAME: Handle->AuthInfo.UserName = text; break;
            case INTERNET_OPTION_PASSWORD: Handle->AuthInfo.Password = text; break;
            case INTERNET_OPTION_PROXY_USERNAME: Handle->ProxyInfo.UserName = text; break;
            case INTERNET_OPTION_PROXY_PASSWORD: Handle->ProxyInfo.Password = text; break;
            default: known = false; break;
        }
    }
    // Rebuilt in all cases, also after a refused or unknown option.
    Handle->req = CreateHeaderHTTP(Handle);
    return known;
}

bool InternetSetOption(PInet Handle, uint32_t Option, const std::string& Value) {
    return InternetSetOption(Handle, Option, Value.c_str(), static_cast<uint32_t>(Value.size()));
}

PInet InternetConnect(PInet Handle, const std::string& Server, uint16_t Port, const std::string& UserName,
                      const std::string& Password, uint32_t Service, uint32_t Flags, uintptr_t Context) {
    (void)Flags;
    (void)Context;
    if (!Handle) return nullptr;
    // Checked before any field changes, so a refused server leaves the handle's old target in
    // place.
    if (RefuseConnectValues(Handle, Server, UserName)) {
        Handle->StepConnect = 1;
        return nullptr;
    }
    Handle->ReceiverHost = Server;
    Handle->ReceiverPort = Port;
    Handle->OriginHost = Server;
    Handle->OriginPort = Port;
    Handle->OriginFileName = Handle->FileName;
    ZkMClearSockAddrIn(Handle->SockAddr);
    Handle->IsRedirect = false;
    Handle->RedirectCount = 0;
    Handle->IsServiceUnavailable = false;
    Handle->IsLocation = false;
    Handle->IsUsed = true;
    if (Service == INTERNET_SERVICE_RTSP) {
        Handle->Protocol = zkcpRTSP;
        Handle->VersionProtocol = "RTSP/1.0";
    } else {
        Handle->Protocol = zkcpHTTP;
        Handle->VersionProtocol = "HTTP/1.1";
    }
    // An empty user name or password leaves the one set earlier, for example by InternetSetOption.
    if (!UserName.empty()) {
        Handle->AuthInfo.UserName = UserName;
        Handle->isAuthorize = true;
    }
    if (!Password.empty()) Handle->AuthInfo.Password = Password;
    Handle->Session = MD5Print(MD5String(IntToStr(ZkMGetTickCount())));
    Handle->StepConnect = 2;
    Handle->DefaultPort = GetDefaultPort(Handle->Protocol);
    // The number of sockets that ParallelConnect may try to open at once.
    Handle->ConnectCount = Handle->cOPEN_CONNECT;
    // A "host:port" server is split for the target now; the origin key keeps the text given.
    GetSeparationHostPort(Handle->ReceiverHost, Handle->ReceiverPort, Handle->DefaultPort);
    // What the host record learned (protocol flags, challenges, waits) carries over to the new
    // connection; the target starts again from the server given. A first connection to the
    // origin starts from the defaults of a host without a record.
    {
        std::string host = Handle->ReceiverHost;
        uint16_t port = Handle->ReceiverPort;
        bool authorize = Handle->isAuthorize;
        LoadHostProperty(Handle);
        Handle->ReceiverHost = host;
        Handle->ReceiverPort = port;
        // A login given now must survive a host record that has not needed one so far.
        Handle->isAuthorize = Handle->isAuthorize || authorize;
    }
    // Must come before ZkSetConnect, which starts by loading the record and would otherwise bring
    // the old target back. It also creates the record and its connect section on first use.
    SaveHostProperty(Handle);
    if (!ZkSetConnect(Handle)) {
        // On failure the handle still belongs to the caller, back at stage 1 and ready for another
        // connect.
        Handle->StepConnect = 1;
        return nullptr;
    }
    return Handle;
}

// Goes back one stage per call: 4 and 3 lead to 2, 2 leads to 1, and any other stage frees the
// handle and sets the caller's pointer to null. A caller that wants it gone has to repeat the
// call.
bool InternetCloseHandle(PInet& Handle) {
    if (!Handle) return false;
    switch (Handle->StepConnect) {
        case 4:
            Handle->Buffer.Clear();
            // Only a socket whose response was read to its end can carry the next request.
            if (Handle->IsCloseSocket || !Handle->IsBodyEnd || Handle->IsPeerClosed) ZkCloseSocket(Handle);
            Handle->StepConnect = 2;
            break;
        case 3:
            // At this stage a request went out and its answer was not taken in, so the next user
            // of the socket would receive it.
            ZkCloseSocket(Handle);
            Handle->IsCloseSocket = true;
            Handle->StepConnect = 2;
            break;
        case 2: Handle->StepConnect = 1; break;
        default:
            if (Handle->Socket != INVALID_SOCKET) {
                // The rule of stage 4 again: a socket in the middle of a response is closed, a
                // finished one goes back to the pool.
                if (Handle->IsCloseSocket || !Handle->IsBodyEnd || Handle->IsPeerClosed) ZkCloseSocket(Handle);
                else ZkRemoveSocket(Handle);
            }
            ZkFreeConnect(Handle);
            break;
    }
    return true;
}

// The handle's section is taken only when the handle has one, which the lock analysis cannot
// follow.
ZK_NO_THREAD_SAFETY_ANALYSIS bool ZkSetConnect(PInet Handle) {
    if (!Handle) return false;
    // Must come first, since it also fetches the section of the host record that is entered next.
    LoadHostProperty(Handle);
    TZkCriticalSection* section = Handle->CriticalSection;
    // The section belongs to the origin, so its connects take turns, and a waiting thread finds
    // the spare sockets that the one before it left in the pool.
    if (section) section->SafeEnter();
    bool ok = true;
    if (Handle->Socket == INVALID_SOCKET) {
        Handle->Buffer.Clear();
        // The pool is tried before new sockets are opened. The record is loaded again because
        // another handle may have changed it while this one waited.
        if (TakeFromPool(Handle)) LoadHostProperty(Handle);
        else ok = ParallelConnect(Handle);
    }
    if (section) section->Leave();
    return ok && Handle->Socket != INVALID_SOCKET;
}

uint16_t GetDefaultPort(TZkConnectProtocol Protocol) { return Protocol == zkcpRTSP ? 554 : 80; }

// A port in the text wins over the Port passed in: "cam:8080" leaves "cam" and 8080. A port that
// is no number from 1 to 65535 becomes 0 and then DefaultPort. The result tells whether there was
// a colon.
bool GetSeparationHostPort(std::string& Host, uint16_t& Port, uint16_t DefaultPort) {
    size_t colon = Host.find(':');
    bool found = colon != std::string::npos;
    if (found) {
        std::string text = Trim(Host.substr(colon + 1));
        int32_t value = StrToIntDef(text, 0);
        Port = static_cast<uint16_t>(value > 0 && value <= 65535 ? value : 0);
        Host.erase(colon);
    }
    if (Port == 0) Port = DefaultPort;
    return found;
}

// ---------------------------------------------------------------------------------------------
// Send and receive.

bool SendRequest(PInet Handle, const std::string& Text) {
    if (!Handle || IsAborted(Handle)) return false;
    // The last guard: a value that slipped past the checks where it came in never adds or
    // splits a line on the wire.
    if (!WellFormedRequest(Text)) {
        RefuseUnsafe(Handle, "a value would break a line of the " + Handle->Query + " request");
        return false;
    }
    return ZkSendSocket(Handle, Text) != -1;
}

int32_t ZkSendSocket(PInet Handle, const std::string& Text) {
    if (!Handle) return -1;
    // Set before sending, so that after a failed or partial send InternetCloseHandle takes the
    // branch that closes the socket.
    Handle->StepConnect = 3;
    Handle->ErrCode = -1;
    int32_t sent = SendText(Handle, Text);
    // On success ErrCode holds the number of bytes sent.
    Handle->ErrCode = sent;
    if (sent < 0) return -1;
    Handle->LastUpdate = NowMs();
    Handle->IsBodyEnd = false;  // a response is now due on this socket
    // Gives the new time to the pool record as well, whose age the idle checks use.
    UpdatePInet(Handle);
    return sent;
}

bool InternetReadFile(PInet Handle, void* Buffer, uint32_t Size, uint32_t& Read) {
    // Read is 0 on each failure. True with 0 bytes means either the end of the body or no data
    // within the receive wait; IsBodyEnd tells which.
    Read = 0;
    if (!Handle || !Buffer) return false;
    std::memset(Buffer, 0, Size);
    uint8_t* out = static_cast<uint8_t*>(Buffer);
    bool buffered = Handle->Buffer.Position() < Handle->Buffer.Size();
    // Bytes that came with the header can still be read after the socket is gone.
    if (Handle->Socket == INVALID_SOCKET && !buffered) return false;
    if (Size == 0 || Handle->IsBodyEnd) return true;
    // The cap keeps the size positive in int32_t.
    const int32_t want = static_cast<int32_t>(std::min<uint32_t>(Size, 1u << 30));
    int64_t deadline = NowMs() + Handle->WaitRecv;

    // Hands out Count raw body bytes now at the front of the caller's buffer: chunk framing
    // removed, the body's end noted. -1 on malformed framing.
    auto deliver = [Handle, out](int32_t Count) -> int32_t {
        int32_t got = Count;
        if (Handle->Chunked) {
            // Decodes in place, so the result can be smaller than Count, and 0 when the piece held
            // framing only.
            got = ZkDecodeChunks(Handle->ChunkState, out, Count);
            if (got < 0) return -1;
            Handle->RemainingChunkSize = Handle->ChunkState.Stage == TZkChunkState::csData
                                             ? static_cast<uint32_t>(
                                                   std::min<uint64_t>(Handle->ChunkState.Size, UINT32_MAX))
                                             : 0;
            if (Handle->ChunkState.Stage == TZkChunkState::csDone) Handle->IsBodyEnd = true;
        }
        // Counts body bytes without chunk framing, which makes it comparable with BodyLength.
        Handle->BodyDone += static_cast<uint64_t>(got);
        Handle->BytesRead += static_cast<uint32_t>(got);
        if (Handle->HasContentLength && static_cast<int64_t>(Handle->BodyDone) >= Handle->BodyLength)
            Handle->IsBodyEnd = true;
        return got;
    };
    auto limit = [Handle, want]() -> int32_t {
        // A known length limits each read, so nothing beyond this body is taken from the socket.
        // Chunked data is read freely, because its end shows only in the decoding.
        if (!Handle->HasContentLength || Handle->Chunked) return want;
        int64_t left = Handle->BodyLength - static_cast<int64_t>(Handle->BodyDone);
        return static_cast<int32_t>(std::clamp<int64_t>(left, 0, want));
    };
    auto fail = [Handle]() {
        Handle->ErrCode = -1;
        // After a failure the position in the stream is unknown, so the socket must not serve
        // another request.
        Handle->IsCloseSocket = true;
        return false;
    };

    for (int pass = 0; pass < kMaxPasses; ++pass) {
        if (IsAborted(Handle)) return false;
        // Bytes that came with the header first.
        if (Handle->Buffer.Position() < Handle->Buffer.Size()) {
            int32_t take = limit();
            int32_t n = static_cast<int32_t>(Handle->Buffer.Read(out, take));
            if (Handle->Buffer.Position() >= Handle->Buffer.Size()) Handle->Buffer.Clear();
            int32_t got = deliver(n);
            if (got < 0) return fail();
            if (got > 0) {
                Read = static_cast<uint32_t>(got);
                return true;
            }
            continue;  // only framing: read on
        }
        // Reached when the last piece held nothing but the end of the chunk framing.
        if (Handle->IsBodyEnd) return true;
        if (Handle->Socket == INVALID_SOCKET) return fail();
        int32_t n = ZkMRecv(Handle->Socket, out, limit(), 0);
        if (n > 0) {
            Handle->LastUpdate = NowMs();
            Handle->ErrCode = n;
            int32_t got = deliver(n);
            if (got < 0) return fail();
            if (got > 0) {
                Read = static_cast<uint32_t>(got);
                return true;
            }
            continue;
        }
        if (n == 0) {
            // The peer closed. A body without a length ends here; one with a length or
            // chunk framing was cut short.
            Handle->IsPeerClosed = true;
            if (!Handle->HasContentLength && !Handle->Chunked) {
                Handle->IsBodyEnd = true;
                return true;
            }
            return fail();
        }
        int32_t error = ZkMSocketError();
        if (error != WSAEWOULDBLOCK && error != WSAETIMEDOUT && error != 0) return fail();
        int64_t left = deadline - NowMs();
        if (left <= 0) return true;  // nothing within the receive wait
        WaitReadable(Handle, std::min(left, SleepStep(Handle)));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Sockets and names.

bool ZkCreateSocket(TZkSocket Socket, const TZkSockAddrIn& Address, uint32_t TimeOut) {
    // A TimeOut of 0 connects in the socket's present mode. Otherwise the wait is limited and the
    // former mode is put back at the end. The socket stays the caller's and is not closed on
    // failure.
    if (Socket == INVALID_SOCKET) return false;
    if (TimeOut == 0) return ZkMConnect(Socket, Address, sizeof(TZkSockAddrIn)) == 0;
    ZkMSetRecvTimeOut(Socket, TimeOut);
    int32_t saved = 0;
    if (ZkMSetNotBlockSocket(Socket, saved) != 0) return false;
    bool ok = false;
    if (ZkMConnect(Socket, Address, sizeof(TZkSockAddrIn)) == 0) {
        ok = true;
    } else if (ZkMSocketError() == WSAEWOULDBLOCK) {
        int64_t deadline = ZkMGetTickCount() + TimeOut;
        for (int pass = 0; pass < kMaxPasses && !Application()->Terminated(); ++pass) {
            int64_t left = deadline - ZkMGetTickCount();
            if (left <= 0) break;
            // Short waits let the loop notice that the application is ending.
            if (!WaitWritable(Socket, std::min<int64_t>(left, 300))) continue;
            int error = 0;
            socklen_t len = sizeof(error);
            // A refused connect makes the socket writable too, so the error state decides.
            ok = ::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
            break;
        }
    } else {
        ok = ZkMSocketError() == WSAEISCONN;
    }
    // Runs after success and failure alike, so the caller gets the socket back in the mode it had.
    ZkMRestoreSocket(Socket, saved);
    return ok;
}

uint32_t LookupName(const std::string& Host) { return orbusta::LookupName(Host); }

uint32_t ZkLookupName(const std::string& Host) {
    TInetGlobals& g = Globals();
    {
        TZkGuard lock(g.LookupLock);
        for (const TLookupInfo& info : g.LookupNameList)
            if (info.Host == Host) return info.InAddr;
    }
    // Runs without the lock, because a lookup can take long and would hold up all other names. Two
    // threads may therefore resolve the same name and both add it; the search then takes the first
    // entry.
    uint32_t address = LookupName(Host);
    // Only answers are kept: a name that failed once may resolve later.
    if (address != 0) {
        TZkGuard lock(g.LookupLock);
        g.LookupNameList.push_back(TLookupInfo{Host, address});
    }
    return address;
}

std::string GetLocalHostAddress() { return orbusta::GetLocalHostAddress(); }

// ---------------------------------------------------------------------------------------------
// Pool and host records.

bool LoadHostProperty(PInet Handle) {
    if (!Handle) return false;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.HostLock);
    THostInfo* record = FindHost(g, Handle);
    // Without a record the handle gets the defaults of its protocol, and authorization stays on
    // only with a user name to use.
    if (!record) {
        Handle->isKeepAlive = true;
        Handle->VersionProtocol = Handle->Protocol == zkcpRTSP ? "RTSP/1.0" : "HTTP/1.1";
        Handle->IsProxy = false;
        Handle->isAuthorize = Handle->isAuthorize && !Handle->AuthInfo.UserName.empty();
        Handle->IsCloseSocket = false;
        return false;
    }
    // Overwrites the handle's target, so a caller that has just set a new one must save it first,
    // as InternetConnect does.
    Handle->ReceiverHost = record->Host;
    Handle->ReceiverPort = record->Port;
    Handle->VersionProtocol = record->VersionProtocol;
    Handle->isKeepAlive = record->isKeepAlive;
    Handle->IsProxy = record->IsProxy;
    Handle->isAuthorize = record->isAuthorize;
    Handle->IsCloseSocket = record->IsCloseSocket;
    // A handle answering a challenge of its own keeps that nonce until the server accepted it.
    const TZkMHeaderInfo& auth = Handle->AuthInfo;
    // The copy is skipped in one case: a Digest nonce that is set but not yet proven.
    if (auth.TypeAuth != zkmtaDigest || auth.Proven || auth.nonce.empty())
        CopyAuthState(record->AuthInfo, Handle->AuthInfo);
    CopyAuthState(record->ProxyInfo, Handle->ProxyInfo);
    Handle->ConnectTimeOut = record->WaitConnect;
    Handle->WaitSend = record->WaitSend;
    Handle->WaitRecv = record->WaitRecv;
    // A plain pointer into the record; it stays valid because records live until shutdown.
    Handle->CriticalSection = record->CriticalSection.get();
    return true;
}

// The way back from LoadHostProperty: the handle's state becomes the origin's, and the next handle
// that loads the record takes it over. A missing record is made here.
void SaveHostProperty(PInet Handle) {
    if (!Handle) return;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.HostLock);
    THostInfo* record = FindHost(g, Handle);
    bool existing = record != nullptr;
    if (!record) {
        auto made = std::make_unique<THostInfo>();
        made->Protocol = Handle->Protocol;
        made->OriginHost = Handle->OriginHost;
        made->OriginPort = Handle->OriginPort;
        made->OriginFileName = Handle->FileName;
        // The limit is set when the record is made; later saves leave it alone, so a value lowered
        // by DecreaseMaxConnect stays.
        made->MaxConnect = glZkInetMaxConnect.load();
        made->CriticalSection = std::make_unique<TZkCriticalSection>();
        record = made.get();
        g.HostList.push_back(std::move(made));
    }
    record->Host = Handle->ReceiverHost;
    record->Port = Handle->ReceiverPort;
    record->VersionProtocol = Handle->VersionProtocol;
    record->isKeepAlive = Handle->isKeepAlive;
    record->IsProxy = Handle->IsProxy;
    record->isAuthorize = Handle->isAuthorize;
    record->IsCloseSocket = Handle->IsCloseSocket;
    // A fresh Digest nonce stays the handle's own until the server accepted an answer with it:
    // another handle answering with it at once could reach the server first with a higher
    // count, and a server that wants the counts in order would refuse this handle's answer.
    const TZkMHeaderInfo& auth = Handle->AuthInfo;
    if (auth.TypeAuth != zkmtaDigest || auth.Proven || auth.nonce == record->AuthInfo.nonce)
        CopyAuthState(auth, record->AuthInfo);
    CopyAuthState(Handle->ProxyInfo, record->ProxyInfo);
    // A new record takes the waits as they are, later saves raise them to a minimum: a
    // ConnectTimeOut of 200 is first stored as 200 and by the next save as 1000.
    record->WaitConnect = existing ? std::max<int64_t>(Handle->ConnectTimeOut, 1000) : Handle->ConnectTimeOut;
    record->WaitSend = existing ? std::max<int64_t>(Handle->WaitSend, 300) : Handle->WaitSend;
    record->WaitRecv = existing ? std::max<int64_t>(Handle->WaitRecv, 300) : Handle->WaitRecv;
    Handle->CriticalSection = record->CriticalSection.get();
}

// Digest counts the requests made with one nonce, and a server may refuse a count that it has
// seen. The numbers are therefore given out per origin under HostLock: of two handles that share a
// new nonce and start at 0, one gets 1 and the other 2.
void detail::TakeNonceCount(PInet Handle) {
    constexpr size_t kNoncesKept = 16;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.HostLock);
    THostInfo* record = FindHost(g, Handle);
    TZkMHeaderInfo& mine = Handle->AuthInfo;
    // Without a record no other handle can share the count, so the handle counts alone.
    if (record == nullptr) {
        ++mine.nc;
        return;
    }
    auto& counts = record->NonceCounts;
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& e) { return e.first == mine.nonce; });
    int32_t taken = mine.nc;
    if (it != counts.end()) {
        // The larger of both counts is used, so the number never falls behind what either side has
        // already sent.
        taken = std::max(taken, it->second);
        counts.erase(it);
    } else if (counts.size() >= kNoncesKept) {
        // Each use moves its nonce to the back, so the front entry is the one unused for longest;
        // at 16 entries it makes room.
        counts.erase(counts.begin());
    }
    mine.nc = taken + 1;
    counts.emplace_back(mine.nonce, mine.nc);
}

void FreeTimeOutSocketList() {
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    int64_t now = NowMs();
    // Going backwards, an erase moves only records that were already looked at. Records in use
    // stay however old they are.
    for (size_t i = g.ConnectList.size(); i-- > 0;) {
        TInet& r = *g.ConnectList[i];
        if (!r.IsUsed && now - r.LastUpdate > kPoolIdleMs) {
            ZkMCloseSocket(r.Socket);
            g.ConnectList.erase(g.ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void UpdateSocketList() { FreeTimeOutSocketList(); }

// Counts the origin's open sockets, both those in use and the idle ones that have not expired.
int32_t GetHostConnectCount(PInet Handle) {
    if (!Handle) return 0;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    int64_t now = NowMs();
    int32_t count = 0;
    for (const auto& r : g.ConnectList)
        if (r->Socket != INVALID_SOCKET && now - r->LastUpdate < kPoolIdleMs && SameProxy(*r, *Handle) &&
            SameOrigin(*r, *Handle))
            ++count;
    return count;
}

int32_t GetHostMaxConnectCount(PInet Handle) {
    if (!Handle) return 0;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.HostLock);
    THostInfo* record = FindHost(g, Handle);
    // Without a host record the handle's own setting is the limit.
    return record ? record->MaxConnect : Handle->cOPEN_CONNECT;
}

void DecreaseMaxConnect(PInet Handle) {
    if (!Handle) return;
    // Halved, but at least 1: 6 becomes 3, and 1 stays 1.
    int32_t limit = std::max(Handle->cOPEN_CONNECT / 2, 1);
    TInetGlobals& g = Globals();
    {
        // The inner block releases HostLock before PoolLock is taken, which keeps the rule that
        // these locks are never nested.
        TZkGuard lock(g.HostLock);
        if (THostInfo* record = FindHost(g, Handle)) record->MaxConnect = limit;
    }
    Handle->cOPEN_CONNECT = limit;
    TZkGuard lock(g.PoolLock);
    for (auto& r : g.ConnectList)
        if (SameOrigin(*r, *Handle)) r->cOPEN_CONNECT = limit;
}

int32_t GetAllowedNumberConnections(PInet Handle) {
    if (!Handle) return 0;
    // Fetched before PoolLock is taken, because it needs HostLock.
    int32_t maximum = GetHostMaxConnectCount(Handle);
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    int32_t used = 0;
    // Idle sockets do not count here, unlike in GetHostConnectCount, while another origin with the
    // same target does.
    for (const auto& r : g.ConnectList)
        if (r->IsUsed && SameProxy(*r, *Handle) && (SameOrigin(*r, *Handle) || SameTarget(*r, *Handle))) ++used;
    // Can be negative after the limit was lowered, so callers must test for 0 or less.
    return maximum - used;
}

// Waits until the origin has fewer connections than its limit allows. The first check is made even
// with a MaxWaitMs of 0; false means timeout or abort.
bool CheckMaxConnect(PInet Handle, int64_t MaxWaitMs) {
    if (!Handle) return false;
    int64_t deadline = NowMs() + std::max<int64_t>(MaxWaitMs, 0);
    for (int step = 0; step < kMaxPasses; ++step) {
        // Expired sockets are dropped before counting, or they would keep the limit reached
        // without being of use.
        FreeTimeOutSocketList();
        if (GetHostConnectCount(Handle) < GetHostMaxConnectCount(Handle)) return true;
        // One 1000 ms step, in slices that notice an abort.
        int64_t stepEnd = std::min(NowMs() + 1000, deadline);
        for (int slice = 0; slice < 100 && NowMs() < stepEnd; ++slice) {
            if (IsAborted(Handle)) return false;
            ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(stepEnd - NowMs(), 50)));
        }
        if (NowMs() >= deadline || IsAborted(Handle)) return false;
    }
    return false;
}

// Drops the idle sockets that lead to this origin or target through the same proxy; those in use
// by other handles stay open.
void CloseAllFreeHostConnect(PInet Handle) {
    if (!Handle) return;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    for (size_t i = g.ConnectList.size(); i-- > 0;) {
        TInet& r = *g.ConnectList[i];
        if (!r.IsUsed && SameProxy(r, *Handle) && (SameOrigin(r, *Handle) || SameTarget(r, *Handle))) {
            ZkMCloseSocket(r.Socket);
            g.ConnectList.erase(g.ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void UpdatePInet(PInet Handle) {
    if (!Handle || Handle->Socket == INVALID_SOCKET) return;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    for (auto& r : g.ConnectList)
        if (r->Socket == Handle->Socket) r->LastUpdate = Handle->LastUpdate;
}

TZkSocket ZkOpenSocket(int32_t Family, int32_t Type, int32_t Protocol) { return ZkMSocket(Family, Type, Protocol); }

// Closes the socket and drops its pool record under one lock. If the record stayed, it could offer
// a number that the system has meanwhile given to another connection.
void ZkCloseSocket(PInet Handle) {
    if (!Handle || Handle->Socket == INVALID_SOCKET) return;
    Handle->IsTunnel = false;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    for (size_t i = 0; i < g.ConnectList.size(); ++i) {
        if (g.ConnectList[i]->Socket == Handle->Socket) {
            ZkMCloseSocket(g.ConnectList[i]->Socket);
            g.ConnectList.erase(g.ConnectList.begin() + static_cast<std::ptrdiff_t>(i));
            Handle->Socket = INVALID_SOCKET;
            return;
        }
    }
    ZkMCloseSocket(Handle->Socket);
}

void ZkOnlyCloseSocket(TZkSocket& Socket) { ZkMCloseSocket(Socket); }

// Returns the socket to the pool: the record becomes idle, and the handle lets go of the socket
// without closing it. A socket that has no record is closed instead.
void ZkRemoveSocket(PInet Handle) {
    if (!Handle || Handle->Socket == INVALID_SOCKET) return;
    TInetGlobals& g = Globals();
    TZkGuard lock(g.PoolLock);
    for (auto& r : g.ConnectList) {
        if (r->Socket == Handle->Socket) {
            r->LastUpdate = Handle->LastUpdate;
            // Kept for the next user, who must know whether a CONNECT is still needed.
            r->IsTunnel = Handle->IsTunnel;
            r->IsUsed = false;
            Handle->Socket = INVALID_SOCKET;
            return;
        }
    }
    ZkMCloseSocket(Handle->Socket);
}

void ZkFreeConnect(PInet& Handle) {
    if (!Handle) return;
    // A socket still held is closed here and not pooled, so one that should be reused must go
    // through ZkRemoveSocket first.
    if (Handle->Socket != INVALID_SOCKET) ZkCloseSocket(Handle);
    Handle->StepConnect = 0;
    delete Handle;
    Handle = nullptr;
}

void TZkInetHandle::Reset(PInet Handle) {
    // Request, connection, session: at most four steps from any stage to freed.
    for (int step = 0; step < 5 && FHandle; ++step) InternetCloseHandle(FHandle);
    FHandle = Handle;
}

}  // namespace orbusta::MZkInet
