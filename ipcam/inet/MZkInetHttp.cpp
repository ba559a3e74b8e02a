// HTTP requests and responses of the client: request text, response receipt and analysis,
// redirects, challenge rounds, chunk decoding and the reachability checks.
#include <algorithm>
#include <cstring>

#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkInetPrivate.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Forms.h"

namespace orbusta::MZkInet {

using namespace detail;

namespace {

// Redirects a handle follows before the next one fails.
constexpr int32_t kMaxRedirects = 4;
// The longest chunk-size line (extensions included) and trailer line accepted.
constexpr int32_t kMaxChunkLine = 4096;
// Chunk sizes above this are taken as malformed (no real body is that large).
constexpr uint64_t kMaxChunkSize = uint64_t(1) << 40;

// Statuses the analysis recognises, in the order they are looked for; others read as 0.
constexpr int32_t kHttpStatuses[] = {100, 301, 200, 302, 303, 304, 305, 307, 400, 401,
                                     404, 403, 405, 407, 408, 411, 500, 501, 505, 503};

// 305 is in kHttpStatuses but not here: AnalyseHttp marks the handle as proxied for it and no new
// request is made. A 308 is not in that table, reads as 0 and so is not followed either.
bool IsRedirectStatus(uint32_t S) { return S == 301 || S == 302 || S == 303 || S == 307; }

// The search is case-sensitive. A caller that wants any case passes upper-cased text and needle,
// as AnalyseHttp does for "CONNECTION: CLOSE".
bool ContainsText(const std::string& Text, const char* Needle) { return Text.find(Needle) != std::string::npos; }

int HexDigit(uint8_t C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// Port 0 stands for "none given".
uint16_t EffectivePort(uint16_t Port, uint16_t Default) { return Port != 0 ? Port : Default; }

// Takes one byte of the chunk framing around the data: the size line and its extensions, the
// line ends and the trailer. False when the byte breaks the framing.
bool StepChunkFraming(TZkChunkState& S, uint8_t C) {
    using St = TZkChunkState;
    // A size of 0 marks the last chunk, so the trailer follows instead of data. TrailerLine is
    // zeroed because the extension stage may have used it as its own counter.
    auto endSizeLine = [&S] {
        if (S.Size == 0) {
            S.Stage = St::csTrailer;
            S.TrailerLine = 0;
        } else {
            S.Stage = St::csData;
        }
    };
    switch (S.Stage) {
        case St::csSize: {
            int d = HexDigit(C);
            if (d >= 0) {
                // Digits arrive one at a time, high digit first: "1A" gives 1, then 1 * 16 + 10 =
                // 26. The limit is checked after each digit, so Size is at most 2^40 before the
                // next multiplication and 64 bits cannot overflow. The digit count also stops an
                // endless run of leading zeros.
                S.Size = S.Size * 16 + uint64_t(d);
                return ++S.Digits <= 16 && S.Size <= kMaxChunkSize;
            }
            // At least one digit is required, so an empty size line breaks the framing instead of
            // passing for the last chunk.
            if (S.Digits == 0) return false;
            // A blank after the digits is treated like ";", so a padded size such as "1a  " passes
            // and the rest of the line is skipped.
            if (C == ';' || C == ' ' || C == '\t') {
                S.Stage = St::csExtension;
                // TrailerLine does double duty: here it counts the extension bytes against
                // kMaxChunkLine.
                S.TrailerLine = 0;
            } else if (C == '\r') {
                S.Stage = St::csSizeLF;
            } else if (C == '\n') {
                // A bare LF is accepted as a line end here, as it is after the data and in the
                // trailer. A CR, however, must be followed by LF.
                endSizeLine();
            } else {
                return false;
            }
            return true;
        }
        case St::csExtension:
            if (C == '\r') S.Stage = St::csSizeLF;
            else if (C == '\n') endSizeLine();
            else return ++S.TrailerLine <= kMaxChunkLine;
            return true;
        case St::csSizeLF:
            if (C != '\n') return false;
            endSizeLine();
            return true;
        case St::csDataCR:
            if (C == '\r') {
                S.Stage = St::csDataLF;
            } else if (C == '\n') {
                // Size needs no reset, since ZkDecodeChunks leaves csData when Size has counted
                // down to 0. Digits must be cleared, or the next size line would inherit the old
                // count and its checks would be wrong.
                S.Stage = St::csSize;
                S.Digits = 0;
            } else {
                return false;
            }
            return true;
        case St::csDataLF:
            if (C != '\n') return false;
            S.Stage = St::csSize;
            S.Size = 0;
            S.Digits = 0;
            return true;
        // TrailerLine holds the length of the current trailer line, and a line of length 0 ends
        // the body. With "X: 1", CR LF, CR LF, the first line end finds 4 and stays in the
        // trailer; the second finds 0 and moves to csDone.
        case St::csTrailer:
            if (C == '\r') {
                S.Stage = St::csTrailerLF;
            } else if (C == '\n') {
                if (S.TrailerLine == 0) S.Stage = St::csDone;
                S.TrailerLine = 0;
            } else {
                return ++S.TrailerLine <= kMaxChunkLine;
            }
            return true;
        case St::csTrailerLF:
            if (C != '\n') return false;
            S.Stage = S.TrailerLine == 0 ? St::csDone : St::csTrailer;
            S.TrailerLine = 0;
            return true;
        case St::csData:
        case St::csDone:
        case St::csError: break;  // not framing bytes: the caller handles these stages
    }
    return true;
}

// Applies a "Location:" value: a new target (resolved against the current one when
// relative) when it differs from both the current target and the origin.
void ResolveLocation(PInet H, const std::string& Value) {
    // Both flags are cleared first, so the early returns below leave a definite result: a foreign
    // target sets IsForeignLocation, and a target that is not taken leaves both false.
    H->IsLocation = false;
    H->IsForeignLocation = false;
    std::string target = Trim(Value);
    uint16_t def = H->DefaultPort != 0 ? H->DefaultPort : GetDefaultPort(H->Protocol);
    std::string host, path;
    uint16_t port = 0;
    std::string currentHost;
    uint16_t currentPort = 0;
    CurrentTarget(H, currentHost, currentPort);
    if (target.rfind("//", 0) == 0) target = "http:" + target;
    size_t scheme = target.find("://");
    if (scheme != std::string::npos) {
        std::string name = LowerCase(target.substr(0, scheme));
        if (name != (H->Protocol == zkcpRTSP ? "rtsp" : "http")) {
            H->IsForeignLocation = true;  // another scheme (https, ftp, file, ...): not followed
            return;
        }
        ParseURL2(target, host, path, port, def);
        // A host that would break the Host line or the URL is not followed either.
        if (host.empty() || !SafeHost(host)) {
            H->IsForeignLocation = true;
            return;
        }
    } else {
        host = currentHost;
        port = currentPort;
        if (!target.empty() && target[0] == '/') {
            path = target;
        } else {
            // Relative values are resolved against the current path without its query or fragment.
            // With FileName "/cam/view.cgi?id=1", "?id=2" gives "/cam/view.cgi?id=2" and "img.jpg"
            // gives "/cam/img.jpg".
            std::string base = H->FileName.substr(0, H->FileName.find_first_of("?#"));
            if (!target.empty() && target[0] == '?') path = base + target;
            else path = base.substr(0, base.rfind('/') + 1) + target;
        }
    }
    if (path.empty()) path = "/";
    // The port must be filled in before the comparisons below, or a URL without a port would look
    // different from the same target with its default port.
    port = EffectivePort(port, def);
    bool sameCurrent = SameHostName(host, currentHost) && path == H->FileName && port == currentPort;
    // Copies are split and defaulted here, so the handle's own origin fields stay as they were
    // set.
    std::string originHost = H->OriginHost;
    uint16_t originPort = H->OriginPort;
    GetSeparationHostPort(originHost, originPort, def);
    bool sameOrigin = SameHostName(host, originHost) && path == H->OriginFileName && port == originPort;
    // This breaks loops. If "/a" leads to "/b" and "/b" points back to "/a", the second step
    // matches the origin, IsLocation stays false and QueryInfo hands the 302 to its caller as an
    // ordinary answer.
    if (sameCurrent || sameOrigin) return;
    H->IsLocation = true;
    // Credentials were given for the host they were set for: another host never gets them.
    if (!SameHostName(host, currentHost)) DropServerCredentials(H);
    H->ReceiverHost = host;
    H->ReceiverPort = port;
    H->FileName = path;
}

}  // namespace

namespace detail {

// Turns the header stored by QueryInfo into handle state: version, persistence, body framing,
// redirect target and challenge counters. Returns the recognised status, or 0 for one outside
// kHttpStatuses.
int32_t AnalyseHttp(PInet H) {
    std::string version = StatusLineVersion(H->Header);
    std::string upper = UpperCase(H->Header);
    // Cleared for each response, so a close asked for by an earlier answer does not carry over.
    H->IsCloseSocket = false;
    if (version == "HTTP/1.1") {
        // CreateHeaderHTTP writes VersionProtocol into the request line, so later requests use the
        // version the server answered with. A version not listed here falls back to HTTP/1.1
        // below.
        H->VersionProtocol = version;
        H->isKeepAlive = true;
    } else if (version == "HTTP/1.0") {
        H->VersionProtocol = version;
        H->IsCloseSocket = true;
        H->isKeepAlive = ContainsText(upper, "CONNECTION: KEEP-ALIVE");
    } else if (version == "HTTP/0.9") {
        H->VersionProtocol = version;
        H->isKeepAlive = false;
        H->IsCloseSocket = true;
    } else {
        H->VersionProtocol = "HTTP/1.1";
        H->isKeepAlive = true;
    }
    int32_t raw = StatusLineCode(H->Header, "HTTP/");
    int32_t status = 0;
    for (int32_t code : kHttpStatuses)
        if (code == raw) status = code;
    // Framing uses the raw code, not the filtered one: a 204 reads as status 0 for the caller, but
    // the framing still has to see 204 to know that no body follows.
    SetBodyFraming(H, raw, false);
    std::string location = GetHeaderValue(H->Header, "Location");
    if (!location.empty()) ResolveLocation(H, location);
    else H->IsLocation = false;
    if (status == 200) H->isKeepAlive = ContainsText(H->Header, "Connection: Keep-Alive");
    if (status == 305) H->IsProxy = true;
    // From now on CreateHeaderHTTP may add an Authorization line, provided a user name, a known
    // scheme and the origin host are there too.
    if (status == 401) H->isAuthorize = true;
    if (ContainsText(upper, "CONNECTION: CLOSE")) H->IsCloseSocket = true;
    // The retry counters count challenges in a row.
    if (status != 401) H->AuthInfo.TryCount = 0;
    if (status != 407) H->ProxyInfo.TryCount = 0;
    // A positive nc means a Digest count has been used on this handle. Any parsed status but 401
    // then counts as proof that the credentials were accepted. The raw code is tested, so statuses
    // outside the table count as well.
    if (raw > 0 && raw != 401 && H->AuthInfo.nc > 0) H->AuthInfo.Proven = true;
    SaveHostProperty(H);
    return status;
}

}  // namespace detail

// Returns the value of the first line whose whole name matches in any case. A missing header and
// an empty value both give "", so callers cannot tell them apart.
std::string GetHeaderValue(const std::string& Header, const std::string& Name) {
    std::string lowerName = LowerCase(Name);
    size_t pos = 0;
    for (int line = 0; line < 10000 && pos < Header.size(); ++line) {
        size_t end = Header.find('\n', pos);
        std::string text = Header.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        size_t colon = text.find(':');
        if (colon != std::string::npos && LowerCase(Trim(text.substr(0, colon))) == lowerName)
            return Trim(text.substr(colon + 1));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return "";
}

// Decodes in place: the data bytes move to the front of Data and their count is returned. S
// carries the position between calls, so a chunk or its size line may be split anywhere. For "5",
// CR LF, "hello", CR LF, "0", CR LF, CR LF it returns 5 with the stage at csDone. A result of 0
// can mean that the piece held only framing, so the end shows in S.Stage, not in the count.
int32_t ZkDecodeChunks(TZkChunkState& S, uint8_t* Data, int32_t Count) {
    using St = TZkChunkState;
    // A framing error is final for this state: later calls fail too, since the position in the
    // stream is lost.
    if (S.Stage == St::csError) return -1;
    int32_t write = 0;
    for (int32_t read = 0; read < Count;) {
        if (S.Stage == St::csDone) break;  // nothing after the last chunk belongs to the body
        if (S.Stage == St::csData) {
            // The minimum is taken in 64 bits because a chunk may be larger than an int32_t holds.
            // The result is bounded by Count - read, so the cast is exact.
            int32_t n = static_cast<int32_t>(std::min<uint64_t>(S.Size, uint64_t(Count - read)));
            // write never passes read, but the two ranges may overlap, which calls for memmove
            // rather than memcpy.
            if (write != read) std::memmove(Data + write, Data + read, static_cast<size_t>(n));
            write += n;
            read += n;
            S.Size -= uint64_t(n);
            if (S.Size == 0) S.Stage = St::csDataCR;
            continue;
        }
        if (!StepChunkFraming(S, Data[read++])) {
            S.Stage = St::csError;
            return -1;
        }
    }
    return write;
}

PInet HttpOpenRequest(PInet Handle, const std::string& Verb, const std::string& ObjectName, const std::string& Version,
                      const std::string& Referrer, const char* const* AcceptTypes, uint32_t Flags, uintptr_t Context) {
    (void)Version;
    (void)Referrer;
    (void)AcceptTypes;
    (void)Flags;
    (void)Context;
    if (!Handle) return nullptr;
    // Unread bytes of an earlier response would be taken for this one's answer.
    if (!Handle->IsBodyEnd) ZkCloseSocket(Handle);
    // Per-response state is reset before the request text is built, so nothing of the previous
    // exchange shows in the new one.
    Handle->IsBodyEnd = true;
    Handle->Buffer.Clear();
    Handle->BytesRead = 0;
    Handle->RemainingChunkSize = 0;
    Handle->IncompleteChunkSize.clear();
    Handle->IsLocation = false;
    Handle->IsRedirect = false;
    // ObjectName may be a reference to Handle->FileName itself, as in HttpQueryInfo. The
    // conditional builds a separate string first, so the assignment is sound in that case too.
    Handle->FileName = ObjectName.empty() ? "/" : ObjectName;
    // The first path asked for is kept as the origin; ResolveLocation compares redirects with it
    // to detect a way back.
    if (Handle->OriginFileName.empty()) Handle->OriginFileName = Handle->FileName;
    Handle->Query = Verb;
    Handle->Params.clear();
    GetSeparationHostPort(Handle->ReceiverHost, Handle->ReceiverPort, 80);
    LoadHostProperty(Handle);
    // Built last, because it reads the verb, path, host, port and parameters set above and the
    // state loaded from the host record. Changes to those fields after this line do not reach the
    // request.
    Handle->req = CreateHeaderHTTP(Handle);
    Handle->StepConnect = 3;
    return Handle;
}

bool HttpSendRequest(PInet Handle, const std::string& Headers, uint32_t HeadersLength, const void* Optional,
                     uint32_t OptionalLength) {
    (void)Headers;
    (void)HeadersLength;
    (void)Optional;
    (void)OptionalLength;
    if (!Handle) return false;
    return SendRequest(Handle, Handle->req);
}

// Reads and analyses one answer without following anything. False with IsRedirect set asks
// HttpQueryInfo to follow; Status may hold a code even when the result is false.
bool QueryInfo(PInet Handle, uint32_t InfoLevel, uint32_t& Status, uint32_t& Index) {
    (void)InfoLevel;
    (void)Index;
    Status = 0;
    if (!Handle) return false;
    Handle->StepConnect = 4;
    if (Handle->Socket == INVALID_SOCKET) return false;
    Handle->Header.clear();
    ResetBody(Handle);
    Handle->IsForeignLocation = false;
    std::string head, rest;
    TReadHead result = rhError;
    for (int attempt = 0; attempt < 2; ++attempt) {
        result = ReadHead(Handle, head, rest, Handle->Protocol == zkcpRTSP ? "RTSP/" : "HTTP/");
        // A repeat is made only when the peer closed without sending a byte, and only once. A
        // timeout or a partial header ends the loop, as the server may already have acted on the
        // request.
        if (result != rhClosedEmpty || attempt > 0 || Handle->req.empty()) break;
        // A kept-alive socket the server had closed: once more on a fresh connection.
        ZkCloseSocket(Handle);
        // If reconnecting or resending fails, result still holds rhClosedEmpty, so the failure
        // branch below handles it.
        if (!ZkSetConnect(Handle) || SendText(Handle, Handle->req) < 0) break;
        ResetBody(Handle);
    }
    Handle->StepConnect = 4;
    Handle->LastUpdate = NowMs();
    if (result != rhOK) {
        Handle->ErrCode = -1;
        // A timeout is reported as 504 although no such answer came, which lets the caller tell it
        // from other failures, where Status stays 0.
        if (result == rhTimeout) Status = 504;
        ZkCloseSocket(Handle);
        Handle->IsBodyEnd = true;
        return false;
    }
    Handle->Header = head;
    Handle->Buffer.Clear();
    // Bytes received together with the header already belong to the body. They go into Buffer,
    // rewound to the start, so that body reads get them before anything new from the socket.
    if (!rest.empty()) Handle->Buffer.WriteBuffer(rest.data(), static_cast<int64_t>(rest.size()));
    Handle->Buffer.SetPosition(0);
    // Not a response at all (random bytes, another protocol): a failure.
    if (StatusLineCode(head, Handle->Protocol == zkcpRTSP ? "RTSP/" : "HTTP/") < 0) {
        Handle->ErrCode = 0;
        Handle->Buffer.Clear();
        ZkCloseSocket(Handle);
        Handle->IsBodyEnd = true;
        return false;
    }
    int32_t status = Handle->Protocol == zkcpRTSP ? AnalyseRtsp(Handle) : AnalyseHttp(Handle);
    Status = static_cast<uint32_t>(status);
    Handle->ErrCode = status;
    Handle->IsServiceUnavailable = status == 503;
    if (status == 503 && ContainsText(Handle->Header, "many connections")) DecreaseMaxConnect(Handle);
    Handle->IsRedirect = Handle->IsLocation && IsRedirectStatus(Status);
    // These answers end the exchange, so the socket is closed instead of reading the body. For a
    // 302 to an https address IsRedirect stays false: the caller gets false with Status 302 and
    // nothing is followed.
    if (Handle->IsRedirect || status == 503 || (Handle->IsForeignLocation && IsRedirectStatus(Status))) {
        ZkCloseSocket(Handle);
        Handle->IsBodyEnd = true;
        return false;
    }
    return true;
}

// Repeats QueryInfo until an answer is final, sending the follow-up request itself after a
// redirect or a challenge. The request must already have been sent with HttpSendRequest.
bool HttpQueryInfo(PInet Handle, uint32_t InfoLevel, uint32_t& Status, uint32_t& Index) {
    Status = 0;
    if (!Handle) return false;
    // Each pass either returns or uses up a redirect or a challenge round.
    for (int pass = 0; pass < kMaxRedirects + 8; ++pass) {
        if (Handle->Socket == INVALID_SOCKET || Handle->RedirectCount >= kMaxRedirects) {
            // On a later pass Status still holds the code of the previous answer, such as 302, and
            // must not be returned as the final one.
            Status = 0;
            return false;
        }
        bool ok = QueryInfo(Handle, InfoLevel, Status, Index);
        if (Status == 401 || Status == 407) {
            // The challenge is parsed after AnalyseHttp has already saved the host record, hence
            // the second save. HttpOpenRequest reloads that record before it builds the
            // Authorization line.
            ParseAuthChallenge(Handle);
            SaveHostProperty(Handle);  // the next request loads the host record
        }
        if (!ok && Handle->IsRedirect) {
            Handle->IsRedirect = false;
            Handle->IsLocation = false;
            ++Handle->RedirectCount;
            if (Handle->IsCloseSocket) ZkCloseSocket(Handle);
            SaveHostProperty(Handle);
            // The followed request is a GET whatever the first verb was. FileName and the receiver
            // fields were already set to the new target by ResolveLocation.
            HttpOpenRequest(Handle, "GET", Handle->FileName);
            if (!HttpSendRequest(Handle)) return false;
            continue;
        }
        if (ok && (Status == 401 || Status == 407)) {
            TZkMHeaderInfo& info = Status == 401 ? Handle->AuthInfo : Handle->ProxyInfo;
            ++info.TryCount;
            if (Handle->IsCloseSocket) ZkCloseSocket(Handle);
            // The first challenge raises TryCount to 1 and the request is repeated with
            // credentials. A second one in a row makes it 2, so the credentials were refused and
            // the caller gets false with Status 401 or 407.
            if (info.TryCount >= 2) return false;
            // The error page has to be read off the connection before it can be reused. With the
            // body unread, HttpOpenRequest would close the socket.
            DrainBody(Handle);
            HttpOpenRequest(Handle, "GET", Handle->FileName);
            if (!HttpSendRequest(Handle)) return false;
            continue;
        }
        return ok;
    }
    return false;
}

std::string CreateHeaderHTTP(PInet Handle) {
    if (!Handle) return "";
    std::string r;
    r += Handle->Query + " " + EncodeTarget(Handle->FileName) + " " + Handle->VersionProtocol + "\r\n";
    r += "Host: " + LowerCase(Handle->ReceiverHost);
    // The default port is left out of the Host line: port 80 gives "Host: cam", port 8080 gives
    // "Host: cam:8080".
    if (Handle->ReceiverPort != 0 && Handle->ReceiverPort != 80) r += ":" + std::to_string(Handle->ReceiverPort);
    r += "\r\n";
    r += Handle->Agent.empty() ? std::string("User-Agent: ORBUSTA\r\n") : "User-Agent: " + Handle->Agent + "\r\n";
    r += "Accept: */*;q=0.1\r\n";
    // Asks for an uncompressed body; the decoding here undoes chunking, not compression.
    r += "Accept-Encoding: identity\r\n";
    r += "Accept-Language: ru-RU,ru;q=0.9,en;q=0.8\r\n";
    r += "Accept-Charset: windows-1251,utf-8;q=0.7,*;q=0.7\r\n";
    if (Handle->isKeepAlive) r += "Connection: Keep-Alive\r\n";
    r += "Pragma: no-cache\r\n";
    r += "Cache-Control: no-cache\r\n";
    r += "Content-Length: " + std::to_string(Handle->Params.size()) + "\r\n";
    r += "Content-Type: application/x-www-form-urlencoded\r\n";
    if (Handle->isAuthorize && !Handle->AuthInfo.UserName.empty() && Handle->AuthInfo.TypeAuth != zkmttaUnknow &&
        CredentialsAllowed(Handle)) {
        std::string line = BuildAuthorizationHeader(Handle);
        if (!line.empty()) r += line + "\r\n";  // an empty line here would end the header early
    }
    if (!Handle->IsUsed) r += "Connection: close\r\n";
    r += "\r\n";
    return r;
}

namespace {

// Tested between the network steps of a check, because each step may block for as long as its time
// limit.
bool AppTerminating() { return Application()->Terminated(); }

// The start of a reachability check: a session connected to the host that URL names, and the
// URL's path; Abort (may be null) is honoured by every wait of the session. An empty handle
// when the URL names no host, the application is ending, the check was aborted or the
// connection cannot be made.
TZkInetHandle ConnectForCheck(const std::string& Agent, const std::string& URL, const std::string& UserName,
                              const std::string& Password, TZkTimeOut TimeOut, uint16_t DefaultPort,
                              const std::atomic<bool>* Abort, std::string& Path) {
    std::string host;
    uint16_t port = 0;
    if (URL.empty()) return TZkInetHandle();
    ParseURL2(URL, host, Path, port, DefaultPort);
    if (host.empty()) return TZkInetHandle();
    TZkInetHandle session(InternetOpen(Agent, 0, "", "", 0));
    if (!session) return TZkInetHandle();
    // Set before InternetConnect so that the connection attempt can be aborted too. The session
    // refers to the caller's flag, which must outlive it.
    session->CallerAbort = Abort;
    SetInetTimeOut(session.Get(), TimeOut);
    if (AppTerminating() || IsAborted(session.Get()) ||
        !InternetConnect(session.Get(), host, port, UserName, Password, INTERNET_SERVICE_HTTP, 0, 0))
        return TZkInetHandle();
    return session;
}

}  // namespace

// True only when the last answer is a plain 200; another success code, such as 204, gives false.
// It blocks while it connects, sends and waits for answers.
bool CheckHTTP_URL(const std::string& Agent, const std::string& URL, const std::string& UserName,
                   const std::string& Password, TZkTimeOut TimeOut, uint16_t DefaultPort) {
    std::string path;
    TZkInetHandle session = ConnectForCheck(Agent, URL, UserName, Password, TimeOut, DefaultPort, nullptr, path);
    if (!session) return false;
    PInet h = session.Get();
    if (AppTerminating()) return false;
    HttpOpenRequest(h, "GET", path);
    if (!HttpSendRequest(h) || AppTerminating()) return false;
    uint32_t status = 0, index = 0;
    // The result is ignored on purpose: after a refused challenge it is false, yet status still
    // holds the 401 or 407 that the next test needs.
    HttpQueryInfo(h, HTTP_QUERY_STATUS_CODE_NUMBER, status, index);
    if (status == 401 || status == 407) {
        if (AppTerminating()) return false;
        bool proxy = status == 407;
        InternetSetOption(h, proxy ? INTERNET_OPTION_PROXY_USERNAME : INTERNET_OPTION_USERNAME, UserName);
        InternetSetOption(h, proxy ? INTERNET_OPTION_PROXY_PASSWORD : INTERNET_OPTION_PASSWORD, Password);
        PInet request = h;
        InternetCloseHandle(request);
        // FileName is used instead of path, since a redirect may have moved the handle to another
        // target before the challenge came.
        HttpOpenRequest(h, "GET", h->FileName);
        if (!HttpSendRequest(h) || AppTerminating()) return false;
        // The answer to the retry decides.
        HttpQueryInfo(h, HTTP_QUERY_STATUS_CODE_NUMBER, status, index);
    }
    return status == 200;
}

bool CheckConnect(const std::string& Agent, const std::string& URL, const std::string& UserName,
                  const std::string& Password, TZkTimeOut TimeOut, uint16_t DefaultPort,
                  const std::atomic<bool>* Abort) {
    std::string path;
    TZkInetHandle session = ConnectForCheck(Agent, URL, UserName, Password, TimeOut,
                                            DefaultPort != 0 ? DefaultPort : 80, Abort, path);
    if (!session) return false;
    PInet h = session.Get();
    // HEAD is enough, because the check looks at the status line and needs no body.
    HttpOpenRequest(h, "HEAD", path);
    if (AppTerminating() || IsAborted(h) || !HttpSendRequest(h)) return false;
    uint32_t status = 0, index = 0;
    HttpQueryInfo(h, HTTP_QUERY_STATUS_CODE_NUMBER, status, index);
    // An abort outranks an answer that has already arrived.
    if (IsAborted(h)) return false;
    // Any status line counts: the server answered. Silence or bytes that are no HTTP
    // answer do not.
    return StatusLineCode(h->Header, "HTTP/") >= 0;
}

}  // namespace orbusta::MZkInet
