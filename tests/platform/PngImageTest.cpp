// PNG images: what we write ImageMagick reads with the same pixels, what ImageMagick
// writes in its various PNG flavours we read with the same pixels, and bad data fails
// cleanly.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/vcl/PngImage.h"
#include "support/TempFolder.h"

using namespace orbusta;

namespace {

// The shell returns 0 only when convert could be run, so this also works as a test for its
// presence.
bool HaveImageMagick() { return std::system("convert -version >/dev/null 2>&1") == 0; }

// Returns what the command writes to standard output. The exit status is dropped, so a command
// that fails shows up as short or empty output, which the callers notice by comparing the text or
// its size.
std::string RunCommand(const std::string& Command) {
    std::string out;
    FILE* pipe = popen(Command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A fresh folder per test, removed afterwards.
class PngImageTest : public ::testing::Test {
protected:
    std::string File(const std::string& Name) const { return FDir.File(Name); }

    test::TTempFolder FDir{"orbusta-png-"};
};

// A small picture with distinct values in every channel of every pixel.
void Pattern(TBitmap& B, TPixelFormat Format, int32_t W, int32_t H) {
    B.SetPixelFormat(Format);
    B.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* row = B.ScanLine(y);
        for (int32_t x = 0; x < W; ++x) {
            int bytes = Format == pf32bit ? 4 : 3;
            // The casts keep the low eight bits. In the 160 x 120 picture the last pixel has blue
            // 159 * 7 + 119 = 1232, stored as 208, and red 200 - 159 - 119 = -78, stored as 178.
            row[x * bytes] = static_cast<uint8_t>(x * 7 + y);        // blue
            row[x * bytes + 1] = static_cast<uint8_t>(y * 11 + 3);   // green
            row[x * bytes + 2] = static_cast<uint8_t>(200 - x - y);  // red
            // Pixel (0, 0) gets alpha 0 while its green is 3 and its red 200, so a round trip that
            // lost the colour of fully transparent pixels would fail. In the 9 x 4 picture alpha
            // peaks at 8 * 30 + 3 * 5 = 255 and does not wrap.
            if (bytes == 4) row[x * bytes + 3] = static_cast<uint8_t>(x * 30 + y * 5);
        }
    }
}

// The chunk checksum of PNG (CRC-32 over type and data).
uint32_t Crc32(const uint8_t* Data, size_t Size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < Size; ++i) {
        crc ^= Data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only when a 1 is shifted out, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers with the high byte first. Shifting gives that order on any host: 40000
// is 0x9C40 and becomes 00 00 9C 40.
void PutBigEndian(uint8_t* P, uint32_t V) {
    P[0] = static_cast<uint8_t>(V >> 24);
    P[1] = static_cast<uint8_t>(V >> 16);
    P[2] = static_cast<uint8_t>(V >> 8);
    P[3] = static_cast<uint8_t>(V);
}

// The PNG of an 8 x 8 pattern, as we write it.
std::vector<uint8_t> SmallPng() {
    TBitmap b;
    Pattern(b, pf24bit, 8, 8);
    TPngImage png;
    png.Assign(&b);
    TMemoryStream encoded;
    png.SaveToStream(encoded);
    // The bytes are copied out because the stream, and the memory it owns, ends with this
    // function.
    return std::vector<uint8_t>(encoded.Memory(), encoded.Memory() + encoded.Size());
}

// A copy of a PNG whose header chunk announces W x H pixels, its checksum fixed.
std::vector<uint8_t> WithHeaderSize(std::vector<uint8_t> Png, uint32_t W, uint32_t H) {
    // The signature takes bytes 0 to 7, the header chunk's length 8 to 11 and its type 12 to 15.
    // Width follows at 16, height at 20, five more header bytes at 24 and the checksum at 29.
    PutBigEndian(&Png[16], W);
    PutBigEndian(&Png[20], H);
    // The checksum covers the 4 type bytes and 13 data bytes, 17 in all, and must be computed
    // after both sizes are in place. With a stale one the reader could refuse the file for its
    // checksum, and the size would never be tested.
    PutBigEndian(&Png[29], Crc32(&Png[12], 17));
    return Png;
}

// The most memory the process has held so far, in MiB.
int64_t PeakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is
    // released, so even a brief allocation stays visible in a later reading.
    return usage.ru_maxrss / 1024;
}

}  // namespace

TEST_F(PngImageTest, WrittenFilesReadBackInImageMagickWithTheSamePixels) {
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    struct Case {
        TPixelFormat Format;
        const char* Map;  // ImageMagick's channel order for the raw dump
        int Channels;
    };
    for (const Case& k : {Case{pf24bit, "rgb", 3}, Case{pf32bit, "rgba", 4}}) {
        SCOPED_TRACE(k.Map);
        TBitmap b;
        Pattern(b, k.Format, 7, 5);
        TPngImage png;
        png.Assign(&b);
        EXPECT_EQ(png.HasAlpha(), k.Format == pf32bit);
        const std::string file = File(std::string("out-") + k.Map + ".png");
        png.SaveToFile(file);
        EXPECT_EQ(RunCommand("identify -format '%w %h %m' " + file), "7 5 PNG");
        // The raw formats carry no header, so the dump is nothing but samples: 7 * 5 * 3 = 105
        // bytes for rgb and 140 for rgba.
        const std::string raw = RunCommand("convert " + file + " -depth 8 " + k.Map + ":-");
        // This must stop the test, since the loop below indexes the dump by pixel and would read
        // past a shorter one.
        ASSERT_EQ(raw.size(), static_cast<size_t>(7 * 5 * k.Channels));
        for (int32_t y = 0; y < 5; ++y)
            for (int32_t x = 0; x < 7; ++x) {
                const uint8_t* ours = b.ScanLine(y) + x * k.Channels;
                const auto* theirs = reinterpret_cast<const uint8_t*>(raw.data()) + (y * 7 + x) * k.Channels;
                // Bitmap rows hold blue, green, red, while the dump starts with red, so indexes 0
                // and 2 trade places. Alpha is last in both.
                EXPECT_EQ(theirs[0], ours[2]) << x << "," << y;
                EXPECT_EQ(theirs[1], ours[1]) << x << "," << y;
                EXPECT_EQ(theirs[2], ours[0]) << x << "," << y;
                if (k.Channels == 4) {
                    EXPECT_EQ(theirs[3], ours[3]) << x << "," << y;
                }
            }
    }
}

TEST_F(PngImageTest, SavedImagesLoadBackUnchanged) {
    for (TPixelFormat format : {pf24bit, pf32bit}) {
        SCOPED_TRACE(static_cast<int>(format));
        TBitmap b;
        Pattern(b, format, 9, 4);
        TPngImage png;
        png.Assign(&b);
        TMemoryStream stream;
        png.SaveToStream(stream);
        // Saving leaves the position behind the written image, so the stream is rewound before it
        // is read.
        stream.SetPosition(0);
        TPngImage loaded;
        loaded.LoadFromStream(stream);
        EXPECT_EQ(stream.Position(), stream.Size());
        TBitmap back;
        back.Assign(&loaded);  // through the image's AssignTo
        EXPECT_EQ(back.PixelFormat(), format);
        ASSERT_EQ(back.Width(), 9);
        ASSERT_EQ(back.Height(), 4);
        // Rows are compared one at a time over their pixel bytes, 27 for 24 bits and 36 for 32
        // bits, so nothing is assumed about how one row follows another in memory.
        for (int32_t y = 0; y < 4; ++y)
            EXPECT_EQ(std::memcmp(back.ScanLine(y), b.ScanLine(y), static_cast<size_t>(9 * b.BitsPerPixel() / 8)), 0)
                << "row " << y;
    }
}

// The compression level changes the size, never the pixels; ImageMagick reads every level.
TEST_F(PngImageTest, CompressionLevelChangesOnlyTheSize) {
    TBitmap b;
    Pattern(b, pf24bit, 160, 120);
    TPngImage png;
    png.Assign(&b);
    EXPECT_EQ(png.CompressionLevel(), 6);
    // Levels outside 0 to 9 are pulled to the nearer end rather than refused: -3 becomes 0 and 12
    // becomes 9.
    png.SetCompressionLevel(-3);
    EXPECT_EQ(png.CompressionLevel(), 0);
    png.SetCompressionLevel(12);
    EXPECT_EQ(png.CompressionLevel(), 9);
    int64_t stored = 0, smallest = 0;
    for (int32_t level : {0, 9}) {
        SCOPED_TRACE(level);
        // The level is changed on an image that already holds its picture, so it has to take
        // effect at the next save.
        png.SetCompressionLevel(level);
        TMemoryStream stream;
        png.SaveToStream(stream);
        (level == 0 ? stored : smallest) = stream.Size();
        stream.SetPosition(0);
        TPngImage loaded;
        loaded.LoadFromStream(stream);
        TBitmap back;
        back.Assign(&loaded);
        for (int32_t y = 0; y < 120; ++y) ASSERT_EQ(std::memcmp(back.ScanLine(y), b.ScanLine(y), 160 * 3), 0) << y;
        // Only this cross-check needs ImageMagick. The size and pixel checks run without it.
        if (HaveImageMagick()) {
            const std::string file = File("level" + std::to_string(level) + ".png");
            png.SaveToFile(file);
            EXPECT_EQ(RunCommand("identify -format '%w %h' " + file), "160 120");
        }
    }
    // The pixels alone take 160 * 120 * 3 = 57600 bytes, and the signature and chunk framing come
    // on top.
    EXPECT_GT(stored, 160 * 120 * 3);  // stored blocks hold every byte
    EXPECT_LT(smallest, stored / 2);
}

TEST_F(PngImageTest, ReadsEveryFlavourImageMagickWrites) {
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick is not installed";
    // One source picture with a gradient and a transparent corner, written as each flavour.
    const std::string source = File("source.png");
    // Every flavour below is derived from this file, so the test stops if it cannot be made. The
    // half-transparent green point gives the alpha channel a value other than opaque.
    ASSERT_EQ(std::system(("convert -size 6x4 gradient:red-blue -alpha set -fill 'rgba(0,255,0,0.5)' "
                           "-draw 'point 0,0' PNG32:" +
                           source)
                              .c_str()),
              0);
    struct Case {
        const char* Prefix;
        const char* Extra;
        bool Alpha;
    };
    // The prefix is joined to the output name and makes ImageMagick write that PNG kind. The
    // source has alpha, so the flavours expected to load without it also turn it off.
    const Case cases[] = {
        {"PNG24:", "-alpha off", false},                   // 8-bit RGB
        {"PNG32:", "", true},                              // 8-bit RGBA
        {"PNG48:", "-alpha off", false},                   // 16-bit RGB
        {"PNG64:", "", true},                              // 16-bit RGBA
        {"PNG8:", "-alpha off", false},                    // palette
        {"PNG24:", "-alpha off -colorspace Gray", false},  // grey
    };
    int index = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.Prefix) + " " + k.Extra);
        // Prefixes repeat in the table, so the running index keeps the file names apart.
        const std::string file = File("flavour" + std::to_string(index++) + ".png");
        ASSERT_EQ(std::system(("convert " + source + " " + k.Extra + " " + k.Prefix + file).c_str()), 0);
        TPngImage png;
        png.LoadFromFile(file);
        EXPECT_EQ(png.HasAlpha(), k.Alpha);
        ASSERT_EQ(png.Width(), 6);
        ASSERT_EQ(png.Height(), 4);
        TBitmap b;
        b.Assign(&png);
        // The dump is always rgba, even for a file without alpha, so it has 6 * 4 * 4 = 96 bytes
        // and a fixed step of 4 per pixel. Our bitmap steps by 3 when there is no alpha.
        const std::string raw = RunCommand("convert " + file + " -depth 8 rgba:-");
        ASSERT_EQ(raw.size(), 6u * 4u * 4u);
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 6; ++x) {
                const auto* p = reinterpret_cast<const uint8_t*>(raw.data()) + (y * 6 + x) * 4;
                const uint8_t* ours = b.ScanLine(y) + x * (k.Alpha ? 4 : 3);
                // A difference of one leaves room for rounding when 16-bit samples are reduced to
                // 8 bits.
                EXPECT_NEAR(ours[2], p[0], 1) << x << "," << y;
                EXPECT_NEAR(ours[1], p[1], 1) << x << "," << y;
                EXPECT_NEAR(ours[0], p[2], 1) << x << "," << y;
                if (k.Alpha) {
                    EXPECT_NEAR(ours[3], p[3], 1) << x << "," << y;
                }
            }
    }
}

TEST_F(PngImageTest, BadDataRaisesAndLeavesTheImageAsItWas) {
    TBitmap b;
    Pattern(b, pf24bit, 8, 8);
    TPngImage good;
    good.Assign(&b);
    TMemoryStream encoded;
    good.SaveToStream(encoded);
    const auto* bytes = encoded.Memory();
    const size_t size = static_cast<size_t>(encoded.Size());

    // Gives a braced byte list the vector type, so that it can stand in the table beside the
    // ready-made vectors.
    auto withBytes = [&](std::vector<uint8_t> Data) { return Data; };
    std::vector<uint8_t> whole(bytes, bytes + size);
    std::vector<uint8_t> corruptData = whole;
    // A byte inside the image data: the chunk's checksum no longer matches.
    const auto idat = std::search(whole.begin(), whole.end(), std::begin("IDAT"), std::end("IDAT") - 1);
    ASSERT_NE(idat, whole.end());
    // The iterator points at the chunk type. Four bytes of type and the two-byte zlib header come
    // first, so offset 6 is the first byte of compressed data, while the chunk's length stays
    // intact.
    corruptData[static_cast<size_t>(idat - whole.begin()) + 6] ^= 0xFF;
    std::vector<uint8_t> hugeChunk = whole;
    // Byte 8 is the high byte of the header chunk's length, so 13 turns into 0x7F00000D, which is
    // 2130706445.
    hugeChunk[8] = 0x7F;  // the header chunk claims about 2 GB
    // A well-formed header for 40000 x 40000 pixels: 6.4 GB once decoded.
    std::vector<uint8_t> hugeImage = WithHeaderSize(whole, 40000, 40000);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"not a PNG", withBytes({'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0})},
        {"signature only", std::vector<uint8_t>(bytes, bytes + 8)},
        {"cut in half", std::vector<uint8_t>(bytes, bytes + size / 2)},
        {"corrupt data", corruptData},
        {"oversized chunk", hugeChunk},
        {"oversized image", hugeImage},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        TPngImage png;
        // The image starts as a copy of the good one, so the 8 x 8 checks after the failed load
        // show that the old picture was kept.
        png.Assign(&good);
        TMemoryStream stream;
        // An empty vector may have a null data pointer, so the empty case leaves the stream
        // untouched.
        if (!k.Data.empty()) stream.WriteBuffer(k.Data.data(), static_cast<int64_t>(k.Data.size()));
        stream.SetPosition(0);
        try {
            png.LoadFromStream(stream);
            ADD_FAILURE() << "no error";
        } catch (const EInvalidGraphic& e) {
            EXPECT_NE(std::string(e.what()).find("PNG"), std::string::npos) << e.what();
        }
        EXPECT_EQ(png.Width(), 8);
        EXPECT_EQ(png.Height(), 8);
    }

    // This image has never held a picture and the failed load leaves it empty, which the refused
    // saves below depend on.
    TPngImage png;
    EXPECT_THROW(png.LoadFromFile(File("missing.png")), EFOpenError);
    EXPECT_THROW(png.SaveToStream(encoded), EInvalidGraphic) << "an empty image cannot be saved";
    EXPECT_THROW(png.SaveToFile(File("empty.png")), EInvalidGraphic);
    // The refusal has to come without leaving an empty file behind on disk.
    EXPECT_FALSE(std::filesystem::exists(File("empty.png")));
    const std::string junk = File("junk.png");
    {
        // The inner scope closes the file before it is loaded again.
        TFileStream f(junk, fmCreate);
        f.WriteBuffer("not a png at all", 16);
    }
    try {
        png.LoadFromFile(junk);
        ADD_FAILURE() << "no error";
    } catch (const EInvalidGraphic& e) {
        EXPECT_NE(std::string(e.what()).find(junk), std::string::npos) << "the message names the file";
    }
}

TEST_F(PngImageTest, ClaimedSizesCostNoMemoryBeforeTheDataArrive) {
    // Small files whose chunk length or header size promise far more than they hold fail
    // without the process ever holding much more memory than before.
    const std::vector<uint8_t> whole = SmallPng();
    auto withSize = [&](uint32_t W, uint32_t H) { return WithHeaderSize(whole, W, H); };
    // The signature, then a chunk header announcing 0x3FFFFFF0 bytes of image data.
    std::vector<uint8_t> bigChunk = {0x3F, 0xFF, 0xFF, 0xF0, 'I', 'D', 'A', 'T'};
    // Putting the signature in front makes 16 bytes. The claimed length is 16 bytes short of 1 GiB
    // and within PNG's limit of 2^31 - 1, so the number itself is a legal length and only the
    // missing data is wrong.
    bigChunk.insert(bigChunk.begin(), whole.begin(), whole.begin() + 8);
    struct Case {
        const char* Name;
        std::vector<uint8_t> Data;
    };
    const Case cases[] = {
        {"16 bytes claiming a 1 GiB chunk", bigChunk},
        {"16000 x 16000 header", withSize(16000, 16000)},
        {"40000 x 1 header", withSize(40000, 1)},
        {"11000 x 11000 header over 8 x 8 data", withSize(11000, 11000)},
    };
    // Taken once, after the test data is built. As the peak only rises, each check below covers
    // all the cases read so far.
    const int64_t before = PeakMiB();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        TMemoryStream stream;
        stream.WriteBuffer(k.Data.data(), static_cast<int64_t>(k.Data.size()));
        stream.SetPosition(0);
        TPngImage png;
        EXPECT_THROW(png.LoadFromStream(stream), EInvalidGraphic);
        EXPECT_EQ(png.Width(), 0);
        // At three bytes per pixel 16000 x 16000 is 768 MB and 11000 x 11000 is 363 MB, so filling
        // such a bitmap on the header's word alone would pass the limit.
        EXPECT_LT(PeakMiB() - before, 64) << "MiB held while reading";
    }
    // A large plain picture compresses to little and still loads.
    TBitmap plain;
    // These 27 MB of equal bytes shrink to very little, so a reader that refused images merely for
    // promising far more than their file size would fail here. It comes after the memory checks
    // because it raises the peak itself.
    plain.SetPixelFormat(pf24bit);
    plain.SetSize(3000, 3000);
    for (int32_t y = 0; y < plain.Height(); ++y) std::memset(plain.ScanLine(y), 0x40, size_t(plain.Width()) * 3);
    TPngImage big;
    big.Assign(&plain);
    big.SetCompressionLevel(9);
    TMemoryStream out;
    big.SaveToStream(out);
    out.SetPosition(0);
    TPngImage loaded;
    loaded.LoadFromStream(out);
    EXPECT_EQ(loaded.Width(), 3000);
}

TEST_F(PngImageTest, LoadingStopsAtTheEndOfTheImage) {
    // Two images and a trailer in one stream: each load takes exactly one image.
    TBitmap a, b;
    Pattern(a, pf24bit, 3, 2);
    Pattern(b, pf32bit, 5, 1);
    TPngImage first, second;
    first.Assign(&a);
    second.Assign(&b);
    TMemoryStream stream;
    first.SaveToStream(stream);
    // Saving appends at the current position, so this is the exact offset where the second image
    // begins.
    const int64_t firstEnd = stream.Position();
    second.SaveToStream(stream);
    const int64_t secondEnd = stream.Position();
    stream.WriteBuffer("TAIL", 4);
    stream.SetPosition(0);
    TPngImage loaded;
    loaded.LoadFromStream(stream);
    EXPECT_EQ(stream.Position(), firstEnd);
    EXPECT_EQ(loaded.Width(), 3);
    // The same object is loaded again without being cleared, so the second image must replace the
    // size and the alpha state of the first. This works only if the first load read nothing beyond
    // its own image.
    loaded.LoadFromStream(stream);
    EXPECT_EQ(stream.Position(), secondEnd);
    EXPECT_EQ(loaded.Width(), 5);
    EXPECT_TRUE(loaded.HasAlpha());
}

TEST_F(PngImageTest, ConvertsBitmapsAndPaintsOnCanvases) {
    // An 8-bit bitmap becomes grey colour; a 32-bit one keeps alpha.
    TBitmap grey;
    grey.SetPixelFormat(pf8bit);
    grey.SetSize(2, 1);
    // 200 is 0xC8, and grey has it in all three channels, so the expected 0xC8C8C8 does not depend
    // on channel order.
    grey.ScanLine(0)[1] = 200;
    TPngImage png;
    png.Assign(&grey);
    EXPECT_FALSE(png.HasAlpha());
    TBitmap back;
    png.AssignTo(&back);
    EXPECT_EQ(back.PixelFormat(), pf24bit);
    EXPECT_EQ(back.GetPixelColor(1, 0), 0xC8C8C8);

    // Drawn onto a canvas at an offset and stretched.
    TBitmap target;
    target.SetPixelFormat(pf24bit);
    target.SetSize(6, 3);
    target.Canvas().Draw(3, 1, png);
    // The 2 x 1 image covers x = 3 and 4 on row 1, so its bright second pixel lands on (4, 1), and
    // (5, 1) lies outside it.
    EXPECT_EQ(target.GetPixelColor(4, 1), 0xC8C8C8);
    EXPECT_EQ(target.GetPixelColor(3, 1), clBlack);
    EXPECT_EQ(target.GetPixelColor(5, 1), clBlack);
    target.Canvas().StretchDraw(Rect(0, 0, 6, 3), png);
    // Stretching 2 x 1 to 6 x 3 triples both sides: columns 0 to 2 come from the first pixel and 3
    // to 5 from the second. The points checked lie on either side of that border.
    EXPECT_EQ(target.GetPixelColor(2, 2), clBlack);
    EXPECT_EQ(target.GetPixelColor(3, 0), 0xC8C8C8);

    // Assigning an image to another copies; nullptr empties.
    TPngImage copy;
    copy.Assign(&png);
    EXPECT_EQ(copy.Width(), 2);
    copy.Assign(nullptr);
    EXPECT_TRUE(copy.Empty());
    TPen pen;
    // A pen holds no picture to convert, so the assignment raises instead of emptying the image.
    EXPECT_THROW(copy.Assign(&pen), EConvertError);
}
