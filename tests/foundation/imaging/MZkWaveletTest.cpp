// The HWL codec object: its quality scale, the working size and depth it codes at, grey and
// colour pictures through streams and files, and FFmpeg's testsrc2 picture at 1920 x 1080 coded
// at every tenth quality and measured against the source with ImageMagick's PSNR.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "HwlTestSupport.h"
#include "foundation/base/MZkType.h"
#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkWaveFuncs.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {
namespace {

using hwltest::Cropped;
using hwltest::Psnr;
using jpegtest::TScratchDir;

// A picture with smooth gradients, hard edges and fine lines.
TZkMBitmap Picture(int32_t W, int32_t H) {
    TZkMBitmap f(W, H);
    for (int32_t y = 0; y < H; ++y) {
        uint32_t* row = f.Data() + size_t(y) * W;
        for (int32_t x = 0; x < W; ++x) {
            const uint32_t r = uint32_t(x * 255 / std::max(W - 1, 1));
            const uint32_t g = uint32_t(y * 255 / std::max(H - 1, 1));
            const uint32_t b = ((x / 8 + y / 8) % 2) ? 220 : 30;
            row[x] = b | g << 8 | r << 16 | 0xFF000000u;
        }
    }
    return f;
}

std::vector<uint8_t> Encode(TWavelet& W, const TZkMBitmap& Frame, int32_t Quality) {
    W.SetSourceImage(Frame);
    W.SetDefault();
    W.SetCompressionQuality(Quality);
    TMemoryStream s;
    EXPECT_TRUE(W.WriteHWLToStream(s));
    return {s.Memory(), s.Memory() + s.Size()};
}

bool Decode(TWavelet& W, const std::vector<uint8_t>& Bytes) {
    TMemoryStream s;
    if (!Bytes.empty()) s.WriteBuffer(Bytes.data(), int64_t(Bytes.size()));
    s.SetPosition(0);
    return W.ReadHWLFromStream(s);
}

TEST(HwlCodec, QualityMapsOntoTheParameters) {
    const struct {
        int32_t Quality;
        uint32_t Eps, Depth, BitsY, BitsUV;
    } cases[] = {{100, 0, 0, 8, 8}, {90, 2, 0, 7, 7},  {80, 4, 1, 6, 6},  {50, 10, 3, 4, 4},
                 {0, 20, 7, 3, 1},  {150, 0, 0, 8, 8}, {-20, 20, 7, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.Quality));
        TWavelet w;
        w.SetCompressionQuality(c.Quality);
        EXPECT_EQ(w.Eps(), c.Eps);
        EXPECT_EQ(w.SubdivisionDepth(), c.Depth);
        EXPECT_EQ(w.QuantBitsY(), c.BitsY);
        EXPECT_EQ(w.QuantBitsU(), c.BitsUV);
        EXPECT_EQ(w.QuantBitsV(), c.BitsUV);
    }
    TWavelet w;
    w.SetCompressionQuality(80);
    EXPECT_EQ(w.GetCompressionQuality(), 96);
    w.SetDefault();
    EXPECT_EQ(w.Eps(), 25u);
    EXPECT_EQ(w.QuantBitsY(), 6u);
    EXPECT_EQ(w.QuantBitsU(), 8u);
    w.SetBest();
    EXPECT_EQ(w.Eps(), 0u);
    EXPECT_EQ(w.SubdivisionDepth(), 0u);
    EXPECT_EQ(w.QuantBitsV(), 8u);
}

TEST(HwlCodec, CodesOneColumnAndRowMoreAtTheDepthTheSizeAllows) {
    const struct {
        int32_t W, H;
        uint32_t CodedW, CodedH, Depth;
    } cases[] = {{640, 480, 641, 481, 0}, {639, 479, 640, 480, 4}, {1, 1, 2, 2, 0}, {191, 107, 192, 108, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.W) + " x " + std::to_string(c.H));
        TWavelet enc;
        const std::vector<uint8_t> img = Encode(enc, Picture(c.W, c.H), 0);  // asks for depth 7
        ASSERT_GE(img.size(), size_t(HWL_HEADER_SIZE));
        const HWL_Header h = ZkHWLHeaderFromBytes(img.data());
        EXPECT_EQ(h.width, c.CodedW);
        EXPECT_EQ(h.height, c.CodedH);
        EXPECT_EQ(h.depth, c.Depth);
        EXPECT_EQ(enc.MaxSubdivisionDepth(), c.Depth);
        EXPECT_EQ(int64_t(img.size()), ZkHWLImageSize(h));
        TWavelet dec;
        ASSERT_TRUE(Decode(dec, img));
        EXPECT_EQ(dec.GetBitmapHWL()->Width(), int32_t(c.CodedW));
        EXPECT_EQ(dec.GetBitmapHWL()->Height(), int32_t(c.CodedH));
    }
    // An empty source becomes 1 x 1: nothing is coded.
    TWavelet w;
    w.SetSourceImage(TZkMBitmap());
    TMemoryStream s;
    EXPECT_FALSE(w.WriteHWLToStream(s));
    EXPECT_EQ(s.Size(), 0);
    const TBitmap* none = nullptr;
    w.SetSourceImage(none);
    EXPECT_FALSE(w.WriteHWLToStream(s));
    EXPECT_EQ(s.Size(), 0);
}

TEST(HwlCodec, ClassLibraryBitmapAndFrameCodeTheSameImage) {
    const TZkMBitmap frame = Picture(37, 22);
    TZkMBitmap copy(frame);
    TWavelet a, b;
    const std::vector<uint8_t> fromFrame = Encode(a, frame, 70);
    b.SetSourceImage(copy.GetBitmap());
    b.SetDefault();
    b.SetCompressionQuality(70);
    TMemoryStream s;
    ASSERT_TRUE(b.WriteHWLToStream(s));
    EXPECT_EQ(std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()), fromFrame);
}

TEST(HwlCodec, DecodedPictureTracksTheSourceAndTheFrameFollowsEveryDecode) {
    TWavelet enc, dec;
    const TZkMBitmap first = Picture(64, 48);
    ASSERT_TRUE(Decode(dec, Encode(enc, first, 100)));
    TZkMBitmap* frame = dec.GetBitmapHWL();
    TScratchDir dir;
    EXPECT_GT(Psnr(dir, Cropped(*frame, 64, 48), Cropped(first, 64, 48)), 35.0);
    // Alpha of the class-library picture is 0, as the format's picture has it.
    EXPECT_EQ(dec.BitmapHWL()->ScanLine(5)[3], 0);
    // The next decode refreshes the same frame object.
    TZkMBitmap second(40, 30);
    second.FillRect(Rect(0, 0, 40, 30), clBlue);
    ASSERT_TRUE(Decode(dec, Encode(enc, second, 90)));
    EXPECT_EQ(dec.GetBitmapHWL(), frame);
    EXPECT_EQ(frame->Width(), 41);
    const uint8_t* p = frame->ScanLine(15) + 20 * 4;
    EXPECT_GT(p[0], 240);
    EXPECT_LT(p[1], 15);
    EXPECT_LT(p[2], 15);
}

TEST(HwlCodec, ZeroTablesDecodeToBlack) {
    TWavelet enc, dec;
    std::vector<uint8_t> img = Encode(enc, Picture(32, 24), 80);
    const HWL_Header h = ZkHWLHeaderFromBytes(img.data());
    std::fill(img.begin() + HWL_HEADER_SIZE, img.begin() + HWL_HEADER_SIZE + 3 * (h.depth + 2) * 8, 0);
    ASSERT_TRUE(Decode(dec, img));
    const TBitmap& pic = *dec.BitmapHWL();
    for (int32_t y = 0; y < pic.Height(); ++y)
        for (int32_t x = 0; x < pic.Width(); ++x) {
            const uint8_t* p = pic.ScanLine(y) + x * 4;
            ASSERT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
        }
}

TEST(HwlCodec, GreyBmpFileCodesOneChannelAndDecodesGrey) {
    TScratchDir dir;
    TZkMBitmap grey(48, 32);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 48; ++x) grey.Data()[y * 48 + x] = uint32_t((x * 5 + y * 3) & 0xFF) * 0x010101u;
    const std::string bmp = dir.File("grey.bmp"), hwl = dir.File("grey.hwl");
    grey.SaveToFile(bmp, zkmtb24);
    TWavelet enc;
    enc.LoadFileBMP(bmp);
    EXPECT_EQ(enc.Bpp(), 8u);
    EXPECT_EQ(enc.Eps(), 25u);
    EXPECT_EQ(enc.QuantBitsY(), 6u);
    enc.SetCompressionQuality(100);
    // Later calls do nothing: the colourful file is not taken.
    const std::string colour = dir.File("colour.bmp");
    Picture(10, 10).SaveToFile(colour, zkmtb24);
    enc.LoadFileBMP(colour);
    EXPECT_EQ(enc.Width(), 48u);
    enc.SaveHWL(hwl);

    HWL_Header h;
    ReadHeaderHWL(hwl, h);
    EXPECT_EQ(h.bpp, 8);
    EXPECT_EQ(h.width, 48);  // a BMP file is coded at its own size
    TWavelet dec;
    dec.OpenHWL(hwl);
    const TZkMBitmap& out = *dec.GetBitmapHWL();
    ASSERT_EQ(out.Width(), 48);
    for (int32_t i = 0; i < 48 * 32; ++i) {
        const uint32_t p = out.Data()[i];
        ASSERT_EQ(p & 0xFF, (p >> 8) & 0xFF) << i;
        ASSERT_EQ(p & 0xFF, (p >> 16) & 0xFF) << i;
    }
    EXPECT_GT(Psnr(dir, Cropped(out, 48, 32), Cropped(grey, 48, 32)), 35.0);

    std::vector<uint8_t> raw;
    HWL_Header rh;
    HWL2Mem(raw, rh, hwl, true);
    ASSERT_EQ(raw.size(), size_t(48 * 32));
    for (int32_t i = 0; i < 48 * 32; ++i) ASSERT_EQ(raw[i], out.Data()[i] & 0xFF) << i;
    std::vector<uint8_t> small(10);
    EXPECT_THROW(HWL2Mem(small, rh, hwl, false), EZkMediaError);
}

TEST(HwlCodec, FileErrorsRaiseAndKeepThePicture) {
    TScratchDir dir;
    TWavelet enc, dec;
    enc.SetSourceImage(Picture(20, 12));
    const std::string good = dir.File("good.hwl");
    enc.SaveHWL(good);
    dec.OpenHWL(good);
    const std::vector<uint8_t> bytes = jpegtest::ReadBytes(good);
    const TZkMBitmap before(*dec.GetBitmapHWL());
    const std::string cut = dir.File("cut.hwl"), bad = dir.File("bad.hwl");
    jpegtest::WriteBytes(cut, {bytes.begin(), bytes.end() - 3});
    std::vector<uint8_t> odd = bytes;
    odd[11] = 40;  // depth 40
    jpegtest::WriteBytes(bad, odd);
    EXPECT_THROW(dec.OpenHWL(cut), EReadError);
    EXPECT_THROW(dec.OpenHWL(bad), EZkMediaError);
    EXPECT_THROW(dec.OpenHWL(dir.File("missing.hwl")), EFOpenError);
    const TZkMBitmap& after = *dec.GetBitmapHWL();
    ASSERT_EQ(after.GetLength(), before.GetLength());
    EXPECT_EQ(std::memcmp(after.Data(), before.Data(), size_t(after.GetLength()) * 4), 0);
    // A fresh object has nothing to save.
    TWavelet empty;
    EXPECT_THROW(empty.SaveHWL(dir.File("none.hwl")), EZkMediaError);
}

// ---------------------------------------------------------------------------------------------
// FFmpeg's testsrc2 at 1920 x 1080 through a stream and through a file, at the two qualities
// with a promised PSNR (the benchmark program prints the whole scale).

TEST(HwlCodec, Testsrc2FullHdKeepsItsQualityThroughStreamsAndFiles) {
#if defined(__SANITIZE_THREAD__)
    // Ten full-HD codings check values on one thread, and under ThreadSanitizer they take most
    // of a minute: the other builds make this check.
    GTEST_SKIP() << "a check of values on one thread: the AddressSanitizer and plain builds make it";
#endif
    TScratchDir dir;
    const TZkMBitmap source = hwltest::Testsrc2(dir, 1920, 1080);
    ASSERT_EQ(source.Width(), 1920) << "ffmpeg could not make the testsrc2 picture";
    const jpegtest::TRgbImage reference = Cropped(source, 1920, 1080);
    const struct {
        int32_t Quality;
        double MinPsnr;
    } cases[] = {{100, 38.0}, {50, 35.0}};
    TWavelet enc, streamDec, fileDec;
    for (const auto& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.Quality));
        const std::vector<uint8_t> img = Encode(enc, source, c.Quality);
        ASSERT_TRUE(Decode(streamDec, img));
        ASSERT_EQ(streamDec.GetBitmapHWL()->Width(), 1921);
        ASSERT_EQ(streamDec.GetBitmapHWL()->Height(), 1081);
        const double viaStream = Psnr(dir, Cropped(*streamDec.GetBitmapHWL(), 1920, 1080), reference);
        // The file holds the image just coded.
        const std::string file = dir.File("q" + std::to_string(c.Quality) + ".hwl");
        enc.SaveHWL(file);
        EXPECT_EQ(jpegtest::ReadBytes(file), img);
        fileDec.OpenHWL(file);
        const double viaFile = Psnr(dir, Cropped(*fileDec.GetBitmapHWL(), 1920, 1080), reference);
        EXPECT_GE(viaStream, c.MinPsnr);
        EXPECT_GE(viaFile, c.MinPsnr);
        RecordProperty("psnr_q" + std::to_string(c.Quality),
                       std::to_string(viaStream) + " dB via a stream, " + std::to_string(viaFile) + " dB via a file");
    }
}

// FNV-1a over every byte the codec gives out for one picture.
struct TDigest {
    uint64_t Value = 0xcbf29ce484222325ull;
    void Add(const uint8_t* P, size_t N) {
        for (size_t i = 0; i < N; ++i) Value = (Value ^ P[i]) * 0x100000001b3ull;
    }
    void Add(const std::vector<uint8_t>& Bytes) { Add(Bytes.data(), Bytes.size()); }
    void Add(const TZkMBitmap& Frame) {
        const int32_t size[2] = {Frame.Width(), Frame.Height()};
        Add(reinterpret_cast<const uint8_t*>(size), sizeof size);
        for (int32_t y = 0; y < Frame.Height(); ++y) Add(Frame.ScanLine(y), size_t(Frame.Width()) * 4);
    }
};

// Gradients, edges and flat stretches (where the inverse's blend rule acts) with seeded noise
// over a part, so that every band holds values of its own; Grey makes the three channels equal.
TZkMBitmap MixedPicture(int32_t W, int32_t H, bool Grey) {
    TZkMBitmap f = Picture(W, H);
    uint32_t seed = uint32_t(W) * 7919u + uint32_t(H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            uint32_t& p = f.Data()[size_t(y) * W + x];
            if (x < W / 4) p = 0xFF406080u;  // flat
            if (y > H / 2 && x > W / 2) {
                seed = seed * 1664525u + 1013904223u;
                p ^= (seed >> 8) & 0x1F1F1Fu;
            }
            if (Grey) p = ((p >> 8) & 0xFF) * 0x010101u | 0xFF000000u;
        }
    return f;
}

// What a decoder gives out for an image, through a stream and through a file: the pictures
// and, saved again, the planes it coded them back to.
void DigestDecodes(TDigest& D, const TScratchDir& Dir, const std::vector<uint8_t>& Image) {
    const std::string file = Dir.File("in.hwl"), again = Dir.File("again.hwl");
    TWavelet stream;
    ASSERT_TRUE(Decode(stream, Image));
    D.Add(*stream.GetBitmapHWL());
    stream.SaveHWL(again);
    D.Add(jpegtest::ReadBytes(again));
    jpegtest::WriteBytes(file, Image);
    TWavelet opened;
    opened.OpenHWL(file);
    D.Add(*opened.GetBitmapHWL());
    opened.SaveHWL(again);
    D.Add(jpegtest::ReadBytes(again));
}

// The coded bytes and the decoded pixels of every quality 0-100 at odd and even sizes, grey and
// colour, against digests recorded from a version of the codec known to be right: a faster
// coding or decoding must give out exactly the same bytes.
TEST(HwlCodec, EveryQualityCodesAndDecodesToTheRecordedBytes) {
    const struct {
        bool Grey;
        int32_t W, H;
        uint64_t Expected;
    } cases[] = {
        {false, 1, 1, 0x408e96aa9c0fd157ull},    {false, 2, 3, 0xb3c822c0ceee4362ull},
        {false, 16, 9, 0xcbd4ed72c134e4dfull},   {false, 31, 23, 0xdf2426064957f435ull},
        {false, 63, 47, 0x7b62c1dafcd716d7ull},  {false, 100, 50, 0xf486cd015aec88d6ull},
        {false, 127, 71, 0xe9a9f13a558f0d70ull}, {true, 2, 2, 0x52d95ffc03833fb0ull},
        {true, 17, 9, 0xe91051b2bfd72d5aull},    {true, 32, 24, 0x45f7c0037d4b7075ull},
        {true, 64, 48, 0xd200b79e6beed6afull},   {true, 101, 51, 0x6157547bcc96e5a0ull},
        {true, 128, 72, 0xb8ce0056642abe77ull},
    };
    TScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.Grey ? "grey " : "colour ") << c.W << "x" << c.H);
        const TZkMBitmap source = MixedPicture(c.W, c.H, c.Grey);
        const std::string bmp = dir.File("source.bmp"), coded = dir.File("coded.hwl");
        if (c.Grey) source.SaveToFile(bmp, zkmtb24);
        TDigest d;
        for (int32_t q = 0; q <= 100; ++q) {
            std::vector<uint8_t> image;
            if (c.Grey) {
                // A grey picture codes as one channel from a BMP file, at the file's own size.
                TWavelet enc;
                enc.LoadFileBMP(bmp);
                enc.SetCompressionQuality(q);
                enc.SaveHWL(coded);
                image = jpegtest::ReadBytes(coded);
            } else {
                TWavelet enc;
                image = Encode(enc, source, q);
            }
            d.Add(image);
            DigestDecodes(d, dir, image);
        }
        EXPECT_EQ(d.Value, c.Expected) << std::hex << "0x" << d.Value;
    }
}

}  // namespace
}  // namespace orbusta
