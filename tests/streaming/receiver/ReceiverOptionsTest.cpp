// Two receiver options of the decode pipeline on frames built here: the completeness check of
// whole JPEG frames before they are decoded, and three-frame smoothing of each stream's frames
// at delivery.
#include "streaming/receiver/MZkMultiThreads.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/media/MZkTypesThreads.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/PngImage.h"
#include "streaming/receiver/MZkReceiver.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "support/FakeClock.h"
#include "support/MainLoop.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

TZkHeaderPack PackFrom(uint8_t Id) {
    TZkHeaderPack hp;
    hp.GUIDFrom.D1 = Id;
    return hp;
}

// A W x H frame of varied pixels coded as ImageType (so a JPEG has real scan data).
Bytes CodedImage(int32_t W, int32_t H, uint8_t ImageType, TColor Flat = clNone) {
    TZkMBitmap frame(W, H);
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* p = frame.ScanLine(y);
        for (int32_t x = 0; x < W; ++x, p += 4) {
            if (Flat != clNone) {
                const uint32_t c = uint32_t(Flat);
                p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
            } else {
                p[0] = uint8_t(x * 7 + y), p[1] = uint8_t(x * y), p[2] = uint8_t(255 - x * 3);
            }
            p[3] = 255;
        }
    }
    TMemoryStream image;
    TZkImageWrapper jpeg;
    TPngImage png;
    EXPECT_TRUE(ZkEncodeFrameImage(image, frame, ImageType, 90, jpeg, png));
    const uint8_t* m = static_cast<const uint8_t*>(image.Memory());
    return Bytes(m, m + image.Size());
}

Bytes Record(uint8_t ImageType, const Bytes& Image, int64_t Start, int64_t Diff = 0) {
    TMemoryStream rec;
    ZkWriteFrameRecord(rec, *ZkFrameCodingOfType(ImageType), Start, Diff, Image.data(), uint32_t(Image.size()));
    const uint8_t* m = static_cast<const uint8_t*>(rec.Memory());
    return Bytes(m, m + rec.Size());
}

// ---------------------------------------------------------------------------------------------
// JPEG completeness check

// The decode stage driven directly on one video sub-item; OnFPS counts decoded frames.
struct TJpegRig {
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkMultiGetData> Stage;
    TZkDataItem Item{1, PackFrom(1)};
    TZkVideoDataItem* Sub = nullptr;
    int Decoded = 0;
    explicit TJpegRig(TZkJpegIntegrity Mode) {
        Receiver.SetOnGetImage([](TObject*, TZkMBitmap*, int32_t, const TGUID&, const TGUID&, uint16_t) {});
        Stage = std::make_unique<TZkMultiGetData>(&Receiver);
        Stage->Decoder().OnFPS = [this](TObject*) { ++Decoded; };
        Stage->Decoder().SetJpegIntegrity(Mode);
        Sub = static_cast<TZkVideoDataItem*>(Item.GetDataByMediaIndex(0, true));
        Sub->VideoInfo.Encoding = zketJPEG;
    }
    int Pass(const Bytes& B) {
        const int before = Decoded;
        Sub->Data.SetPosition(Sub->Data.Size());
        Sub->Data.Write(B.data(), int64_t(B.size()));
        Stage->Decoder().DecodeVideo(Item, *Sub);
        EXPECT_EQ(Sub->Data.Size(), 0) << "a whole record is consumed";
        return Decoded - before;
    }
};

TEST(ReceiverJpegIntegrity, TruncatedJpegIsSkippedOnlyWhenChecked) {
    const Bytes whole = CodedImage(32, 24, ZK_IMAGE_JPEG);
    ASSERT_GT(whole.size(), 400u);
    // The end-of-image marker is cut off: the decoder itself still makes a picture of it.
    const Bytes cut(whole.begin(), whole.end() - 2);
    const Bytes cutRec = Record(ZK_IMAGE_JPEG, cut, 100), goodRec = Record(ZK_IMAGE_JPEG, whole, 140);

    struct TCase {
        TZkJpegIntegrity Mode;
        int CutDecoded;
    };
    for (const TCase& t : {TCase{zkjiNone, 1}, TCase{zkjiFast, 0}, TCase{zkjiFull, 0}}) {
        SCOPED_TRACE(int(t.Mode));
        TJpegRig rig(t.Mode);
        EXPECT_EQ(rig.Pass(cutRec), t.CutDecoded);
        // A complete image passes every mode, and the stage goes on after a skipped one.
        EXPECT_EQ(rig.Pass(goodRec), 1);
    }
}

TEST(ReceiverJpegIntegrity, OtherImageTypesAreNotChecked) {
    TJpegRig rig(zkjiFull);
    rig.Sub->VideoInfo.Encoding = zketBMP;
    EXPECT_EQ(rig.Pass(Record(ZK_IMAGE_BMP, CodedImage(8, 6, ZK_IMAGE_BMP), 10)), 1);
}

TEST(ReceiverDecodeWindow, OnlyTheFramesTheWindowShowsAreDecoded) {
    // Five records come in one pass, 40 ms apart: the newest back to a start (difference 0) or
    // past the latency are shown, and only those are decoded.
    const Bytes image = CodedImage(16, 12, ZK_IMAGE_BMP);
    struct TCase {
        uint32_t Latency;
        std::vector<int64_t> Diffs;  // oldest first
        int Decoded;
    };
    const TCase cases[] = {
        {0, {0, 40, 40, 40, 40}, 1},   {100, {0, 40, 40, 40, 40}, 3},         {1000, {0, 40, 40, 40, 40}, 5},
        {1000, {0, 40, 0, 40, 40}, 3}, {1000, {0, 40, 40, 40, INT64_MAX}, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Latency);
        TJpegRig rig(zkjiNone);
        rig.Sub->VideoInfo.Encoding = zketBMP;
        rig.Stage->Decoder().Paint().SetVideoLatency(c.Latency);
        Bytes block;
        for (size_t i = 0; i < c.Diffs.size(); ++i) {
            const Bytes r = Record(ZK_IMAGE_BMP, image, 100 + 40 * int64_t(i), c.Diffs[i]);
            block.insert(block.end(), r.begin(), r.end());
        }
        EXPECT_EQ(rig.Pass(block), c.Decoded);
    }
}

// ---------------------------------------------------------------------------------------------
// Smoothing at delivery

struct TSmoothRig {
    test::FakeClock Clock;  // frames of one stream stay "close in time" whatever the machine's pace
    TZkCamReceiver Receiver;
    std::unique_ptr<TZkMultiGetData> Pipeline;
    std::mutex Mutex;
    std::vector<std::pair<uint8_t, TColor>> Seen;  // sender id, centre pixel
    TSmoothRig() {
        Receiver.SetOnGetImage([this](TObject*, TZkMBitmap* Img, int32_t, const TGUID& From, const TGUID&, uint16_t) {
            const uint8_t* p = Img->ScanLine(Img->Height() / 2) + size_t(Img->Width() / 2) * 4;
            std::lock_guard lock(Mutex);
            Seen.emplace_back(uint8_t(From.D1), TColor(p[2] | (p[1] << 8) | (p[0] << 16)));
        });
        Pipeline = std::make_unique<TZkMultiGetData>(&Receiver);
        Pipeline->Decoder().Paint().SetVideoLatency(0);
        Pipeline->Decoder().Paint().SetOnGetImage(Receiver.OnGetImage());
        Pipeline->Run();
    }
    ~TSmoothRig() {
        Pipeline->StopThread();
        Pipeline.reset();
    }
    // One flat BMP frame from sender Id; waits until it is delivered and returns its centre.
    TColor Frame(uint8_t Id, TColor Flat, int64_t Start) {
        TZkInfo info;
        info.VideoInfo.Encoding = zketBMP;
        const Bytes rec = Record(ZK_IMAGE_BMP, CodedImage(8, 6, ZK_IMAGE_BMP, Flat), Start);
        size_t before;
        {
            std::lock_guard lock(Mutex);
            before = Seen.size();
        }
        TMemoryStream s;
        s.Write(rec.data(), int64_t(rec.size()));
        s.SetPosition(0);
        Pipeline->CopyFrom(1, PackFrom(Id), s, 0, info);
        EXPECT_TRUE(test::PumpUntil([&] {
            std::lock_guard lock(Mutex);
            return Seen.size() > before;
        }));
        std::lock_guard lock(Mutex);
        return Seen.size() > before ? Seen[before].second : clNone;
    }
};

TEST(ReceiverSmoothImage, SecondFrameIsTheMeanOfTwoPerStream) {
    const TColor a = TColor(0x606060), b = TColor(0x686868), mean = TColor(0x646464);
    {
        TSmoothRig rig;
        rig.Pipeline->Decoder().Paint().SetSmoothImage(true);
        EXPECT_EQ(rig.Frame(1, a, 100), a);  // the first frame passes unchanged
        EXPECT_EQ(rig.Frame(1, b, 140), mean);
        // Another sender is another stream: its first frame is not mixed with sender 1's.
        EXPECT_EQ(rig.Frame(2, b, 100), b);
    }
    {
        TSmoothRig rig;  // off: every frame as it came
        EXPECT_EQ(rig.Frame(1, a, 100), a);
        EXPECT_EQ(rig.Frame(1, b, 140), b);
    }
}

TEST(ReceiverSmoothImage, StreamBuffersGoAfterTheTimeOutAndBeyondTheirLimit) {
    // Each stream's smoothing keeps a whole frame: a stream silent for 15 s, or the least
    // recently used one when 40 other streams came since, starts again unmixed.
    const TColor a = TColor(0x606060), b = TColor(0x686868), mean = TColor(0x646464);
    TSmoothRig rig;
    rig.Pipeline->Decoder().Paint().SetSmoothImage(true);
    EXPECT_EQ(rig.Frame(1, a, 100), a);
    EXPECT_EQ(rig.Frame(1, b, 140), mean);  // still mixed: the buffer is there
    rig.Clock.Advance(15001);
    EXPECT_EQ(rig.Frame(2, a, 100), a);  // a new stream's buffer: the silent one's goes
    EXPECT_EQ(rig.Frame(1, b, 180), b);
    for (uint8_t id = 10; id < 50; ++id) rig.Frame(id, a, 100);
    EXPECT_EQ(rig.Frame(1, a, 220), a);
}

}  // namespace
}  // namespace orbusta
