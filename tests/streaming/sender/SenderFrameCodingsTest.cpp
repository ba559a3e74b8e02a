// The sender's whole-frame codings end to end: frames delivered on a source thread go out as
// JPEG, BMP and PNG records (or the smallest of them in the mix format) to a Python peer on
// 127.0.0.1, which checks the framing and saves every coded image; ImageMagick decodes them
// and the test compares size and colours with what was drawn (HWL images through our own HWL
// decoder, which no outside tool knows). Also the encode hook and the scaling to VideoResolution.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkImg.h"
#include "foundation/imaging/MZkWavelet.h"
#include "foundation/media/MZkMediaSource.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/PngImage.h"
#include "streaming/sender/MZkSender.h"
#include "streaming/wire/MZkFrameRecord.h"
#include "support/MainLoop.h"
#include "support/PythonPeer.h"
#include "tests/camera/CameraTestSupport.h"

namespace orbusta {
namespace {

using test::PumpUntil;

// The sender tests' peer, with every whole-frame record's image also written to a file of
// its own; the frame line then ends in " file=PATH".
constexpr const char* kPeerScript = R"PY(
import os, sys
sys.path.insert(0, sys.argv[1])
import zk_sender_peer as peer

out_dir = sys.argv[2]
plain = peer.check_record
count = [0]

def check_record(payload):
    line = plain(payload)
    found = peer.frame_image(payload)
    if found:
        name, image = found
        path = os.path.join(out_dir, "frame%d.%s" % (count[0], name))
        count[0] += 1
        with open(path, "wb") as f:
            f.write(image)
        line += " file=" + path
    return line

peer.check_record = check_record
sys.argv = ["zk_sender_peer.py"] + sys.argv[3:]
peer.main()
)PY";

class TPeer : public test::TPythonPeer {
public:
    explicit TPeer(const camtest::TScratchDir& Dir)
        : TPythonPeer(
              {"-c", kPeerScript, std::string(ORBUSTA_SOURCE_DIR) + "/tests/streaming/tools", Dir.File(""), "tcp"}) {}
};

// A main video source for the sender; frames are delivered by the test itself.
class TSource : public TZkVideoSource {
public:
    void Abort() override {}
};

std::vector<std::string> FrameLines(const std::vector<std::string>& Lines) {
    std::vector<std::string> frames;
    for (const auto& l : Lines)
        if (l.rfind("frame ", 0) == 0) frames.push_back(l);
    return frames;
}

std::vector<std::string> VideoBlockLines(const std::vector<std::string>& Lines) {
    std::vector<std::string> blocks;
    for (const auto& l : Lines)
        if (l.rfind("block kind=1 ", 0) == 0) blocks.push_back(l);
    return blocks;
}

std::string FileOf(const std::string& FrameLine) {
    const size_t at = FrameLine.find(" file=");
    return at == std::string::npos ? std::string() : FrameLine.substr(at + 6);
}

int CountInDump(TZkCamSender& S, const char* Marker) {
    const std::vector<uint8_t> d = S.DumpBytes();
    const size_t len = std::strlen(Marker);
    int n = 0;
    for (size_t i = 0; i + len <= d.size(); ++i) n += std::memcmp(d.data() + i, Marker, len) == 0 ? 1 : 0;
    return n;
}

// The end markers of the four codings in what the sender has sent.
int RecordsSent(TZkCamSender& S) {
    return CountInDump(S, "JGE") + CountInDump(S, "BME") + CountInDump(S, "PNE") + CountInDump(S, "HWE");
}

// An image decoded by ImageMagick into a binary PPM: size and RGB bytes.
struct TDecoded {
    int Width = 0, Height = 0;
    std::vector<uint8_t> Rgb;
    const uint8_t* At(int X, int Y) const { return Rgb.data() + (static_cast<size_t>(Y) * Width + X) * 3; }
};

// An HWL image through the receiver's decoding: the picture without the column and row
// that the coding adds.
bool DecodeHwl(const std::string& File, TDecoded& Out) {
    const std::vector<uint8_t> b = camtest::ReadBytes(File);
    TMemoryStream s;
    if (!b.empty()) s.WriteBuffer(b.data(), int64_t(b.size()));
    s.SetPosition(0);
    TZkMBitmap frame;
    TZkImageWrapper jpeg;
    TPngImage png;
    TWavelet hwl;
    if (!ZkDecodeFrameImage(s, s.Size(), ZK_IMAGE_HWL, frame, jpeg, png, &hwl)) return false;
    Out.Width = frame.Width();
    Out.Height = frame.Height();
    Out.Rgb.clear();
    for (int64_t i = 0; i < frame.GetLength(); ++i) {
        const uint32_t p = frame.Data()[i];
        Out.Rgb.insert(Out.Rgb.end(), {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
    }
    return true;
}

bool Decode(const camtest::TScratchDir& Dir, const std::string& File, TDecoded& Out) {
    if (File.size() > 4 && File.compare(File.size() - 4, 4, ".hwl") == 0) return DecodeHwl(File, Out);
    const std::string ppm = Dir.File("decoded.ppm");
    if (File.empty() || !camtest::RunTool("convert " + File + " -depth 8 ppm:" + ppm)) return false;
    const std::vector<uint8_t> b = camtest::ReadBytes(ppm);
    if (b.size() < 2 || b[0] != 'P' || b[1] != '6') return false;
    size_t at = 2;
    int fields[3] = {0, 0, 0};
    for (int& f : fields) {
        while (at < b.size() && std::isspace(b[at])) ++at;
        bool any = false;
        while (at < b.size() && std::isdigit(b[at]) && f < 100000) {
            f = f * 10 + (b[at++] - '0');
            any = true;
        }
        if (!any) return false;
    }
    if (fields[2] != 255 || at >= b.size()) return false;
    ++at;
    Out.Width = fields[0];
    Out.Height = fields[1];
    if (b.size() - at != static_cast<size_t>(Out.Width) * Out.Height * 3) return false;
    Out.Rgb.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
    return true;
}

// Four coloured quadrants: size, orientation and colour order all show in a decoded frame.
const TColor kQuadrantColors[4] = {clRed, clBlue, clLime, clWhite};

void DrawQuadrants(TZkMBitmap& F, int32_t W, int32_t H) {
    F.SetSize(W, H);
    F.FillRect(Rect(0, 0, W / 2, H / 2), kQuadrantColors[0]);
    F.FillRect(Rect(W / 2, 0, W, H / 2), kQuadrantColors[1]);
    F.FillRect(Rect(0, H / 2, W / 2, H), kQuadrantColors[2]);
    F.FillRect(Rect(W / 2, H / 2, W, H), kQuadrantColors[3]);
}

void ExpectQuadrants(const TDecoded& D, int Tolerance) {
    const int xs[2] = {D.Width / 4, 3 * D.Width / 4}, ys[2] = {D.Height / 4, 3 * D.Height / 4};
    for (int q = 0; q < 4; ++q) {
        const uint32_t rgb = static_cast<uint32_t>(ColorToRGB(kQuadrantColors[q]));
        const uint8_t* px = D.At(xs[q % 2], ys[q / 2]);
        EXPECT_NEAR(px[0], rgb & 0xFF, Tolerance) << "red of quadrant " << q;
        EXPECT_NEAR(px[1], (rgb >> 8) & 0xFF, Tolerance) << "green of quadrant " << q;
        EXPECT_NEAR(px[2], (rgb >> 16) & 0xFF, Tolerance) << "blue of quadrant " << q;
    }
}

// A sender on TCP towards the peer, with a main source and the dump on, active.
struct TRig {
    camtest::TScratchDir Dir;
    TPeer Peer{Dir};
    TSource Source;
    std::unique_ptr<TZkCamSender> Sender = std::make_unique<TZkCamSender>();
    TZkImageWrapper Image;

    TRig() {
        Sender->SetReceiverHost("127.0.0.1");
        Sender->SetReceiverPort(Peer.Port);
        Sender->SetProtocol(zkpTCP);
        Sender->SetUseDumpMemory(true);
        Sender->SetVideoSource(&Source);
    }
    ~TRig() {
        test::Watchdog dog("destroying the sender");
        Sender.reset();
    }
    // Delivers the wrapper's frame on a thread of its own, as a source does.
    void Deliver() {
        std::thread([this] { Sender->SenderGetImage(&Source, &Image, TGUID{}, 0); }).join();
    }
    // Delivers and waits until the record is on the wire, so that the send thread never
    // replaces an unsent frame with a newer one.
    bool DeliverAndWait() {
        const int before = RecordsSent(*Sender);
        Deliver();
        return PumpUntil([&] { return RecordsSent(*Sender) > before; }, 10000);
    }
    std::vector<std::string> Finish() {
        Sender->SetActive(false);
        return Peer.Report();
    }
};

// ---------------------------------------------------------------------------------------------

struct TCodingCase {
    const char* Name;
    TZkEncodingType Encoding;
    const char* Image;  // the peer's name of the coding
    int EncodingByte;   // in the video type block
    uint8_t ImageType;  // handed to the encode hook
    int Tolerance;      // per colour channel after decoding
    bool Hook;          // an encode hook that passes the image through
};

void PrintTo(const TCodingCase& C, std::ostream* Os) { *Os << C.Name; }

class SenderFrameCodings : public testing::TestWithParam<TCodingCase> {};

// Every frame reaches the peer as a well-framed record of the coding, in a block with the
// coding's encoding byte; the image decodes to the frame's size and colours. A hook that
// leaves the image alone sees the coding's image type and changes nothing.
TEST_P(SenderFrameCodings, RecordsDecodeToTheFrame) {
    const TCodingCase& c = GetParam();
    TRig rig;
    ASSERT_NE(rig.Peer.Port, 0);
    rig.Sender->SetEncoding(c.Encoding);
    std::atomic<int> hooked{0}, wrongType{0};
    if (c.Hook) {
        rig.Sender->OnEncodeVideo = [&](TObject*, TMemoryStream* S, int32_t& Size, uint16_t Index, uint8_t Type) {
            if (Type != c.ImageType || Index != 0 || S == nullptr || Size != S->Size()) ++wrongType;
            ++hooked;
        };
    }
    rig.Sender->SetActive(true);
    DrawQuadrants(*rig.Image.GetBitmap(), 320, 240);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.DeliverAndWait()) << "frame " << i;
    const std::vector<std::string> lines = rig.Finish();
    const std::string all = test::LinesJoined(lines);

    EXPECT_TRUE(test::LinesHave(lines, "wire ok")) << all;
    const std::vector<std::string> frames = FrameLines(lines);
    const std::vector<std::string> blocks = VideoBlockLines(lines);
    ASSERT_EQ(frames.size(), 3u) << all;
    ASSERT_EQ(blocks.size(), 3u) << all;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_NE(frames[i].find(std::string(" ") + c.Image + "=ok"), std::string::npos) << frames[i];
        EXPECT_NE(blocks[i].find("video enc=" + std::to_string(c.EncodingByte) + " "), std::string::npos) << blocks[i];
    }
    TDecoded d;
    ASSERT_TRUE(Decode(rig.Dir, FileOf(frames.back()), d)) << all;
    EXPECT_EQ(d.Width, 320);
    EXPECT_EQ(d.Height, 240);
    ExpectQuadrants(d, c.Tolerance);
    EXPECT_EQ(hooked.load(), c.Hook ? 3 : 0);
    EXPECT_EQ(wrongType.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderFrameCodings,
                         testing::Values(TCodingCase{"JPEG", zketJPEG, "jpeg", 0, 1, 24, false},
                                         TCodingCase{"BMP", zketBMP, "bmp", 4, 3, 0, false},
                                         TCodingCase{"PNG", zketPNG, "png", 6, 4, 0, false},
                                         TCodingCase{"HWL", zketHWL, "hwl", 2, 2, 8, false},
                                         TCodingCase{"JPEGWithHook", zketJPEG, "jpeg", 0, 1, 24, true},
                                         TCodingCase{"BMPWithHook", zketBMP, "bmp", 4, 3, 0, true},
                                         TCodingCase{"PNGWithHook", zketPNG, "png", 6, 4, 0, true},
                                         TCodingCase{"HWLWithHook", zketHWL, "hwl", 2, 2, 8, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The PNG coding takes its zlib level from CompressionQuality: (quality - 1) div 10. The
// level shows in the zlib header of the image data (FLEVEL: 0 for levels 0-1, 1 for 2-5,
// 2 for 6, 3 for 7-9).
TEST(SenderPngLevel, CompressionQualityGivesTheZlibLevel) {
    TRig rig;
    ASSERT_NE(rig.Peer.Port, 0);
    rig.Sender->SetEncoding(zketPNG);
    std::mutex m;
    std::vector<int> flevels;
    rig.Sender->OnEncodeVideo = [&](TObject*, TMemoryStream* S, int32_t& Size, uint16_t, uint8_t) {
        const std::string png(reinterpret_cast<const char*>(S->Memory()), size_t(Size));
        const size_t idat = png.find("IDAT");
        std::lock_guard lock(m);
        flevels.push_back(idat != std::string::npos && idat + 5 < png.size() ? uint8_t(png[idat + 5]) >> 6 : -1);
    };
    rig.Sender->SetActive(true);
    DrawQuadrants(*rig.Image.GetBitmap(), 320, 240);
    for (int32_t quality : {1, 55, 100}) {
        rig.Sender->SetCompressionQuality(quality);
        ASSERT_TRUE(rig.DeliverAndWait()) << quality;
    }
    rig.Finish();
    std::lock_guard lock(m);
    EXPECT_EQ(flevels, (std::vector<int>{0, 1, 3}));
}

// A hook may replace the image: the record carries what the hook left, up to the size it
// gave (a size above the stream's is lowered to it); a size of 0 sends an empty record.
TEST(SenderFrameHook, TheRecordCarriesWhatTheHookLeft) {
    TRig rig;
    ASSERT_NE(rig.Peer.Port, 0);
    rig.Sender->SetEncoding(zketPNG);
    std::atomic<int> call{0};
    rig.Sender->OnEncodeVideo = [&](TObject*, TMemoryStream* S, int32_t& Size, uint16_t, uint8_t) {
        if (call++ == 0) {
            S->SetSize(0);
            S->WriteBuffer("0123456789", 10);  // Size still names the whole PNG
        } else {
            Size = 0;
        }
    };
    rig.Sender->SetActive(true);
    DrawQuadrants(*rig.Image.GetBitmap(), 64, 48);
    ASSERT_TRUE(rig.DeliverAndWait());
    ASSERT_TRUE(rig.DeliverAndWait());
    const std::vector<std::string> lines = rig.Finish();
    const std::string all = test::LinesJoined(lines);
    EXPECT_TRUE(test::LinesHave(lines, "wire ok")) << all;
    const std::vector<std::string> frames = FrameLines(lines);
    ASSERT_EQ(frames.size(), 2u) << all;
    EXPECT_EQ(frames[0].rfind("frame n=10 ", 0), 0u) << frames[0];
    EXPECT_EQ(camtest::ReadBytes(FileOf(frames[0])),
              std::vector<uint8_t>({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(frames[1].rfind("frame n=0 ", 0), 0u) << frames[1];
}

// ---------------------------------------------------------------------------------------------
// The mix format sends the smallest coding, with that coding's markers and encoding byte.

struct TMixCase {
    const char* Name;
    int32_t W, H;
    bool Noise;
    int32_t Quality;
    const char* Image;
    int EncodingByte;
};

void PrintTo(const TMixCase& C, std::ostream* Os) { *Os << C.Name; }

class SenderMixFormat : public testing::TestWithParam<TMixCase> {};

TEST_P(SenderMixFormat, SendsTheSmallestCoding) {
    const TMixCase& c = GetParam();
    TRig rig;
    ASSERT_NE(rig.Peer.Port, 0);
    rig.Sender->SetEncoding(zketMixFormat);
    rig.Sender->SetCompressionQuality(c.Quality);
    rig.Sender->SetActive(true);
    TZkMBitmap& f = *rig.Image.GetBitmap();
    DrawQuadrants(f, c.W, c.H);
    if (c.Noise) {
        std::mt19937 rng(7);
        for (int64_t i = 0; i < f.GetLength(); ++i) f.Data()[i] = rng() | 0xFF000000u;
    }
    ASSERT_TRUE(rig.DeliverAndWait());
    const std::vector<std::string> lines = rig.Finish();
    const std::string all = test::LinesJoined(lines);
    const std::vector<std::string> frames = FrameLines(lines);
    const std::vector<std::string> blocks = VideoBlockLines(lines);
    ASSERT_EQ(frames.size(), 1u) << all;
    ASSERT_EQ(blocks.size(), 1u) << all;
    EXPECT_NE(frames[0].find(std::string(" ") + c.Image + "=ok"), std::string::npos) << frames[0];
    EXPECT_NE(blocks[0].find("video enc=" + std::to_string(c.EncodingByte) + " "), std::string::npos) << blocks[0];
    TDecoded d;
    ASSERT_TRUE(Decode(rig.Dir, FileOf(frames[0]), d)) << all;
    EXPECT_EQ(d.Width, c.W);
    EXPECT_EQ(d.Height, c.H);
    if (!c.Noise) ExpectQuadrants(d, 0);
}

INSTANTIATE_TEST_SUITE_P(Sender, SenderMixFormat,
                         testing::Values(
                             // Flat areas: PNG is far below JPEG and the raw frame.
                             TMixCase{"FlatIsPng", 320, 240, false, 90, "png", 6},
                             // Noise at a low quality: JPEG wins over PNG, which cannot shrink noise.
                             TMixCase{"NoiseAtLowQualityIsJpeg", 320, 240, true, 10, "jpeg", 0},
                             // A tiny frame: any coded file's headers outweigh its 16 raw bytes.
                             TMixCase{"TinyIsBmp", 2, 2, false, 90, "bmp", 4}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------------------------
// Scaling to VideoResolution: the record carries the new size, while the delivered frame keeps
// its own (consumers after the sender see the frame as it was delivered).

struct TScaleCase {
    TZkVideoResolution Resolution;
    int32_t W, H;
    int32_t NewW, NewH;
    bool MainSource;
};

TEST(SenderVideoResolution, FramesAreScaledIntoTheBox) {
    const TScaleCase cases[] = {
        {zk320_240, 640, 480, 320, 240, true},
        {zk320_240, 640, 360, 320, 180, true},
        {zk320_240, 360, 640, 135, 240, true},
        // Its size class is the box's: enlarged.
        {zk320_240, 300, 200, 320, 213, true},
        // A smaller size class is left as it is.
        {zk320_240, 160, 120, 160, 120, true},
        {zk640_480, 320, 240, 320, 240, true},
        {zk1900_1280, 1920, 1080, 1900, 1068, true},
        {zkDefault, 640, 480, 640, 480, true},
        // Without a main video source nothing is scaled.
        {zk320_240, 640, 480, 640, 480, false},
    };
    TRig rig;
    ASSERT_NE(rig.Peer.Port, 0);
    rig.Sender->SetEncoding(zketBMP);
    rig.Sender->SetActive(true);
    for (const TScaleCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + "x" + std::to_string(c.H) + " into resolution " +
                     std::to_string(c.Resolution));
        rig.Sender->SetVideoResolution(c.Resolution);
        rig.Sender->SetVideoSource(c.MainSource ? &rig.Source : nullptr);
        DrawQuadrants(*rig.Image.GetBitmap(), c.W, c.H);
        ASSERT_TRUE(rig.DeliverAndWait());
        EXPECT_EQ(rig.Image.GetBitmap()->Width(), c.W);
        EXPECT_EQ(rig.Image.GetBitmap()->Height(), c.H);
    }
    const std::vector<std::string> lines = rig.Finish();
    const std::string all = test::LinesJoined(lines);
    const std::vector<std::string> frames = FrameLines(lines);
    ASSERT_EQ(frames.size(), std::size(cases)) << all;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(frames[i]);
        TDecoded d;
        ASSERT_TRUE(Decode(rig.Dir, FileOf(frames[i]), d));
        EXPECT_EQ(d.Width, cases[i].NewW);
        EXPECT_EQ(d.Height, cases[i].NewH);
        ExpectQuadrants(d, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Changing the encoding between frames: HWL frames, then JPEG from the next frame on.

TEST(SenderHwl, TheNextCodingTakesOverAtTheNextFrame) {
    TRig rig;
    ASSERT_NE(rig.Peer.Port, 0);
    rig.Sender->SetEncoding(zketHWL);
    rig.Sender->SetActive(true);
    DrawQuadrants(*rig.Image.GetBitmap(), 160, 120);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(rig.DeliverAndWait()) << "frame " << i;
    rig.Sender->SetEncoding(zketJPEG);
    ASSERT_TRUE(rig.DeliverAndWait());
    EXPECT_EQ(CountInDump(*rig.Sender, "HWB"), 2);
    const std::vector<std::string> lines = rig.Finish();
    const std::string all = test::LinesJoined(lines);
    const std::vector<std::string> frames = FrameLines(lines);
    ASSERT_EQ(frames.size(), 3u) << all;
    EXPECT_NE(frames[0].find(" hwl=ok"), std::string::npos) << frames[0];
    EXPECT_NE(frames[1].find(" hwl=ok"), std::string::npos) << frames[1];
    EXPECT_NE(frames[2].find(" jpeg=ok"), std::string::npos) << frames[2];
    TDecoded d;
    ASSERT_TRUE(Decode(rig.Dir, FileOf(frames[1]), d)) << all;
    EXPECT_EQ(d.Width, 160);
    EXPECT_EQ(d.Height, 120);
    ExpectQuadrants(d, 8);
}

}  // namespace
}  // namespace orbusta
