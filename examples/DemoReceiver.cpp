// Demo step: camera -> sender -> TCP on 127.0.0.1 -> receiver -> viewer. The receiver listens on
// a port the system picked; the sender connects to it; the receiver's frame event counts the
// decoded frames and the viewer bound to the receiver paints them.
#include "DemoReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/Forms.h"
#include "platform/vcl/PngImage.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkSender.h"
#include "viewers/MZkCamView.h"

using namespace orbusta;

namespace demo {

namespace {

// The most the demo waits for the receiver to listen and for frames to arrive.
constexpr auto kListenTimeout = std::chrono::seconds(5);
constexpr auto kStreamTimeout = std::chrono::seconds(10);
// Frames the receiver should get before the demo stops the camera.
constexpr int kWantedFrames = 20;

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
uint16_t PickPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Left half red, right half blue, and a white bar that moves with the frame number.
void DrawFrame(TZkMBitmap& Frame, int Number) {
    const int32_t w = Frame.Width(), h = Frame.Height();
    Frame.FillRect(Rect(0, 0, w / 2, h), clRed);
    Frame.FillRect(Rect(w / 2, 0, w, h), clBlue);
    const int32_t x = (Number * 8) % (w > 16 ? w - 16 : 1);
    Frame.FillRect(Rect(x, h / 3, x + 16, 2 * h / 3), clWhite);
}

template <class Pred>
bool PumpUntil(Pred Done, std::chrono::steady_clock::duration Limit) {
    const auto deadline = std::chrono::steady_clock::now() + Limit;
    while (!Done() && std::chrono::steady_clock::now() < deadline) Application()->HandleMessage(10);
    return Done();
}

}  // namespace

bool StreamCameraToReceiver(const std::string& OutputDir) {
    const uint16_t port = PickPort();
    if (port == 0) {
        std::fprintf(stderr, "receiver: no free port on 127.0.0.1\n");
        return false;
    }

    TWinControl window;
    window.SetBounds(0, 0, 480, 300);
    window.HandleNeeded();
    auto* view = new TZkCamView(&window);  // the window owns it
    view->SetBounds(0, 0, 480, 300);
    view->SetTitle("Orbusta receiver");

    auto receiver = std::make_unique<TZkCamReceiver>();
    receiver->SetProtocol(zkpTCP);
    receiver->SetPort(port);
    receiver->SetVideoLatency(0);
    std::mutex seenLock;
    int framesReceived = 0, lastWidth = 0, lastHeight = 0;
    std::atomic<int64_t> bytesRead{0};
    std::atomic<int> connected{0};
    receiver->SetOnGetImage([&](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
        std::lock_guard lock(seenLock);
        ++framesReceived;
        lastWidth = Img->Width();
        lastHeight = Img->Height();
    });
    receiver->SetDataRead([&](TObject*, TZkSessionKey, TStream* D, TZkSocket, const TGUID&, const TGUID&, const TGUID&,
                              uint16_t) { bytesRead += D->Size(); });
    receiver->OnConnected = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connected; };
    view->SetVideoSource(receiver.get());
    receiver->SetActive(true);
    if (!PumpUntil([&] { return connected.load() > 0; }, kListenTimeout)) {
        std::fprintf(stderr, "receiver: not listening on 127.0.0.1:%u\n", port);
        view->SetVideoSource(nullptr);
        return false;
    }

    auto camera = std::make_unique<TZkCamera>();
    std::atomic<int> drawn{0};
    camera->SetVideoResolution(zk320_240);
    camera->OnNewImage = [&](TObject*, TZkMBitmap* Img) { DrawFrame(*Img, drawn.fetch_add(1)); };
    camera->SetDeviceType(zkdtUserData);
    auto sender = std::make_unique<TZkCamSender>();
    sender->SetProtocol(zkpTCP);
    sender->SetReceiverHost("127.0.0.1");
    sender->SetReceiverPort(port);
    sender->SetVideoSource(camera.get());
    sender->SetActive(true);
    camera->PlayVideoStream();

    auto received = [&] {
        std::lock_guard lock(seenLock);
        return framesReceived;
    };
    auto painted = [&] {
        bool hasImage;
        int32_t count, w, h, waiting;
        view->GetLastImageInfo(hasImage, count, w, h, waiting);
        return count > 0 && waiting == 0 && view->PaintCount() > 0 && IsRectEmpty(view->UpdateRect());
    };
    PumpUntil([&] { return received() >= kWantedFrames && painted(); }, kStreamTimeout);
    camera->Abort();
    sender->SetActive(false);
    // Lets the last repaint the viewer asked for run.
    PumpUntil([&] { return painted(); }, std::chrono::seconds(1));
    const bool shown = painted();
    const int frames = received();
    receiver->SetActive(false);
    view->SetVideoSource(nullptr);
    sender.reset();
    camera.reset();

    const std::string path = OutputDir + "/receiver-viewer.png";
    if (shown) {
        TBitmap rgb;
        rgb.Assign(&view->Surface());
        rgb.SetPixelFormat(pf24bit);
        TPngImage png;
        png.Assign(&rgb);
        png.SaveToFile(path);
    }
    std::printf("receiver: %d frames drawn by the camera and sent over TCP to 127.0.0.1:%u\n", drawn.load(), port);
    {
        std::lock_guard lock(seenLock);
        std::printf("receiver: %lld bytes read, %d frames decoded (last %dx%d), %d connection(s)\n",
                    static_cast<long long>(bytesRead.load()), frames, lastWidth, lastHeight, connected.load());
    }
    if (frames == 0) {
        std::fprintf(stderr, "receiver: no frame arrived\n");
        return false;
    }
    if (!shown) {
        std::fprintf(stderr, "receiver: the viewer did not paint a received frame in time\n");
        return false;
    }
    std::printf("receiver: viewer painted: %s\n", path.c_str());
    return true;
}

}  // namespace demo
