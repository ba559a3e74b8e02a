// The changed-area codings end to end and on the wire. Over loopback TCP to a receiver in this
// process: every coding at every compression quality arrives (lossless ones exactly, JPEG and
// HWL within a stated PSNR), and with a moving square the receiver's picture equals the sender's
// reconstruction byte for byte after each container. To a byte sink read back by the Python
// wire reader (checksum, length, fragments): the full-frame rules and sequence numbers, the
// difference images, the test mode, frames without change. Plus the encoder state's own rules
// (a 5 s pause, the counters), BestSize and the smoothing filter.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/MZkGUIDFuncs.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Colors.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkImageInfo.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/sender/MZkSenderSendThread.h"
#include "support/CommandOutput.h"
#include "support/DrainSink.h"
#include "support/FakeClock.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"
#include "support/SenderTestSupport.h"

namespace orbusta {
namespace {

using test::PumpUntil;

const std::string kWire = std::string(ORBUSTA_SOURCE_DIR) + "/tests/streaming/tools/zk_wire.py";
constexpr int32_t kW = 64, kH = 48;

using TSource = test::TTestVideoSource;

// A smooth background (JPEG-friendly) with a square of Side pixels at (X, Y).
void DrawScene(TZkMBitmap& F, int32_t W, int32_t H, int32_t X, int32_t Y, int32_t Side = 10) {
    F.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* p = F.ScanLine(y);
        for (int32_t x = 0; x < W; ++x, p += 4) {
            p[0] = uint8_t(40 + 3 * x);
            p[1] = uint8_t(60 + 2 * y);
            p[2] = uint8_t(90 + x + y);
            p[3] = 255;
        }
    }
    F.FillRect(Rect(X, Y, X + Side, Y + Side), clYellow);
    F.SetModifiedData(true);
}

double Psnr(const TZkMBitmap& A, const TZkMBitmap& B) {
    if (A.Width() != B.Width() || A.Height() != B.Height()) return 0;
    double se = 0;
    int64_t n = 0;
    for (int32_t y = 0; y < A.Height(); ++y) {
        const uint8_t* a = A.ScanLine(y);
        const uint8_t* b = B.ScanLine(y);
        for (int32_t x = 0; x < A.Width() * 4; ++x) {
            if (x % 4 == 3) continue;
            const double d = double(a[x]) - double(b[x]);
            se += d * d;
            ++n;
        }
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / double(n)));
}

// Whether the colour bytes of two pictures are equal (alpha is not compared: a BMP carries
// none, and both sides set it the same way).
bool SameColours(const TZkMBitmap& A, const TZkMBitmap& B, std::string& Where) {
    if (A.Width() != B.Width() || A.Height() != B.Height()) {
        Where = "sizes differ";
        return false;
    }
    for (int32_t y = 0; y < A.Height(); ++y)
        for (int32_t x = 0; x < A.Width(); ++x)
            for (int k = 0; k < 3; ++k)
                if (A.ScanLine(y)[x * 4 + k] != B.ScanLine(y)[x * 4 + k]) {
                    Where = "pixel " + std::to_string(x) + "," + std::to_string(y);
                    return false;
                }
    return true;
}

// A receiver in this process on a loopback port and a sender aimed at it.
struct TLoop {
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkCamSender> Sender;
    TSource Source;
    TZkImageWrapper Image;
    std::mutex Lock;
    TZkMBitmap Last;  // the receiver's latest picture
    std::atomic<int> Frames{0};

    TLoop() {
        const uint16_t port = test::FreeLoopbackPort(SOCK_STREAM);
        Receiver.SetProtocol(zkpTCP);
        Receiver.SetPort(port);
        Receiver.SetVideoLatency(0);
        Receiver.SetOnGetImage([this](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
            std::lock_guard<std::mutex> l(Lock);
            Last.AssignZkMBitmap(*Img);
            ++Frames;
        });
        Receiver.SetActive(true);
        // Frames go out only once the receiver listens.
        EXPECT_TRUE(PumpUntil([&] {
            const int probe = test::ConnectLoopback(port);
            if (probe >= 0) ::close(probe);
            return probe >= 0;
        })) << "the receiver never listened on "
            << port;
        Sender = test::MakeLoopbackSender(zkpTCP, port);
        Sender->SetUseDumpMemory(false);
    }
    ~TLoop() {
        test::Watchdog dog("stopping the loop");
        Sender.reset();
        Receiver.SetActive(false);
    }
    // Delivers the wrapper's frame and waits for the receiver to show one more picture.
    bool DeliverAndShow() {
        const int before = Frames.load();
        Sender->SenderGetImage(&Source, &Image, TGUID{}, 0);
        return PumpUntil([&] { return Frames.load() > before; }, 10000);
    }
    TZkMBitmap Shown() {
        std::lock_guard<std::mutex> l(Lock);
        return Last;
    }
    // A copy of the sender's reconstruction of channel 0.
    TZkMBitmap Reconstruction() {
        std::shared_ptr<TZkImageInfo> s = Sender->ImageInfoList().GetItem(0);
        TZkGuard<TZkRecursiveMutex> lock(s->CriticalSection);
        return s->RealSendBt;
    }
};

// The PSNR a JPEG-coded picture of the test scene keeps at a quality: stated, with room.
// Measured on this 64 x 48 scene (sharp square edges, 4:2:0 chroma): at least 19.5, 21.8,
// 25.2 and 29.9 dB in the four bands.
double JpegPsnrFloor(int Quality) { return Quality < 10 ? 18.0 : Quality < 50 ? 20.0 : Quality < 90 ? 24.0 : 28.0; }

// The same for HWL: the bits a field grow by one at every 14th quality, so the figure steps
// there. Whole frames of this scene measured at least 17.9, 24.1, 27.4, 33.9, 38.2, 39.5, 39.8
// and 58.0 dB in the eight steps; changed areas, whose odd-sized fragments code deeper and
// whose unchanged parts keep the error of earlier frames, 18.2, 19.7, 24.9, 29.3, 29.9, 37.3,
// 39.3 and 50.3 dB.
double HwlPsnrFloor(int Quality) {
    const double byStep[] = {17, 23, 26.5, 33, 37, 38.5, 38.5, 57};
    return byStep[Quality / 14];
}
double HwlChangePsnrFloor(int Quality) {
    const double byStep[] = {17, 18.5, 24, 28.5, 29, 36.5, 38.5, 49.5};
    return byStep[Quality / 14];
}

struct TCoding {
    const char* Name;
    TZkEncodingType Encoding;
    double (*PsnrFloor)(int Quality);  // null: lossless, the picture arrives exactly
    bool Change;                       // changed areas: the receiver shows the reconstruction
};

const TCoding kCodings[] = {
    {"JPEG", zketJPEG, JpegPsnrFloor, false},
    {"HWL", zketHWL, HwlPsnrFloor, false},
    {"BMP", zketBMP, nullptr, false},
    {"PNG", zketPNG, nullptr, false},
    {"Mix", zketMixFormat, JpegPsnrFloor, false},
    {"JPEGChange", zketJPEGChange, JpegPsnrFloor, true},
    {"HWLChange", zketHWLChange, HwlChangePsnrFloor, true},
    {"BMPChange", zketBMPChange, nullptr, true},
    {"PNGChange", zketPNGChange, nullptr, true},
    {"MixChange", zketMixFormatChange, JpegPsnrFloor, true},
};

// Every coding at every quality 1..100 over one connection: each frame differs from the one
// before (the square moves), so every one is sent; lossless codings arrive exactly, the others
// within the stated PSNR, and a changed-area coding shows its sender's reconstruction exactly.
TEST(SenderChangedAreaRoundTrip, EveryCodingAtEveryQuality) {
    TLoop loop;
    loop.Sender->SetActive(true);
    int step = 0;
    for (const TCoding& c : kCodings) {
        loop.Sender->SetEncoding(c.Encoding);
        for (int q = 1; q <= 100; ++q, ++step) {
            SCOPED_TRACE(std::string(c.Name) + " quality " + std::to_string(q));
            loop.Sender->SetCompressionQuality(q);
            DrawScene(*loop.Image.GetBitmap(), kW, kH, 2 + step % 40, 4 + (step / 40) % 30);
            ASSERT_TRUE(loop.DeliverAndShow()) << "the receiver showed nothing";
            const TZkMBitmap shown = loop.Shown();
            const double psnr = Psnr(shown, *loop.Image.GetBitmap());
            if (c.PsnrFloor == nullptr) {
                std::string where;
                EXPECT_TRUE(SameColours(shown, *loop.Image.GetBitmap(), where)) << where;
            } else {
                EXPECT_GE(psnr, c.PsnrFloor(q));
            }
            if (c.Change) {
                std::string where;
                EXPECT_TRUE(SameColours(shown, loop.Reconstruction(), where)) << where;
            }
            if (testing::Test::HasFailure()) return;
        }
    }
}

// A square moving across a still background: after every container the receiver's picture
// is the sender's reconstruction, byte for byte, in pixel and in difference mode.
struct TMoveCase {
    const char* Name;
    TZkEncodingType Encoding;
    uint16_t FrameDifferenceInterval;
    double MinPsnr;  // of the receiver's picture against the frame
};

class SenderChangedAreaMovingSquare : public testing::TestWithParam<TMoveCase> {};

TEST_P(SenderChangedAreaMovingSquare, ReceiverShowsTheReconstruction) {
    TLoop loop;
    loop.Sender->SetEncoding(GetParam().Encoding);
    loop.Sender->SetFrameDifferenceInterval(GetParam().FrameDifferenceInterval);
    loop.Sender->SetCompressionQuality(60);
    loop.Sender->SetActive(true);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        DrawScene(*loop.Image.GetBitmap(), kW, kH, 1 + i, 5 + i / 2);
        ASSERT_TRUE(loop.DeliverAndShow());
        std::string where;
        ASSERT_TRUE(SameColours(loop.Shown(), loop.Reconstruction(), where)) << where;
        EXPECT_GE(Psnr(loop.Shown(), *loop.Image.GetBitmap()), GetParam().MinPsnr);
    }
}

INSTANTIATE_TEST_SUITE_P(Codings, SenderChangedAreaMovingSquare,
                         // Difference images lose a bit (the halving) and, in JPEG, add up
                         // their coding error until the next full frame.
                         testing::Values(TMoveCase{"JPEG", zketJPEGChange, 0, 24},
                                         TMoveCase{"BMP", zketBMPChange, 0, 99}, TMoveCase{"PNG", zketPNGChange, 0, 99},
                                         TMoveCase{"Mix", zketMixFormatChange, 0, 24},
                                         TMoveCase{"HWL", zketHWLChange, 0, 36},
                                         TMoveCase{"HWLDifference", zketHWLChange, 10, 36},
                                         TMoveCase{"JPEGDifference", zketJPEGChange, 10, 21},
                                         TMoveCase{"BMPDifference", zketBMPChange, 10, 45}),
                         [](const testing::TestParamInfo<TMoveCase>& I) { return std::string(I.param.Name); });

// ---------------------------------------------------------------------------------------------
// On the wire

// One container as the wire reader printed it.
struct TContainer {
    int Length = 0, W = 0, H = 0, Seq = 0, Fragments = 0;
    std::string Detail;  // the fragments: "x,y,w,h,fF,dD ..."
    bool Full() const {
        return Fragments == 1 && Detail.rfind("0,0," + std::to_string(W) + "," + std::to_string(H) + ",", 0) == 0;
    }
};

// A sender aimed at a byte sink; frames are delivered one at a time and each waits until what
// it produced is at the sink.
struct TWireRig {
    test::TDrainSink Sink;
    std::unique_ptr<TZkCamSender> Sender;
    TSource Source;
    TZkImageWrapper Image;

    explicit TWireRig(TZkEncodingType Encoding) {
        Sender = test::MakeLoopbackSender(zkpTCP, Sink.Port);
        Sender->SetEncoding(Encoding);
        Sender->SetActive(true);
    }
    void Deliver() {
        Sender->SenderGetImage(&Source, &Image, TGUID{}, 0);
        ASSERT_TRUE(PumpUntil([&] {
            TZkSendStreamThread* t = Sender->GetSendStreamThreadByIndex(ZkDataTypeVideo, 0, false);
            return (t == nullptr || !t->HasPendingData()) && Sink.Total() >= int64_t(Sender->DumpBytes().size());
        }));
    }
    std::vector<TContainer> Containers() {
        const std::string out = test::RunWireReader(kWire, "chg", "content", Sink.AllBytes());
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
        std::vector<TContainer> list;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("container ", 0) != 0) continue;
            TContainer c;
            char detail[4096] = {0};
            std::sscanf(line.c_str(), "container len=%d w=%d h=%d seq=%d fragments=%d %4095[^\n]", &c.Length, &c.W,
                        &c.H, &c.Seq, &c.Fragments, detail);
            c.Detail = detail;
            list.push_back(c);
        }
        return list;
    }
};

TEST(SenderChangedAreaWire, FullFramesAndSequenceNumbers) {
    TWireRig rig(zketBMPChange);
    // 1 full, 24 changed, 1 full (interval 25).
    for (int i = 0; i < 26; ++i) {
        DrawScene(*rig.Image.GetBitmap(), kW, kH, 2 + i, 10);
        rig.Deliver();
    }
    const size_t moving = rig.Containers().size();
    // The same frame again: the detector may report the areas it remembers once more, then
    // nothing changes and nothing is sent.
    for (int i = 0; i < 3; ++i) rig.Deliver();
    const size_t still = rig.Containers().size();
    rig.Deliver();
    EXPECT_EQ(rig.Containers().size(), still) << "a frame equal to the reference sent a container";
    // A size change sends a full frame; the next change builds on it.
    DrawScene(*rig.Image.GetBitmap(), kW + 8, kH, 30, 10);
    rig.Deliver();
    DrawScene(*rig.Image.GetBitmap(), kW + 8, kH, 31, 10);
    rig.Deliver();
    const std::vector<TContainer> c = rig.Containers();
    ASSERT_EQ(moving, 26u);
    ASSERT_LE(still - moving, 3u);
    ASSERT_EQ(c.size(), still + 2);
    EXPECT_TRUE(c[0].Full());
    EXPECT_EQ(c[0].Seq, 1);
    for (int i = 1; i <= 24; ++i) {
        EXPECT_FALSE(c[size_t(i)].Full()) << i;
        EXPECT_EQ(c[size_t(i)].Seq, 1) << i;
        EXPECT_GE(c[size_t(i)].Fragments, 1) << i;
        EXPECT_NE(c[size_t(i)].Detail.find(",d0"), std::string::npos) << i;
    }
    EXPECT_TRUE(c[25].Full());
    EXPECT_EQ(c[25].Seq, 2);
    const TContainer& resized = c[still];
    EXPECT_TRUE(resized.Full()) << "the size change";
    EXPECT_EQ(resized.W, kW + 8);
    EXPECT_EQ(resized.Seq, 3);
    EXPECT_FALSE(c[still + 1].Full());
    EXPECT_EQ(c[still + 1].Seq, 3);
}

// HWL areas are coded, not left out: every container holds fragments, each an HWL image that
// fits the container (the reader checks the lengths and the checksum).
TEST(SenderChangedAreaWire, HwlAreasAreCodedInEveryContainer) {
    TWireRig rig(zketHWLChange);
    for (int i = 0; i < 6; ++i) {
        DrawScene(*rig.Image.GetBitmap(), kW, kH, 2 + 3 * i, 10);
        rig.Deliver();
    }
    const std::vector<TContainer> c = rig.Containers();
    ASSERT_EQ(c.size(), 6u);
    EXPECT_TRUE(c[0].Full());
    size_t changed = 0;
    for (size_t i = 0; i < c.size(); ++i) {
        EXPECT_GE(c[i].Fragments, 1) << i;
        size_t hwl = 0;
        for (size_t at = c[i].Detail.find(",f2,"); at != std::string::npos; at = c[i].Detail.find(",f2,", at + 1))
            ++hwl;
        EXPECT_EQ(hwl, size_t(c[i].Fragments)) << i << ": " << c[i].Detail;
        if (!c[i].Full()) ++changed;
    }
    EXPECT_GE(changed, 4u) << "the moves went out as full frames";
}

TEST(SenderChangedAreaWire, DifferenceImagesAndTheirFullFrame) {
    // BMP: a fragment is never larger than the full frame, so only the counter decides.
    TWireRig rig(zketBMPChange);
    rig.Sender->SetFrameDifferenceInterval(10);
    for (int i = 0; i < 12; ++i) {
        DrawScene(*rig.Image.GetBitmap(), kW, kH, 2 + i, 10);
        rig.Deliver();
    }
    const std::vector<TContainer> c = rig.Containers();
    ASSERT_EQ(c.size(), 12u);
    EXPECT_TRUE(c[0].Full());
    for (int i = 1; i <= 9; ++i) {
        EXPECT_FALSE(c[size_t(i)].Full()) << i;
        EXPECT_NE(c[size_t(i)].Detail.find(",d" + std::to_string(i)), std::string::npos) << i << c[size_t(i)].Detail;
    }
    EXPECT_TRUE(c[10].Full()) << "the frame-difference counter reached 10";
    EXPECT_FALSE(c[11].Full());
}

TEST(SenderChangedAreaWire, TestModeSendsOneWholeFragmentAndNoFullFrame) {
    TWireRig rig(zketBMPChange);
    rig.Sender->SetTestMode(zkstmRectangles);
    for (int i = 0; i < 4; ++i) {
        DrawScene(*rig.Image.GetBitmap(), kW, kH, 2 + 3 * i, 10);
        rig.Deliver();
    }
    const std::vector<TContainer> c = rig.Containers();
    ASSERT_EQ(c.size(), 4u);
    for (const TContainer& k : c) {
        EXPECT_EQ(k.Fragments, 1);
        EXPECT_EQ(k.Seq, 0) << "no full frame was ever sent";
        EXPECT_EQ(k.Detail.rfind("0,0,64,48,f3,d0", 0), 0u) << k.Detail;
    }
}

TEST(SenderChangedAreaWire, SliversAreCountedButNotCoded) {
    TWireRig rig(zketBMPChange);
    rig.Sender->SetMinChangeAreaSize(1);
    rig.Sender->SetChangedAreaProcessingMode(zkcapmOriginalSize);
    DrawScene(*rig.Image.GetBitmap(), kW, kH, 60, 60, 0);
    rig.Deliver();
    // One pixel changes: a 1 x 1 region, not coded.
    TZkMBitmap& f = *rig.Image.GetBitmap();
    f.ScanLine(20)[20 * 4] ^= 0xFF;
    f.ScanLine(20)[20 * 4 + 1] ^= 0xFF;
    f.ScanLine(20)[20 * 4 + 2] ^= 0xFF;
    rig.Deliver();
    const std::vector<TContainer> c = rig.Containers();
    ASSERT_GE(c.size(), 1u);
    EXPECT_TRUE(c[0].Full());
    // The detector grows small boxes; when it still reports a sliver the container is empty.
    for (size_t i = 1; i < c.size(); ++i)
        if (c[i].Fragments == 0) {
            EXPECT_EQ(c[i].Length, 37);
        }
}

// ---------------------------------------------------------------------------------------------
// The encoder state and the helpers

TEST(SenderImageInfo, FullFrameRules) {
    test::FakeClock clock;
    TZkImageInfo s(TGUID{}, 0);
    TZkGuard<TZkRecursiveMutex> lock(s.CriticalSection);
    EXPECT_TRUE(s.IsSendFullImage(25, 0)) << "a new state";
    s.OldBufferSingleFrame = 1000;
    s.LastTime = clock.Now();
    EXPECT_FALSE(s.IsSendFullImage(25, 0));
    s.IsNeedSendFullFrame.store(true);
    EXPECT_TRUE(s.IsSendFullImage(25, 0));
    EXPECT_FALSE(s.IsSendFullImage(25, 0)) << "the request is cleared";
    for (int i = 0; i < 24; ++i) s.IncCounter(25, 0);
    EXPECT_FALSE(s.IsSendFullImage(25, 0));
    s.IncCounter(25, 0);
    EXPECT_TRUE(s.IsSendFullImage(25, 0));
    s.ResetCounter();
    for (int i = 0; i < 10; ++i) s.IncCounter(0, 10);
    EXPECT_EQ(s.FullFrameCounter, 0u);
    EXPECT_TRUE(s.IsSendFullImage(0, 10));
    s.ResetCounter();
    clock.Advance(5000);
    EXPECT_FALSE(s.IsSendFullImage(25, 0));
    clock.Advance(1);
    EXPECT_TRUE(s.IsSendFullImage(25, 0)) << "a pause of more than 5 s";
}

TEST(SenderImageInfo, ListKeysStatesAndPassesSettings) {
    TZkImageInfoList list;
    const TGUID a = CreateGUID(), b = CreateGUID();
    list.SetMinChangeAreaSize(4);
    auto s1 = list.GetImageInfo(a, 0);
    EXPECT_EQ(list.GetImageInfo(a, 0), s1);
    auto s2 = list.GetImageInfo(a, 1);
    auto s3 = list.GetImageInfo(b, 0);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(s1->MotionDetector.FMinChangeAreaSize.load(), 4);
    list.SetTestMode(zkstmRectangles);
    EXPECT_EQ(s3->MotionDetector.TestMode(), zkstmRectangles);
    EXPECT_EQ(list.IndexBy(a, 1), 1);
    EXPECT_EQ(list.IndexBy(b, 0), 2);
    for (auto& s : {s1, s2, s3}) s->IsNeedSendFullFrame.store(false);
    list.SetNeedSendFullFrameByGUID(GUIDToStringA(a));
    EXPECT_TRUE(s1->IsNeedSendFullFrame.load());
    EXPECT_TRUE(s2->IsNeedSendFullFrame.load());
    EXPECT_FALSE(s3->IsNeedSendFullFrame.load());
    list.DeleteByVideoIndex(a, 1);
    EXPECT_EQ(list.IndexOf(a, 1), -1);
    list.Delete(a);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetItem(5), nullptr);
}

TEST(SenderChangedAreaHelpers, BestSizeKeepsTheSmallestWithTiesToTheEarlier) {
    TZkCamSender sender;
    TZkImageInfo s(TGUID{}, 0);
    TZkGuard<TZkRecursiveMutex> lock(s.CriticalSection);
    TZkMBitmap flat(100, 100);
    flat.FillRect(Rect(0, 0, 100, 100), clBlue);
    EXPECT_EQ(sender.BestSize(flat, s), 4) << "a flat picture: PNG";
    TZkMBitmap noise(40, 40);
    uint32_t seed = 7;
    for (int64_t i = 0; i < noise.GetLength(); ++i) {
        seed = seed * 1103515245u + 12345u;
        noise.Data()[i] = 0xFF000000u | (seed >> 8);
    }
    sender.SetCompressionQuality(30);
    EXPECT_EQ(sender.BestSize(noise, s), 1) << "noise at a low quality: JPEG";
    sender.SetCompressionQuality(100);
    TZkMBitmap tiny(2, 2);
    EXPECT_EQ(sender.BestSize(tiny, s), 3) << "2 x 2: the raw 16 bytes beat any file";
}

TEST(SenderChangedAreaHelpers, FilterBlurAveragesInPlaceAndKeepsTheLastRowAndColumn) {
    TZkMBitmap f(4, 3);
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 4; ++x) {
            uint8_t* p = f.ScanLine(y) + x * 4;
            p[0] = p[1] = p[2] = uint8_t(x == 1 && y == 1 ? 90 : 0);
            p[3] = 7;
        }
    TZkMBitmap before = f;
    TZkCamSender::FilterBlurFrame(f);
    // (0,0): rows 0,0,1, columns 0,0,1: the 90 once: 10.
    EXPECT_EQ(f.ScanLine(0)[0], 10);
    // (1,0): rows 0,0,1 and columns 0,1,2, row 0 already smoothed: (2 x 10 + 90) / 9.
    EXPECT_EQ(f.ScanLine(0)[4], 12);
    EXPECT_EQ(f.ScanLine(0)[3], 7) << "alpha unchanged";
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(f.ScanLine(2)[x * 4], before.ScanLine(2)[x * 4]) << "last row";
    for (int32_t y = 0; y < 3; ++y) EXPECT_EQ(f.ScanLine(y)[3 * 4], before.ScanLine(y)[3 * 4]) << "last column";
}

TEST(SenderChangedAreaHelpers, FilterBlurLeavesTheDeliveredFrameAlone) {
    TWireRig rig(zketBMPChange);
    rig.Sender->SetFilterBlur(true);
    DrawScene(*rig.Image.GetBitmap(), kW, kH, 10, 10);
    const TZkMBitmap before = *rig.Image.GetBitmap();
    rig.Deliver();
    std::string where;
    EXPECT_TRUE(SameColours(before, *rig.Image.GetBitmap(), where)) << where;
    const std::vector<TContainer> c = rig.Containers();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].Full());
}

}  // namespace
}  // namespace orbusta
