// Helpers shared by the source files of the HTTP/RTSP client (connection core, HTTP, RTSP,
// authentication). Not for callers outside the client. Same threading as the client: a
// handle on one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "ipcam/inet/MZkInetTypes.h"

namespace orbusta::MZkInet::detail {

// The largest response header the client accepts.
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The largest body the client reads into memory for its own use (RTSP descriptions, drained
// error pages).
inline constexpr size_t kMaxInternalBody = 1024 * 1024;

int64_t NowMs();
bool IsAborted(PInet Handle);
// Waits until the socket is readable (or writable) or Ms passed; true when it is.
bool WaitReadable(TZkSocket Socket, int64_t Ms);
bool WaitWritable(TZkSocket Socket, int64_t Ms);
// The same for the handle's socket, in slices of at most kAbortSliceMs, ending early when the
// handle is aborted (a poll step of the medium preset is 300 ms).
inline constexpr int64_t kAbortSliceMs = 20;
bool WaitReadable(PInet Handle, int64_t Ms);
bool WaitWritable(PInet Handle, int64_t Ms);
// The handle's poll step (cZKINET_SLEEP_TIME, at least 1 ms).
int64_t SleepStep(PInet Handle);

bool SameHostName(const std::string& A, const std::string& B);
// The current target (host lower-cased, a ":port" split off, port defaulted).
void CurrentTarget(PInet Handle, std::string& Host, uint16_t& Port);
// Server credentials go only to the host they were given for: the origin.
bool CredentialsAllowed(PInet Handle);
void DropServerCredentials(PInet Handle);

// Sends the whole text on the handle's socket, reconnecting on a broken socket as the send
// rules say; the byte count or -1.
int32_t SendText(PInet Handle, const std::string& Text);

// Whether Value holds a byte that would end or split a line of a request (CR, LF, NUL).
bool BreaksLine(const std::string& Value);
// Whether a user name can travel in a header: no control byte but the tab.
bool SafeHeaderValue(const std::string& Value);
// Whether a host (with an optional ":port") can stand in a URL, a request line and the Host
// line: no control byte, blank or URL delimiter ("/", "?", "#", "@", "\\", quote).
bool SafeHost(const std::string& Host);
// The request target as it is sent: bytes a URI may not hold (controls, blanks, quotes,
// non-ASCII, a "%" that begins no escape) percent-encoded, everything else kept, so a target
// that is already encoded comes out unchanged.
std::string EncodeTarget(const std::string& Target);
// Whether a request's head is only its own lines: each line ends with CR LF and holds no other
// CR, LF or NUL, the request line has exactly three words, a blank line ends the head.
bool WellFormedRequest(const std::string& Text);
// Refuses a request or connection before anything is sent: ErrCode becomes
// cZkInetErrUnsafeValue and the reason (which never quotes a password) goes to the log.
void RefuseUnsafe(PInet Handle, const std::string& Reason);
// Values that would add or split lines of a request are refused before any connection: true
// (after RefuseUnsafe) when Server is no safe host or UserName no safe header value.
bool RefuseConnectValues(PInet Handle, const std::string& Server, const std::string& UserName);
// The RTSP URL of a connection: "rtsp://" server [":" port] and the path, encoded as sent.
std::string RtspURL(const std::string& Server, uint16_t Port, const std::string& Path);
// Opens the CONNECT tunnel on a socket to the proxy when it is not open yet.
bool EnsureTunnel(PInet Handle);

enum TReadHead : uint8_t { rhOK, rhClosedEmpty, rhTimeout, rhError, rhTooLong, rhAborted, rhNotResponse };
// Receives one response header (over as many receives as it takes) within WaitRecv: Head
// ends with the blank line (or is everything received before the peer closed), Rest holds
// the bytes that followed it. Bytes that do not begin with Prefix ("HTTP/", "RTSP/") end it
// at once with rhNotResponse.
TReadHead ReadHead(PInet Handle, std::string& Head, std::string& Rest, const std::string& Prefix);
// The status code of a status line ("HTTP/1.1 200 OK"); -1 when the text is not one.
int32_t StatusLineCode(const std::string& Head, const std::string& ProtocolPrefix);
std::string StatusLineVersion(const std::string& Head);

// Clears the body bookkeeping before a response is read.
void ResetBody(PInet Handle);
// Sets the body framing from the header just read (Content-Length, chunked, bodiless).
void SetBodyFraming(PInet Handle, int32_t RawStatus, bool IsRtsp);
// Reads the rest of the body into Out (at most MaxBytes); true when it ended.
bool ReadBodyAll(PInet Handle, std::string& Out, size_t MaxBytes);
// Reads and drops the rest of the body; closes the socket when that fails.
bool DrainBody(PInet Handle);

int32_t AnalyseHttp(PInet Handle);
int32_t AnalyseRtsp(PInet Handle);

// Reads challenges of the given kind from a header text into Info; true when one was found.
bool ParseChallengeInto(const std::string& Header, bool Proxy, TZkMHeaderInfo& Info, std::string& Realm);

// Raises the handle's Digest nonce count by one, taken from its host's record when both hold
// the same nonce (under the record lock, so two handles never take one count).
void TakeNonceCount(PInet Handle);

}  // namespace orbusta::MZkInet::detail
