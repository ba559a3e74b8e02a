// The suite's own HTTP/1.x and RTSP/1.0 client, in the shape of the platform's WinInet calls
// (open a session, connect, open a request, send, query the status, read, close) on plain
// sockets. One TInet record serves as session, connection and request handle; the
// process-wide pool owns every connected socket (a handle borrows the one it took), the
// host list keeps per-origin state and the name cache keeps successful lookups. A handle is
// used by one thread at a time; the lists are thread-safe; the idle sweep runs on the main
// thread's loop. Nothing here raises: results are Boolean, null, -1 or a status.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/net/MZkInetUtils.h"
#include "ipcam/inet/MZkInetTypes.h"

namespace orbusta::MZkInet {

// Services of InternetConnect.
inline constexpr uint32_t INTERNET_SERVICE_HTTP = 3;
inline constexpr uint32_t INTERNET_SERVICE_RTSP = 4;
// Options of InternetSetOption.
inline constexpr uint32_t INTERNET_OPTION_USERNAME = 28;
inline constexpr uint32_t INTERNET_OPTION_PASSWORD = 29;
inline constexpr uint32_t INTERNET_OPTION_PROXY_USERNAME = 43;
inline constexpr uint32_t INTERNET_OPTION_PROXY_PASSWORD = 44;
// What callers pass as flags and info level (not examined).
inline constexpr uint32_t INTERNET_FLAGS_DEFAULT = 0x4400000;
inline constexpr uint32_t HTTP_QUERY_STATUS_CODE_NUMBER = 0x20000013;
// ErrCode of a connection or request refused because a value (a host, a user name, a server's
// value copied into the next request) would break a request line or header line.
inline constexpr int32_t cZkInetErrUnsafeValue = -2;
// Idle pool sockets older than this are neither reused nor kept by the sweep.
inline constexpr int64_t kPoolIdleMs = 10000;
// Period of the idle sweep.
inline constexpr uint32_t kSweepPeriodMs = 60000;

// ---------------------------------------------------------------------------------------------
// Sessions and connections.

// A new session handle (medium preset, step 1). Proxy: "host" (port 8080) or "host:port".
PInet InternetOpen(const std::string& Agent, uint32_t AccessType, const std::string& Proxy,
                   const std::string& ProxyBypass, uint32_t Flags);
// Options 28/29 set the server's user and password, 43/44 the proxy's (the first Length
// characters of Value); other options answer false. The request text is rebuilt either way.
bool InternetSetOption(PInet Handle, uint32_t Option, const char* Value, uint32_t Length);
bool InternetSetOption(PInet Handle, uint32_t Option, const std::string& Value);
// Connects the handle to Server:Port (service 3 HTTP, 4 RTSP); the handle, or null (then the
// handle is back at step 1).
PInet InternetConnect(PInet Handle, const std::string& Server, uint16_t Port, const std::string& UserName,
                      const std::string& Password, uint32_t Service, uint32_t Flags, uintptr_t Context);
// Steps the handle back: 4 -> 2 (socket kept only when the response was read to its end and
// may be reused), 3 -> 2 (socket closed), 2 -> 1, 1 -> freed (socket back to the pool) and
// Handle := null. False only for null.
bool InternetCloseHandle(PInet& Handle);
// Obtains a socket for the handle (pool or parallel connect) under the host's lock.
bool ZkSetConnect(PInet Handle);
uint16_t GetDefaultPort(TZkConnectProtocol Protocol);
// Splits "host:port" (port 0 when not a number); a port of 0 becomes DefaultPort. True when
// a colon was found.
bool GetSeparationHostPort(std::string& Host, uint16_t& Port, uint16_t DefaultPort);

// ---------------------------------------------------------------------------------------------
// Send and receive.

// False at once when aborted; else whether the whole text went out.
bool SendRequest(PInet Handle, const std::string& Text);
// Sends the whole text (reconnecting on a broken socket, through the proxy tunnel when one is
// set); the byte count or -1.
int32_t ZkSendSocket(PInet Handle, const std::string& Text);
// Body bytes of the current response, chunk framing removed. True with Read = 0 when nothing
// arrived before the receive wait passed or the body has ended; false without a socket, on
// abort, on a socket error, on malformed chunk framing and when the peer closed before the
// announced length arrived.
bool InternetReadFile(PInet Handle, void* Buffer, uint32_t Size, uint32_t& Read);

// ---------------------------------------------------------------------------------------------
// Sockets and names (also used by the streaming components).

// Connects Socket to Address; with TimeOut > 0 the connect waits at most that long (and the
// socket's receive time-out is set to it), the socket ending up blocking; with 0 one blocking
// connect. True when connected (a refused connect is a failure).
bool ZkCreateSocket(TZkSocket Socket, const TZkSockAddrIn& Address, uint32_t TimeOut);
using orbusta::ZkSetTimeOut;
// IPv4 address (network byte order) of a dotted address or the first address of a name; 0
// when it does not resolve. The same answer as the shared name lookup.
uint32_t LookupName(const std::string& Host);
// LookupName through the process-wide cache (successful lookups only are kept).
uint32_t ZkLookupName(const std::string& Host);
std::string GetLocalHostAddress();

// ---------------------------------------------------------------------------------------------
// Pool and host records.

// Copies the host record of the handle's origin into it (target, version, flags,
// authentication state without credentials, waits, lock); false (and defaults) without one.
bool LoadHostProperty(PInet Handle);
// Stores the handle's state in its origin's record (made when missing) and lends the handle
// the record's lock.
void SaveHostProperty(PInet Handle);
// Closes and removes every idle pool record whose last use is more than 10000 ms ago.
void FreeTimeOutSocketList();
// The sweep timer's callback.
void UpdateSocketList();
// Pool records with a socket, used less than 10000 ms ago, same proxy and origin.
int32_t GetHostConnectCount(PInet Handle);
int32_t GetHostMaxConnectCount(PInet Handle);
// Halves the origin's connection limit (at least 1) after a "too many connections" answer.
void DecreaseMaxConnect(PInet Handle);
int32_t GetAllowedNumberConnections(PInet Handle);
// Waits in 1000 ms steps, sweeping each time, until fewer connections than allowed are open;
// gives up on abort or after MaxWaitMs. True when below the limit.
bool CheckMaxConnect(PInet Handle, int64_t MaxWaitMs = 30000);
// Closes every idle pool record of the handle's proxy whose origin or target is the handle's.
void CloseAllFreeHostConnect(PInet Handle);
// Gives the pool record of the handle's socket the handle's LastUpdate.
void UpdatePInet(PInet Handle);
TZkSocket ZkOpenSocket(int32_t Family, int32_t Type, int32_t Protocol);
// Closes the handle's socket: the pool record that owns it is closed and removed.
void ZkCloseSocket(PInet Handle);
// Closes a socket that no pool record owns.
void ZkOnlyCloseSocket(TZkSocket& Socket);
// Gives the handle's socket back to its pool record (idle, stamped with LastUpdate).
void ZkRemoveSocket(PInet Handle);
// Frees a record made by InternetOpen (its socket must have been handed back or closed).
void ZkFreeConnect(PInet& Handle);

// ---------------------------------------------------------------------------------------------
// HTTP requests and responses.

// Prepares a request on the connected handle (object "/" when empty); returns the handle.
PInet HttpOpenRequest(PInet Handle, const std::string& Verb, const std::string& ObjectName,
                      const std::string& Version = "", const std::string& Referrer = "",
                      const char* const* AcceptTypes = nullptr, uint32_t Flags = INTERNET_FLAGS_DEFAULT,
                      uintptr_t Context = 0);
// Sends the prepared request (opening the proxy tunnel first when needed).
bool HttpSendRequest(PInet Handle, const std::string& Headers = "", uint32_t HeadersLength = 0,
                     const void* Optional = nullptr, uint32_t OptionalLength = 0);
// Receives the response; follows redirects (at most 4 on a handle) and answers one 401 and
// one 407 in a row, always repeating as GET. True when a response was read that is neither a
// 503 nor a redirect to be followed: a redirect back to the current or the original target is
// not followed and comes back as true with its 30x status. False with status 0 once 4 redirects
// were followed on the handle; false with its 30x status for a redirect to another scheme.
bool HttpQueryInfo(PInet Handle, uint32_t InfoLevel, uint32_t& Status, uint32_t& Index);
// One response receive (header over as many receives as it takes, within the receive wait);
// status 504 when nothing came in time.
bool QueryInfo(PInet Handle, uint32_t InfoLevel, uint32_t& Status, uint32_t& Index);
std::string CreateHeaderHTTP(PInet Handle);
// True when the URL answers 200 after redirects and at most one authorisation round (whose
// status is read).
bool CheckHTTP_URL(const std::string& Agent, const std::string& URL, const std::string& UserName,
                   const std::string& Password, TZkTimeOut TimeOut, uint16_t DefaultPort);
// True when the server answers a HEAD request with any status. Abort (may be null; set from
// any thread) ends the check within a few milliseconds, as false.
bool CheckConnect(const std::string& Agent, const std::string& URL, const std::string& UserName,
                  const std::string& Password, TZkTimeOut TimeOut, uint16_t DefaultPort,
                  const std::atomic<bool>* Abort = nullptr);
// The value of header line Name (case-insensitive, at a line start), trimmed; "" when absent.
std::string GetHeaderValue(const std::string& Header, const std::string& Name);
// Removes chunk framing in place from Count bytes: returns the data bytes left at the front
// of Data, or -1 for malformed framing (then the state stays in error). Chunk extensions and
// trailers are skipped; the state survives a split at any byte.
int32_t ZkDecodeChunks(TZkChunkState& State, uint8_t* Data, int32_t Count);

// ---------------------------------------------------------------------------------------------
// Authentication.

// Lower-case hex MD5 of the text's bytes.
std::string Md5HexOfString(const std::string& Text);
// The raw value (quotes kept) of auth parameter Name in a challenge text; quoted values may
// hold commas. "" when absent.
std::string GetAuthParamValue(const std::string& Text, const std::string& Name);
std::string Unquote(const std::string& Text);
// Reads the challenge of the last response (server Digest, server Basic, proxy Digest, proxy
// Basic, the first found) into AuthInfo or ProxyInfo; returns its realm ("" without one).
std::string ParseAuthChallenge(PInet Handle);
std::string MakeClientNonce(PInet Handle);
// The count as 8 hex digits.
std::string FormatNonceCount(int32_t N);
// The server's "Authorization: ..." line for the handle's request (method Query, uri
// FileName), from the last challenge or the stored state; "" when there is nothing to answer.
std::string BuildAuthorizationHeader(PInet Handle);
// The same for another method and uri (RTSP requests).
std::string BuildAuthorizationHeader(PInet Handle, const std::string& Method, const std::string& Uri);
// The proxy's "Proxy-Authorization: ..." line for the CONNECT request; "" when none is due.
std::string BuildProxyAuthorizationHeader(PInet Handle, const std::string& Method, const std::string& Uri);

// ---------------------------------------------------------------------------------------------
// RTSP requests.

// URL := "rtsp://" server [":" port] path (no credentials), then InternetConnect (RTSP).
PInet RtspInternetConnect(PInet Handle, const std::string& Server, uint16_t Port, const std::string& Password,
                          const std::string& UserName, const std::string& Path);
PInet RtspOpenRequest(PInet Handle, const std::string& Method);
bool RtspSendRequest(PInet Handle);
bool RtspQueryInfo(PInet Handle, uint32_t InfoLevel, uint32_t& Status, uint32_t& Index);
// Open, send and read one request, with one authorisation round when credentials are set;
// true for status 200, and for a 401 only when no credentials could be sent (a server is
// there); a 401 to the credentials is false. The handle is back at the connected step.
bool SendRTSPCmd(PInet Handle, const std::string& Method);
std::string CreateHeaderRTSP(PInet Handle);
// CSeq + 1 and its "CSeq: n" line.
std::string NextSeq(PInet Handle);
// True when OPTIONS and then DESCRIBE succeed on the URL. Abort (may be null) ends every wait
// of the check once raised, and the check answers false.
bool CheckRTSP_URL(const std::string& Agent, const std::string& URL, const std::string& UserName,
                   const std::string& Password, TZkTimeOut TimeOut, uint16_t Port,
                   const std::atomic<bool>* Abort = nullptr);

// ---------------------------------------------------------------------------------------------

// Owns a handle from InternetOpen and closes it through every step when it goes.
class TZkInetHandle {
public:
    explicit TZkInetHandle(PInet Handle = nullptr) : FHandle(Handle) {}
    ~TZkInetHandle() { Reset(); }
    TZkInetHandle(const TZkInetHandle&) = delete;
    TZkInetHandle& operator=(const TZkInetHandle&) = delete;
    TZkInetHandle(TZkInetHandle&& Other) noexcept : FHandle(Other.FHandle) { Other.FHandle = nullptr; }
    TZkInetHandle& operator=(TZkInetHandle&& Other) noexcept {
        if (this != &Other) {
            Reset(Other.FHandle);
            Other.FHandle = nullptr;
        }
        return *this;
    }

    PInet Get() const { return FHandle; }
    PInet operator->() const { return FHandle; }
    explicit operator bool() const { return FHandle != nullptr; }
    void Reset(PInet Handle = nullptr);

private:
    PInet FHandle;
};

}  // namespace orbusta::MZkInet

namespace orbusta {
// The streaming components connect their sockets through the client's routine.
using MZkInet::ZkCreateSocket;
}  // namespace orbusta
