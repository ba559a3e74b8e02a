// Block copies and stretched copies between canvases: clipping, overlap, formats, and
// the two stretch modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/vcl/BitBlt.h"
#include "platform/vcl/Graphics.h"

using namespace orbusta;

namespace {

// A bitmap from rows of letters: each letter a colour.
void FromPicture(TBitmap& B, const std::vector<std::string>& Rows, TPixelFormat Format = pf24bit) {
    // The first row sets the width for the whole picture, so the list must not be empty and no row
    // may be shorter than the first. Format and size are both fixed before any pixel is written.
    B.SetPixelFormat(Format);
    B.SetSize(static_cast<int32_t>(Rows[0].size()), static_cast<int32_t>(Rows.size()));
    for (int32_t y = 0; y < B.Height(); ++y)
        for (int32_t x = 0; x < B.Width(); ++x) {
            char c = Rows[static_cast<size_t>(y)][static_cast<size_t>(x)];
            // Letters other than r, b, g and k become white, which is why the pictures use a dot
            // for background.
            B.Canvas().SetPixel(x, y,
                                c == 'r'   ? clRed
                                : c == 'b' ? clBlue
                                : c == 'g' ? clLime
                                : c == 'k' ? clBlack
                                           : clWhite);
        }
}

// Reverses FromPicture so that a whole bitmap can be compared as text. The match is exact: a
// colour even one level off shows as a question mark, so slight conversion losses fail the
// comparison too.
std::vector<std::string> Picture(const TBitmap& B) {
    std::vector<std::string> rows;
    for (int32_t y = 0; y < B.Height(); ++y) {
        std::string row;
        for (int32_t x = 0; x < B.Width(); ++x) {
            TColor p = B.GetPixelColor(x, y);
            row += p == clRed     ? 'r'
                   : p == clBlue  ? 'b'
                   : p == clLime  ? 'g'
                   : p == clBlack ? 'k'
                   : p == clWhite ? '.'
                                  : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// One grey level per source pixel, for checking averages.
void Greys(TBitmap& B, int32_t W, int32_t H, const std::vector<int>& Levels) {
    B.SetPixelFormat(pf24bit);
    B.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            // Levels run row by row, so the list needs W * H entries: with W = 2, the pixel at x =
            // 1, y = 1 takes entry 3.
            int v = Levels[static_cast<size_t>(y * W + x)];
            // The level goes into all three colour bytes, for example 128 becomes 0x808080.
            B.Canvas().SetPixel(x, y, v | (v << 8) | (v << 16));
        }
}

// Takes the lowest byte, red in a TColor, which stands for all three channels as long as the pixel
// is grey.
int GreyAt(const TBitmap& B, int32_t X, int32_t Y) { return B.GetPixelColor(X, Y) & 0xFF; }

}  // namespace

TEST(BitBltTest, CopiesTheBlockClippedToBothBitmaps) {
    TBitmap source;
    FromPicture(source, {"rgb", "bgr"});
    // Copied is the expected return value: true as soon as one pixel lands in the destination,
    // false when clipping or a zero size leaves nothing.
    struct Case {
        int32_t X, Y, W, H, SX, SY;
        bool Copied;
        std::vector<std::string> Expected;
    };
    // Clipping one side must move the other by the same amount. With the destination at -1, -1 the
    // first visible pixel is source pixel 1, 1, so the top row receives "gr" from "bgr". With the
    // source starting at -1, destination column 0 has no source and stays white, and source column
    // 0 lands in column 1.
    const Case cases[] = {
        {1, 1, 3, 2, 0, 0, true, {".....", ".rgb.", ".bgr.", "....."}},
        {3, 0, 3, 2, 0, 0, true, {"...rg", "...bg", ".....", "....."}},    // past the right edge
        {-1, -1, 3, 2, 0, 0, true, {"gr...", ".....", ".....", "....."}},  // above and left
        {0, 0, 5, 4, 1, 1, true, {"gr...", ".....", ".....", "....."}},    // source runs out
        {0, 0, 2, 2, -1, 0, true, {".r...", ".b...", ".....", "....."}},   // source starts outside
        {5, 0, 3, 2, 0, 0, false, {".....", ".....", ".....", "....."}},
        {0, 0, 0, 2, 0, 0, false, {".....", ".....", ".....", "....."}},
        {0, 0, 3, 2, 3, 0, false, {".....", ".....", ".....", "....."}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.X) + "," + std::to_string(k.Y) + " from " + std::to_string(k.SX) + "," +
                     std::to_string(k.SY));
        TBitmap dest;
        // A fresh white bitmap for each case, in a colour the source lacks, so any pixel touched
        // outside the clipped block shows up.
        FromPicture(dest, {".....", ".....", ".....", "....."});
        EXPECT_EQ(BitBlt(dest.Canvas(), k.X, k.Y, k.W, k.H, source.Canvas(), k.SX, k.SY), k.Copied);
        EXPECT_EQ(Picture(dest), k.Expected);
    }
}

TEST(BitBltTest, OverlappingCopiesOnOneCanvasDoNotSmear) {
    TBitmap b;
    FromPicture(b, {"rgb..", "bgr..", "....."});
    // The block moves down and right onto itself, so source row 1 is also the first destination
    // row. Copying from the top down would overwrite it before it is read, and the last row would
    // become ".brg." instead of ".bgr.".
    ASSERT_TRUE(BitBlt(b.Canvas(), 1, 1, 3, 2, b.Canvas(), 0, 0));
    EXPECT_EQ(Picture(b), (std::vector<std::string>{"rgb..", "brgb.", ".bgr."}));
    // The source row is itself part of the destination here, and all three rows must still come
    // out as it was before the call.
    ASSERT_TRUE(StretchBlt(b.Canvas(), Rect(0, 0, 5, 3), b.Canvas(), Rect(0, 0, 5, 1), COLORONCOLOR));
    EXPECT_EQ(Picture(b), (std::vector<std::string>{"rgb..", "rgb..", "rgb.."}));
}

TEST(BitBltTest, CopiesBetweenPixelFormats) {
    TBitmap source;
    FromPicture(source, {"rgbk."}, pf32bit);
    // The letters use only channel values 0 and 255, and the same text is expected from each
    // format, so 16-bit pixels must also read back as full 255 rather than something slightly
    // lower.
    for (TPixelFormat format : {pf24bit, pf32bit, pf16bit, pfDevice}) {
        SCOPED_TRACE(static_cast<int>(format));
        TBitmap dest;
        FromPicture(dest, {"....."}, format);
        BitBlt(dest.Canvas(), 0, 0, 5, 1, source.Canvas(), 0, 0);
        EXPECT_EQ(Picture(dest), (std::vector<std::string>{"rgbk."}));
    }
    // Grey loses the hue, so Picture could not recognise the letters; the stored bytes are checked
    // instead. Red must give 76, not the plain channel mean of 85, so the channels are weighted.
    TBitmap grey;
    FromPicture(grey, {"....."}, pf8bit);
    BitBlt(grey.Canvas(), 0, 0, 5, 1, source.Canvas(), 0, 0);
    EXPECT_EQ(grey.ScanLine(0)[0], 76);  // red as grey
    EXPECT_EQ(grey.ScanLine(0)[3], 0);
    EXPECT_EQ(grey.ScanLine(0)[4], 255);
}

TEST(BitBltTest, ColourOnColourPicksTheNearestPixel) {
    TBitmap source;
    FromPicture(source, {"rgbk", "kbgr"});
    struct Case {
        TRect Dest, Source;
        std::vector<std::string> Expected;
    };
    // The source column is (2 * c + 1) * source width / (2 * destination width), rounded down.
    // Halving four columns gives 1 * 4 / 4 = 1 and 3 * 4 / 4 = 3, hence "gk" from "rgbk". In the
    // last case the scale comes from the full 8-pixel destination, "rrggbbkk", and only then are
    // the two columns left of the bitmap cut off.
    const Case cases[] = {
        {Rect(0, 0, 8, 2), Rect(0, 0, 4, 2), {"rrggbbkk", "kkbbggrr"}},   // twice as wide
        {Rect(0, 0, 2, 2), Rect(0, 0, 4, 2), {"gk......", "br......"}},   // half: the pixel under each centre
        {Rect(2, 0, 4, 2), Rect(1, 0, 3, 1), {"..gb....", "..gb...."}},   // a part, stretched down
        {Rect(-2, 0, 6, 1), Rect(0, 0, 4, 1), {"ggbbkk..", "........"}},  // clipped on the left
    };
    for (const Case& k : cases) {
        TBitmap dest;
        FromPicture(dest, {"........", "........"});
        EXPECT_TRUE(StretchBlt(dest.Canvas(), k.Dest, source.Canvas(), k.Source, COLORONCOLOR));
        EXPECT_EQ(Picture(dest), k.Expected);
    }
    TBitmap dest;
    FromPicture(dest, {"........"});
    // Both calls have nothing to draw and must return false: the first has a destination of zero
    // width, the second a source rectangle that begins at column 4, just past the last one.
    EXPECT_FALSE(StretchBlt(dest.Canvas(), Rect(0, 0, 0, 1), source.Canvas(), Rect(0, 0, 4, 2), COLORONCOLOR));
    EXPECT_FALSE(StretchBlt(dest.Canvas(), Rect(0, 0, 4, 1), source.Canvas(), Rect(4, 0, 2, 2), HALFTONE));
}

TEST(BitBltTest, HalftoneAveragesTheCoveredArea) {
    struct Case {
        int32_t SW, SH;
        std::vector<int> Levels;
        int32_t DW, DH;
        std::vector<int> Expected;
    };
    // Each result is the mean of the source weighted by covered area. For three pixels into two,
    // the second result takes half of 90 and all of 180: (45 + 180) / 1.5 = 150. In the last case
    // the rows are averaged while the columns are enlarged, so one call shrinks and stretches at
    // once.
    const Case cases[] = {
        {2, 2, {0, 255, 255, 0}, 1, 1, {128}},        // 127.5 rounds up
        {4, 1, {0, 100, 200, 255}, 2, 1, {50, 228}},  // pairs
        {3, 1, {0, 90, 180}, 2, 1, {30, 150}},        // 1.5 pixels each: 0 + 45 / 1.5
        {2, 1, {40, 200}, 4, 1, {40, 40, 200, 200}},  // enlarging keeps the pixels
        {1, 1, {77}, 3, 2, {77, 77, 77, 77, 77, 77}},
        {2, 2, {0, 99, 0, 100}, 6, 1, {0, 0, 0, 100, 100, 100}},  // 99.5 rounds up on third-pixel spans too
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.SW) + "x" + std::to_string(k.SH) + " to " + std::to_string(k.DW) + "x" +
                     std::to_string(k.DH));
        TBitmap source, dest;
        Greys(source, k.SW, k.SH, k.Levels);
        dest.SetPixelFormat(pf24bit);
        dest.SetSize(k.DW, k.DH);
        ASSERT_TRUE(
            StretchBlt(dest.Canvas(), Rect(0, 0, k.DW, k.DH), source.Canvas(), Rect(0, 0, k.SW, k.SH), HALFTONE));
        for (int32_t y = 0; y < k.DH; ++y)
            for (int32_t x = 0; x < k.DW; ++x)
                EXPECT_EQ(GreyAt(dest, x, y), k.Expected[static_cast<size_t>(y * k.DW + x)]) << x << "," << y;
    }
    // Channels are averaged separately.
    TBitmap source, dest;
    // Red and blue each average 127.5 and round up to 0x80, while green stays 0. Averaging the
    // packed colours as single numbers would carry half of blue's lowest bit down into green.
    FromPicture(source, {"rb"});
    dest.SetPixelFormat(pf24bit);
    dest.SetSize(1, 1);
    StretchBlt(dest.Canvas(), Rect(0, 0, 1, 1), source.Canvas(), Rect(0, 0, 2, 1), HALFTONE);
    EXPECT_EQ(dest.GetPixelColor(0, 0), 0x800080);
}

TEST(BitBltTest, BitmapsDrawThemselvesThroughTheCanvas) {
    TBitmap picture;
    FromPicture(picture, {"rg", "bk"});
    TBitmap dest;
    FromPicture(dest, {"....", "....", "....", "...."});
    dest.Canvas().Draw(2, 2, picture);
    EXPECT_EQ(Picture(dest), (std::vector<std::string>{"....", "....", "..rg", "..bk"}));
    // The steps build on each other: this fills only the upper two rows, so the block drawn before
    // must survive below it, and CopyRect then reads that block back.
    dest.Canvas().StretchDraw(Rect(0, 0, 4, 2), picture);
    EXPECT_EQ(Picture(dest), (std::vector<std::string>{"rrgg", "bbkk", "..rg", "..bk"}));
    TBitmap copy;
    FromPicture(copy, {"...", "..."});
    // Right and bottom edges are exclusive, so both rectangles are 2 x 2 and column 0 of the copy
    // stays white.
    copy.Canvas().CopyRect(Rect(1, 0, 3, 2), dest.Canvas(), Rect(2, 2, 4, 4));
    EXPECT_EQ(Picture(copy), (std::vector<std::string>{".rg", ".bk"}));
}

namespace {

// A graphic that is not a bitmap: a 3 x 2 patch of one colour.
class TPatch : public TGraphic {
public:
    int32_t Width() const override { return 3; }
    int32_t Height() const override { return 2; }
    // Fills whatever rectangle it is given and ignores its own Width and Height, so the size of
    // the result shows which rectangle the caller passed.
    void Draw(TCanvas& Canvas, const TRect& Dest) const override {
        Canvas.Brush().SetColor(clLime);
        Canvas.FillRect(Dest);
    }
};

}  // namespace

TEST(BitBltTest, AssigningAnotherGraphicDrawsItAtItsOwnSize) {
    TPatch patch;
    TBitmap drawn;
    // Starts with another size, colour and a chosen format: Assign must replace the first two and
    // keep the format.
    FromPicture(drawn, {"r"}, pf32bit);
    drawn.Assign(&patch);
    EXPECT_EQ(drawn.PixelFormat(), pf32bit);
    EXPECT_EQ(Picture(drawn), (std::vector<std::string>{"ggg", "ggg"}));
}

namespace {

// What a stretch should give, pixel by pixel, from the definition: the weight of source
// pixel sx for destination column c is the length of the overlap of [c, c + 1) scaled by
// SourceWidth / DestWidth with [sx, sx + 1), here in units of 1 / DestWidth so that it is
// an integer; the result is the weighted mean of the covered source pixels, halves up.
struct TReference {
    // Held by reference, so the bitmap must outlive this object and is read as it stands at the
    // time of each call.
    const TBitmap& Source;
    TRect SourceRect, DestRect;

    // D and S count from the left or top of their rectangles. Three source pixels into two:
    // destination 0 spans 0 to 3, source 0 spans 0 to 2 and source 1 spans 2 to 4, giving overlaps
    // 2 and 1, that is 1 and 0.5 pixels. The outer max turns the negative length of disjoint spans
    // into 0, which also drops source pixels before or after the rectangle.
    int64_t Overlap(int64_t D, int64_t S, int64_t SourceLen, int64_t DestLen) const {
        return std::max<int64_t>(
            0, std::min((D + 1) * SourceLen, (S + 1) * DestLen) - std::max(D * SourceLen, S * DestLen));
    }

    // False when the destination pixel covers no source pixel.
    bool Halftone(int32_t X, int32_t Y, TColor& Result) const {
        const int64_t sw = SourceRect.Width(), sh = SourceRect.Height(), dw = DestRect.Width(), dh = DestRect.Height();
        int64_t sum[3] = {0, 0, 0}, weight = 0;
        // The loops visit only pixels that exist in the source bitmap, so parts of the source
        // rectangle outside it add neither colour nor weight and do not darken the edges.
        for (int32_t sy = 0; sy < Source.Height(); ++sy) {
            const int64_t wy = Overlap(Y - DestRect.Top, sy - SourceRect.Top, sh, dh);
            if (wy == 0) continue;
            for (int32_t sx = 0; sx < Source.Width(); ++sx) {
                const int64_t w = wy * Overlap(X - DestRect.Left, sx - SourceRect.Left, sw, dw);
                const TColor p = Source.GetPixelColor(sx, sy);
                for (int ch = 0; ch < 3; ++ch) sum[ch] += w * ((p >> (8 * ch)) & 0xFF);
                weight += w;
            }
        }
        // Result is left untouched here; the caller relies on that to keep the old pixel as the
        // expected one.
        if (weight == 0) return false;
        Result = 0;
        // Adding half the divisor rounds halves up in integers: a sum of 255 with weight 2 gives
        // (510 + 2) / 4 = 128.
        for (int ch = 0; ch < 3; ++ch) Result |= static_cast<TColor>((2 * sum[ch] + weight) / (2 * weight)) << (8 * ch);
        return true;
    }

    bool Nearest(int32_t X, int32_t Y, TColor& Result) const {
        const int64_t c = X - DestRect.Left, r = Y - DestRect.Top;
        // The rectangle's left edge is added after the division, so for columns inside the
        // destination the quotient is never negative and truncation equals rounding down. With a
        // source from -5 to 25 into 17 columns, column 2 gives 150 / 34 = 4, so source -1,
        // outside; column 3 gives 210 / 34 = 6, so source 1.
        const int64_t sx = SourceRect.Left + (2 * c + 1) * SourceRect.Width() / (2 * int64_t{DestRect.Width()});
        const int64_t sy = SourceRect.Top + (2 * r + 1) * SourceRect.Height() / (2 * int64_t{DestRect.Height()});
        if (sx < 0 || sy < 0 || sx >= Source.Width() || sy >= Source.Height()) return false;
        Result = Source.GetPixelColor(static_cast<int32_t>(sx), static_cast<int32_t>(sy));
        return true;
    }
};

// Random bytes; for 8-bit bitmaps grey levels, which every format keeps exactly.
void Noise(TBitmap& B, std::mt19937& Random) {
    // Format and size must already be set. In 32-bit bitmaps the alpha bytes become random too,
    // which the alpha check in the stretch test needs.
    for (int32_t y = 0; y < B.Height(); ++y)
        for (int32_t i = 0; i < B.BytesPerScanLine(); ++i) B.ScanLine(y)[i] = static_cast<uint8_t>(Random());
}

}  // namespace

// Every stretch against the definition, for the formats with row kernels (and 8-bit grey,
// which goes through the pixel accessors): shrinking, enlarging, sizes without a common
// divisor, long spans, rectangles reaching outside either bitmap, and spans so long that
// the sums need wider arithmetic.
TEST(BitBltTest, StretchesMatchTheAreaDefinitionAcrossFormatsAndGeometries) {
    struct Geometry {
        const char* What;
        int32_t SW, SH;
        TRect Source;
        int32_t DW, DH;
        TRect Dest;
    };
    // In the last entry only 4 x 4 pixels of a 1000 x 997 destination exist. A fully covered one
    // has weight 3001 * 2999 = 8999999, and times 255 that exceeds a signed 32-bit integer. Its
    // column 3 starts at source position 9.003, past the 8 source columns, so it must stay
    // unchanged.
    const Geometry geometries[] = {
        {"two thirds, as full HD into 1280x720", 48, 27, Rect(0, 0, 48, 27), 32, 18, Rect(0, 0, 32, 18)},
        {"enlarged by an odd ratio", 13, 7, Rect(0, 0, 13, 7), 40, 23, Rect(0, 0, 40, 23)},
        {"sizes without a common divisor", 61, 37, Rect(0, 0, 61, 37), 23, 17, Rect(0, 0, 23, 17)},
        {"long spans", 97, 50, Rect(0, 0, 97, 50), 9, 4, Rect(0, 0, 9, 4)},
        {"part of the source, into part of the dest", 30, 20, Rect(3, 2, 26, 17), 30, 20, Rect(5, 4, 21, 19)},
        {"source rectangle outside the source", 20, 10, Rect(-5, -3, 25, 12), 17, 13, Rect(0, 0, 17, 13)},
        {"enlarged, source rectangle wider than the source", 6, 4, Rect(-3, 0, 9, 4), 24, 12, Rect(0, 0, 24, 12)},
        {"dest rectangle outside the dest", 16, 9, Rect(0, 0, 16, 9), 20, 12, Rect(-7, -4, 30, 20)},
        {"one column and row stretched", 1, 1, Rect(0, 0, 1, 1), 6, 5, Rect(0, 0, 6, 5)},
        {"tall spans: wider sums", 7, 300, Rect(0, 0, 7, 300), 5, 257, Rect(0, 0, 5, 257)},
        {"huge weights: exact division", 8, 8, Rect(0, 0, 3001, 2999), 4, 4, Rect(0, 0, 1000, 997)},
    };
    const std::pair<TPixelFormat, TPixelFormat> formats[] = {
        {pf32bit, pf32bit}, {pf24bit, pf32bit}, {pf32bit, pf24bit}, {pfDevice, pf24bit}, {pf8bit, pf8bit}};
    // The fixed seed makes each run identical. One generator feeds all cases in turn, so inserting
    // or reordering entries changes the noise of those that follow.
    std::mt19937 random(2024);
    for (const Geometry& k : geometries)
        for (auto [from, to] : formats)
            for (TStretchBltMode mode : {COLORONCOLOR, HALFTONE}) {
                SCOPED_TRACE(std::string(k.What) + ", formats " + std::to_string(from) + " to " + std::to_string(to) +
                             (mode == HALFTONE ? ", halftone" : ", colour on colour"));
                TBitmap source, dest, before;
                source.SetPixelFormat(from);
                source.SetSize(k.SW, k.SH);
                Noise(source, random);
                dest.SetPixelFormat(to);
                dest.SetSize(k.DW, k.DH);
                Noise(dest, random);
                // Must come after the noise and before the stretch: it records what pixels that
                // are not written should still hold.
                before.Assign(&dest);
                ASSERT_TRUE(StretchBlt(dest.Canvas(), k.Dest, source.Canvas(), k.Source, mode));

                const TReference reference{source, k.Source, k.Dest};
                // Both loops stop after five wrong colours, so a broken kernel does not flood the
                // log. Alpha mismatches do not count towards this limit.
                int32_t wrong = 0;
                for (int32_t y = 0; y < k.DH && wrong < 5; ++y)
                    for (int32_t x = 0; x < k.DW && wrong < 5; ++x) {
                        // Starts as the old pixel and is replaced only when the reference finds a
                        // source for it, so untouched pixels are checked as strictly as written
                        // ones.
                        TColor expected = before.GetPixelColor(x, y);
                        // The reference does not test the destination rectangle itself, so pixels
                        // outside it must be excluded here before it is asked.
                        const bool inRect = PtInRect(k.Dest, Point(x, y));
                        const bool written = inRect && (mode == HALFTONE ? reference.Halftone(x, y, expected)
                                                                         : reference.Nearest(x, y, expected));
                        if (dest.GetPixelColor(x, y) != expected) {
                            ++wrong;
                            ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << dest.GetPixelColor(x, y)
                                          << " instead of " << expected;
                        }
                        if (to == pf32bit) {
                            // GetPixelColor is compared for colour only, so the fourth byte is
                            // read directly. Written pixels must be opaque even when the source
                            // holds random alpha, and the rest keep their previous alpha.
                            const uint8_t alpha = dest.ScanLine(y)[4 * x + 3];
                            EXPECT_EQ(alpha, written ? 255 : before.ScanLine(y)[4 * x + 3]) << x << "," << y;
                        }
                    }
            }
}
