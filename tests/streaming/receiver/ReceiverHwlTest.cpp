// HWL at the receiver: whole frames and changed-area fragments arrive without the column and
// row that the coding adds, an image that does not decode queues no frame (the picture decoded
// before it is not sent again), and frames of a real sender on 127.0.0.1 over TCP arrive at
// every CompressionQuality from 1 to 100 within the PSNR that quality promises.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/imaging/HwlTestSupport.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWaveFuncs.h"
#include "foundation/imaging/MZkWavelet.h"
#include "foundation/media/MZkMediaSource.h"
#include "foundation/media/MZkTypesThreads.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/PngImage.h"
#include "streaming/receiver/MZkMultiThreads.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "support/ChangedAreaContainer.h"
#include "support/LoopbackSockets.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;
using test::PumpUntil;

// Four coloured quadrants.
TZkMBitmap Quadrants(int32_t W, int32_t H) {
    TZkMBitmap f(W, H);
    f.FillRect(Rect(0, 0, W / 2, H / 2), clRed);
    f.FillRect(Rect(W / 2, 0, W, H / 2), clBlue);
    f.FillRect(Rect(0, H / 2, W / 2, H), clLime);
    f.FillRect(Rect(W / 2, H / 2, W, H), clWhite);
    return f;
}

Bytes HwlImage(const TZkMBitmap& Frame, int32_t Quality = 90) {
    TWavelet w;
    TMemoryStream s;
    TZkMBitmap copy(Frame);
    EXPECT_TRUE(ZkEncodeHwlImage(s, copy, Quality, w));
    return Bytes(s.Memory(), s.Memory() + s.Size());
}

Bytes HwlRecord(const Bytes& Image, int64_t Start) {
    TMemoryStream rec;
    ZkWriteFrameRecord(rec, *ZkFrameCodingOfType(ZK_IMAGE_HWL), Start, 40, Image.data(), uint32_t(Image.size()));
    return Bytes(rec.Memory(), rec.Memory() + rec.Size());
}

// The colour at (X, Y) of a frame, as B, G, R bytes close to the colour's within Tolerance.
::testing::AssertionResult Near(const TZkMBitmap& F, int32_t X, int32_t Y, TColor Color, int Tolerance) {
    const uint32_t rgb = uint32_t(ColorToRGB(Color));
    const uint8_t* p = F.ScanLine(Y) + size_t(X) * 4;
    const int want[3] = {int((rgb >> 16) & 0xFF), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)};
    for (int k = 0; k < 3; ++k)
        if (std::abs(int(p[k]) - want[k]) > Tolerance)
            return ::testing::AssertionFailure()
                   << "pixel " << X << "," << Y << " byte " << k << " is " << int(p[k]) << ", not near " << want[k];
    return ::testing::AssertionSuccess();
}

// One video sub-item decoded pass by pass on the test's thread; OnFPS counts queued frames.
struct TDecodeRig {
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkMultiGetData> Stage;
    TZkHeaderPack Pack;
    std::unique_ptr<TZkDataItem> Item;
    TZkVideoDataItem* Sub = nullptr;
    int Queued = 0;
    explicit TDecodeRig(TZkEncodingType Encoding) {
        Receiver.SetOnGetImage([](TObject*, TZkMBitmap*, int32_t, const TGUID&, const TGUID&, uint16_t) {});
        Stage = std::make_unique<TZkMultiGetData>(&Receiver);
        Stage->Decoder().OnFPS = [this](TObject*) { ++Queued; };
        Pack.GUIDFrom.D1 = 1;
        Item = std::make_unique<TZkDataItem>(1 | (7 << 8), Pack);
        Sub = static_cast<TZkVideoDataItem*>(Item->GetDataByMediaIndex(0, true));
        Sub->VideoInfo.Encoding = Encoding;
    }
    void Pass(const Bytes& B) {
        Sub->Data.SetPosition(Sub->Data.Size());
        if (!B.empty()) Sub->Data.Write(B.data(), int64_t(B.size()));
        Stage->Decoder().DecodeVideo(*Item, *Sub);
    }
};

TEST(ReceiverHwl, AnImageThatDoesNotDecodeQueuesNoFrame) {
    TDecodeRig rig(zketHWL);
    const Bytes good = HwlImage(Quadrants(32, 24));
    rig.Pass(HwlRecord(good, 100));
    ASSERT_EQ(rig.Queued, 1);
    // Well-framed records around images that are cut, lie or are no HWL image at all.
    std::vector<std::pair<const char*, Bytes>> bad;
    bad.emplace_back("cut", Bytes(good.begin(), good.end() - 1));
    bad.emplace_back("header only", Bytes(good.begin(), good.begin() + HWL_HEADER_SIZE));
    Bytes deep = good;
    deep[11] = 200;
    bad.emplace_back("depth 200", deep);
    Bytes huge = good;
    huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
    bad.emplace_back("65535 x 65535", huge);
    Bytes grey16 = good;
    grey16[10] = 16;
    bad.emplace_back("16 bits a pixel", grey16);
    bad.emplace_back("text", Bytes(60, 'x'));
    for (const auto& b : bad) {
        SCOPED_TRACE(b.first);
        rig.Pass(HwlRecord(b.second, 200));
        EXPECT_EQ(rig.Queued, 1);
        EXPECT_EQ(rig.Sub->Data.Size(), 0);  // the record is used up all the same
    }
    rig.Pass(HwlRecord(good, 300));
    EXPECT_EQ(rig.Queued, 2);
}

TEST(ReceiverHwl, WholeFramesArriveAtTheSizeTheSenderCoded) {
    TZkCamReceiver receiver;
    std::mutex mutex;
    std::vector<TZkMBitmap> seen;
    receiver.SetOnGetImage([&](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
        std::lock_guard lock(mutex);
        seen.emplace_back(*Img);
    });
    auto stage = std::make_unique<TZkMultiGetData>(&receiver);
    stage->Decoder().Paint().SetVideoLatency(0);
    stage->Decoder().Paint().SetOnGetImage(receiver.OnGetImage());
    stage->Run();
    TZkInfo info;
    info.VideoInfo.Encoding = zketHWL;
    TZkHeaderPack pack;
    pack.GUIDFrom.D1 = 1;
    // 320 x 240 codes as a 321 x 241 picture; 17 x 9 as 18 x 10.
    const std::pair<int32_t, int32_t> sizes[] = {{320, 240}, {17, 9}};
    for (const auto& size : sizes) {
        const Bytes image = HwlImage(Quadrants(size.first, size.second));
        const HWL_Header h = ZkHWLHeaderFromBytes(image.data());
        EXPECT_EQ(h.width, size.first + 1);
        EXPECT_EQ(h.height, size.second + 1);
        const Bytes rec = HwlRecord(image, 100);
        TMemoryStream s;
        s.Write(rec.data(), int64_t(rec.size()));
        s.SetPosition(0);
        stage->CopyFrom(1, pack, s, 0, info);
        const size_t want = &size - sizes + 1;
        ASSERT_TRUE(PumpUntil([&] {
            std::lock_guard lock(mutex);
            return seen.size() >= want;
        }));
    }
    stage->StopThread();
    stage.reset();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Width(), 320);
    EXPECT_EQ(seen[0].Height(), 240);
    EXPECT_TRUE(Near(seen[0], 80, 60, clRed, 6));
    EXPECT_TRUE(Near(seen[0], 240, 60, clBlue, 6));
    EXPECT_TRUE(Near(seen[0], 80, 180, clLime, 6));
    EXPECT_TRUE(Near(seen[0], 240, 180, clWhite, 6));
    EXPECT_EQ(seen[0].Data()[0] >> 24, 0xFFu);  // opaque
    EXPECT_EQ(seen[1].Width(), 17);
    EXPECT_EQ(seen[1].Height(), 9);
}

TEST(ReceiverHwl, ChangedAreaFragmentsDrawWithoutTheAddedColumnAndRow) {
    TDecodeRig rig(zketHWLChange);
    constexpr uint16_t W = 16, H = 12;
    TZkMBitmap red(W, H), lime(4, 4);
    red.FillRect(Rect(0, 0, W, H), clRed);
    lime.FillRect(Rect(0, 0, 4, 4), clLime);
    rig.Pass(test::Container(W, H, 1, 3, {{0, 0, W, H, ZK_IMAGE_HWL, 0, HwlImage(red)}}));
    EXPECT_EQ(rig.Queued, 1);
    TZkMBitmap& ref = *rig.Sub->GetLastImg();
    ASSERT_EQ(ref.Width(), W);
    EXPECT_TRUE(Near(ref, 0, 0, clRed, 4));
    EXPECT_TRUE(Near(ref, W - 1, H - 1, clRed, 4));
    // A 4 x 4 area: its 5 x 5 picture draws 4 x 4 pixels, the fifth column stays red.
    rig.Pass(test::Container(W, H, 2, 3, {{8, 4, 4, 4, ZK_IMAGE_HWL, 0, HwlImage(lime)}}));
    EXPECT_EQ(rig.Queued, 2);
    EXPECT_TRUE(Near(ref, 9, 5, clLime, 6));
    EXPECT_TRUE(Near(ref, 12, 5, clRed, 6));
    EXPECT_TRUE(Near(ref, 9, 8, clRed, 6));
}

// ---------------------------------------------------------------------------------------------
// A real sender on 127.0.0.1 over TCP, HWL at every CompressionQuality.

class TSource : public TZkVideoSource {
public:
    void Abort() override {}
};

// The least PSNR each quality gives a 96 x 72 testsrc2 frame: the bits a field grow by one at
// every 14th quality (the depth stays 0 for the odd coded size), so the figure steps there;
// each bound is half a dB or so under the step's measured value.
double PromisedPsnr(int32_t Quality) {
    const double byStep[] = {18, 24, 29, 32, 33, 33.5, 33.5, 33.5};
    return byStep[Quality / 14];
}

TEST(ReceiverHwl, LoopbackFramesAtEveryQualityKeepTheirPromisedPsnr) {
    test::Watchdog dog("HWL at every quality", 100000);
    jpegtest::TScratchDir dir;
    const TZkMBitmap picture = hwltest::Testsrc2(dir, 96, 72);
    ASSERT_EQ(picture.Width(), 96) << "ffmpeg could not make the testsrc2 picture";
    const uint16_t port = test::FreeLoopbackPort(SOCK_STREAM);
    std::mutex mutex;
    std::vector<TZkMBitmap> seen;
    auto receiver = std::make_unique<TZkCamReceiver>();
    receiver->SetProtocol(zkpTCP);
    receiver->SetPort(port);
    receiver->SetVideoLatency(0);
    receiver->SetOnGetImage([&](TObject*, TZkMBitmap* Img, int32_t, const TGUID&, const TGUID&, uint16_t) {
        std::lock_guard lock(mutex);
        seen.emplace_back(*Img);
    });
    receiver->SetActive(true);
    // Frames go out only once the receiver listens.
    ASSERT_TRUE(PumpUntil([&] {
        const int probe = test::ConnectLoopback(port);
        if (probe >= 0) ::close(probe);
        return probe >= 0;
    })) << "the receiver never listened on "
        << port;

    TSource source;
    TZkImageWrapper image;
    auto sender = std::make_unique<TZkCamSender>();
    sender->SetReceiverHost("127.0.0.1");
    sender->SetReceiverPort(port);
    sender->SetProtocol(zkpTCP);
    sender->SetEncoding(zketHWL);
    sender->SetVideoSource(&source);
    sender->SetActive(true);
    std::string table;
    for (int32_t q = 1; q <= 100; ++q) {
        sender->SetCompressionQuality(q);
        image.GetBitmap()->AssignZkMBitmap(picture);
        std::thread([&] { sender->SenderGetImage(&source, &image, TGUID{}, 0); }).join();
        ASSERT_TRUE(PumpUntil(
            [&] {
                std::lock_guard lock(mutex);
                return seen.size() >= size_t(q);
            },
            10000))
            << "the frame of quality " << q << " did not arrive";
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), size_t(q));
        const TZkMBitmap& got = seen.back();
        ASSERT_EQ(got.Width(), 96);
        ASSERT_EQ(got.Height(), 72);
        const double psnr = hwltest::FramePsnr(got, picture);
        EXPECT_GE(psnr, PromisedPsnr(q)) << "quality " << q;
        table += std::to_string(q) + ":" + std::to_string(int(psnr * 10) / 10.0).substr(0, 4) + " ";
    }
    RecordProperty("psnr_by_quality", table);
    sender->SetActive(false);
    sender.reset();
    receiver.reset();
}

}  // namespace
}  // namespace orbusta
