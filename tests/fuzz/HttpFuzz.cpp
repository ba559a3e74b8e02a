// Fuzz target: the client's reading of HTTP and RTSP answers. The first byte picks the request
// the answer is for (HTTP GET or HEAD; RTSP DESCRIBE, SETUP or PLAY) and how the header comes
// in: through the header reader from a real socket whose peer wrote the bytes and closed, or
// split at its blank line and handed to the analysis directly. Then the body is read (chunk
// decoding, lengths, the session description) and the challenge parsed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkInetPrivate.h"

using namespace orbusta;
using namespace orbusta::MZkInet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1 || Size > 60000) return 0;
    const uint8_t pick = Data[0];
    const std::string text(reinterpret_cast<const char*>(Data + 1), Size - 1);
    static const char* const kQueries[] = {"GET", "HEAD", "DESCRIBE", "SETUP", "PLAY"};
    const int query = (pick & 0x0F) % 5;
    TZkInetHandle handle(InternetOpen("", 0, "", "", 0));
    PInet h = handle.Get();
    h->Protocol = query >= 2 ? zkcpRTSP : zkcpHTTP;
    h->VersionProtocol = query >= 2 ? "RTSP/1.0" : "HTTP/1.1";
    h->Query = kQueries[query];
    h->WaitRecv = 50;
    if (query == 3) {
        h->ChannelCount = 1;
        h->CurChannel = 0;
    }
    if ((pick & 0x10) != 0) {
        // The header reader on a socket: the peer's bytes are all there and it has closed.
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
        const ssize_t sent = ::send(pair[1], text.data(), text.size(), 0);
        ::close(pair[1]);
        if (sent != static_cast<ssize_t>(text.size())) {
            ::close(pair[0]);
            return 0;
        }
        h->Socket = pair[0];
        uint32_t status = 0, index = 0;
        QueryInfo(h, 0, status, index);
    } else {
        const size_t blank = text.find("\r\n\r\n");
        const size_t cut = blank == std::string::npos ? text.size() : blank + 4;
        h->Header = text.substr(0, cut);
        detail::ResetBody(h);
        h->Buffer.Clear();
        h->Buffer.Write(text.data() + cut, static_cast<int64_t>(text.size() - cut));
        h->Buffer.SetPosition(0);
        if (query >= 2) detail::AnalyseRtsp(h);
        else detail::AnalyseHttp(h);
    }
    char buffer[1024];
    for (int i = 0; i < 200; ++i) {
        uint32_t got = 0;
        if (!InternetReadFile(h, buffer, sizeof buffer, got) || got == 0) break;
    }
    ParseAuthChallenge(h);
    GetHeaderValue(h->Header, "Content-Type");
    return 0;
}
