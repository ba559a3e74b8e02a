// The YUV converters: the colour formula against an extended-precision evaluation for every
// (Y, U, V), the edge values, each layout's sample offsets against a direct reading of the
// layout, and odd sizes read no byte past the sample; the picture converters through both their
// vector path (where the machine has one) and their portable path.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/imaging/MZkYUVToRGB.h"

namespace orbusta {
namespace {

// The formula as written, evaluated in extended precision, halves to even.
uint8_t Channel(long double Value) {
    const long double r = std::nearbyint(Value);
    return r < 0 ? 0 : r > 255 ? 255 : static_cast<uint8_t>(r);
}

uint32_t Reference(int Y, int U, int V) {
    const long double y = Y, u = U - 128, v = V - 128;
    const uint32_t r = Channel(y + 1.4075L * v);
    const uint32_t g = Channel(y - 0.3455L * u - 0.7169L * v);
    const uint32_t b = Channel(y + 1.779L * u);
    return 0xFF000000u | r << 16 | g << 8 | b;
}

// The converters' two paths: the vector one where the machine has it, and the portable one.
struct TPath {
    bool Vector;
    const char* Name;
};
const TPath kPaths[] = {{true, "vector path"}, {false, "portable path"}};

// Selects a path for the converters while it lives.
class TPathScope {
public:
    explicit TPathScope(const TPath& P)
        : FPrevious(ZkYUVAllowVectorPath(P.Vector)), FTrace(__FILE__, __LINE__, P.Name) {}
    ~TPathScope() { ZkYUVAllowVectorPath(FPrevious); }
    TPathScope(const TPathScope&) = delete;
    TPathScope& operator=(const TPathScope&) = delete;

private:
    bool FPrevious;
    ::testing::ScopedTrace FTrace;
};

TEST(YUVToRGB, EveryTripleEqualsTheExtendedPrecisionFormula) {
    // R depends on (Y, V) and B on (Y, U) only, so their reference values are tabled once; G is
    // evaluated for every triple.
    std::vector<uint8_t> refR(65536), refB(65536);
    for (int y = 0; y < 256; ++y)
        for (int c = 0; c < 256; ++c) {
            refR[y * 256 + c] = Channel(static_cast<long double>(y) + 1.4075L * (c - 128));
            refB[y * 256 + c] = Channel(static_cast<long double>(y) + 1.779L * (c - 128));
        }
    // The same triples through a whole-picture converter (its vector path where the machine has
    // one): a YUY2 picture of 4096 x 4096 whose groups (Y, U, Y + 1, V) run over every U, V and
    // even Y, in the order u, v, y.
    constexpr int32_t W = 4096, H = 4096;
    std::vector<uint8_t> sample(size_t(W) * H * 2);
    size_t at = 0;
    for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v)
            for (int y = 0; y < 256; y += 2) {
                sample[at++] = uint8_t(y);
                sample[at++] = uint8_t(u);
                sample[at++] = uint8_t(y + 1);
                sample[at++] = uint8_t(v);
            }
    std::vector<uint32_t> picture(size_t(W) * H), portable(size_t(W) * H);
    YUY2ToRGB(sample.data(), picture.data(), int64_t(picture.size()) - 1, W, H);
    {
        const TPathScope path(kPaths[1]);
        YUY2ToRGB(sample.data(), portable.data(), int64_t(portable.size()) - 1, W, H);
    }

    int64_t mismatches = 0, pictureMismatches = 0, portableMismatches = 0;
    int firstY = 0, firstU = 0, firstV = 0;
    for (int u = 0; u < 256; ++u) {
        for (int y = 0; y < 256; ++y) {
            const long double yu = static_cast<long double>(y) - 0.3455L * (u - 128);
            for (int v = 0; v < 256; ++v) {
                const uint32_t want = 0xFF000000u | uint32_t{refR[y * 256 + v]} << 16 |
                                      uint32_t{Channel(yu - 0.7169L * (v - 128))} << 8 | refB[y * 256 + u];
                if (ZkYUVPixel(uint8_t(y), uint8_t(u), uint8_t(v)) != want && mismatches++ == 0)
                    firstY = y, firstU = u, firstV = v;
                if (picture[(size_t(u) * 256 + v) * 256 + y] != want) ++pictureMismatches;
                if (portable[(size_t(u) * 256 + v) * 256 + y] != want) ++portableMismatches;
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "first at Y " << firstY << " U " << firstU << " V " << firstV;
    EXPECT_EQ(pictureMismatches, 0) << "the picture converter differs from the formula";
    EXPECT_EQ(portableMismatches, 0) << "the portable picture converter differs from the formula";
}

struct TEdge {
    uint8_t Y, U, V;
    uint8_t R, G, B;
};

TEST(YUVToRGB, EdgeValues) {
    const TEdge cases[] = {
        {128, 128, 128, 128, 128, 128},
        {255, 128, 255, 255, 164, 255},  // R clamped from 433.7, G 163.95
        {0, 0, 0, 0, 136, 0},            // R clamped from -180.2, G 135.99
        {0, 255, 0, 0, 48, 226},         // B 225.93, G -43.88 + 91.76 = 47.88
    };
    for (const TEdge& c : cases) {
        const uint32_t p = ZkYUVPixel(c.Y, c.U, c.V);
        EXPECT_EQ(p, Reference(c.Y, c.U, c.V));
        EXPECT_EQ((p >> 16) & 0xFF, c.R) << int(c.Y) << "," << int(c.U) << "," << int(c.V);
        EXPECT_EQ((p >> 8) & 0xFF, c.G);
        EXPECT_EQ(p & 0xFF, c.B);
        EXPECT_EQ(p >> 24, 255u);
    }
}

// The sample offsets of each layout for even sizes, read directly, pixel by pixel.
struct TLayoutRef {
    TZkYUVLayout Layout;
    const char* Name;
};

void Sample(TZkYUVLayout L, const std::vector<uint8_t>& S, int W, int H, int x, int y, int& Y, int& U, int& V) {
    const int WH = W * H;
    switch (L) {
        case zkyuvI420:
            Y = S[y * W + x];
            U = S[WH + (y / 2) * (W / 2) + x / 2];
            V = S[WH + WH / 4 + (y / 2) * (W / 2) + x / 2];
            break;
        case zkyuvYV12:
            Y = S[y * W + x];
            U = S[WH + WH / 4 + (y / 2) * (W / 2) + x / 2];
            V = S[WH + (y / 2) * (W / 2) + x / 2];
            break;
        case zkyuvYV16:
            Y = S[y * W + x];
            U = S[WH + WH / 2 + (W * y) / 2 + x / 2];
            V = S[WH + (W * y) / 2 + x / 2];
            break;
        case zkyuvNV12:
            Y = S[y * W + x];
            U = S[WH + (y / 2) * W + 2 * (x / 2)];
            V = S[WH + (y / 2) * W + 2 * (x / 2) + 1];
            break;
        case zkyuvNV21:
            Y = S[y * W + x];
            V = S[WH + (y / 2) * W + 2 * (x / 2)];
            U = S[WH + (y / 2) * W + 2 * (x / 2) + 1];
            break;
        case zkyuvNV16:
            Y = S[y * W + x];
            U = S[WH + y * W + 2 * (x / 2)];
            V = S[WH + y * W + 2 * (x / 2) + 1];
            break;
        case zkyuvNV61:
            Y = S[y * W + x];
            V = S[WH + y * W + 2 * (x / 2)];
            U = S[WH + y * W + 2 * (x / 2) + 1];
            break;
        default: {
            const uint8_t* g = &S[y * 2 * W + 4 * (x / 2)];
            const bool second = (x & 1) != 0;
            if (L == zkyuvYUY2) Y = g[second ? 2 : 0], U = g[1], V = g[3];
            if (L == zkyuvUYVY) Y = g[second ? 3 : 1], U = g[0], V = g[2];
            if (L == zkyuvYVYU) Y = g[second ? 2 : 0], U = g[3], V = g[1];
            if (L == zkyuvVYUY) Y = g[second ? 3 : 1], U = g[2], V = g[0];
        }
    }
}

const TLayoutRef kLayouts[] = {
    {zkyuvI420, "I420"}, {zkyuvYV12, "YV12"}, {zkyuvYV16, "YV16"}, {zkyuvNV12, "NV12"},
    {zkyuvNV21, "NV21"}, {zkyuvNV16, "NV16"}, {zkyuvNV61, "NV61"}, {zkyuvYUY2, "YUY2"},
    {zkyuvUYVY, "UYVY"}, {zkyuvYVYU, "YVYU"}, {zkyuvVYUY, "VYUY"},
};

std::vector<uint8_t> RandomSample(size_t Size, uint32_t Seed) {
    std::mt19937 gen(Seed);
    std::vector<uint8_t> s(Size);
    for (uint8_t& b : s) b = static_cast<uint8_t>(gen());
    return s;
}

TEST(YUVToRGB, EachLayoutReadsItsOffsets) {
    const int W = 16, H = 6;
    for (const TPath& p : kPaths)
        for (const TLayoutRef& l : kLayouts) {
            const TPathScope path(p);
            SCOPED_TRACE(l.Name);
            const int64_t size = ZkYUVSampleSize(l.Layout, W, H);
            const std::vector<uint8_t> src = RandomSample(size_t(size), 7u + l.Layout);
            std::vector<uint32_t> dst(W * H, 0);
            ZkYUVConverter(l.Layout)(src.data(), dst.data(), W * H - 1, W, H);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    int Y = 0, U = 0, V = 0;
                    Sample(l.Layout, src, W, H, x, y, Y, U, V);
                    ASSERT_EQ(dst[y * W + x], Reference(Y, U, V)) << "pixel " << x << "," << y;
                }
        }
}

bool Subsampled(TZkYUVLayout L) { return L == zkyuvI420 || L == zkyuvYV12 || L == zkyuvNV12 || L == zkyuvNV21; }

// Puts U and V as chroma pair K of chroma row Row of an even-sized W x H sample.
void PutChroma(TZkYUVLayout L, std::vector<uint8_t>& S, int W, int H, size_t Row, size_t K, int U, int V) {
    const size_t luma = size_t(W) * H, cw = W / 2, plane = cw * (Subsampled(L) ? H / 2 : H);
    const size_t packed = Row * 2 * W + 4 * K;
    auto put = [&](size_t UAt, size_t VAt) { S[UAt] = uint8_t(U), S[VAt] = uint8_t(V); };
    switch (L) {
        case zkyuvI420: put(luma + Row * cw + K, luma + plane + Row * cw + K); break;
        case zkyuvYV12:
        case zkyuvYV16: put(luma + plane + Row * cw + K, luma + Row * cw + K); break;
        case zkyuvNV12:
        case zkyuvNV16: put(luma + Row * W + 2 * K, luma + Row * W + 2 * K + 1); break;
        case zkyuvNV21:
        case zkyuvNV61: put(luma + Row * W + 2 * K + 1, luma + Row * W + 2 * K); break;
        case zkyuvYUY2: put(packed + 1, packed + 3); break;
        case zkyuvUYVY: put(packed, packed + 2); break;
        case zkyuvYVYU: put(packed + 3, packed + 1); break;
        case zkyuvVYUY: put(packed + 2, packed); break;
    }
}

// Converts Src through the layout's converter and counts the pixels that differ from the
// reference reading of the layout, reporting the first.
int64_t Mismatches(TZkYUVLayout L, const std::vector<uint8_t>& Src, int W, int H) {
    std::vector<uint32_t> dst(size_t(W) * H, 0);
    ZkYUVConverter(L)(Src.data(), dst.data(), int64_t(dst.size()) - 1, W, H);
    int64_t mismatches = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int Y = 0, U = 0, V = 0;
            Sample(L, Src, W, H, x, y, Y, U, V);
            if (dst[size_t(y) * W + x] != Reference(Y, U, V) && mismatches++ == 0)
                ADD_FAILURE() << "first at pixel " << x << "," << y << " (Y " << Y << " U " << U << " V " << V << ")";
        }
    return mismatches;
}

// Every chroma pair, on a half or not, through each layout's whole-picture converter (both
// paths), with random Y: 256 pairs per chroma row, one row per U, every V along it.
TEST(YUVToRGB, EveryChromaPairThroughEachLayout) {
    const int W = 512;
    for (const TLayoutRef& l : kLayouts) {
        SCOPED_TRACE(l.Name);
        const int H = Subsampled(l.Layout) ? 512 : 256;
        std::vector<uint8_t> src = RandomSample(size_t(ZkYUVSampleSize(l.Layout, W, H)), 99u + l.Layout);
        for (int u = 0; u < 256; ++u)
            for (int v = 0; v < 256; ++v) PutChroma(l.Layout, src, W, H, size_t(u), size_t(v), u, v);
        for (const TPath& p : kPaths) {
            const TPathScope path(p);
            EXPECT_EQ(Mismatches(l.Layout, src, W, H), 0);
        }
    }
}

// The chroma pairs whose G term lies exactly on a half (3455 U' + 7169 V' ends in 5000), where
// the rounding of the formula itself decides.
std::vector<std::pair<int, int>> HalfPairs() {
    std::vector<std::pair<int, int>> pairs;
    for (int u = 0; u < 256; ++u)
        for (int v = 0; v < 256; ++v)
            if (((3455 * (u - 128) + 7169 * (v - 128)) % 10000 + 10000) % 10000 == 5000) pairs.emplace_back(u, v);
    return pairs;
}

// Widths around the vector steps (16 and 32 pixels), where the last step of a row overlaps the
// one before, with pairs on a half planted at the start, the middle and the end of every other
// chroma row (the rows between have none): every pixel against the reference, both paths.
TEST(YUVToRGB, RowEndsAndPairsOnAHalfAtManyWidths) {
    const auto halves = HalfPairs();
    ASSERT_EQ(halves.size(), 8u);
    const int widths[] = {16, 18, 30, 32, 34, 48, 62, 64, 66, 98, 130};
    const int H = 6;
    for (const TLayoutRef& l : kLayouts)
        for (int W : widths) {
            SCOPED_TRACE(std::string(l.Name) + " width " + std::to_string(W));
            std::vector<uint8_t> src = RandomSample(size_t(ZkYUVSampleSize(l.Layout, W, H)),
                                                    uint32_t(W) * 16 + l.Layout);
            const size_t pairs = size_t(W) / 2, rows = Subsampled(l.Layout) ? H / 2 : H;
            size_t next = 0;
            for (size_t row = 0; row < rows; row += 2)
                for (size_t k : {size_t{0}, size_t{1}, pairs / 2, pairs - 2, pairs - 1}) {
                    const auto& h = halves[next++ % halves.size()];
                    PutChroma(l.Layout, src, W, H, row, k, h.first, h.second);
                }
            for (const TPath& p : kPaths) {
                const TPathScope path(p);
                EXPECT_EQ(Mismatches(l.Layout, src, W, H), 0);
            }
        }
}

// A caller's thread that set another floating-point rounding mode gets the same pixels: every
// chroma pair, both paths, a packed and a semi-planar layout.
TEST(YUVToRGB, TheCallersRoundingModeChangesNoPixel) {
    const int W = 512;
    const int modes[] = {FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
    for (const TLayoutRef& l : {TLayoutRef{zkyuvYUY2, "YUY2"}, TLayoutRef{zkyuvNV12, "NV12"}}) {
        SCOPED_TRACE(l.Name);
        const int H = Subsampled(l.Layout) ? 512 : 256;
        std::vector<uint8_t> src = RandomSample(size_t(ZkYUVSampleSize(l.Layout, W, H)), 5u + l.Layout);
        for (int u = 0; u < 256; ++u)
            for (int v = 0; v < 256; ++v) PutChroma(l.Layout, src, W, H, size_t(u), size_t(v), u, v);
        ASSERT_EQ(Mismatches(l.Layout, src, W, H), 0);
        std::vector<uint32_t> want(size_t(W) * H);
        ZkYUVConverter(l.Layout)(src.data(), want.data(), int64_t(want.size()) - 1, W, H);
        for (const TPath& p : kPaths) {
            const TPathScope path(p);
            for (int mode : modes) {
                std::vector<uint32_t> got(size_t(W) * H, 0);
                ASSERT_EQ(std::fesetround(mode), 0);
                ZkYUVConverter(l.Layout)(src.data(), got.data(), int64_t(got.size()) - 1, W, H);
                std::fesetround(FE_TONEAREST);
                EXPECT_TRUE(got == want) << "rounding mode " << mode;
            }
        }
    }
}

TEST(YUVToRGB, NV12SecondPairAndYUY2TwoByOne) {
    for (const TPath& p : kPaths) {
        const TPathScope path(p);
        // NV12 4 x 2: pixels 2 and 3 of a row take bytes 2 and 3 of the chroma row.
        std::vector<uint8_t> nv12 = {100, 100, 100, 100, 100, 100, 100, 100, 128, 128, 200, 60};
        std::vector<uint32_t> out(8);
        NV12ToRGB(nv12.data(), out.data(), 7, 4, 2);
        EXPECT_EQ(out[0], Reference(100, 128, 128));
        EXPECT_EQ(out[2], Reference(100, 200, 60));
        EXPECT_EQ(out[7], Reference(100, 200, 60));
        // YUY2 2 x 1: exactly four bytes, two pixels.
        std::vector<uint8_t> yuy2 = {10, 200, 250, 30};
        std::vector<uint32_t> two(3, 0xDEADBEEF);
        YUY2ToRGB(yuy2.data(), two.data(), 2, 2, 1);
        EXPECT_EQ(two[0], Reference(10, 200, 30));
        EXPECT_EQ(two[1], Reference(250, 200, 30));
        EXPECT_EQ(two[2], 0xDEADBEEFu);
    }
}

TEST(YUVToRGB, ZeroHeightOrWidthLeavesTheOutputUntouched) {
    std::vector<uint8_t> src(64, 77);
    std::vector<uint32_t> dst(16, 0x12345678);
    for (const TLayoutRef& l : kLayouts) {
        ZkYUVConverter(l.Layout)(src.data(), dst.data(), 15, 4, 0);
        ZkYUVConverter(l.Layout)(src.data(), dst.data(), 15, 0, 4);
        EXPECT_EQ(ZkYUVSampleSize(l.Layout, 4, 0), 0);
    }
    for (uint32_t p : dst) EXPECT_EQ(p, 0x12345678u);
}

// Odd sizes: a sample of exactly ZkYUVSampleSize bytes on the heap (so AddressSanitizer sees a
// read past it), every pixel written, and the last column / row equal to what its neighbour's
// chroma gives.
TEST(YUVToRGB, OddSizesTakeTheNeighboursChromaAndStayInsideTheSample) {
    const int sizes[][2] = {{1, 1}, {1, 5}, {5, 1}, {3, 3}, {7, 5}, {6, 5}, {5, 6}, {37, 3}, {65, 5}};
    for (const TPath& p : kPaths)
        for (const TLayoutRef& l : kLayouts) {
            const TPathScope path(p);
            for (const auto& s : sizes) {
                const int W = s[0], H = s[1];
                SCOPED_TRACE(std::string(l.Name) + " " + std::to_string(W) + "x" + std::to_string(H));
                const int64_t size = ZkYUVSampleSize(l.Layout, W, H);
                ASSERT_GT(size, 0);
                auto src = std::make_unique<uint8_t[]>(size_t(size));
                std::mt19937 gen(W * 31 + H);
                for (int64_t i = 0; i < size; ++i) src[i] = uint8_t(gen());
                std::vector<uint32_t> dst(W * H, 0);
                ZkYUVConverter(l.Layout)(src.get(), dst.data(), W * H - 1, W, H);
                for (uint32_t p : dst) ASSERT_EQ(p >> 24, 255u);
                // Even-sized inner part agrees with the even-size reading on the same bytes for the
                // packed layouts, whose rows do not depend on the height.
                if (l.Layout >= zkyuvYUY2 && W >= 3 && (W & 1)) {
                    for (int y = 0; y < H; ++y) {
                        const uint8_t* row = src.get() + y * 2 * W;
                        const uint8_t* prev = row + 4 * (W / 2 - 1);
                        int Y = 0, U = 0, V = 0;
                        switch (l.Layout) {
                            case zkyuvYUY2: Y = row[4 * (W / 2)], U = prev[1], V = prev[3]; break;
                            case zkyuvUYVY: Y = row[4 * (W / 2) + 1], U = prev[0], V = prev[2]; break;
                            case zkyuvYVYU: Y = row[4 * (W / 2)], U = prev[3], V = prev[1]; break;
                            default: Y = row[4 * (W / 2) + 1], U = prev[2], V = prev[0]; break;
                        }
                        EXPECT_EQ(dst[y * W + W - 1], Reference(Y, U, V));
                    }
                }
                if (l.Layout == zkyuvNV12 && W >= 2 && H >= 2 && (H & 1)) {
                    // The last row takes the chroma row of the row above.
                    for (int x = 0; x < W; ++x) {
                        const int k = std::min(x / 2, W / 2 - 1);
                        const uint8_t* c = src.get() + W * H + (H / 2 - 1) * W + 2 * k;
                        EXPECT_EQ(dst[(H - 1) * W + x], Reference(src[(H - 1) * W + x], c[0], c[1]));
                    }
                }
                if (W == 1 && l.Layout <= zkyuvNV61) {
                    // One pixel wide: no chroma in that direction, no colour.
                    for (int y = 0; y < H; ++y) EXPECT_EQ(dst[y], Reference(src[y], 128, 128));
                }
            }
        }
}

}  // namespace
}  // namespace orbusta
