// Frame bitmap: DIB import, rectangle copies and stretching, fills, temporal smoothing,
// update stamps and the class-library view.
#include "foundation/imaging/MZkBitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/Graphics.h"
#include "support/FakeClock.h"

namespace orbusta {
namespace {

uint32_t Px(uint8_t B, uint8_t G, uint8_t R, uint8_t A) {
    return uint32_t{B} | (uint32_t{G} << 8) | (uint32_t{R} << 16) | (uint32_t{A} << 24);
}
uint32_t& At(TZkMCustomBitmap& F, int X, int Y) { return F.Data()[static_cast<size_t>(Y) * F.Width() + X]; }
uint8_t Ch(uint32_t P, int Shift) { return static_cast<uint8_t>(P >> Shift); }

// A frame whose every pixel is different and says where it came from.
void FillPattern(TZkMCustomBitmap& F, uint32_t Seed = 0) {
    for (int y = 0; y < F.Height(); ++y)
        for (int x = 0; x < F.Width(); ++x)
            At(F, x, y) = (static_cast<uint32_t>(x * 7 + y * 131 + Seed) * 2654435761u) ^ (uint32_t(y) << 16);
}

std::vector<uint32_t> Pixels(const TZkMCustomBitmap& F) { return {F.Data(), F.Data() + F.GetLength()}; }

// ---- construction, size ---------------------------------------------------------------

TEST(FrameBitmapSize, NewFrameIsZeroAndResetMakesItWhite) {
    TZkMBitmap f(640, 480);
    ASSERT_EQ(f.GetLength(), 307200);
    EXPECT_EQ(f.GetSize(), 307200 * 4);
    EXPECT_EQ(f.BytesPerLine(), 2560);
    EXPECT_FALSE(f.ModifiedData());
    for (uint32_t p : Pixels(f)) ASSERT_EQ(p, 0u);
    f.Reset();
    for (uint32_t p : Pixels(f)) ASSERT_EQ(p, 0xFFFFFFFFu);
    EXPECT_TRUE(f.ModifiedData());
    EXPECT_TRUE(TZkMBitmap().IsEmpty());
    EXPECT_TRUE(TZkMBitmap(0, 5).IsEmpty());
}

TEST(FrameBitmapSize, ScanLineAddressesRowsWithoutPadding) {
    TZkMBitmap f(3, 4);
    FillPattern(f);
    for (int y = 0; y < 4; ++y) {
        uint32_t first;
        std::memcpy(&first, f.ScanLine(y), 4);
        EXPECT_EQ(first, At(f, 0, y));
        EXPECT_EQ(f.ScanLine(y) - f.ScanLine(0), y * 12);
    }
}

TEST(FrameBitmapSize, SameCountKeepsArrayAndNegativeSizeIsRefused) {
    TZkMBitmap f(640, 480);
    const uint32_t* before = f.Data();
    f.SetSize(480, 640);
    EXPECT_EQ(f.Data(), before);
    EXPECT_EQ(f.BytesPerLine(), 480 * 4);
    f.SetSize(2, 2);
    EXPECT_EQ(f.GetLength(), 4);
    EXPECT_THROW(f.SetSize(-1, 4), EInvalidGraphic);
    EXPECT_EQ(f.Width(), 2);
    EXPECT_EQ(f.Height(), 2);
}

TEST(FrameBitmapSize, AFrameMadeSmallGivesItsMemoryBack) {
    // A frame reused after one very large picture must not keep that picture's memory; a
    // small change in size keeps the array, so frames of about one size are not reallocated.
    TZkMBitmap f(4096, 4096);
    f.SetSmoothImage(true);
    f.SetSize(1920, 1080);
    EXPECT_LE(f.PixelMemory(), size_t{2} * 1920 * 1080 * 4);
    EXPECT_GE(f.PixelMemory(), size_t{1920} * 1080 * 4);
    const uint32_t* before = f.Data();
    f.SetSize(1920, 1000);
    EXPECT_EQ(f.Data(), before);
    f.FillRect(f.ClientRect(), clRed);
    f.SetSize(16, 12);
    EXPECT_LE(f.PixelMemory(), size_t{2} * 16 * 12 * 4);
    // Still a whole frame of the new size.
    f.FillRect(f.ClientRect(), clBlue);
    const std::vector<uint32_t> pixels = Pixels(f);
    ASSERT_EQ(pixels.size(), 16u * 12u);
    EXPECT_EQ(pixels.back(), Px(255, 0, 0, 255));
}

TEST(FrameBitmapSize, CopyConstructionCopiesPixels) {
    TZkMBitmap a(5, 4);
    FillPattern(a);
    TZkMBitmap b(a);
    EXPECT_EQ(Pixels(b), Pixels(a));
    TZkMBitmap c(static_cast<const TZkMCustomBitmap&>(a));
    EXPECT_EQ(Pixels(c), Pixels(a));
}

// Frames handed between stages exchange their pixels: sizes go along, each view shows its
// frame's new pixels, a drawn-on view is taken in before it leaves, and a smoothing history
// that no longer fits the pixel count starts afresh.
TEST(FrameBitmapSize, SwapPixelsExchangesSizesPixelsAndViews) {
    TZkMBitmap a(5, 4), b(3, 2), empty;
    FillPattern(a, 1);
    FillPattern(b, 2);
    const std::vector<uint32_t> pa = Pixels(a), pb = Pixels(b);
    TBitmap* viewA = a.GetBitmap();
    viewA->Canvas().SetPixel(0, 0, clLime);  // drawn on, not yet taken in
    a.SetModified(true);
    // What the 24-bit view holds, opaque, with the drawn pixel.
    std::vector<uint32_t> drawnA = pa;
    for (uint32_t& p : drawnA) p = (p & 0xFFFFFFu) | 0xFF000000u;
    drawnA[0] = Px(0, 255, 0, 255);
    a.SwapPixels(b);
    EXPECT_EQ(a.Width(), 3);
    EXPECT_EQ(a.Height(), 2);
    EXPECT_EQ(a.BytesPerLine(), 12);
    EXPECT_EQ(Pixels(a), pb);
    EXPECT_EQ(b.Width(), 5);
    EXPECT_EQ(b.BytesPerLine(), 20);
    EXPECT_EQ(Pixels(b), drawnA);
    EXPECT_TRUE(a.ModifiedData());
    EXPECT_TRUE(b.ModifiedData());
    ASSERT_EQ(a.GetBitmap(), viewA);
    EXPECT_EQ(viewA->Width(), 3);
    const uint32_t p11 = pb[4];  // (1, 1) of the 3-wide frame
    EXPECT_EQ(viewA->Canvas().Pixels(1, 1), TColor(((p11 >> 16) & 0xFF) | (p11 & 0xFF00) | ((p11 & 0xFF) << 16)));
    // With an empty frame: the pixels leave, and come back unchanged.
    b.SwapPixels(empty);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.GetLength(), 0);
    EXPECT_EQ(Pixels(empty), drawnA);
    empty.SwapPixels(empty);
    EXPECT_EQ(Pixels(empty), drawnA);
}

// ---- DIB import -------------------------------------------------------------------------

// Expanding 5- and 6-bit fields to bytes repeats their top bits, so 0 and full scale map to
// 0 and 255.
uint8_t Expand5(uint32_t V) { return static_cast<uint8_t>((V << 3) | (V >> 2)); }
uint8_t Expand6(uint32_t V) { return static_cast<uint8_t>((V << 2) | (V >> 4)); }

struct DibCase {
    int Bits;
    int Width;
    int Height;
    bool BottomUp;
    bool SwapRB;
};

// Builds a DIB whose pixel (x, y) (y = 0 the top row of the image) is distinct, plus the
// frame pixel it must give. Row padding is filled with 0xEE so that a misplaced read shows.
struct Dib {
    std::vector<uint8_t> Bytes;
    std::vector<uint32_t> Expected;
};

Dib MakeDib(const DibCase& C) {
    const int stored = C.Bits == 15 ? 16 : C.Bits;
    const int stride = ((C.Width * stored + 31) / 32) * 4;
    Dib d;
    d.Bytes.assign(static_cast<size_t>(stride) * C.Height, 0xEE);
    d.Expected.resize(static_cast<size_t>(C.Width) * C.Height);
    for (int y = 0; y < C.Height; ++y) {
        const int fileRow = C.BottomUp ? C.Height - 1 - y : y;
        uint8_t* row = d.Bytes.data() + static_cast<size_t>(fileRow) * stride;
        for (int x = 0; x < C.Width; ++x) {
            const int k = y * C.Width + x;
            uint32_t& e = d.Expected[static_cast<size_t>(k)];
            if (C.Bits == 32 || C.Bits == 24) {
                const uint8_t b0 = static_cast<uint8_t>(10 + k * 3), b1 = static_cast<uint8_t>(100 + k),
                              b2 = static_cast<uint8_t>(200 - k * 5), b3 = static_cast<uint8_t>(k * 11);
                uint8_t* p = row + x * (C.Bits / 8);
                p[0] = b0;
                p[1] = b1;
                p[2] = b2;
                if (C.Bits == 32) p[3] = b3;
                const uint8_t alpha = C.Bits == 32 ? b3 : 255;
                e = C.SwapRB ? Px(b2, b1, b0, alpha) : Px(b0, b1, b2, alpha);
            } else {
                const uint32_t lo = (k * 5 + 1) & 0x1F;
                const uint32_t hi = (31 - k * 3) & 0x1F;
                const uint32_t mid = C.Bits == 16 ? (k * 9 + 2) & 0x3F : (k * 7 + 3) & 0x1F;
                // Bit 15 of a 15-bit word is unused: set it to show it is ignored.
                const uint32_t w = C.Bits == 16 ? (hi << 11) | (mid << 5) | lo : 0x8000 | (hi << 10) | (mid << 5) | lo;
                row[x * 2] = static_cast<uint8_t>(w);
                row[x * 2 + 1] = static_cast<uint8_t>(w >> 8);
                const uint8_t m = C.Bits == 16 ? Expand6(mid) : Expand5(mid);
                e = C.SwapRB ? Px(Expand5(hi), m, Expand5(lo), 255) : Px(Expand5(lo), m, Expand5(hi), 255);
            }
        }
    }
    return d;
}

TEST(FrameBitmapDib, ImportsEveryDepthOrderAndPadding) {
    const DibCase cases[] = {
        {32, 4, 3, false, false}, {32, 4, 3, true, false}, {32, 3, 2, false, true},   {32, 3, 2, true, true},
        {24, 3, 2, false, false},  // 9 bytes of pixels, 3 of padding per row
        {24, 3, 2, true, false},  {24, 5, 3, false, true}, {24, 5, 3, true, true},    {24, 4, 2, true, false},
        {16, 3, 3, false, false}, {16, 3, 3, true, false}, {16, 4, 2, false, true},   {16, 5, 2, true, true},
        {15, 3, 3, false, false}, {15, 3, 3, true, true},  {15, 31, 2, false, false}, {15, 4, 2, true, false},
    };
    for (const DibCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Bits) + " bits " + std::to_string(c.Width) + "x" + std::to_string(c.Height) +
                     (c.BottomUp ? " bottom-up" : " top-down") + (c.SwapRB ? " swapped" : ""));
        const Dib d = MakeDib(c);
        TZkMBitmap f;
        f.AssignFromDIB(c.Bits, c.Width, c.Height, d.Bytes.data(), static_cast<int64_t>(d.Bytes.size()), c.BottomUp,
                        c.SwapRB);
        ASSERT_EQ(f.Width(), c.Width);
        ASSERT_EQ(f.Height(), c.Height);
        EXPECT_TRUE(f.ModifiedData());
        EXPECT_EQ(Pixels(f), d.Expected);
    }
}

TEST(FrameBitmapDib, SixteenBitAnchorsAndUnknownDepth) {
    // Pure red, green, blue and white in 5-6-5 and 5-5-5.
    const uint16_t words565[] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
    const uint16_t words555[] = {0x7C00, 0x03E0, 0x001F, 0x7FFF};
    const uint32_t expected[] = {Px(0, 0, 255, 255), Px(0, 255, 0, 255), Px(255, 0, 0, 255), 0xFFFFFFFFu};
    TZkMBitmap f;
    f.AssignFromDIB(16, 4, 1, words565, sizeof(words565), false, false);
    EXPECT_EQ(Pixels(f), std::vector<uint32_t>(std::begin(expected), std::end(expected)));
    f.AssignFromDIB(15, 4, 1, words555, sizeof(words555), false, false);
    EXPECT_EQ(Pixels(f), std::vector<uint32_t>(std::begin(expected), std::end(expected)));

    // An unsupported depth only resizes.
    TZkMBitmap g(2, 2);
    g.Reset();
    const uint8_t bytes[16] = {};
    g.AssignFromDIB(8, 4, 1, bytes, sizeof(bytes), false, false);
    EXPECT_EQ(g.Width(), 4);
    EXPECT_EQ(g.Height(), 1);
    EXPECT_EQ(At(g, 3, 0), 0xFFFFFFFFu);
}

TEST(FrameBitmapDib, ShortInputIsRefusedAndFrameKept) {
    struct Short {
        int Bits, Width, Height;
        int64_t Size;
    };
    // One byte fewer than the rows need (the last row's padding is not needed).
    const Short cases[] = {
        {32, 4, 3, 4 * 4 * 3 - 1}, {24, 3, 2, 12 + 9 - 1}, {16, 3, 3, 8 * 2 + 6 - 1},
        {15, 3, 3, 8 * 2 + 6 - 1}, {24, 1920, 1080, 0},    {32, 2, 2, -5},
    };
    std::vector<uint8_t> big(1 << 16, 0x55);
    for (const Short& c : cases) {
        SCOPED_TRACE(std::to_string(c.Bits) + " bits, " + std::to_string(c.Size) + " bytes");
        TZkMBitmap f(5, 5);
        FillPattern(f);
        const auto before = Pixels(f);
        EXPECT_THROW(f.AssignFromDIB(c.Bits, c.Width, c.Height, big.data(), c.Size, false, false), EInvalidGraphic);
        EXPECT_EQ(f.Width(), 5);
        EXPECT_EQ(f.Height(), 5);
        EXPECT_EQ(Pixels(f), before);
        EXPECT_FALSE(f.ModifiedData());
        // Exactly enough is accepted.
        if (c.Size > 0) {
            EXPECT_NO_THROW(f.AssignFromDIB(c.Bits, c.Width, c.Height, big.data(), c.Size + 1, true, false));
        }
    }
    TZkMBitmap f(2, 2);
    EXPECT_THROW(f.AssignFromDIB(24, 2, 2, nullptr, 100, false, false), EInvalidGraphic);
    EXPECT_THROW(f.AssignFromDIB(24, -2, 2, big.data(), 100, false, false), EInvalidGraphic);
}

TEST(FrameBitmapDib, Dib24RoundTripAndShortInput) {
    TZkMBitmap f(5, 3);
    FillPattern(f);
    const std::vector<uint8_t> dib = f.GetDIB24();
    ASSERT_EQ(dib.size(), 5u * 3 * 3);
    EXPECT_EQ(dib[3 * 6 + 0], Ch(At(f, 1, 1), 0));
    EXPECT_EQ(dib[3 * 6 + 2], Ch(At(f, 1, 1), 16));
    TZkMBitmap g(5, 3);
    g.SetDIB24(dib.data(), static_cast<int64_t>(dib.size()));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) ASSERT_EQ(At(g, x, y), (At(f, x, y) & 0x00FFFFFFu) | 0xFF000000u);
    const auto before = Pixels(g);
    EXPECT_THROW(g.SetDIB24(dib.data(), static_cast<int64_t>(dib.size()) - 1), EInvalidGraphic);
    EXPECT_EQ(Pixels(g), before);
}

// ---- rectangle copies ---------------------------------------------------------------------

TEST(FrameBitmapCopyRect, SameSizeCopiesOnlyTheRectangle) {
    TZkMBitmap src(40, 30), dst(40, 30);
    FillPattern(src, 1);
    FillPattern(dst, 2);
    const auto before = Pixels(dst);
    dst.CopyRect(Bounds(20, 5, 10, 10), src, Bounds(3, 7, 10, 10));
    int changed = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const bool inside = x >= 20 && x < 30 && y >= 5 && y < 15;
            if (inside) ASSERT_EQ(At(dst, x, y), At(src, x - 17, y + 2));
            else ASSERT_EQ(At(dst, x, y), before[static_cast<size_t>(y) * 40 + x]);
            changed += inside;
        }
    EXPECT_EQ(changed, 100);

    // Wholly outside the frame: nothing, not even the flag.
    dst.ResetModify();
    const auto kept = Pixels(dst);
    dst.CopyRect(Bounds(100, 100, 10, 10), src, Bounds(0, 0, 10, 10));
    dst.CopyRect(Bounds(0, 0, 10, 10), src, Bounds(-20, 0, 10, 10));
    EXPECT_EQ(Pixels(dst), kept);
    EXPECT_FALSE(dst.ModifiedData());
}

TEST(FrameBitmapCopyRect, WholeFrameCopyAndOverlapWithinOneFrame) {
    TZkMBitmap src(16, 9), dst(16, 9);
    FillPattern(src);
    dst.CopyRect(dst.ClientRect(), src, src.ClientRect());
    EXPECT_EQ(Pixels(dst), Pixels(src));

    // Shifting a frame onto itself by one column behaves like a copy from a snapshot.
    TZkMBitmap snap(src);
    src.CopyRect(Bounds(1, 0, 15, 9), src, Bounds(0, 0, 15, 9));
    for (int y = 0; y < 9; ++y)
        for (int x = 1; x < 16; ++x) ASSERT_EQ(At(src, x, y), At(snap, x - 1, y));
}

TEST(FrameBitmapCopyRect, TransparentSameSizeAndStretched) {
    const uint32_t key = Px(1, 2, 3, 255);
    TZkMBitmap src(8, 8), dst(8, 8);
    FillPattern(dst);
    const auto before = Pixels(dst);
    for (int i = 0; i < 64; ++i) src.Data()[i] = key;
    dst.CopyRect(dst.ClientRect(), src, src.ClientRect(), true, key);
    EXPECT_EQ(Pixels(dst), before);
    dst.StretchDraw(Bounds(0, 0, 4, 4), src, true, key);  // shrink
    dst.StretchDraw(Bounds(0, 0, 8, 8), src, true, key);  // same size, whole frame
    EXPECT_EQ(Pixels(dst), before);
    TZkMBitmap big(16, 16);
    FillPattern(big);
    const auto bigBefore = Pixels(big);
    big.StretchDraw(big.ClientRect(), src, true, key);  // enlarge
    EXPECT_EQ(Pixels(big), bigBefore);

    // A partly transparent source: only the other pixels land; the value compared is the
    // whole 32-bit pixel, so the same colour with another alpha is not transparent.
    At(src, 2, 3) = Px(9, 9, 9, 255);
    At(src, 5, 5) = key & 0x00FFFFFFu;
    dst.Draw(0, 0, src, true, key);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            if (x == 2 && y == 3) EXPECT_EQ(At(dst, x, y), Px(9, 9, 9, 255));
            else if (x == 5 && y == 5) EXPECT_EQ(At(dst, x, y), key & 0x00FFFFFFu);
            else ASSERT_EQ(At(dst, x, y), before[static_cast<size_t>(y) * 8 + x]);
        }
}

uint32_t Mean(uint32_t P, uint32_t Q) {
    return Px(static_cast<uint8_t>((Ch(P, 0) + Ch(Q, 0)) / 2), static_cast<uint8_t>((Ch(P, 8) + Ch(Q, 8)) / 2),
              static_cast<uint8_t>((Ch(P, 16) + Ch(Q, 16)) / 2), 255);
}

TEST(FrameBitmapCopyRect, HalfSizeAveragesHorizontalNeighbours) {
    TZkMBitmap src(640, 480), dst(320, 240);
    FillPattern(src);
    dst.StretchDraw(dst.ClientRect(), src);
    for (int r = 0; r < 240; ++r)
        for (int c = 0; c < 320; ++c)
            ASSERT_EQ(At(dst, c, r), Mean(At(src, 2 * c, 2 * r), At(src, 2 * c + 1, 2 * r))) << c << "," << r;
}

TEST(FrameBitmapCopyRect, ThreeQuarterSizePicksNearest) {
    TZkMBitmap src(640, 480), dst(480, 360);
    FillPattern(src);
    dst.StretchDraw(dst.ClientRect(), src);
    // xs = ys = 4/3: round(4c/3) = floor((8c + 3) / 6); never a tie.
    for (int r = 0; r < 360; ++r)
        for (int c = 0; c < 480; ++c)
            ASSERT_EQ(At(dst, c, r), At(src, (8 * c + 3) / 6, (8 * r + 3) / 6)) << c << "," << r;
}

TEST(FrameBitmapCopyRect, DoubleSizePicksNearestWithHalvesToEven) {
    TZkMBitmap src(640, 480), dst(1280, 960);
    FillPattern(src);
    dst.StretchDraw(dst.ClientRect(), src);
    // Row starts are even (640 per row), so a half rounds to the even column: c = 1 -> 0,
    // c = 3 -> 2.
    for (int r = 0; r < 960; ++r)
        for (int c = 0; c < 1280; ++c) {
            // The last column and row, 639.5 and 479.5, stay on the last source pixel.
            const int sx = std::min(static_cast<int>(std::nearbyint(c * 0.5)), 639);
            const int sy = std::min(static_cast<int>(std::nearbyint(r * 0.5)), 479);
            ASSERT_EQ(At(dst, c, r), At(src, sx, sy)) << c << "," << r;
        }
    EXPECT_EQ(At(dst, 1, 0), At(src, 0, 0));
    EXPECT_EQ(At(dst, 3, 3), At(src, 2, 2));
}

// Enlarging a source rectangle that ends at the frame's right (and bottom) edge must take
// every pixel from inside that rectangle: the last column once rounded one past the row.
TEST(FrameBitmapCopyRect, EnlargedSubRectangleStaysInsideSource) {
    struct Case {
        TRect S;
        TRect D;
        int LastColumn;  // source column of the destination's last column
    };
    const Case cases[] = {
        {Rect(60, 0, 100, 10), Rect(0, 0, 80, 20), 99},  // xs = 0.5, ends at the last column
        {Rect(61, 8, 100, 10), Rect(0, 0, 117, 7), 99},  // odd start, ends on the last row
        {Rect(99, 9, 100, 10), Rect(0, 0, 5, 5), 99},    // the last pixel alone
        {Rect(10, 5, 20, 6), Rect(0, 0, 10, 3), 19},     // one row, enlarged vertically
        {Rect(50, 2, 100, 10), Rect(0, 0, 25, 40), 98},  // narrower, taller: xs 2, ys 0.2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.S.Left) + "," + std::to_string(c.S.Top));
        TZkMBitmap src(100, 10);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 100; ++x) At(src, x, y) = Px(static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0, 255);
        TZkMBitmap dst(c.D.Right, c.D.Bottom);
        dst.CopyRect(c.D, src, c.S);
        for (int r = 0; r < c.D.Bottom; ++r)
            for (int col = 0; col < c.D.Right; ++col) {
                const uint32_t p = At(dst, col, r);
                ASSERT_GE(Ch(p, 0), c.S.Left) << col << "," << r;
                ASSERT_LT(Ch(p, 0), c.S.Right) << col << "," << r;
                ASSERT_GE(Ch(p, 8), c.S.Top) << col << "," << r;
                ASSERT_LT(Ch(p, 8), c.S.Bottom) << col << "," << r;
            }
        EXPECT_EQ(Ch(At(dst, c.D.Right - 1, 0), 0), c.LastColumn);
    }
}

// ---- fills and outlines ----------------------------------------------------------------

TEST(FrameBitmapFill, FillRectClipsAndConvertsColours) {
    TZkMBitmap f(10, 8);
    f.Reset();
    f.FillRect(f.ClientRect(), clNone);
    for (uint32_t p : Pixels(f)) ASSERT_EQ(p, 0u);

    f.FillRect(Rect(7, -3, 20, 2), clRed);
    f.FillRect(Rect(0, 5, 2, 6), clBtnFace);
    const auto face = static_cast<uint32_t>(ColorToRGB(clBtnFace));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            uint32_t want = 0;
            if (x >= 7 && y < 2) want = Px(0, 0, 255, 255);
            if (x < 2 && y == 5)
                want = Px(static_cast<uint8_t>(face >> 16), static_cast<uint8_t>(face >> 8), static_cast<uint8_t>(face),
                          255);
            ASSERT_EQ(At(f, x, y), want) << x << "," << y;
        }
    f.ResetModify();
    f.FillRect(Rect(20, 20, 30, 30), clRed);
    EXPECT_FALSE(f.ModifiedData());
}

TEST(FrameBitmapFill, RectangleDrawsOneOutlineClampedIntoTheFrame) {
    struct Case {
        int L, T, R, B;
        int X0, Y0, X1, Y1;  // expected outline, inclusive
    };
    const Case cases[] = {
        {2, 3, 7, 8, 2, 3, 6, 7}, {-5, -5, 100, 100, 0, 0, 9, 7}, {4, 1, 5, 6, 4, 1, 4, 5},  // one column wide
    };
    for (const Case& c : cases) {
        TZkMBitmap f(10, 8);
        f.Rectangle(c.L, c.T, c.R, c.B, clWhite);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x) {
                const bool inSpan = x >= c.X0 && x <= c.X1 && y >= c.Y0 && y <= c.Y1;
                const bool edge = inSpan && (x == c.X0 || x == c.X1 || y == c.Y0 || y == c.Y1);
                ASSERT_EQ(At(f, x, y), edge ? 0xFFFFFFFFu : 0u) << c.L << ": " << x << "," << y;
            }
    }
}

TEST(FrameBitmapFill, GrayscaleKeepsAlphaAndFillCharExWritesBytes) {
    TZkMBitmap f(2, 1);
    At(f, 0, 0) = Px(10, 20, 60, 7);
    At(f, 1, 0) = Px(255, 255, 254, 200);
    f.Grayscale();
    EXPECT_EQ(At(f, 0, 0), Px(30, 30, 30, 7));
    EXPECT_EQ(At(f, 1, 0), Px(254, 254, 254, 200));
    f.FillCharEx(1, 2, 0xAB);
    EXPECT_EQ(At(f, 0, 0), Px(30, 30, 30, 7));
    EXPECT_EQ(At(f, 1, 0), Px(0xAB, 0xAB, 254, 200));
}

// ---- stamps --------------------------------------------------------------------------------

TEST(FrameBitmapStamp, UpdateStampsTimeAndIndexWraps) {
    test::FakeClock clock(5000);
    TZkMBitmap f(2, 2);
    EXPECT_EQ(f.UpdateIndex(), 0);
    clock.Set(7000);
    f.UpdateData();
    EXPECT_EQ(f.LastUpdateTickCount(), 7000);
    EXPECT_EQ(f.UpdateIndex(), 1);
    f.SetUpdateIndex(0x7FFFFFFD);
    f.UpdateBitmap();
    EXPECT_EQ(f.UpdateIndex(), 0x7FFFFFFE);
    f.UpdateInfo();
    EXPECT_EQ(f.UpdateIndex(), 0);
    EXPECT_EQ(TZkMBitmap().LastUpdateTickCount(), 7000);
}

// ---- smoothing -------------------------------------------------------------------------------

class FrameBitmapSmooth : public ::testing::Test {
protected:
    // A 10 x 10 frame of one grey level, with Moved pixels raised by Delta.
    static TZkMBitmap Frame(uint8_t Level, int Moved = 0, int Delta = 0) {
        TZkMBitmap f(10, 10);
        for (int i = 0; i < 100; ++i) {
            const auto v = static_cast<uint8_t>(Level + (i < Moved ? Delta : 0));
            f.Data()[i] = Px(v, v, v, 255);
        }
        return f;
    }
    static uint8_t Blue(const TZkMBitmap& F, int I = 99) { return Ch(F.Data()[I], 0); }

    void Feed(const TZkMBitmap& Source, int64_t AfterMs = 40) {
        clock.Advance(AfterMs);
        out.AssignZkMBitmap(Source);
    }

    test::FakeClock clock;
    TZkMBitmap out;
};

TEST_F(FrameBitmapSmooth, AveragesUpToThreeFramesAndDropsTheOldest) {
    out.SetSmoothImage(true);
    Feed(Frame(100));
    EXPECT_EQ(Pixels(out), Pixels(Frame(100)));  // the first frame passes unchanged
    Feed(Frame(108));
    EXPECT_EQ(Blue(out), 104);
    EXPECT_EQ(Ch(out.Data()[0], 24), 255);
    Feed(Frame(112));
    EXPECT_EQ(Blue(out), 106);  // (100 + 108 + 112) / 3
    Feed(Frame(117));
    EXPECT_EQ(Blue(out), 112);  // (108 + 112 + 117) / 3
    Feed(Frame(119));
    EXPECT_EQ(Blue(out), 116);  // (112 + 117 + 119) / 3
}

TEST_F(FrameBitmapSmooth, SceneChangePassesUnchangedAndRestartsHistory) {
    struct Case {
        int FramesBefore;  // history filled with this many frames of level 100
        int Moved;         // pixels that jump by 60 in the next frame
        bool SceneChange;
    };
    // The limit is a tenth of 100 pixels: 10 moved pixels are still smoothed, 11 are not.
    const Case cases[] = {{1, 10, false}, {1, 11, true}, {2, 11, true}, {3, 11, true}, {3, 10, false}, {3, 60, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.FramesBefore) + " frames, " + std::to_string(c.Moved) + " moved");
        TZkMBitmap fresh;
        out.SetSmoothImage(false);
        out.AssignZkMBitmap(fresh);
        out.SetSmoothImage(true);
        for (int i = 0; i < c.FramesBefore; ++i) Feed(Frame(100));
        const TZkMBitmap jump = Frame(100, c.Moved, 60);
        Feed(jump);
        if (!c.SceneChange) {
            EXPECT_LT(Ch(out.Data()[0], 0), 160);
            continue;
        }
        EXPECT_EQ(Pixels(out), Pixels(jump));
        // The history now holds only the new frame: the next output is the mean of two.
        Feed(Frame(104, c.Moved, 60));
        EXPECT_EQ(Ch(out.Data()[0], 0), 162);
        EXPECT_EQ(Blue(out), 102);
        Feed(Frame(106, c.Moved, 60));
        EXPECT_EQ(Blue(out), 103);  // (100 + 104 + 106) / 3
    }
}

TEST_F(FrameBitmapSmooth, SwapToAnotherPixelCountRestartsHistory) {
    out.SetSmoothImage(true);
    Feed(Frame(100));
    Feed(Frame(120));
    TZkMBitmap small(5, 2);
    out.SwapPixels(small);
    ASSERT_EQ(out.GetLength(), 10);
    TZkMBitmap next(5, 2);
    next.FillData(50);
    Feed(next);
    EXPECT_EQ(Pixels(out), Pixels(next));  // the first frame of a new history passes unchanged
    Feed(Frame(100));
    EXPECT_EQ(Pixels(out), Pixels(Frame(100)));  // and so does the size change back
}

TEST_F(FrameBitmapSmooth, PauseOfMoreThan100MsRestarts) {
    out.SetSmoothImage(true);
    Feed(Frame(100));
    Feed(Frame(110), 100);  // exactly 100 ms: still the same run
    EXPECT_EQ(Blue(out), 105);
    Feed(Frame(90), 101);
    EXPECT_EQ(Pixels(out), Pixels(Frame(90)));
    Feed(Frame(94));
    EXPECT_EQ(Blue(out), 92);
}

TEST_F(FrameBitmapSmooth, SizeChangeAndFillRestartAndOffCopiesPlainly) {
    out.SetSmoothImage(true);
    Feed(Frame(100));
    Feed(Frame(110));
    // Another pixel count clears the sums: the frame passes unchanged.
    TZkMBitmap small(3, 3);
    small.FillData(120);
    Feed(small);
    EXPECT_EQ(Pixels(out), Pixels(small));
    // A fill of the whole frame clears them too.
    out.Reset();
    small.FillData(126);
    Feed(small);
    EXPECT_EQ(Pixels(out), Pixels(small));
    small.FillData(130);
    Feed(small);
    EXPECT_EQ(Blue(out, 0), 128);
    out.SetSmoothImage(false);
    Feed(Frame(1));
    EXPECT_EQ(Pixels(out), Pixels(Frame(1)));
}

// ---- the class-library view ----------------------------------------------------------------

void FillBitmap(TBitmap& B) {
    for (int y = 0; y < B.Height(); ++y) {
        uint8_t* row = B.ScanLine(y);
        const int bytes = B.BitsPerPixel() / 8;
        for (int i = 0; i < B.Width() * bytes; ++i) row[i] = static_cast<uint8_t>(y * 37 + i * 11 + 5);
    }
}

TEST(FrameBitmapView, ImportsEachFormatWithAndWithoutFlip) {
    struct Case {
        TPixelFormat Format;
        bool Flip;
    };
    const Case cases[] = {{pf8bit, false},  {pf8bit, true},  {pf24bit, false}, {pf24bit, true},
                          {pf32bit, false}, {pf32bit, true}, {pfDevice, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Format) + (c.Flip ? " flipped" : ""));
        TBitmap b;
        b.SetPixelFormat(c.Format);
        b.SetSize(5, 3);
        FillBitmap(b);
        TZkMBitmap f;
        f.AssignBitmap(&b, c.Flip, false);
        ASSERT_EQ(f.Width(), 5);
        ASSERT_EQ(f.Height(), 3);
        for (int y = 0; y < 3; ++y) {
            // 32-bit rows are never flipped.
            const int from = c.Flip && c.Format != pf32bit ? 2 - y : y;
            const uint8_t* row = b.ScanLine(from);
            for (int x = 0; x < 5; ++x) {
                uint32_t want;
                if (c.Format == pf8bit) want = Px(row[x], row[x], row[x], 255);
                else if (c.Format == pf32bit) want = Px(row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]);
                else want = Px(row[3 * x], row[3 * x + 1], row[3 * x + 2], 255);
                ASSERT_EQ(At(f, x, y), want) << x << "," << y;
            }
        }
    }
    // Other formats take the size only.
    TBitmap b16;
    b16.SetPixelFormat(pf16bit);
    b16.SetSize(2, 2);
    TZkMBitmap f(2, 2);
    f.Reset();
    f.AssignBitmap(&b16, false, false);
    EXPECT_EQ(At(f, 1, 1), 0xFFFFFFFFu);
}

TEST(FrameBitmapView, ExportsTo24And32BitAndOtherFormatsBecome24) {
    TZkMBitmap f(5, 3);
    FillPattern(f);
    struct Case {
        TPixelFormat Start;
        TPixelFormat Result;
    };
    const Case cases[] = {{pf24bit, pf24bit}, {pf32bit, pf32bit}, {pf8bit, pf24bit}, {pf16bit, pf24bit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Start));
        TBitmap b;
        b.SetPixelFormat(c.Start);
        b.SetSize(2, 7);
        b.Assign(&f);
        ASSERT_EQ(b.Width(), 5);
        ASSERT_EQ(b.Height(), 3);
        ASSERT_EQ(b.PixelFormat(), c.Result);
        for (int y = 0; y < 3; ++y) {
            const uint8_t* row = b.ScanLine(y);
            for (int x = 0; x < 5; ++x) {
                const uint32_t p = At(f, x, y);
                if (c.Result == pf32bit) {
                    uint32_t got;
                    std::memcpy(&got, row + 4 * x, 4);
                    ASSERT_EQ(got, p);
                } else {
                    ASSERT_EQ(row[3 * x], Ch(p, 0));
                    ASSERT_EQ(row[3 * x + 1], Ch(p, 8));
                    ASSERT_EQ(row[3 * x + 2], Ch(p, 16));
                }
            }
        }
    }
    TPen pen;
    EXPECT_THROW(pen.Assign(&f), EConvertError);
    EXPECT_THROW(f.Assign(&pen), EConvertError);
}

TEST(FrameBitmapView, ViewFollowsPixelsAndDrawingComesBack) {
    TZkMBitmap f(4, 4);
    f.FillRect(f.ClientRect(), clBlue);
    TBitmap* view = f.GetBitmap();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->PixelFormat(), pf24bit);
    EXPECT_EQ(view->Canvas().Pixels(2, 2), clBlue);
    EXPECT_FALSE(f.ModifiedData());

    // Pixels changed: the next GetBitmap refreshes the view.
    f.FillRect(Rect(0, 0, 1, 1), clRed);
    EXPECT_EQ(f.GetBitmap(), view);
    EXPECT_EQ(view->Canvas().Pixels(0, 0), clRed);

    // Drawing on the view comes back through Update (Modified) or UpdateData.
    view->Canvas().SetPixel(3, 3, clLime);
    f.SetModified(true);
    f.Update();
    EXPECT_EQ(At(f, 3, 3), Px(0, 255, 0, 255));
    EXPECT_FALSE(f.Modified());
    view->Canvas().SetPixel(1, 3, clYellow);
    f.UpdateData();
    EXPECT_EQ(At(f, 1, 3), Px(0, 255, 255, 255));

    // A copy from a frame takes in its drawn-on view first.
    view->Canvas().SetPixel(2, 0, clWhite);
    f.SetModified(true);
    TZkMBitmap g(4, 4);
    g.CopyRect(g.ClientRect(), f, f.ClientRect());
    EXPECT_EQ(At(g, 2, 0), 0xFFFFFFFFu);

    // Graphics of any kind come in through Assign; frames through AssignZkMBitmap.
    TZkMBitmap h;
    h.Assign(view);
    EXPECT_EQ(Pixels(h), Pixels(f));
    TZkMBitmap k;
    k.Assign(&g);
    EXPECT_EQ(Pixels(k), Pixels(g));
    TZkMBitmap m(view);
    EXPECT_EQ(Pixels(m), Pixels(f));
}

TEST(FrameBitmapView, DrawBitmapAtOffsetAndStretched) {
    TBitmap b(2, 2);
    b.SetPixelFormat(pf24bit);
    b.Canvas().SetPixel(0, 0, clRed);
    b.Canvas().SetPixel(1, 1, clLime);
    TZkMBitmap f(4, 4);
    f.Draw(1, 2, &b);
    EXPECT_EQ(At(f, 1, 2), Px(0, 0, 255, 255));
    EXPECT_EQ(At(f, 2, 3), Px(0, 255, 0, 255));
    EXPECT_EQ(At(f, 0, 0), 0u);
    f.StretchDraw(f.ClientRect(), &b);
    EXPECT_EQ(At(f, 0, 0), Px(0, 0, 255, 255));
    EXPECT_EQ(At(f, 3, 3), Px(0, 255, 0, 255));
    const TGraphic* graphic = &b;
    TZkMBitmap g(3, 3);
    g.Draw(0, 0, graphic);
    EXPECT_EQ(At(g, 0, 0), Px(0, 0, 255, 255));
}

}  // namespace
}  // namespace orbusta
