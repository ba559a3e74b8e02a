// The camera's pipeline threads fed with MJPEG bytes made by FFmpeg: cutting images out of the
// byte stream, file mode and stream mode, raw bitmaps, the first-frame event, damaged input and
// prompt shutdown at any frame rate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "camera/MZkCamera.h"
#include "camera/MZkThreads.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using camtest::FeedInChunks;
using camtest::FrameHash;
using camtest::TDeliveryLog;
using camtest::TTestViewer;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------------
// Cutting images out of bytes

Bytes Cat(std::initializer_list<Bytes> Parts) {
    Bytes out;
    for (const Bytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A marker segment with its length field.
Bytes Segment(uint8_t Marker, const Bytes& Payload) {
    const size_t n = Payload.size() + 2;
    return Cat({{0xFF, Marker, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}, Payload});
}

// The shape of a small JPEG: start, an APP0, a scan header, entropy data with a stuffed FF, end.
Bytes TinyJpeg(uint8_t Fill) {
    return Cat({{0xFF, 0xD8},
                Segment(0xE0, {'J', 'F', 'I', 'F', 0}),
                Segment(0xDA, {1, 2, 3}),
                {Fill, 0xFF, 0x00, Fill, 0xFF, 0xD0, Fill},
                {0xFF, 0xD9}});
}

TEST(CameraPipeline, CutsImagesAtTheirMarkers) {
    const Bytes a = TinyJpeg(0x11), b = TinyJpeg(0x22);
    // The thumbnail of an EXIF segment lies inside the main image.
    const Bytes exif = Cat({{0xFF, 0xD8},
                            Segment(0xE1, Cat({{'E', 'x', 'i', 'f', 0, 0}, b})),
                            Segment(0xDA, {1}),
                            {0x33, 0x44},
                            {0xFF, 0xD9}});
    const Bytes cutOff(a.begin(), a.begin() + 12);
    struct TCase {
        const char* Name;
        Bytes Data;
        int64_t From;
        TZkJpegScan Result;
        int64_t Start, End;  // checked when the result says so
    };
    const TCase cases[] = {
        {"garbage before", Cat({{1, 2, 3}, a}), 0, zkjsComplete, 3, 3 + int64_t(a.size()) - 2},
        {"second of two", Cat({a, b}), int64_t(a.size()), zkjsComplete, int64_t(a.size()),
         int64_t(a.size() + b.size()) - 2},
        {"end missing", Bytes(a.begin(), a.end() - 1), 0, zkjsIncomplete, 0, 0},
        {"no start", {0x00, 0xFF, 0xD9, 0xFF}, 0, zkjsNone, 0, 0},
        {"empty", {}, 0, zkjsNone, 0, 0},
        {"thumbnail inside APP1", exif, 0, zkjsComplete, 0, int64_t(exif.size()) - 2},
        {"APP1 still arriving", Bytes(exif.begin(), exif.begin() + 20), 0, zkjsIncomplete, 0, 0},
        {"cut-off image, then a whole one", Cat({cutOff, b}), 0, zkjsComplete, int64_t(cutOff.size()),
         int64_t(cutOff.size() + b.size()) - 2},
        {"fill bytes before a marker", Cat({{0xFF, 0xD8, 0xFF, 0xFF}, Segment(0xDA, {}), {7}, {0xFF, 0xD9}}), 0,
         zkjsComplete, 0, 9},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        int64_t start = -1, end = -1;
        EXPECT_EQ(ZkFindJpegImage(c.Data.data(), int64_t(c.Data.size()), c.From, start, end), c.Result);
        if (c.Result != zkjsNone) {
            EXPECT_EQ(start, c.Start);
        }
        if (c.Result == zkjsComplete) {
            EXPECT_EQ(end, c.End);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Fixtures made with FFmpeg once per program

class CameraPipelineClip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Dir = new camtest::TScratchDir;
        Clip = new camtest::TMjpegClip;
        Thumb = new camtest::TMjpegClip;
        camtest::TScratchDir thumbDir;
        if (!camtest::MakeMjpegClip(*Dir, "320x240", 10, 3, "", *Clip) ||
            !camtest::MakeMjpegClip(thumbDir, "80x60", 1, 1, "", *Thumb))
            return;
        Hashes = new std::vector<uint64_t>(camtest::ReferenceHashes(Clip->Frames));
    }
    static void TearDownTestSuite() {
        delete Hashes;
        delete Thumb;
        delete Clip;
        delete Dir;
        Hashes = nullptr;
    }
    void SetUp() override {
        if (Hashes == nullptr) GTEST_SKIP() << "ffmpeg could not make the fixture";
        ASSERT_EQ(Clip->Frames.size(), 30u);
        Bytes joined;
        for (const Bytes& f : Clip->Frames) joined.insert(joined.end(), f.begin(), f.end());
        ASSERT_EQ(joined, Clip->Clip) << "the clip is its frames one after another";
    }

    // The index of a delivered frame in the clip, or -1.
    static int IndexOf(uint64_t Hash) {
        for (size_t i = 0; i < Hashes->size(); ++i)
            if ((*Hashes)[i] == Hash) return static_cast<int>(i);
        return -1;
    }

    static camtest::TScratchDir* Dir;
    static camtest::TMjpegClip* Clip;
    static camtest::TMjpegClip* Thumb;
    static std::vector<uint64_t>* Hashes;
};

camtest::TScratchDir* CameraPipelineClip::Dir = nullptr;
camtest::TMjpegClip* CameraPipelineClip::Clip = nullptr;
camtest::TMjpegClip* CameraPipelineClip::Thumb = nullptr;
std::vector<uint64_t>* CameraPipelineClip::Hashes = nullptr;

// A running camera with a viewer that hashes what it gets.
struct TRig {
    TDeliveryLog Log;
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TTestViewer Viewer{Log, "view", true};
    std::atomic<int> FileEnds{0};
    std::atomic<int> Errors{0};

    explicit TRig(double FramePerSec = 25) {
        Camera->SetFramePerSec(FramePerSec);
        Camera->OnError = [this](TObject*, TZkCamErrorSource, int32_t, const std::string&, bool&) {
            Errors.fetch_add(1);
        };
        Camera->GetDataThread()->OnEndFileDecode = [this](TObject*) { FileEnds.fetch_add(1); };
        Camera->RegisterCamView(&Viewer);
        Camera->PlayVideoStream();
    }
    ~TRig() { Camera.reset(); }
    TZkGetData& Intake() { return *Camera->GetDataThread(); }
    std::vector<uint64_t> Delivered() const {
        std::vector<uint64_t> out;
        for (const auto& e : Log.Of("view")) out.push_back(e.Hash);
        return out;
    }
};

TEST_F(CameraPipelineClip, FileModeDeliversEveryFrameInOrder) {
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        TRig rig(1000);
        rig.Intake().SetFileMode(true);
        FeedInChunks(rig.Intake(), Clip->Clip, 6000, seed);
        rig.Intake().SetFileMode(false);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.FileEnds.load() == 1 && rig.Log.Count("view") >= 30; }, 20000));
        EXPECT_EQ(rig.Delivered(), *Hashes);
        EXPECT_FALSE(rig.Camera->GetDataThread()->Decode()->FileMode());
    }
}

TEST_F(CameraPipelineClip, StreamModeDeliversTheNewest) {
    TRig rig;
    FeedInChunks(rig.Intake(), Clip->Clip, 6000, 7);
    ASSERT_TRUE(test::PumpUntil([&] {
        auto d = rig.Delivered();
        return !d.empty() && d.back() == Hashes->back();
    }));
    // Frames come in clip order and older ones are skipped, never shown late.
    int previous = -1;
    for (uint64_t h : rig.Delivered()) {
        const int index = IndexOf(h);
        ASSERT_GE(index, 0);
        EXPECT_GT(index, previous);
        previous = index;
    }
    // The snapshot is the last frame.
    EXPECT_EQ(FrameHash(*rig.Camera->GetSnapShot()->GetBitmap()), Hashes->back());
}

TEST_F(CameraPipelineClip, ImageSplitAcrossCallsIsDecodedWhenComplete) {
    TRig rig;
    const Bytes& frame = Clip->Frames[4];
    const size_t half = frame.size() / 2;
    rig.Intake().CopyFromBuffer(frame.data(), int64_t(half));
    // The first half reached the decoder and waits there.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Camera->GetDataThread()->Decode()->GetDataSize() == int64_t(half); }));
    EXPECT_EQ(rig.Log.Count("view"), 0u);
    // The rest, followed by a doubled end marker and the start of the next image.
    Bytes rest(frame.begin() + half, frame.end());
    rest.insert(rest.end(), {0xFF, 0xD9});
    rest.insert(rest.end(), Clip->Frames[5].begin(), Clip->Frames[5].begin() + 10);
    rig.Intake().CopyFromBuffer(rest.data(), int64_t(rest.size()));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") == 1; }));
    EXPECT_EQ(rig.Delivered()[0], (*Hashes)[4]);
    // What follows the image stays for the next pass.
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Camera->GetDataThread()->Decode()->GetDataSize() == 10; }));
}

// Each image reaches the JPEG coder where the intake copied the producer's bytes: between the
// stages the buffers change hands, the bytes are not copied again.
TEST_F(CameraPipelineClip, ImagesAreDecodedWhereTheIntakeCopiedThem) {
    struct TCase {
        const char* Name;
        bool FileMode;
        TZkJpegIntegrity Integrity;
    };
    const TCase cases[] = {
        {"stream mode", false, zkjiNone},
        {"file mode", true, zkjiNone},
        {"stream mode, integrity checked", false, zkjiFull},
    };
    constexpr size_t kFrames = 8;
    using TSpan = std::pair<const uint8_t*, int64_t>;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRig rig(1000);
        rig.Camera->SetJpegIntegrity(c.Integrity);
        std::mutex lock;
        std::vector<TSpan> copied, decoded;
        rig.Intake().OnBytesCopied = [&](const uint8_t* At, int64_t Size) {
            std::lock_guard<std::mutex> guard(lock);
            copied.emplace_back(At, Size);
        };
        rig.Intake().Decode()->OnDecodeBytes = [&](const uint8_t* At, int64_t Size) {
            std::lock_guard<std::mutex> guard(lock);
            decoded.emplace_back(At, Size);
        };
        if (c.FileMode) rig.Intake().SetFileMode(true);
        for (size_t i = 0; i < kFrames; ++i) {
            const Bytes& frame = Clip->Frames[i];
            rig.Intake().CopyFromBuffer(frame.data(), int64_t(frame.size()));
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") == i + 1; })) << "frame " << i;
        }
        if (c.FileMode) rig.Intake().SetFileMode(false);
        EXPECT_EQ(rig.Delivered(), std::vector<uint64_t>(Hashes->begin(), Hashes->begin() + kFrames));
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(copied.size(), kFrames);
        ASSERT_EQ(decoded.size(), kFrames);
        for (size_t i = 0; i < kFrames; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(decoded[i].first, copied[i].first);
            EXPECT_EQ(decoded[i].second, int64_t(Clip->Frames[i].size()));
        }
    }
}

TEST_F(CameraPipelineClip, ExifThumbnailBelongsToTheMainImage) {
    const Bytes& main = Clip->Frames[0];
    const Bytes payload = Cat({{'E', 'x', 'i', 'f', 0, 0}, Thumb->Frames[0]});
    ASSERT_LT(payload.size(), 65000u);
    const Bytes withExif = Cat({{0xFF, 0xD8}, Segment(0xE1, payload), Bytes(main.begin() + 2, main.end())});
    for (bool fileMode : {false, true}) {
        SCOPED_TRACE(fileMode);
        TRig rig(1000);
        if (fileMode) rig.Intake().SetFileMode(true);
        FeedInChunks(rig.Intake(), withExif, 3000, 3);
        if (fileMode) rig.Intake().SetFileMode(false);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") == 1; }));
        const auto e = rig.Log.Of("view")[0];
        EXPECT_EQ(e.Width, 320);
        EXPECT_EQ(e.Hash, (*Hashes)[0]);
    }
}

// Sets the frame size in the first frame header of a JPEG.
Bytes WithFrameSize(Bytes Jpeg, uint16_t Width, uint16_t Height) {
    for (size_t p = 2; p + 8 < Jpeg.size();) {
        if (Jpeg[p] != 0xFF) break;
        const uint8_t m = Jpeg[p + 1];
        const size_t length = size_t(Jpeg[p + 2]) << 8 | Jpeg[p + 3];
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            Jpeg[p + 5] = uint8_t(Height >> 8), Jpeg[p + 6] = uint8_t(Height);
            Jpeg[p + 7] = uint8_t(Width >> 8), Jpeg[p + 8] = uint8_t(Width);
            return Jpeg;
        }
        p += 2 + length;
    }
    ADD_FAILURE() << "no frame header";
    return Jpeg;
}

TEST_F(CameraPipelineClip, DamagedInputDeliversNothingAndLosesNoLaterFrame) {
    std::mt19937 random(5);
    Bytes garbage(12 * 1024 * 1024);
    for (auto& b : garbage) b = uint8_t(random());
    const Bytes& frame = Clip->Frames[2];
    struct TCase {
        const char* Name;
        Bytes Data;
    };
    const TCase cases[] = {
        {"garbage", garbage},
        {"truncated", Bytes(frame.begin(), frame.begin() + frame.size() * 6 / 10)},
        {"header claims 65535 x 65535", WithFrameSize(frame, 65535, 65535)},
        {"header claims 0 x 0", WithFrameSize(frame, 0, 0)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (bool fileMode : {false, true}) {
            SCOPED_TRACE(fileMode);
            TRig rig(1000);
            if (fileMode) rig.Intake().SetFileMode(true);
            FeedInChunks(rig.Intake(), c.Data, 256 * 1024, 11);
            // Whatever waits for an end marker stays bounded.
            ASSERT_TRUE(test::PumpUntil(
                [&] { return rig.Camera->GetDataThread()->GetDataSize() == 0 && !rig.Intake().IsCheckData(); }));
            EXPECT_LE(rig.Camera->GetDataThread()->Decode()->GetDataSize(), TZkDecodeImage::kMaxPendingBytes);
            // A good image after the damage is still delivered, and it is the only one.
            FeedInChunks(rig.Intake(), Clip->Frames[3], 4096, 12);
            if (fileMode) rig.Intake().SetFileMode(false);
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 1; }));
            EXPECT_EQ(rig.Delivered(), std::vector<uint64_t>{(*Hashes)[3]});
            EXPECT_EQ(rig.Errors.load(), 0);
        }
    }
}

// Dropped pictures are reported in the camera's log with their reason; a good image after
// them is still delivered.
TEST_F(CameraPipelineClip, DroppedPicturesAreLoggedWithTheirReason) {
    Bytes junk(256 * 1024);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i % 255);  // no marker byte
    const Bytes& frame = Clip->Frames[2];
    struct TCase {
        const char* Name;
        Bytes Data;
        const char* Reason;
        bool NeedsNext;  // the next start marker tells that the image was cut short
    };
    const TCase cases[] = {
        {"junk", junk, "not a JPEG", false},
        {"start marker, then junk", Cat({{0xFF, 0xD8}, Bytes(junk.begin(), junk.begin() + 4096), {0xFF, 0xD9}}),
         "not a JPEG", false},
        {"header claims 65535 x 65535", WithFrameSize(frame, 65535, 65535), "size over the limits", false},
        {"truncated", Bytes(frame.begin(), frame.begin() + frame.size() * 6 / 10), "cut short", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (bool fileMode : {false, true}) {
            SCOPED_TRACE(fileMode);
            test::TLogCapture log(zkllWarning);
            TRig rig(1000);
            if (fileMode) rig.Intake().SetFileMode(true);
            const std::string expected = std::string("a picture was dropped: ") + c.Reason;
            const auto reported = [&] { return log.Has(std::string(zklcCamera), expected); };
            // In stream mode only the newest image of a pass is decoded: the good one comes
            // once the damage was reported, where it can be without what follows.
            FeedInChunks(rig.Intake(), c.Data, 4096, 14);
            if (!c.NeedsNext) {
                EXPECT_TRUE(test::PumpUntil(reported)) << log.Text();
            }
            FeedInChunks(rig.Intake(), Clip->Frames[3], 4096, 15);
            if (fileMode) rig.Intake().SetFileMode(false);
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 1; }));
            EXPECT_TRUE(test::PumpUntil(reported)) << log.Text();
            EXPECT_EQ(rig.Delivered(), std::vector<uint64_t>{(*Hashes)[3]});
            EXPECT_EQ(rig.Errors.load(), 0);
        }
    }
}

// A steady stream of pictures that are all dropped: the first few are reported one by one,
// the rest as summary lines, at most one a second, whose counts add up.
TEST_F(CameraPipelineClip, DropsOfASteadyStreamAreLoggedBounded) {
    const Bytes& frame = Clip->Frames[2];
    const Bytes cut(frame.begin(), frame.begin() + frame.size() / 2);
    constexpr int kCut = 200;
    Bytes flood;
    for (int i = 0; i < kCut; ++i) flood.insert(flood.end(), cut.begin(), cut.end());
    test::TLogCapture log(zkllWarning);
    const auto t0 = std::chrono::steady_clock::now();
    {
        TRig rig(1000);
        FeedInChunks(rig.Intake(), Cat({flood, Clip->Frames[3]}), 8192, 15);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 1; }));
    }  // the counts still open are reported when the camera goes
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int single = 0, summaries = 0, summed = 0;
    const std::string singleText = "a picture was dropped: cut short", summaryText = "more pictures were dropped: ";
    for (const auto& e : log.Entries()) {
        if (e.Category != zklcCamera) continue;
        if (e.Text.rfind(singleText, 0) == 0) ++single;
        if (e.Text.rfind(summaryText, 0) == 0) {
            ++summaries;
            EXPECT_NE(e.Text.find("cut short"), std::string::npos) << e.Text;
            summed += std::atoi(e.Text.c_str() + summaryText.size());
        }
    }
    EXPECT_EQ(single, TZkDropReport::kLoggedEach) << log.Text();
    EXPECT_EQ(single + summed, kCut) << log.Text();
    EXPECT_LE(summaries, int(seconds) + 2) << log.Text();
}

TEST_F(CameraPipelineClip, IntegrityCheckDropsAnImageWithBrokenSegments) {
    // 20 bytes cut out of the header segments: both markers are still there.
    const Bytes& good = Clip->Frames[6];
    Bytes broken(good.begin(), good.begin() + 40);
    broken.insert(broken.end(), good.begin() + 60, good.end());
    for (TZkJpegIntegrity level : {zkjiFast, zkjiFull}) {
        SCOPED_TRACE(int(level));
        TRig rig(1000);
        rig.Camera->SetJpegIntegrity(level);
        rig.Intake().SetFileMode(true);
        FeedInChunks(rig.Intake(), Cat({broken, good}), 5000, 9);
        rig.Intake().SetFileMode(false);
        ASSERT_TRUE(test::PumpUntil([&] { return rig.FileEnds.load() == 1 && rig.Log.Count("view") >= 1; }));
        EXPECT_EQ(rig.Delivered(), std::vector<uint64_t>{(*Hashes)[6]});
    }
}

TEST_F(CameraPipelineClip, StartEventFiresOnceForEachStream) {
    TRig rig(1000);
    std::atomic<int> starts{0};
    std::thread::id startThread;
    rig.Camera->SetOnStartVideoStream([&](TObject* Sender) {
        EXPECT_EQ(Sender, rig.Camera.get());
        startThread = std::this_thread::get_id();
        starts.fetch_add(1);
    });
    for (int stream = 1; stream <= 2; ++stream) {
        SCOPED_TRACE(stream);
        rig.Camera->CallBeginVideoStream();
        rig.Log.Clear();
        for (int i = 0; i < 2; ++i) {
            rig.Intake().CopyFromBuffer(Clip->Frames[i].data(), int64_t(Clip->Frames[i].size()));
            ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") == size_t(i + 1); }));
        }
        EXPECT_EQ(starts.load(), stream);
        EXPECT_EQ(startThread, std::this_thread::get_id());  // the main thread
    }
}

TEST_F(CameraPipelineClip, WithoutConsumersImagesAreScannedButNotDecoded) {
    auto camera = std::make_unique<TZkCamera>();
    std::atomic<int> decoded{0}, starts{0};
    camera->GetDataThread()->Decode()->OnFPS = [&](TObject*) { decoded.fetch_add(1); };
    camera->SetOnStartVideoStream([&](TObject*) { starts.fetch_add(1); });
    camera->SetFramePerSec(1000);
    camera->PlayVideoStream();
    TZkGetData& intake = *camera->GetDataThread();
    intake.CopyFromBuffer(Clip->Frames[0].data(), int64_t(Clip->Frames[0].size()));
    ASSERT_TRUE(test::PumpUntil([&] { return intake.Decode()->DecodePasses() == 1; }));
    EXPECT_EQ(starts.load(), 1);
    EXPECT_EQ(intake.Decode()->GetDataSize(), 0);
    EXPECT_EQ(decoded.load(), 0);
    TDeliveryLog log;
    TTestViewer viewer(log, "view");
    camera->RegisterCamView(&viewer);
    intake.CopyFromBuffer(Clip->Frames[1].data(), int64_t(Clip->Frames[1].size()));
    ASSERT_TRUE(test::PumpUntil([&] { return log.Count("view") == 1; }));
    EXPECT_EQ(decoded.load(), 1);
    camera.reset();
}

TEST_F(CameraPipelineClip, EndingFileModeWithNothingLeftEndsAtOnce) {
    TRig rig;
    rig.Intake().SetFileMode(true);
    EXPECT_TRUE(rig.Camera->GetDataThread()->Decode()->FileMode());
    rig.Intake().SetFileMode(false);
    ASSERT_TRUE(test::PumpUntil([&] { return rig.FileEnds.load() == 1; }));
    EXPECT_FALSE(rig.Camera->GetDataThread()->Decode()->FileMode());
    // Stream mode again: only the newest of a batch is shown.
    rig.Intake().CopyFromBuffer(Clip->Clip.data(), int64_t(Clip->Clip.size()));
    ASSERT_TRUE(test::PumpUntil([&] { return rig.Log.Count("view") >= 1; }));
    EXPECT_EQ(rig.Delivered().front(), Hashes->back());
}

TEST(CameraPipeline, RawBitmapsAreConvertedAndCheckedAgainstTheirDescription) {
    // A 4 x 2 picture of 24-bit rows (12 bytes, already a multiple of 4), bottom row first.
    Bytes rows(24);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = uint8_t(i + 1);
    struct TCase {
        const char* Name;
        int64_t Size;
        int32_t BPP, Width, Height;
        bool Delivered;
    };
    const TCase cases[] = {
        {"valid", 24, 24, 4, 2, true},
        {"fewer bytes than the rows need", 20, 24, 4, 2, false},
        {"unknown depth", 24, 12, 4, 2, false},
        {"absurd size", 24, 32, 65535, 65535, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TDeliveryLog log;
        TTestViewer viewer(log, "view", true);
        std::vector<TZkMBitmap> frames;
        viewer.OnFrame = [&](TZkMBitmap& f) { frames.emplace_back(f); };
        auto camera = std::make_unique<TZkCamera>();
        camera->RegisterCamView(&viewer);
        camera->PlayVideoStream();
        TZkGetData& intake = *camera->GetDataThread();
        intake.CopyFromBitmap(rows.data(), c.Size, c.BPP, c.Width, c.Height);
        ASSERT_TRUE(test::PumpUntil([&] { return intake.Decode()->DecodePasses() == 1; }));
        // A delivered frame is shown before the next comes in: the draw stage shows only the
        // newest of the frames waiting for it.
        if (c.Delivered) {
            ASSERT_TRUE(test::PumpUntil([&] { return log.Count("view") == 1; }));
        }
        // A valid bitmap after it shows that the pipeline went on.
        intake.CopyFromBitmap(rows.data(), 24, 24, 4, 2);
        ASSERT_TRUE(test::PumpUntil([&] { return log.Count("view") == (c.Delivered ? 2u : 1u); }));
        camera.reset();
        ASSERT_EQ(frames.size(), c.Delivered ? 2u : 1u);
        const TZkMBitmap& f = frames.front();
        ASSERT_EQ(f.Width(), 4);
        ASSERT_EQ(f.Height(), 2);
        // Bottom-up rows: the top row of the frame is the second row of the buffer.
        EXPECT_EQ(f.ScanLine(0)[0], rows[12]);
        EXPECT_EQ(f.ScanLine(1)[0], rows[0]);
    }
}

// A camera at 25 frames a second whose decoder notes the tick of each decoded frame.
struct TPacedRig {
    std::unique_ptr<TZkCamera> Camera = std::make_unique<TZkCamera>();
    TDeliveryLog Log;
    TTestViewer Viewer{Log, "view"};
    std::mutex Lock;  // Ticks
    std::vector<int64_t> Ticks;

    explicit TPacedRig(const std::function<int64_t()>& Now, const std::function<void()>& AfterDecode = {}) {
        Camera->SetFramePerSec(25);
        Camera->GetDataThread()->Decode()->OnFPS = [this, Now, AfterDecode](TObject*) {
            {
                std::lock_guard guard(Lock);
                Ticks.push_back(Now());
            }
            if (AfterDecode) AfterDecode();
        };
        Camera->RegisterCamView(&Viewer);
    }
    size_t Count() {
        std::lock_guard guard(Lock);
        return Ticks.size();
    }
    TZkGetData& Intake() { return *Camera->GetDataThread(); }
    // Feeds Frames frames of the clip: all at once in file mode, one after another otherwise.
    void Feed(const camtest::TMjpegClip& Clip, size_t Frames, bool FileMode) {
        if (FileMode) {
            Bytes all;
            for (size_t i = 0; i < Frames; ++i) {
                const Bytes& f = Clip.Frames[i % Clip.Frames.size()];
                all.insert(all.end(), f.begin(), f.end());
            }
            Intake().SetFileMode(true);
            Intake().CopyFromBuffer(all.data(), int64_t(all.size()));
            Intake().SetFileMode(false);
            ASSERT_TRUE(test::PumpUntil([&] { return Count() >= Frames; }, 30000));
            return;
        }
        for (size_t i = 0; i < Frames; ++i) {
            const Bytes& f = Clip.Frames[i % Clip.Frames.size()];
            Intake().CopyFromBuffer(f.data(), int64_t(f.size()));
            ASSERT_TRUE(test::PumpUntil([&] { return Count() >= i + 1; }));
        }
    }
};

TEST_F(CameraPipelineClip, PacingKeepsTheSetRateOnASimulatedClock) {
    // Each decode costs 4 ms of the simulated clock and each pacing wait advances it by what it
    // waits: 100 frames come 40 ms apart, fed at once (file mode) or one by one (stream mode).
    for (bool fileMode : {true, false}) {
        SCOPED_TRACE(fileMode);
        test::FakeClock clock;
        TPacedRig rig([&] { return clock.Now(); }, [&] { clock.Advance(4); });
        rig.Camera->GetDataThread()->Decode()->OnPacingWait = [&](int64_t Ms) { clock.Advance(Ms); };
        rig.Camera->PlayVideoStream();
        rig.Feed(*Clip, 100, fileMode);
        rig.Camera.reset();
        ASSERT_EQ(rig.Ticks.size(), 100u);
        for (size_t i = 1; i < rig.Ticks.size(); ++i) EXPECT_NEAR(rig.Ticks[i] - rig.Ticks[i - 1], 40, 1) << i;
    }
}

TEST_F(CameraPipelineClip, PacingKeepsTheSetRateOnTheRealClock) {
    // 101 frames at 25 a second in file mode: the 100 intervals take 4 s, within 2 %.
    TPacedRig rig([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    });
    rig.Camera->PlayVideoStream();
    rig.Feed(*Clip, 101, true);
    rig.Camera.reset();
    ASSERT_EQ(rig.Ticks.size(), 101u);
    EXPECT_NEAR(rig.Ticks.back() - rig.Ticks.front(), 4000, 80);
}

TEST_F(CameraPipelineClip, DestroyingARunningCameraIsPromptAtAnyFrameRate) {
    for (bool fileMode : {false, true}) {
        SCOPED_TRACE(fileMode);
        auto rig = std::make_unique<TRig>(0.1);  // one frame per 10 s
        rig->Camera->SetLatency(500);
        if (fileMode) rig->Intake().SetFileMode(true);
        rig->Intake().CopyFromBuffer(Clip->Frames[0].data(), int64_t(Clip->Frames[0].size()));
        ASSERT_TRUE(test::PumpUntil([&] { return rig->Log.Count("view") == 1; }));
        rig->Intake().CopyFromBuffer(Clip->Clip.data(), int64_t(Clip->Clip.size()));
        ASSERT_TRUE(test::PumpUntil([&] { return rig->Camera->GetDataThread()->Decode()->IsPacing(); }));
        const auto start = std::chrono::steady_clock::now();
        rig.reset();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(ms.count(), 3000);
    }
}

}  // namespace
}  // namespace orbusta
