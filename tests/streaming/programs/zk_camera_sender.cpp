// Helper program for the two-process receiver tests: an application-fed camera streams a
// given number of numbered frames through a sender to a receiver on 127.0.0.1.
// Usage: zk_camera_sender tcp|udp|http HOST PORT FRAME_COUNT FRAME_RATE
// Each frame: top half red (left) and blue (right); bottom half eight vertical stripes that
// spell the frame number in binary (white = 1, black = 0, most significant bit left).
// Exits 0 once every frame was drawn and handed on, 1 on a bad argument, 2 when the camera
// did not draw every frame within the time limit; the program always ends within ~20 s.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Forms.h"
#include "streaming/sender/MZkSender.h"

using namespace orbusta;

namespace {

constexpr auto kTotalLimit = std::chrono::seconds(18);
constexpr auto kDrainTime = std::chrono::milliseconds(1500);

void DrawNumberedFrame(TZkMBitmap& Img, int Number) {
    const int32_t w = Img.Width(), h = Img.Height();
    Img.FillRect(Rect(0, 0, w / 2, h / 2), clRed);
    Img.FillRect(Rect(w / 2, 0, w, h / 2), clBlue);
    for (int bit = 0; bit < 8; ++bit) {
        const bool set = (Number >> (7 - bit)) & 1;
        Img.FillRect(Rect(bit * w / 8, h / 2, (bit + 1) * w / 8, h), set ? clWhite : clBlack);
    }
}

bool ParseInt(const char* Text, long Low, long High, long& Out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(Text, &end, 10);
    if (errno != 0 || end == Text || *end != '\0' || v < Low || v > High) return false;
    Out = v;
    return true;
}

// Pumps the main loop until Done() or Until, in short bounded waits.
template <class Pred>
bool PumpUntil(Pred Done, std::chrono::steady_clock::time_point Until) {
    while (!Done() && std::chrono::steady_clock::now() < Until) Application()->HandleMessage(10);
    return Done();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s tcp|udp|http HOST PORT FRAME_COUNT FRAME_RATE\n", argv[0]);
        return 1;
    }
    TZkProtocol protocol;
    if (std::strcmp(argv[1], "tcp") == 0) protocol = zkpTCP;
    else if (std::strcmp(argv[1], "udp") == 0) protocol = zkpUDP;
    else if (std::strcmp(argv[1], "http") == 0) protocol = zkpHTTP;
    else {
        std::fprintf(stderr, "unknown protocol %s\n", argv[1]);
        return 1;
    }
    long port = 0, count = 0, rate = 0;
    if (!ParseInt(argv[3], 1, 65535, port) || !ParseInt(argv[4], 1, 255, count) || !ParseInt(argv[5], 1, 100, rate)) {
        std::fprintf(stderr, "bad port, frame count (1..255) or frame rate (1..100)\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + kTotalLimit;

    std::atomic<int> drawn{0};
    const int total = int(count);
    auto camera = std::make_unique<TZkCamera>();
    camera->SetVideoResolution(zk320_240);
    camera->SetFramePerSec(double(rate));
    // The camera's worker asks for each frame; past the last one the picture stays put.
    camera->OnNewImage = [&](TObject*, TZkMBitmap* Img) {
        const int n = drawn.load();
        DrawNumberedFrame(*Img, n < total ? n : total - 1);
        if (n < total) drawn.store(n + 1);
    };
    camera->SetDeviceType(zkdtUserData);

    auto sender = std::make_unique<TZkCamSender>();
    sender->SetReceiverHost(argv[2]);
    sender->SetReceiverPort(uint16_t(port));
    sender->SetProtocol(protocol);
    sender->SetVideoSource(camera.get());
    sender->SetActive(true);
    camera->PlayVideoStream();

    const bool all = PumpUntil([&] { return drawn.load() >= total; }, deadline);
    camera->Abort();
    // Lets the send threads hand on what they still hold.
    const auto drainEnd = std::min(deadline, std::chrono::steady_clock::now() + kDrainTime);
    PumpUntil([] { return false; }, drainEnd);
    sender->SetActive(false);
    sender.reset();
    camera.reset();
    std::fprintf(stderr, "zk_camera_sender: %d of %d frames drawn\n", drawn.load(), total);
    return all ? 0 : 2;
}
