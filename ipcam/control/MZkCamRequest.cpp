#include "ipcam/control/MZkCamRequest.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/net/MZkInetUtils.h"
#include "ipcam/inet/MZkInet.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/Forms.h"

namespace orbusta {

using namespace MZkInet;

namespace {

// Attaches a client handle's abort flag to the request's signals for as long as it lives.
class TAbortLink {
public:
    TAbortLink(const TZkCamRequest& Request, std::atomic<bool>* HandleFlag) : FRequest(Request), FFlag(HandleFlag) {
        for (TZkCamAbortSignal* s : FRequest.Abort)
            if (s != nullptr) s->Attach(FFlag);
    }
    ~TAbortLink() {
        for (TZkCamAbortSignal* s : FRequest.Abort)
            if (s != nullptr) s->Detach(FFlag);
    }
    TAbortLink(const TAbortLink&) = delete;
    TAbortLink& operator=(const TAbortLink&) = delete;

private:
    const TZkCamRequest& FRequest;
    std::atomic<bool>* FFlag;
};

bool Aborted(const TZkCamRequest& Request, PInet Handle) {
    if (Request.Flag != nullptr && Request.Flag->load()) return true;
    for (const TZkCamAbortSignal* s : Request.Abort)
        if (s != nullptr && s->Aborted()) return true;
    if (Handle != nullptr && Handle->Abort && Handle->Abort->load()) return true;
    TApplication* app = Application();
    return app != nullptr && app->Terminated();
}

bool IsFailureStatus(uint32_t Status) { return Status >= 400 && Status <= 599; }

std::string Lower(std::string Text) {
    std::transform(Text.begin(), Text.end(), Text.begin(), [](unsigned char c) { return std::tolower(c); });
    return Text;
}

// Sleeps up to Ms, ending early when the request is aborted.
void PauseAbortable(const TZkCamRequest& Request, uint32_t Ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    while (std::chrono::steady_clock::now() < end && !Aborted(Request, nullptr))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

enum TProbeVerdict : uint8_t { pvUndecided, pvImage, pvNotFound };

// What the bytes a probe read so far say: a 404 page, JPEG data, or nothing yet.
TProbeVerdict ProbeVerdict(const uint8_t* Data, uint32_t Count) {
    const std::string head(reinterpret_cast<const char*>(Data), std::find(Data, Data + Count, uint8_t{0}) - Data);
    const std::string text = Lower(head);
    if (text.find("404 not found") != std::string::npos || text.find("404 file not found") != std::string::npos)
        return pvNotFound;
    if (text.find("image/jpeg") != std::string::npos) return pvImage;
    for (uint32_t i = 0; i + 1 < Count; ++i)
        if (Data[i] == 0xFF && (Data[i + 1] == 0xD8 || Data[i + 1] == 0xD9)) return pvImage;
    return pvUndecided;
}

}  // namespace

void ZkCamRequest(const TZkCamRequest& Request, TZkCamResponse& Response) {
    Response = TZkCamResponse();
    std::string host, path;
    uint16_t port = Request.DefaultPort != 0 ? Request.DefaultPort : 80;
    if (!Request.URL.empty()) ParseURL2(Request.URL, host, path, port, port);
    const std::string where = host + ":" + IntToStr(port);
    auto fail = [&](const std::string& Why) {
        Response.Success = false;
        Response.Aborted = Aborted(Request, nullptr);
        Response.Error = (Response.Aborted ? "aborted: " : "") + Why + " (" + where + ")";
    };
    if (Request.URL.empty() || host.empty()) {
        Response.Error = "no host in the URL";
        return;
    }
    if (Aborted(Request, nullptr)) return fail("before the request");

    std::string proxy;
    if (Request.ProxyMode == zkmManualSettings && !Request.ProxyHost.empty())
        proxy = Request.ProxyPort != 0 ? Request.ProxyHost + ":" + IntToStr(Request.ProxyPort) : Request.ProxyHost;
    TZkInetHandle session(InternetOpen(Request.Agent, 0, proxy, "", 0));
    if (!session) return fail("the client could not open a session");
    TAbortLink link(Request, session->Abort.get());
    if (Aborted(Request, session.Get())) return fail("before connecting");
    SetInetTimeOut(session.Get(), Request.Preset);
    if (!Request.ProxyUserName.empty()) {
        InternetSetOption(session.Get(), INTERNET_OPTION_PROXY_USERNAME, Request.ProxyUserName);
        InternetSetOption(session.Get(), INTERNET_OPTION_PROXY_PASSWORD, Request.ProxyPassword);
    }
    if (InternetConnect(session.Get(), host, port, Request.UserName, Request.Password, INTERNET_SERVICE_HTTP, 0, 0) ==
        nullptr)
        return fail("cannot connect");
    if (Aborted(Request, session.Get())) return fail("after connecting");
    if (HttpOpenRequest(session.Get(), "GET", path) == nullptr) return fail("cannot open the request");
    if (Aborted(Request, session.Get())) return fail("before sending");
    if (!HttpSendRequest(session.Get())) return fail("cannot send the request");

    uint32_t status = 0, index = 0;
    const bool answered = HttpQueryInfo(session.Get(), HTTP_QUERY_STATUS_CODE_NUMBER, status, index);
    if (!answered && status == 0) return fail("no answer");
    const bool probe = Request.Kind == TZkCamRequest::rkProbe;
    const uint32_t firstStatus = status;
    if (status == 401 || status == 407 || (probe && status == 504)) {
        if (status == 401) {
            InternetSetOption(session.Get(), INTERNET_OPTION_USERNAME, Request.UserName);
            InternetSetOption(session.Get(), INTERNET_OPTION_PASSWORD, Request.Password);
        } else if (status == 407) {
            InternetSetOption(session.Get(), INTERNET_OPTION_PROXY_USERNAME, Request.ProxyUserName);
            InternetSetOption(session.Get(), INTERNET_OPTION_PROXY_PASSWORD, Request.ProxyPassword);
        }
        if (Aborted(Request, session.Get())) return fail("before the second send");
        // One more send, whose own status decides.
        if (!HttpSendRequest(session.Get())) return fail("cannot send the request again");
        status = 0;
        if (!HttpQueryInfo(session.Get(), HTTP_QUERY_STATUS_CODE_NUMBER, status, index) && status == 0)
            return fail("no answer to the second send");
    }
    Response.Status = status;
    if (Aborted(Request, session.Get())) return fail("after the answer");

    const bool failed = IsFailureStatus(status);
    if (Request.Kind == TZkCamRequest::rkCommand) {
        Response.Success = !failed;
        if (failed) Response.Error = "status " + IntToStr(status) + " (" + where + ")";
        return;
    }
    if (probe) {
        // A stream server may send a part's boundary line in a write of its own, before the
        // part's header and image bytes (ffmpeg's does): reads go on into the block until the
        // bytes decide, the body ends, nothing more comes within the receive wait or
        // kZkCamProbeDecideBytes came. The first read must bring bytes.
        std::vector<uint8_t> block(kZkCamProbeBlock);
        uint32_t total = 0;
        bool ok = !failed;
        for (int pass = 0; ok && pass < kZkCamProbeReads && total < kZkCamProbeDecideBytes; ++pass) {
            uint32_t read = 0;
            // The first read may fill the block; the later ones only look for what decides.
            const uint32_t room = total == 0 ? kZkCamProbeBlock : std::min(kZkCamProbeBlock - total, kZkCamReadBlock);
            const bool readOk = !Aborted(Request, session.Get()) &&
                                InternetReadFile(session.Get(), block.data() + total, room, read);
            if (total == 0 && (!readOk || read == 0)) ok = false;
            if (!readOk || read == 0) break;
            total += read;
            if (ProbeVerdict(block.data(), total) != pvUndecided || session->IsBodyEnd) break;
        }
        Response.IsJPEG = ok && ProbeVerdict(block.data(), total) == pvImage;
        Response.Success = ok;
        if (!ok)
            Response.Error = failed ? "status " + IntToStr(status) + " (" + where + ")" : "no data (" + where + ")";
        if (firstStatus == 504) PauseAbortable(Request, kZkCamProbeGatewayPauseMs);
        return;
    }

    // The body: blocks until the end, the limit, a 404 text or an abort.
    std::string body;
    std::vector<uint8_t> block(kZkCamReadBlock);
    bool readFailed = false;
    bool stoppedEarly = false;  // at the limit or a 404 text: the rest is not wanted
    for (;;) {
        uint32_t read = 0;
        if (Aborted(Request, session.Get())) {
            readFailed = true;
            break;
        }
        if (!InternetReadFile(session.Get(), block.data(), kZkCamReadBlock, read)) {
            readFailed = !body.empty() ? false : true;
            break;
        }
        if (read == 0) break;
        const size_t before = body.size();
        body.append(reinterpret_cast<const char*>(block.data()), read);
        if (Request.OnDataRead) Request.OnDataRead(static_cast<int32_t>(read), host);
        if (body.size() >= Request.MaxSize) {
            Response.Truncated = true;
            stoppedEarly = true;
            break;
        }
        // Only the new bytes (and the few before them a split text may start in) are searched.
        const size_t from = before > 12 ? before - 12 : 0;
        if (Request.StopAtNotFoundText && Lower(body.substr(from)).find("404 not found") != std::string::npos) {
            stoppedEarly = true;
            break;
        }
    }
    // A body that announced its length (or came in chunks) and stopped before its end: the
    // camera stalled or went, and what came is not the whole reply.
    const bool cutOff = !stoppedEarly && !session->IsBodyEnd && (session->HasContentLength || session->Chunked);
    Response.Body = std::move(body);
    if (Aborted(Request, session.Get())) return fail("while reading");
    Response.Success = !failed && !cutOff && !(readFailed && Response.Body.empty());
    if (failed) Response.Error = "status " + IntToStr(status) + " (" + where + ")";
    else if (cutOff) Response.Error = "the reply stopped before its end (" + where + ")";
    else if (!Response.Success) Response.Error = "no body (" + where + ")";
}

}  // namespace orbusta
