// Fuzz target: camera-table URLs expanded with hostile camera values, up to the request text the
// client would send. Bytes 0-1 pick a row of the MJPEG and H.264 tables, byte 2 the resolution,
// the answer scheme (Basic or Digest) and whether the camera port is set; the rest holds the
// host, user name, password and the server's challenge parameters, split at 0x1F bytes. The
// values go the way the stream threads take them (template expansion, URL split, connection,
// challenge, request), and each request must be only its own lines, or the connection refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RequestLinesCheck.h"
#include "foundation/net/MZkInetUtils.h"
#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkInetPrivate.h"
#include "ipcam/stream/MZkIPCamList.h"
#include "platform/rtl/SysUtils.h"

using namespace orbusta;
using namespace orbusta::MZkInet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 3 || Size > 8192) return 0;
    const int32_t rows = kCamAnyMJPEGCount + kCamAnyH264Count;
    const int32_t row = (Data[0] | (Data[1] << 8)) % rows;
    const TZkCamFormat& format = row < kCamAnyMJPEGCount ? CamAnyMJPEG[row] : CamAnyH264[row - kCamAnyMJPEGCount];
    const uint8_t flags = Data[2];
    std::vector<std::string> fields(1);
    for (size_t i = 3; i < Size; ++i) {
        if (Data[i] == 0x1F && fields.size() < 4) fields.emplace_back();
        else fields.back() += static_cast<char>(Data[i]);
    }
    fields.resize(4);

    TZkCamURLSettings camera;
    camera.CameraHost = fields[0];
    camera.CameraPort = (flags & 0x10) != 0 ? 8080 : 0;
    camera.RTSPPort = 554;
    camera.VideoResolution = static_cast<TZkVideoResolution>((flags & 0x07) % 7);
    camera.UserName = fields[1];
    camera.UserPassword = fields[2];
    const std::string url = PrepareURL(camera, format.URL);
    const bool rtsp = LowerCase(url).rfind("rtsp://", 0) == 0;
    std::string host, path;
    uint16_t port = 0;
    ParseURL2(url, host, path, port, rtsp ? 554 : 80);
    if (host.empty()) return 0;

    TZkInetHandle handle(InternetOpen("", 0, "", "", 0));
    PInet h = handle.Get();
    // What InternetConnect takes before it connects; a refused value sends nothing.
    if (detail::RefuseConnectValues(h, host, camera.UserName)) return 0;
    h->Protocol = rtsp ? zkcpRTSP : zkcpHTTP;
    h->VersionProtocol = rtsp ? "RTSP/1.0" : "HTTP/1.1";
    h->ReceiverHost = h->OriginHost = host;
    h->ReceiverPort = h->OriginPort = port;
    GetSeparationHostPort(h->ReceiverHost, h->ReceiverPort, rtsp ? 554 : 80);
    h->AuthInfo.UserName = camera.UserName;
    h->AuthInfo.Password = camera.UserPassword;
    // The server's challenge, as the header of its 401 answer.
    const bool digest = (flags & 0x08) != 0;
    h->Header = std::string(rtsp ? "RTSP/1.0" : "HTTP/1.1") +
                " 401 Unauthorized\r\nWWW-Authenticate: " + (digest ? "Digest " : "Basic ") + fields[3] + "\r\n\r\n";
    std::string realm;
    detail::ParseChallengeInto(h->Header, false, h->AuthInfo, realm);
    h->isAuthorize = !camera.UserName.empty();

    std::vector<std::string> requests;
    if (rtsp) {
        h->URL = detail::RtspURL(host, port, path);
        for (const char* method : {"OPTIONS", "DESCRIBE"}) {
            h->Query = method;
            requests.push_back(CreateHeaderRTSP(h));
        }
    } else {
        h->FileName = path.empty() ? "/" : path;
        h->Query = "GET";
        requests.push_back(CreateHeaderHTTP(h));
    }
    for (const std::string& request : requests) {
        fuzz::CheckRequestLines(request);
        // The client's own last check agrees: nothing it built would be held back.
        if (!detail::WellFormedRequest(request)) std::abort();
    }
    return 0;
}
