// Records of the suite's HTTP/RTSP client: the handle record TInet (session, connection and
// request at once), the authentication state, the per-origin host record, the name-cache
// record, the RTSP channel record, the time-out presets and the client's process-wide
// settings. A handle is used by one thread at a time; its Abort flag may be set from any
// thread. Host records and their locks live until the client shuts down.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/MZkThreadBase.h"
#include "foundation/net/MZkInetSettings.h"
#include "foundation/net/MZkSocket.h"
#include "platform/rtl/Streams.h"

namespace orbusta {

enum TZkConnectProtocol : uint8_t { zkcpHTTP, zkcpRTSP };

enum TZkMTypeAuth : uint8_t { zkmttaUnknow, zkmtaBasic, zkmtaDigest };

enum TZkRTSPTypeMedia : uint8_t { zkrtspVideo, zkrtspAudio };

// Authentication state of a server or a proxy. Password is never logged or shown.
struct TZkMHeaderInfo {
    std::string UserName;
    std::string Password;
    std::string realm;
    std::string algorithm;
    std::string qop;
    std::string nonce;
    std::string cnonce;
    int32_t nc = 0;
    // The server accepted an answer made with nonce (an answer other than 401 to a request
    // that carried it); only such a nonce is shared with the origin's other handles.
    bool Proven = false;
    TZkMTypeAuth TypeAuth = zkmttaUnknow;
    int32_t TryCount = 0;
    // Echoed unchanged in every Digest answer to the challenge that carried it.
    std::string opaque;
};

// One media channel of an RTSP session description.
struct TZkMChannelRTSP {
    std::string TypeMedia;  // "video", "audio", ...
    std::string Control;    // the channel's control attribute
    std::string Transport;  // the transport profile the server confirmed
    int32_t ClientPort = 0;
    int32_t ServerPort = 0;
    int32_t Index = -1;  // number among channels of its kind, -1 for other kinds
    bool IsPlay = false;
};

// The state of the chunked transfer decoder between reads: a small state machine that
// accepts the framing split at any byte.
struct TZkChunkState {
    enum TStage : uint8_t {
        csSize,
        csExtension,
        csSizeLF,
        csData,
        csDataCR,
        csDataLF,
        csTrailer,
        csTrailerLF,
        csDone,
        csError
    };
    TStage Stage = csSize;
    uint64_t Size = 0;        // size being read, then bytes left in the current chunk
    int32_t Digits = 0;       // hex digits of the size line so far
    int32_t TrailerLine = 0;  // characters of the current trailer line
};

// The handle record of the client. InternetConnect, HttpOpenRequest and RtspOpenRequest
// return the record they were given; InternetCloseHandle steps it back and frees it at the
// last step. Pool records are clones that own their socket; a handle only borrows the socket
// of the pool record it took.
struct TInet {
    TZkSocket Socket = INVALID_SOCKET;
    bool isStart = false;
    TZkConnectProtocol Protocol = zkcpHTTP;
    std::string Agent;
    std::string ProxyHost;
    uint16_t ProxyPort = 0;
    std::string ReceiverHost;
    uint16_t ReceiverPort = 0;
    std::string FileName;
    std::string OriginHost;
    uint16_t OriginPort = 0;
    std::string OriginFileName;
    TZkSockAddrIn SockAddr;
    std::string req;
    bool IsRedirect = false;
    int32_t RedirectCount = 0;
    bool IsServiceUnavailable = false;
    std::string Header;
    std::string Query;
    std::string Params;
    uint32_t ContentLength = 0;
    bool Chunked = false;
    uint32_t RemainingChunkSize = 0;
    std::string IncompleteChunkSize;
    uint32_t BytesRead = 0;
    TMemoryStream Buffer;
    std::string VersionProtocol;
    std::string Session;
    bool isKeepAlive = false;
    bool IsProxy = false;
    bool isAuthorize = false;
    std::unique_ptr<std::atomic<bool>> Abort;
    // A caller's flag honoured like Abort (not owned; null when none); it must outlive the
    // handle's use.
    const std::atomic<bool>* CallerAbort = nullptr;
    int32_t StepConnect = 0;
    int64_t ConnectTimeOut = 0;
    uint32_t ConnectTry = 0;
    int64_t WaitSend = 0;
    int64_t WaitRecv = 0;
    uint16_t DefaultPort = 0;
    int32_t ConnectCount = 0;
    int64_t CSeq = 0;
    int64_t LastUpdate = 0;
    bool IsUsed = false;
    bool IsCloseSocket = false;
    bool IsLocation = false;
    int32_t ErrCode = 0;
    TZkCriticalSection* CriticalSection = nullptr;  // the host record's, borrowed
    std::string URL;
    std::string ContentBase;
    std::string SessionNum;
    int32_t CurChannel = -1;
    int32_t ChannelCount = 0;
    std::vector<TZkMChannelRTSP> ChannelRTSP;
    TZkMHeaderInfo AuthInfo;
    TZkMHeaderInfo ProxyInfo;
    int32_t cOPEN_CONNECT = 0;
    int32_t cTRY_READ = 0;
    int32_t cADD_CONNECT = 0;
    int32_t cZKINET_CONNECT_TIMEOUT = 0;
    int32_t cZKINET_CONNECT_TRY = 0;
    int32_t cZKINET_WAIT_RECV = 0;
    int32_t cZKINET_WAIT_SEND = 0;
    int32_t cZKINET_SLEEP_TIME = 0;
    int32_t cZKINET_READ_TRY = 0;

    // Body bookkeeping of the current response, so that only a socket whose response was
    // read to its end is reused.
    bool HasContentLength = false;  // the response named its length
    int64_t BodyLength = -1;        // that length (64-bit), -1 when not named
    uint64_t BodyDone = 0;          // body bytes handed out (64-bit count of BytesRead)
    bool IsBodyEnd = true;          // no unread response bytes wait on the socket
    bool IsPeerClosed = false;      // the peer closed the socket during this response
    TZkChunkState ChunkState;
    // A CONNECT tunnel through the proxy is open on this socket.
    bool IsTunnel = false;
    // The last answer redirected to a target this client does not follow (another scheme).
    bool IsForeignLocation = false;
};
using PInet = TInet*;

// The per-origin record: current target after redirects, protocol state, waits and the lock
// that serialises connection set-up to the origin (owned here).
struct THostInfo {
    TZkConnectProtocol Protocol = zkcpHTTP;  // part of the key with the origin
    std::string Host;
    uint16_t Port = 0;
    std::string OriginHost;
    uint16_t OriginPort = 0;
    std::string OriginFileName;
    bool isKeepAlive = false;
    bool IsProxy = false;
    bool isAuthorize = false;
    bool IsCloseSocket = false;
    TZkMHeaderInfo AuthInfo;
    TZkMHeaderInfo ProxyInfo;
    // The highest Digest count taken for each of the origin's recent nonces, newest last: the
    // handles to one origin may answer with different nonces at once, and a count is never
    // sent twice with one nonce.
    std::vector<std::pair<std::string, int32_t>> NonceCounts;
    std::string VersionProtocol;
    int64_t WaitConnect = 0;
    int64_t WaitSend = 0;
    int64_t WaitRecv = 0;
    int32_t MaxConnect = 0;
    // Serialises connection set-up to the origin (taking a pooled socket or connecting), so
    // that handles to one origin do not open more connections than it allows; it guards no
    // field here (those are under the client's host lock). Taken before the pool, host and
    // name-cache locks; no callback runs under it.
    std::unique_ptr<TZkCriticalSection> CriticalSection;
};
using PHostInfo = THostInfo*;

// One cached name lookup: the host text and its IPv4 address (network byte order).
struct TLookupInfo {
    std::string Host;
    uint32_t InAddr = 0;
};
using PLookupInfo = TLookupInfo*;

// Fills the nine preset fields of the handle from the preset; other values change nothing.
void SetInetTimeOut(PInet Handle, TZkTimeOut TimeOut);

}  // namespace orbusta
