// RTSP requests of the client: OPTIONS, DESCRIBE with the session description, SETUP, PLAY
// and TEARDOWN on one connection, and the reachability check of an RTSP URL.
#include <algorithm>

#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkInetPrivate.h"
#include "platform/rtl/Log.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Forms.h"

namespace orbusta::MZkInet {

using namespace detail;

namespace {

constexpr int32_t kRtspStatuses[] = {200, 400, 401, 501};

bool ValidChannel(PInet H) { return H->CurChannel >= 0 && H->CurChannel < H->ChannelCount; }

// The base of relative requests: Content-Base, else the request URL.
std::string BaseURL(PInet H) { return H->ContentBase.empty() ? H->URL : H->ContentBase; }

// A track's control resolved against the base: absolute controls stand as they are.
std::string ResolveControl(const std::string& Base, const std::string& Control) {
    if (Control.empty() || Control == "*") return Base;
    if (LowerCase(Control).rfind("rtsp://", 0) == 0 || LowerCase(Control).rfind("rtsps://", 0) == 0) return Control;
    if (Base.empty()) return Control;
    if (Base.back() == '/') return Base + (Control.front() == '/' ? Control.substr(1) : Control);
    return Base + (Control.front() == '/' ? Control : "/" + Control);
}

// The session id alone: the value without its parameters (";timeout=60").
std::string SessionId(const std::string& Value) { return Trim(Value.substr(0, Value.find(';'))); }

// Whether a request text carries an Authorization line.
bool CarriesAuthorization(const std::string& Request) {
    return Request.find("\r\nAuthorization: ") != std::string::npos;
}

int32_t NumberAfter(const std::string& Text, const std::string& Name) {
    size_t p = Text.find(Name);
    if (p == std::string::npos) return 0;
    p += Name.size();
    size_t end = Text.find_first_of("-;", p);
    return StrToIntDef(Trim(Text.substr(p, end == std::string::npos ? std::string::npos : end - p)), 0);
}

void AddChannel(PInet H, const std::string& TypeMedia) {
    if (H->ChannelCount >= static_cast<int32_t>(H->ChannelRTSP.size()))
        H->ChannelRTSP.resize(std::max<size_t>(2, H->ChannelRTSP.size() * 2));
    TZkMChannelRTSP& c = H->ChannelRTSP[static_cast<size_t>(H->ChannelCount++)];
    c = TZkMChannelRTSP{};
    c.TypeMedia = TypeMedia;
}

// Whether a line of Text that names Name carries a CR or NUL beside its line end: such a value
// would be copied into a later request line. Header lines are matched as the header lookup
// matches them (the name before the colon, trimmed, in any case), description lines by their
// start ("a=control:").
bool ValueBreaksLine(const std::string& Text, const std::string& Name, bool Header) {
    const std::string lowerName = LowerCase(Name);
    size_t pos = 0;
    for (int line = 0; line < 100000 && pos < Text.size(); ++line) {
        size_t end = Text.find('\n', pos);
        std::string text = Text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? Text.size() : end + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        const size_t colon = text.find(':');
        const bool named = Header ? colon != std::string::npos && LowerCase(Trim(text.substr(0, colon))) == lowerName
                                  : text.rfind(Name, 0) == 0;
        if (named && BreaksLine(text)) return true;
    }
    return false;
}

void ParseDescription(PInet H, const std::string& Sdp) {
    H->CurChannel = -1;
    H->ChannelCount = 0;
    size_t pos = 0;
    for (int line = 0; line < 100000 && pos < Sdp.size(); ++line) {
        size_t end = Sdp.find('\n', pos);
        std::string text = Sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? Sdp.size() : end + 1;
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.rfind("m=", 0) == 0) {
            AddChannel(H, text.substr(2, text.find(' ') == std::string::npos ? std::string::npos : text.find(' ') - 2));
        } else if (text.rfind("a=control:", 0) == 0 && H->ChannelCount > 0) {
            H->ChannelRTSP[static_cast<size_t>(H->ChannelCount - 1)].Control = Trim(text.substr(10));
        }
    }
}

void ReadTransport(PInet H) {
    if (!ValidChannel(H)) return;
    TZkMChannelRTSP& c = H->ChannelRTSP[static_cast<size_t>(H->CurChannel)];
    std::string t = GetHeaderValue(H->Header, "Transport");
    size_t p = t.find("RTP/");
    c.Transport = p == std::string::npos
                      ? ""
                      : t.substr(p, t.find(';', p) == std::string::npos ? std::string::npos : t.find(';', p) - p);
    c.ClientPort = NumberAfter(t, "client_port=");
    c.ServerPort = NumberAfter(t, "server_port=");
}

}  // namespace

namespace detail {

int32_t AnalyseRtsp(PInet H) {
    int32_t raw = StatusLineCode(H->Header, "RTSP/");
    int32_t status = 0;
    for (int32_t code : kRtspStatuses)
        if (code == raw) status = code;
    H->VersionProtocol = StatusLineVersion(H->Header) == "RTSP/1.1" ? "RTSP/1.1" : "RTSP/1.0";
    SetBodyFraming(H, raw, true);
    // The body (a description, an error text) is read whole, so the connection stays in step.
    std::string body;
    bool complete = ReadBodyAll(H, body, kMaxInternalBody);
    if (!complete) ZkCloseSocket(H);
    // Content-Base, the tracks' controls and the session id go into later request lines: an
    // answer whose values carry a CR or NUL is malformed and nothing of it is taken.
    if (ValueBreaksLine(H->Header, "Content-Base", true) || ValueBreaksLine(H->Header, "Session", true) ||
        (H->Query == "DESCRIBE" && ValueBreaksLine(body, "a=control:", false))) {
        ZkLog(zkllError, zklcInet, "an RTSP answer to " + H->Query + " was refused: a value carries a CR or NUL byte");
        ZkCloseSocket(H);
        SaveHostProperty(H);
        return 0;
    }
    if (status == 200 && H->Query != "OPTIONS") {
        if (H->Query == "DESCRIBE") {
            H->ContentBase = GetHeaderValue(H->Header, "Content-Base");
            if (complete) ParseDescription(H, body);
        } else if (H->Query == "SETUP") {
            // The first SETUP opens the session; later ones join it, so the id it gave stays.
            if (H->SessionNum.empty()) H->SessionNum = GetHeaderValue(H->Header, "Session");
            ReadTransport(H);
        } else if (H->Query == "PLAY") {
            std::string session = GetHeaderValue(H->Header, "Session");
            if (!session.empty()) H->SessionNum = session;
        } else if (H->Query == "TEARDOWN") {
            H->SessionNum.clear();  // the next SETUP opens a new session
        }
    }
    if (raw > 0 && raw != 401 && H->AuthInfo.nc > 0) H->AuthInfo.Proven = true;
    SaveHostProperty(H);
    return status;
}

std::string RtspURL(const std::string& Server, uint16_t Port, const std::string& Path) {
    // The path is percent-encoded where it would break the request line.
    return "rtsp://" + Server + (Port != 0 ? ":" + std::to_string(Port) : std::string()) + EncodeTarget(Path);
}

}  // namespace detail

PInet RtspInternetConnect(PInet Handle, const std::string& Server, uint16_t Port, const std::string& Password,
                          const std::string& UserName, const std::string& Path) {
    if (!Handle) return nullptr;
    // Credentials never travel in the request line; they answer a challenge instead.
    Handle->URL = RtspURL(Server, Port, Path);
    return InternetConnect(Handle, Server, Port, UserName, Password, INTERNET_SERVICE_RTSP, 0, 0);
}

PInet RtspOpenRequest(PInet Handle, const std::string& Method) {
    if (!Handle) return nullptr;
    if (!Handle->IsBodyEnd) ZkCloseSocket(Handle);
    Handle->IsBodyEnd = true;
    Handle->Buffer.Clear();
    Handle->Query = Method;
    // A new description begins a new session: its first SETUP carries no old session id.
    if (Method == "DESCRIBE") Handle->SessionNum.clear();
    Handle->Params.clear();
    Handle->Header.clear();
    GetSeparationHostPort(Handle->ReceiverHost, Handle->ReceiverPort, 554);
    LoadHostProperty(Handle);
    Handle->req = CreateHeaderRTSP(Handle);
    Handle->StepConnect = 3;
    return Handle;
}

bool RtspSendRequest(PInet Handle) { return Handle && SendRequest(Handle, Handle->req); }

bool RtspQueryInfo(PInet Handle, uint32_t InfoLevel, uint32_t& Status, uint32_t& Index) {
    Status = 0;
    if (!Handle || Handle->Socket == INVALID_SOCKET || Handle->RedirectCount > 3) return false;
    return QueryInfo(Handle, InfoLevel, Status, Index);
}

bool SendRTSPCmd(PInet Handle, const std::string& Method) {
    if (!Handle) return false;
    uint32_t status = 0, index = 0;
    // Each command gets its own authorisation round: a refused answer of an earlier command
    // (or a nonce the server has since dropped) does not keep this one from answering anew.
    Handle->AuthInfo.TryCount = 0;
    RtspOpenRequest(Handle, Method);
    bool answered = CarriesAuthorization(Handle->req);
    bool sent = RtspSendRequest(Handle);
    if (sent) {
        RtspQueryInfo(Handle, 0, status, index);
        // One authorisation round when credentials were given for this host.
        if (status == 401 && !Handle->AuthInfo.UserName.empty() && CredentialsAllowed(Handle)) {
            ParseAuthChallenge(Handle);
            SaveHostProperty(Handle);
            ++Handle->AuthInfo.TryCount;
            if (Handle->AuthInfo.TypeAuth != zkmttaUnknow) {
                Handle->isAuthorize = true;
                RtspOpenRequest(Handle, Method);
                answered = CarriesAuthorization(Handle->req);
                sent = RtspSendRequest(Handle);
                if (sent) RtspQueryInfo(Handle, 0, status, index);
            }
        }
        if (status != 401) Handle->AuthInfo.TryCount = 0;
    }
    PInet request = Handle;
    InternetCloseHandle(request);  // back to the connected step
    // A 401 to a request without credentials still shows an RTSP server at the URL; a 401 to
    // the credentials themselves means they were refused.
    return sent && (status == 200 || (status == 401 && !answered));
}

std::string NextSeq(PInet Handle) {
    if (!Handle) return "";
    ++Handle->CSeq;
    return "CSeq: " + std::to_string(Handle->CSeq);
}

std::string CreateHeaderRTSP(PInet Handle) {
    if (!Handle) return "";
    const std::string& method = Handle->Query;
    std::string target;
    if (method == "OPTIONS" || method == "DESCRIBE") target = Handle->URL;
    else if (method == "SETUP")
        target = ValidChannel(Handle)
                     ? ResolveControl(BaseURL(Handle),
                                      Handle->ChannelRTSP[static_cast<size_t>(Handle->CurChannel)].Control)
                     : BaseURL(Handle);
    else target = BaseURL(Handle);
    // A server's Content-Base or control may hold blanks: the target is sent encoded, and the
    // Digest answer names it as sent.
    target = EncodeTarget(target);
    std::string agent = Handle->Agent.empty() ? "ORBUSTA" : Handle->Agent;
    std::string r = method + " " + target + " " + Handle->VersionProtocol + "\r\n" + NextSeq(Handle) + "\r\n";
    if (Handle->isAuthorize && !Handle->AuthInfo.UserName.empty() && Handle->AuthInfo.TypeAuth != zkmttaUnknow &&
        CredentialsAllowed(Handle)) {
        std::string line = BuildAuthorizationHeader(Handle, method, target);
        if (!line.empty()) r += line + "\r\n";
    }
    // Once a SETUP has opened a session, every request names it: a SETUP without it would open
    // a second session on the server, which the PLAY of the first would not start.
    const std::string session = Handle->SessionNum.empty() ? std::string()
                                                           : "Session: " + SessionId(Handle->SessionNum) + "\r\n";
    if (method == "OPTIONS") {
        r += session + "User-Agent: " + agent + "\r\n";
    } else if (method == "DESCRIBE") {
        r += "Accept: application/sdp\r\nUser-Agent: " + agent + "\r\n";
    } else if (method == "SETUP") {
        int32_t port = ValidChannel(Handle) ? Handle->ChannelRTSP[static_cast<size_t>(Handle->CurChannel)].ClientPort
                                            : 0;
        r += "Transport: RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1) + "\r\n";
        r += session + "User-Agent: " + agent + "\r\n";
    } else if (method == "PLAY" || method == "TEARDOWN") {
        if (method == "PLAY") Handle->FileName = target;
        r += "Session: " + SessionId(Handle->SessionNum) + "\r\nRange: npt=0.000-\r\nUser-Agent: " + agent + "\r\n";
    }
    r += "\r\n";
    return r;
}

bool CheckRTSP_URL(const std::string& Agent, const std::string& URL, const std::string& UserName,
                   const std::string& Password, TZkTimeOut TimeOut, uint16_t Port, const std::atomic<bool>* Abort) {
    if (URL.empty()) return false;
    std::string host, path;
    uint16_t port = 0;
    ParseURL2(URL, host, path, port, Port != 0 ? Port : 554);
    if (host.empty()) return false;
    TZkInetHandle session(InternetOpen(Agent, 0, "", "", 0));
    if (!session) return false;
    session->CallerAbort = Abort;
    auto terminating = [&] { return Application()->Terminated() || IsAborted(session.Get()); };
    SetInetTimeOut(session.Get(), TimeOut);
    if (terminating() || !RtspInternetConnect(session.Get(), host, port, Password, UserName, path)) return false;
    if (terminating() || !SendRTSPCmd(session.Get(), "OPTIONS")) return false;
    return !terminating() && SendRTSPCmd(session.Get(), "DESCRIBE");
}

}  // namespace orbusta::MZkInet
