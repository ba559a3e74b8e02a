// Fuzz target: RTSP answers whose values feed the next requests. The input holds a DESCRIBE
// answer, a SETUP answer and a PLAY answer, split at the first two 0x1F bytes (each a header
// and its body); byte 0 picks whether the server challenged with Digest first. Every channel
// of the description is set up, then played and torn down; each request built from what the
// answers left must be only its own lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RequestLinesCheck.h"
#include "ipcam/inet/MZkInet.h"
#include "ipcam/inet/MZkInetPrivate.h"

using namespace orbusta;
using namespace orbusta::MZkInet;

namespace {

// Hands one answer (header, then its body) to the RTSP analysis, as a receive would.
void Answer(PInet H, const std::string& Text) {
    const size_t blank = Text.find("\r\n\r\n");
    const size_t cut = blank == std::string::npos ? Text.size() : blank + 4;
    H->Header = Text.substr(0, cut);
    detail::ResetBody(H);
    H->Buffer.Clear();
    H->Buffer.Write(Text.data() + cut, static_cast<int64_t>(Text.size() - cut));
    H->Buffer.SetPosition(0);
    detail::AnalyseRtsp(H);
}

void Request(PInet H, const char* Method) {
    H->Query = Method;
    const std::string text = CreateHeaderRTSP(H);
    fuzz::CheckRequestLines(text);
    if (!detail::WellFormedRequest(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
    if (Size < 1 || Size > 60000) return 0;
    std::vector<std::string> answers(1);
    for (size_t i = 1; i < Size; ++i) {
        if (Data[i] == 0x1F && answers.size() < 3) answers.emplace_back();
        else answers.back() += static_cast<char>(Data[i]);
    }
    answers.resize(3);
    TZkInetHandle handle(InternetOpen("", 0, "", "", 0));
    PInet h = handle.Get();
    h->Protocol = zkcpRTSP;
    h->VersionProtocol = "RTSP/1.0";
    h->ReceiverHost = h->OriginHost = "camera.test";
    h->ReceiverPort = h->OriginPort = 554;
    h->URL = detail::RtspURL("camera.test", 554, "/live");
    h->WaitRecv = 50;
    if ((Data[0] & 1) != 0) {
        h->AuthInfo.UserName = "admin";
        h->AuthInfo.Password = "secret";
        h->Header = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n\"\r\n\r\n";
        std::string realm;
        detail::ParseChallengeInto(h->Header, false, h->AuthInfo, realm);
        h->isAuthorize = true;
    }
    Request(h, "DESCRIBE");
    h->Query = "DESCRIBE";
    Answer(h, answers[0]);
    const int32_t channels = std::min<int32_t>(h->ChannelCount, 8);
    for (int32_t channel = 0; channel < channels; ++channel) {
        h->CurChannel = channel;
        Request(h, "SETUP");
        Answer(h, answers[1]);
    }
    Request(h, "PLAY");
    Answer(h, answers[2]);
    Request(h, "TEARDOWN");
    return 0;
}
