// Corrupt HWL streams against the codec object (meant to run under AddressSanitizer): images cut
// at every byte, counts that claim more than the bytes hold, impossible depths, bit widths and
// sizes, random bytes and a seeded, bounded mutation loop. Every image that is refused leaves
// the picture, its size and the stream's position as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/imaging/MZkBitmap.h"
#include "foundation/imaging/MZkWaveFuncs.h"
#include "foundation/imaging/MZkWavelet.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Coded(int32_t W, int32_t H, int32_t Quality, uint32_t Seed) {
    TZkMBitmap f(W, H);
    std::mt19937 rng(Seed);
    for (int64_t i = 0; i < f.GetLength(); ++i)
        f.Data()[i] = (i % 7 == 0 ? rng() : uint32_t(i * 0x010203)) | 0xFF000000u;
    TWavelet w;
    w.SetSourceImage(f);
    w.SetDefault();
    w.SetCompressionQuality(Quality);
    TMemoryStream s;
    EXPECT_TRUE(w.WriteHWLToStream(s));
    return Bytes(s.Memory(), s.Memory() + s.Size());
}

// A decoder holding a good picture, and what it must still hold after a refused image.
class TKeeper {
public:
    TKeeper() {
        TMemoryStream s;
        const Bytes good = Coded(24, 16, 80, 1);
        s.WriteBuffer(good.data(), int64_t(good.size()));
        s.SetPosition(0);
        EXPECT_TRUE(Codec.ReadHWLFromStream(s));
        Remember();
    }
    // Decodes Image; on false checks that nothing changed, on true takes the new picture as the
    // one to keep. Returns the answer.
    bool Feed(const Bytes& Image, const std::string& What) {
        TMemoryStream s;
        s.WriteBuffer("ab", 2);
        if (!Image.empty()) s.WriteBuffer(Image.data(), int64_t(Image.size()));
        s.SetPosition(2);
        const bool ok = Codec.ReadHWLFromStream(s);
        if (!ok) {
            EXPECT_EQ(s.Position(), 2) << What;
            ExpectKept(What);
        } else {
            const HWL_Header h = ZkHWLHeaderFromBytes(Image.data());
            EXPECT_EQ(Codec.BitmapHWL()->Width(), h.width) << What;
            EXPECT_EQ(Codec.BitmapHWL()->Height(), h.height) << What;
            EXPECT_EQ(s.Position(), 2 + ZkHWLImageSize(h)) << What;
            Remember();
        }
        return ok;
    }
    void ExpectKept(const std::string& What) {
        const TBitmap& p = *Codec.BitmapHWL();
        ASSERT_EQ(p.Width(), FWidth) << What;
        ASSERT_EQ(p.Height(), FHeight) << What;
        EXPECT_EQ(Codec.Width(), uint32_t(FWidth)) << What;
        EXPECT_EQ(Codec.Bpp(), FBpp) << What;
        EXPECT_EQ(Pixels(), FPixels) << What;
        EXPECT_EQ(Codec.GetBitmapHWL()->Width(), FWidth) << What;
    }
    TWavelet Codec;

private:
    Bytes Pixels() const {
        const TBitmap& p = *const_cast<TWavelet&>(Codec).BitmapHWL();
        Bytes b;
        for (int32_t y = 0; y < p.Height(); ++y) b.insert(b.end(), p.ScanLine(y), p.ScanLine(y) + p.Width() * 4);
        return b;
    }
    void Remember() {
        FWidth = Codec.BitmapHWL()->Width();
        FHeight = Codec.BitmapHWL()->Height();
        FBpp = Codec.Bpp();
        FPixels = Pixels();
    }
    int32_t FWidth = 0, FHeight = 0;
    uint32_t FBpp = 0;
    Bytes FPixels;
};

void Put32At(Bytes& B, size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) B[At + i] = uint8_t(V >> (8 * i));
}
uint32_t Get32At(const Bytes& B, size_t At) {
    return uint32_t(B[At]) | uint32_t(B[At + 1]) << 8 | uint32_t(B[At + 2]) << 16 | uint32_t(B[At + 3]) << 24;
}

TEST(HwlCorruptStream, AnImageCutAtEveryByteIsRefused) {
    TKeeper keeper;
    const Bytes image = Coded(20, 14, 60, 2);
    for (size_t n = 0; n < image.size(); ++n)
        EXPECT_FALSE(
            keeper.Feed(Bytes(image.begin(), image.begin() + std::ptrdiff_t(n)), "cut at " + std::to_string(n)));
    // The format's own reader refuses the same cuts without writing a coefficient.
    const HWL_Header h = ZkHWLHeaderFromBytes(image.data());
    const size_t n = size_t(h.width) * h.height;
    for (size_t cut = 0; cut < image.size(); cut += 7) {
        std::vector<int32_t> q[3] = {std::vector<int32_t>(n, 5), std::vector<int32_t>(n, 5),
                                     std::vector<int32_t>(n, 5)};
        std::vector<double> t[3] = {std::vector<double>(18, 5), std::vector<double>(18, 5), std::vector<double>(18, 5)};
        TMemoryStream s;
        s.WriteBuffer(image.data(), int64_t(cut));
        s.SetPosition(0);
        EXPECT_FALSE(ReadHWLFromStream(s, q[0], q[1], q[2], t[0], t[1], t[2])) << cut;
        for (int c = 0; c < 3; ++c) EXPECT_EQ(q[c], std::vector<int32_t>(n, 5)) << cut;
    }
    // The whole image decodes.
    EXPECT_TRUE(keeper.Feed(image, "whole"));
}

TEST(HwlCorruptStream, HeadersThatLieOrCannotBeAreRefused) {
    TKeeper keeper;
    const Bytes image = Coded(20, 14, 90, 3);
    struct TEdit {
        const char* Name;
        size_t At;
        int Width;  // 1, 2 or 4 bytes
        uint32_t Value;
    };
    const HWL_Header h = ZkHWLHeaderFromBytes(image.data());
    const TEdit edits[] = {
        {"depth 17", 11, 1, 17},
        {"depth 200", 11, 1, 200},
        {"bits 0, channel 1", 36, 1, 0},
        {"bits 9, channel 1", 36, 1, 9},
        {"bits 0, channel 2", 37, 1, 0},
        {"bits 9, channel 3", 38, 1, 9},
        {"bits 255, channel 2", 37, 1, 255},
        {"width 65535", 6, 2, 65535},
        {"height 65535", 8, 2, 65535},
        {"width 0", 6, 2, 0},
        {"symbols of channel 1 all ones", 12, 4, 0xFFFFFFFFu},
        {"symbols of channel 3 one more", 20, 4, h.bitsb + 4},
        {"fields of channel 1 all ones", 24, 4, 0xFFFFFFFFu},
        {"fields of channel 2 many more", 28, 4, h.datag + 1000},
        {"fields of channel 3 one byte more", 32, 4, h.datab + 8},
        {"too few symbols to cover the plane", 12, 4, 1},
        {"ID", 0, 2, 'J'},
    };
    for (const TEdit& e : edits) {
        Bytes bad = image;
        if (e.Width == 1) bad[e.At] = uint8_t(e.Value);
        if (e.Width == 2) bad[e.At] = uint8_t(e.Value), bad[e.At + 1] = uint8_t(e.Value >> 8);
        if (e.Width == 4) Put32At(bad, e.At, e.Value);
        EXPECT_FALSE(keeper.Feed(bad, e.Name)) << e.Name;
    }
    // Both sides 65535 in a header whose counts would cover that plane: refused by its size
    // before anything is set up for it.
    Bytes huge = image;
    huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
    Put32At(huge, 12, 0xFFFFFFFFu);
    EXPECT_FALSE(keeper.Feed(huge, "65535 x 65535"));
    // A bpp the format does not define decodes nothing.
    Bytes odd = image;
    odd[10] = 16;
    EXPECT_FALSE(keeper.Feed(odd, "16 bits a pixel"));
    // Counts lower than written still describe a whole image: it decodes to something of the
    // header's size, and reads no byte beyond the image.
    Bytes fewer = image;
    Put32At(fewer, 24, Get32At(image, 24) / 2);
    keeper.Feed(fewer, "half the fields of channel 1");
}

TEST(HwlCorruptStream, RandomBytesAndABoundedMutationLoopNeverReadOutside) {
    TKeeper keeper;
    std::mt19937 rng(20240601);
    // Random bytes: no HWL ID, refused.
    for (int i = 0; i < 200; ++i) {
        Bytes junk(size_t(rng() % 400));
        for (uint8_t& b : junk) b = uint8_t(rng());
        if (junk.size() >= 6) junk[0] = 'Z';
        EXPECT_FALSE(keeper.Feed(junk, "random " + std::to_string(i)));
    }
    // Random bytes behind a real header: whatever the body, nothing is read past the image.
    const Bytes base = Coded(18, 12, 70, 4);
    for (int i = 0; i < 100; ++i) {
        Bytes b = base;
        for (size_t k = HWL_HEADER_SIZE; k < b.size(); ++k) b[k] = uint8_t(rng());
        keeper.Feed(b, "random body " + std::to_string(i));
    }
    // Seeded mutations of a good image: one to eight bytes changed, sometimes cut or grown;
    // bounded by count and by time.
    const auto start = std::chrono::steady_clock::now();
    int refused = 0, decoded = 0;
    for (int i = 0; i < 3000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20); ++i) {
        Bytes b = base;
        const int changes = 1 + int(rng() % 8);
        for (int c = 0; c < changes; ++c) {
            // Most changes go to the header, where the counts and sizes are.
            const size_t at = (rng() % 3 == 0) ? rng() % b.size() : rng() % size_t(HWL_HEADER_SIZE);
            b[at] = uint8_t(rng());
        }
        if (rng() % 10 == 0) b.resize(rng() % b.size());
        if (rng() % 10 == 0) b.insert(b.end(), size_t(rng() % 64), uint8_t(rng()));
        (keeper.Feed(b, "mutation " + std::to_string(i)) ? decoded : refused) += 1;
    }
    EXPECT_GT(refused, 0);
    RecordProperty("mutations", std::to_string(refused) + " refused, " + std::to_string(decoded) + " decoded");
}

}  // namespace
}  // namespace orbusta
