// The sender fed by a real application-fed camera: frames the application draws travel camera
// -> sender -> a Python peer on 127.0.0.1 over TCP, UDP and the HTTP tunnel; the peer checks the
// framing and the JPEG in every record, one JPEG is decoded in full by djpeg; an idle TCP link
// carries keep-alives; connection events arrive on the main thread; camera and sender may be
// destroyed in either order while streaming and every thread is joined.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "camera/MZkCamera.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Thread.h"
#include "streaming/sender/MZkSender.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "support/SenderTestSupport.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using test::PumpUntil;

// ---------------------------------------------------------------------------------------------
// The peer: the sender tests' peer script, with every whole-frame record also reporting the
// frame size written in its JPEG (the start-of-frame segment) and the first JPEG saved to a
// file for a full decode. It prints "port P" first and "end" last; every wait in it is bounded.

constexpr const char* kPeerScript = R"PY(
import os, struct, sys
sys.path.insert(0, sys.argv[1])
import zk_sender_peer as peer

jpeg_out = sys.argv[2]
saved = [False]
plain = peer.check_record

def jpeg_size(img):
    i = 2
    while i + 4 <= len(img):
        if img[i] != 0xFF:
            return None
        m = img[i + 1]
        if m == 0xFF:
            i += 1
            continue
        if m == 0x01 or 0xD0 <= m <= 0xD8:
            i += 2
            continue
        (length,) = struct.unpack_from(">H", img, i + 2)
        if m in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF):
            h, w = struct.unpack_from(">HH", img, i + 5)
            return w, h
        i += 2 + length
    return None

def check_record(payload):
    line = plain(payload)
    if bytes(payload[:3]) == b"JGB" and len(payload) >= 30:
        (n,) = struct.unpack_from("<I", payload, 3)
        img = bytes(payload[23:23 + n])
        size = jpeg_size(img)
        line += " size=%s" % ("%dx%d" % size if size else "none")
        if not saved[0]:
            with open(jpeg_out, "wb") as f:
                f.write(img)
            saved[0] = True
    return line

peer.check_record = check_record
sys.argv = ["zk_sender_peer.py"] + sys.argv[3:]
peer.main()
)PY";

class TPeer : public test::TPythonPeer {
public:
    TPeer(const std::string& Mode, const std::string& JpegOut)
        : TPythonPeer({"-c", kPeerScript, std::string(ORBUSTA_SOURCE_DIR) + "/tests/streaming/tools", JpegOut, Mode}) {}
};

int CountWith(const std::vector<std::string>& Lines, const std::string& Prefix, const std::string& Part = "") {
    int n = 0;
    for (const auto& l : Lines) n += l.rfind(Prefix, 0) == 0 && l.find(Part) != std::string::npos ? 1 : 0;
    return n;
}

using test::CountInDump;

// ---------------------------------------------------------------------------------------------
// The camera: application-fed at 320 x 240, each frame drawn as four coloured quadrants, so
// that a decoded frame shows whether its size, its orientation and its colour order survived.

constexpr int32_t kWidth = 320, kHeight = 240;

struct TQuadrant {
    int32_t X, Y;  // centre
    TColor Color;
};
const TQuadrant kQuadrants[] = {
    {kWidth / 4, kHeight / 4, clRed},
    {3 * kWidth / 4, kHeight / 4, clBlue},
    {kWidth / 4, 3 * kHeight / 4, clLime},
    {3 * kWidth / 4, 3 * kHeight / 4, clWhite},
};

struct TFedCamera {
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    std::atomic<int> Drawn{0};

    TFedCamera() {
        Camera->SetVideoResolution(zk320_240);
        Camera->OnNewImage = [this](TObject*, TZkMBitmap* Img) {
            const int32_t w = Img->Width(), h = Img->Height();
            Img->FillRect(Rect(0, 0, w / 2, h / 2), kQuadrants[0].Color);
            Img->FillRect(Rect(w / 2, 0, w, h / 2), kQuadrants[1].Color);
            Img->FillRect(Rect(0, h / 2, w / 2, h), kQuadrants[2].Color);
            Img->FillRect(Rect(w / 2, h / 2, w, h), kQuadrants[3].Color);
            Drawn.fetch_add(1);
        };
        Camera->SetDeviceType(zkdtUserData);
    }
    ~TFedCamera() { Destroy(); }
    void Destroy() {
        test::Watchdog dog("destroying the application-fed camera");
        Camera.reset();
    }
};

// Connection events as they arrive, and whether any arrived off the main thread.
using TEvents = test::TSenderEvents;

// Counts the sender's events, hands it the camera's frames and starts both.
void StartStreaming(TFedCamera& Cam, TZkCamSender& Sender, TEvents& Ev) {
    Ev.Attach(Sender);
    Sender.SetVideoSource(Cam.Camera.get());
    Sender.SetActive(true);
    Cam.Camera->PlayVideoStream();
}

// A binary PPM as djpeg writes it: width, height and the RGB bytes.
struct TPpm {
    int Width = 0, Height = 0;
    std::vector<uint8_t> Rgb;
    bool Load(const std::vector<uint8_t>& Bytes) {
        size_t at = 0;
        std::vector<int> fields;
        if (Bytes.size() < 2 || Bytes[0] != 'P' || Bytes[1] != '6') return false;
        at = 2;
        while (fields.size() < 3 && at < Bytes.size()) {
            while (at < Bytes.size() && std::isspace(Bytes[at])) ++at;
            int v = 0;
            bool any = false;
            while (at < Bytes.size() && std::isdigit(Bytes[at]) && v < 100000) {
                v = v * 10 + (Bytes[at++] - '0');
                any = true;
            }
            if (!any) return false;
            fields.push_back(v);
        }
        if (fields.size() != 3 || fields[2] != 255 || at >= Bytes.size()) return false;
        ++at;  // the one white-space byte before the pixels
        Width = fields[0];
        Height = fields[1];
        if (Bytes.size() - at != static_cast<size_t>(Width) * Height * 3) return false;
        Rgb.assign(Bytes.begin() + static_cast<std::ptrdiff_t>(at), Bytes.end());
        return true;
    }
    const uint8_t* At(int X, int Y) const { return Rgb.data() + (static_cast<size_t>(Y) * Width + X) * 3; }
};

// ---------------------------------------------------------------------------------------------

class SenderWithCamera : public testing::TestWithParam<test::TProtocolCase> {};

// Camera frames reach the peer as whole-frame JPEG records of the camera's frame size in
// well-formed blocks; one of them decodes to the picture the application drew; the events of
// the connection arrive on the main thread.
TEST_P(SenderWithCamera, PushesTheCamerasFramesToAPeerThatChecksTheFraming) {
    const test::TProtocolCase& c = GetParam();
    camtest::TScratchDir dir;
    const std::string jpeg = dir.File("first.jpg");
    TPeer peer(c.PeerMode, jpeg);
    ASSERT_NE(peer.Port, 0);
    TFedCamera cam;
    TEvents ev;
    auto sender = test::MakeLoopbackSender(c.Protocol, peer.Port);
    StartStreaming(cam, *sender, ev);
    ASSERT_TRUE(PumpUntil([&] { return CountInDump(*sender, "JGE") >= 6; }, 15000));
    cam.Camera->Abort();
    sender->SetActive(false);
    EXPECT_FALSE(sender->IsSendThreadVideo());
    const std::vector<std::string> lines = test::LinkReport(peer, c, ev);
    const std::string all = test::LinesJoined(lines);
    const int frames = CountWith(lines, "frame ");
    EXPECT_GE(frames, 5) << all;
    EXPECT_EQ(CountWith(lines, "frame ", "jpeg=ok size=320x240"), frames) << all;
    EXPECT_EQ(frames, CountWith(lines, "block kind=1 ", "video enc=0")) << all;
    EXPECT_TRUE(test::LinesHave(lines, "from=" + sender->GUIDFrom())) << all;
    EXPECT_GE(ev.Connecting.load(), 1);
    EXPECT_EQ(ev.ConnectError.load(), 0);
    EXPECT_FALSE(ev.OffMain.load());

    // The first frame, decoded in full by libjpeg's own tool.
    const std::string ppm = dir.File("first.ppm");
    ASSERT_TRUE(camtest::RunTool("djpeg -pnm -outfile " + ppm + " " + jpeg)) << all;
    TPpm image;
    ASSERT_TRUE(image.Load(camtest::ReadBytes(ppm)));
    EXPECT_EQ(image.Width, kWidth);
    EXPECT_EQ(image.Height, kHeight);
    for (const TQuadrant& q : kQuadrants) {
        const uint32_t rgb = static_cast<uint32_t>(ColorToRGB(q.Color));
        const uint8_t* px = image.At(q.X, q.Y);
        EXPECT_NEAR(px[0], rgb & 0xFF, 24) << "red at " << q.X << "," << q.Y;
        EXPECT_NEAR(px[1], (rgb >> 8) & 0xFF, 24) << "green at " << q.X << "," << q.Y;
        EXPECT_NEAR(px[2], (rgb >> 16) & 0xFF, 24) << "blue at " << q.X << "," << q.Y;
    }
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderWithCamera, testing::ValuesIn(test::PeerProtocols()), test::ProtocolCaseName);

// Once the camera stops, the TCP link stays open and carries "CON_NULL" about once a second.
TEST(SenderWithCameraIdle, TcpLinkCarriesKeepAlivesOnceTheCameraStops) {
    camtest::TScratchDir dir;
    TPeer peer("keepalive", dir.File("first.jpg"));
    ASSERT_NE(peer.Port, 0);
    TFedCamera cam;
    TEvents ev;
    auto sender = test::MakeLoopbackSender(zkpTCP, peer.Port);
    StartStreaming(cam, *sender, ev);
    ASSERT_TRUE(PumpUntil([&] { return CountInDump(*sender, "JGE") >= 3; }, 15000));
    cam.Camera->Abort();
    const int before = CountInDump(*sender, "CON_NULL");
    ASSERT_TRUE(PumpUntil([&] { return CountInDump(*sender, "CON_NULL") >= before + 4; }, 10000));
    sender->SetActive(false);
    const std::vector<std::string> lines = peer.Report();
    const std::string all = test::LinesJoined(lines);
    EXPECT_TRUE(test::LinesHave(lines, "wire ok")) << all;
    EXPECT_GE(CountWith(lines, "frame ", "size=320x240"), 3) << all;

    // The keep-alives after the last frame, each read alone, at about one a second.
    size_t lastFrame = 0;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind("frame ", 0) == 0) lastFrame = i;
    std::vector<double> times;
    for (size_t i = lastFrame + 1; i < lines.size(); ++i)
        if (lines[i].rfind("keepalive t=", 0) == 0) times.push_back(std::stod(lines[i].substr(12)));
    ASSERT_GE(times.size(), 4u) << all;
    for (size_t i = 1; i < times.size(); ++i) {
        ASSERT_GT(times[i - 1], 0.0) << all;
        EXPECT_GT(times[i] - times[i - 1], 0.8) << all;
        EXPECT_LT(times[i] - times[i - 1], 1.6) << all;
    }
    EXPECT_EQ(ev.Connected.load(), 1);
    EXPECT_TRUE(PumpUntil([&] { return ev.Disconnected >= 1; }));
    EXPECT_FALSE(ev.OffMain.load());
}

// Nobody listens: every new frame tries again, each try ends in a connect error on the main
// thread, and neither the camera nor the sender is taken down.
TEST(SenderWithCameraIdle, NoListenerGivesConnectErrorsOnTheMainThread) {
    TFedCamera cam;
    TEvents ev;
    auto sender = test::MakeLoopbackSender(zkpTCP, test::DeadTcpPort());
    StartStreaming(cam, *sender, ev);
    ASSERT_TRUE(PumpUntil([&] { return ev.ConnectError >= 3; }, 15000));
    EXPECT_TRUE(cam.Camera->IsVideoPlaying());
    const int drawn = cam.Drawn.load();
    EXPECT_TRUE(PumpUntil([&] { return cam.Drawn.load() > drawn + 2; }));
    cam.Camera->Abort();
    sender->SetActive(false);
    EXPECT_EQ(ev.Connected.load(), 0);
    EXPECT_EQ(CountInDump(*sender, "JGE"), 0);
    EXPECT_FALSE(ev.OffMain.load());
}

// ---------------------------------------------------------------------------------------------
// Destroying camera and sender in either order while frames flow joins every thread; the one
// left behind notices and keeps working.

struct TTeardownCase {
    const char* Name;
    bool CameraFirst;
    // 0: frames reach the sender on the camera's worker thread; above 0: on the pipeline's draw
    // thread, through its queue, with smoothing on (the sender then gets the smoothed image).
    uint16_t Latency;
};

class SenderWithCameraTeardown : public testing::TestWithParam<TTeardownCase> {};

TEST_P(SenderWithCameraTeardown, EitherOrderWhileStreamingJoinsEverything) {
    const TTeardownCase& c = GetParam();
    camtest::TScratchDir dir;
    TPeer peer("tcp", dir.File("first.jpg"));
    ASSERT_NE(peer.Port, 0);
    TFedCamera cam;
    if (c.Latency > 0) {
        cam.Camera->SetLatency(c.Latency);
        cam.Camera->SetSmoothImage(true);
    }
    TEvents ev;
    auto sender = test::MakeLoopbackSender(zkpTCP, peer.Port);
    StartStreaming(cam, *sender, ev);
    ASSERT_TRUE(PumpUntil([&] { return CountInDump(*sender, "JGE") >= 3 && sender->IsSendThreadVideo(); }, 15000));

    if (c.CameraFirst) {
        cam.Destroy();  // still playing, still registered
        EXPECT_EQ(sender->VideoSource(), nullptr);
        // The sender keeps its link and goes on with keep-alives.
        const int nulls = CountInDump(*sender, "CON_NULL");
        EXPECT_TRUE(PumpUntil([&] { return CountInDump(*sender, "CON_NULL") > nulls; }, 5000));
        EXPECT_TRUE(sender->IsSendThreadVideo());
        test::Watchdog dog("destroying the active sender");
        sender.reset();
    } else {
        // A few more frames go in first, so that frames are being delivered into the sender
        // while its destructor starts.
        const int before = cam.Drawn.load();
        ASSERT_TRUE(PumpUntil([&] { return cam.Drawn.load() > before + 1; }));
        {
            test::Watchdog dog("destroying the active sender");
            sender.reset();  // still active, still registered
        }
        EXPECT_TRUE(cam.Camera->CamSenders().empty());
        // The camera plays on without it.
        const int drawn = cam.Drawn.load();
        EXPECT_TRUE(PumpUntil([&] { return cam.Drawn.load() > drawn + 2; }));
        EXPECT_TRUE(cam.Camera->IsVideoPlaying());
        cam.Destroy();
    }
    const std::vector<std::string> lines = peer.Report();
    EXPECT_TRUE(test::LinesHave(lines, "wire ok")) << test::LinesJoined(lines);
    EXPECT_GE(CountWith(lines, "frame ", "jpeg=ok size=320x240"), 3) << test::LinesJoined(lines);
    EXPECT_EQ(CountWith(lines, "frame ", "jpeg=ok size=320x240"), CountWith(lines, "frame "))
        << test::LinesJoined(lines);
    EXPECT_GE(ev.Connected.load(), 1);
    EXPECT_FALSE(ev.OffMain.load());
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderWithCameraTeardown,
                         testing::Values(TTeardownCase{"SenderFirst", false, 0}, TTeardownCase{"CameraFirst", true, 0},
                                         TTeardownCase{"SenderFirstFromDrawThread", false, 120},
                                         TTeardownCase{"CameraFirstFromDrawThread", true, 120}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace orbusta
