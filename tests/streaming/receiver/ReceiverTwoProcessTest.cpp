// The receiver shows video sent from another process: the test starts the helper program
// zk_camera_sender (an application-fed camera feeding a sender) against a receiver on a
// loopback port the test picked, over TCP, UDP and the HTTP tunnel. The frames carry their
// number as stripes; the receiver's frame event must see them in order, a viewer bound to the
// receiver must paint their colours, and with VideoLatency set the events are held back by
// the latency and keep the sender's spacing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/Forms.h"
#include "streaming/receiver/MZkReceiver.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"
#include "viewers/MZkCamView.h"

extern char** environ;

namespace orbusta {
namespace {

using test::PumpUntil;
using Clock = std::chrono::steady_clock;

constexpr int kFrameCount = 40;
constexpr int kFrameRate = 20;
constexpr int kIntervalMs = 1000 / kFrameRate;
// Distinct frames the receiver must see out of kFrameCount (the first ones may go before the
// sender's connection is up, and a slow sanitizer build may drop some at the sender).
constexpr int kMinFrames = 12;

uint16_t FreePort(int Type) { return test::FreeLoopbackPort(Type); }

// The helper program, started with posix_spawn; reaped (or, past its own limit, killed and
// reaped) by Reap or at the latest when the object goes.
class TSenderProcess {
public:
    TSenderProcess(const char* Protocol, uint16_t Port) {
        const std::string path = std::string(ORBUSTA_TEST_PROGRAMS_DIR) + "/zk_camera_sender";
        std::vector<std::string> args{
            path, Protocol, "127.0.0.1", std::to_string(Port), std::to_string(kFrameCount), std::to_string(kFrameRate)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&FPid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) FPid = -1;
    }
    ~TSenderProcess() {
        if (FPid > 0 && !Reap(25000)) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &FStatus, 0);
        }
    }
    bool Started() const { return FPid > 0; }
    // Pumps the main loop until the child ended; true when it did within TimeoutMs.
    bool Reap(int TimeoutMs) {
        if (FReaped) return true;
        PumpUntil(
            [&] {
                if (::waitpid(FPid, &FStatus, WNOHANG) == FPid) FReaped = true;
                return FReaped;
            },
            TimeoutMs);
        return FReaped;
    }
    bool ExitedCleanly() const { return FReaped && WIFEXITED(FStatus) && WEXITSTATUS(FStatus) == 0; }

private:
    pid_t FPid = -1;
    int FStatus = 0;
    bool FReaped = false;
};

// Reads the frame number from the stripes of the bottom half; -1 when a stripe is neither
// clearly white nor clearly black, or the top half lacks its red and blue.
int FrameNumber(TZkMBitmap& Img) {
    const int32_t w = Img.Width(), h = Img.Height();
    if (w < 64 || h < 16) return -1;
    auto bgr = [&](int32_t X, int32_t Y) { return Img.ScanLine(Y) + size_t(X) * 4; };
    const uint8_t* red = bgr(w / 4, h / 4);
    const uint8_t* blue = bgr(3 * w / 4, h / 4);
    if (!(red[2] > 180 && red[1] < 80 && red[0] < 80)) return -1;
    if (!(blue[0] > 180 && blue[1] < 80 && blue[2] < 80)) return -1;
    int n = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const uint8_t* p = bgr((2 * bit + 1) * w / 16, 3 * h / 4);
        const bool white = p[0] > 180 && p[1] > 180 && p[2] > 180;
        const bool black = p[0] < 75 && p[1] < 75 && p[2] < 75;
        if (white == black) return -1;
        n = (n << 1) | (white ? 1 : 0);
    }
    return n;
}

struct TArrival {
    int Number;
    Clock::time_point At;
};

struct TCase {
    const char* Name;
    TZkProtocol Protocol;
    const char* Argument;
    uint16_t Latency;
};

class ReceiverTwoProcess : public testing::TestWithParam<TCase> {};

TEST_P(ReceiverTwoProcess, FramesFromAnotherProcessArriveInOrderPacedAndPainted) {
    test::Watchdog dog("two-process receiver", 60000);
    const TCase c = GetParam();
    const uint16_t port = FreePort(c.Protocol == zkpUDP ? SOCK_DGRAM : SOCK_STREAM);

    TWinControl window;
    window.SetBounds(0, 0, 320, 240);
    window.HandleNeeded();
    auto* view = new TZkCamView(&window);  // the window owns it
    view->SetBounds(0, 0, 320, 240);

    std::mutex lock;
    std::vector<TArrival> arrivals;
    int unreadable = 0;
    std::atomic<int> connected{0};
    std::atomic<bool> readSeen{false};
    Clock::time_point firstRead{};
    auto receiver = std::make_unique<TZkCamReceiver>();
    receiver->SetProtocol(c.Protocol);
    receiver->SetPort(port);
    receiver->SetVideoLatency(c.Latency);
    receiver->OnConnected = [&](TObject*, TZkSessionKey, TZkMediaTypes, TZkSessionKey) { ++connected; };
    receiver->SetDataRead(
        [&](TObject*, TZkSessionKey, TStream*, TZkSocket, const TGUID&, const TGUID&, const TGUID&, uint16_t) {
            std::lock_guard g(lock);
            if (!readSeen.exchange(true)) firstRead = Clock::now();
        });
    receiver->SetOnGetImage([&](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
        const auto now = Clock::now();
        const int n = FrameNumber(*Img);
        std::lock_guard g(lock);
        if (n < 0) ++unreadable;
        else arrivals.push_back({n, now});
    });
    view->SetVideoSource(receiver.get());
    receiver->SetActive(true);
    ASSERT_TRUE(PumpUntil([&] { return connected.load() > 0; }));

    auto lastNumber = [&] {
        std::lock_guard g(lock);
        return arrivals.empty() ? -1 : arrivals.back().Number;
    };
    {
        TSenderProcess child(c.Argument, port);
        ASSERT_TRUE(child.Started());
        EXPECT_TRUE(child.Reap(25000)) << "the sender program did not end by itself";
        EXPECT_TRUE(child.ExitedCleanly());
        // The frames still held back by the latency come out after the sender has gone.
        PumpUntil([&] { return lastNumber() == kFrameCount - 1; }, 3000 + c.Latency);
    }
    // The viewer painted what the receiver decoded: red and blue at the top of its frame.
    auto painted = [&] {
        bool has;
        int32_t count, w, h, waiting;
        view->GetLastImageInfo(has, count, w, h, waiting);
        return count > 0 && waiting == 0 && view->PaintCount() > 0 && IsRectEmpty(view->UpdateRect());
    };
    EXPECT_TRUE(PumpUntil(painted));
    const TRect f = view->FrameRect();
    ASSERT_FALSE(IsRectEmpty(f));
    auto isColour = [](TColor C, bool Red) {
        const int r = C & 0xFF, g = (C >> 8) & 0xFF, b = (C >> 16) & 0xFF;
        return Red ? (r > 180 && g < 80 && b < 80) : (b > 180 && g < 80 && r < 80);
    };
    const TColor left = view->Surface().GetPixelColor(f.Left + f.Width() / 4, f.Top + f.Height() / 4);
    const TColor right = view->Surface().GetPixelColor(f.Left + 3 * f.Width() / 4, f.Top + f.Height() / 4);
    EXPECT_TRUE(isColour(left, true)) << std::hex << left;
    EXPECT_TRUE(isColour(right, false)) << std::hex << right;

    receiver->SetActive(false);
    view->SetVideoSource(nullptr);
    receiver.reset();

    std::lock_guard g(lock);
    EXPECT_EQ(unreadable, 0);
    // In order: numbers never go back; the program repeats its last picture after the last
    // number, so only a repeat of that one may follow itself.
    std::vector<TArrival> firsts;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        if (i > 0) {
            EXPECT_GE(arrivals[i].Number, arrivals[i - 1].Number) << "at event " << i;
            if (arrivals[i].Number == arrivals[i - 1].Number) {
                EXPECT_EQ(arrivals[i].Number, kFrameCount - 1) << "frame shown twice";
            }
        }
        if (firsts.empty() || arrivals[i].Number != firsts.back().Number) firsts.push_back(arrivals[i]);
    }
    ASSERT_GE(int(firsts.size()), kMinFrames);
    EXPECT_LT(firsts.back().Number, kFrameCount);

    if (c.Latency > 0) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        // Held back: the first frame is not shown before (most of) the latency has passed
        // since its bytes came in.
        const auto delay = duration_cast<milliseconds>(firsts.front().At - firstRead).count();
        EXPECT_GE(delay, c.Latency / 2) << "the first frame was not held back";
        // Paced by the sender's time: the events span what the frames' numbers span at the
        // sender's rate, loosely (scheduling of the two processes, sanitizer builds).
        const auto span = duration_cast<milliseconds>(firsts.back().At - firsts.front().At).count();
        const int64_t expected = int64_t(firsts.back().Number - firsts.front().Number) * kIntervalMs;
        EXPECT_GE(span, expected * 6 / 10) << "frames came out faster than they were sent";
        EXPECT_LE(span, expected * 14 / 10 + 300) << "frames came out slower than they were sent";
    }
}

INSTANTIATE_TEST_SUITE_P(Receiver, ReceiverTwoProcess,
                         testing::Values(TCase{"TcpNoLatency", zkpTCP, "tcp", 0},
                                         TCase{"TcpLatency", zkpTCP, "tcp", 300},
                                         TCase{"UdpLatency", zkpUDP, "udp", 300},
                                         TCase{"HttpLatency", zkpHTTP, "http", 300}),
                         [](const testing::TestParamInfo<TCase>& I) { return std::string(I.param.Name); });

}  // namespace
}  // namespace orbusta
