// The drawing, rectangle, resolution and colour helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base/MZkCore.h"
#include "platform/vcl/Screen.h"

using namespace orbusta;

namespace {

// Sets the format before the size, then overwrites every pixel, so it also wipes a bitmap between
// drawings. Tests keep one Canvas() reference across repeated calls and rely on pen and brush
// settings surviving them.
void MakeWhite(TBitmap& B, int32_t W, int32_t H) {
    B.SetPixelFormat(pf24bit);
    B.SetSize(W, H);
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) B.SetPixelColor(x, y, clWhite);
}

// Turns a bitmap into one string per row, top row first, so a whole drawing can be compared at
// once and a failure prints as a small picture.
std::vector<std::string> Picture(const TBitmap& B) {
    std::vector<std::string> rows;
    for (int32_t y = 0; y < B.Height(); ++y) {
        std::string row;
        for (int32_t x = 0; x < B.Width(); ++x) {
            TColor p = B.GetPixelColor(x, y);
            // Colours are matched exactly; a blended or slightly wrong pixel becomes '?' and fails
            // the comparison instead of passing as its nearest colour.
            row += p == clWhite ? '.' : p == clBlue ? 'b' : p == clRed ? 'r' : p == clBlack ? 'k' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

// Copies one byte into all three channels, so the order of red and blue does not matter: Grey(127)
// is 0x7F7F7F. V has to be 0..255, because a larger value would spill into the next channel.
TColor Grey(int V) { return V | (V << 8) | (V << 16); }

class MZkCoreTest : public ::testing::Test {
protected:
    // The screen resolution is shared by the whole process. Setting it to 0 drops the test's value
    // even after a fatal assertion, so the next test starts from 96 again.
    void TearDown() override { Screen().SetPixelsPerInch(0); }
};

}  // namespace

// ---- rectangles ----------------------------------------------------------------------

TEST_F(MZkCoreTest, IsRectEmptyExCountsZeroWidthWithHeightAsNotEmpty) {
    struct Case {
        TRect R;
        bool Empty;
    };
    // A rectangle is empty when either side is negative or when both are zero. Rect(5, 5, 5, 9)
    // has width 0 but height 4 and so counts as not empty, while Rect(5, 5, 4, 9) has width -1 and
    // is empty.
    const Case cases[] = {
        {Rect(5, 5, 5, 9), false}, {Rect(5, 5, 9, 5), false}, {Rect(5, 5, 5, 5), true},
        {Rect(5, 5, 4, 9), true},  {Rect(5, 5, 9, 4), true},  {Rect(0, 0, 1, 1), false},
    };
    for (const Case& k : cases)
        EXPECT_EQ(ZkMIsRectEmptyEx(k.R), k.Empty)
            << k.R.Left << "," << k.R.Top << "," << k.R.Right << "," << k.R.Bottom;
}

TEST_F(MZkCoreTest, IntersectionsOfTouchingAndSeparateRectangles) {
    struct Case {
        TRect A, B;
        bool Plain;     // ZkMIntersectRect
        bool Ex2;       // ZkMIntersectRectEx2
        bool Inflated;  // ZkMIntersectInflatedRect
        TRect InflatedDst;
    };
    // Ex2 agrees with the zero-width rule: side by side, the overlap is (10, 0, 10, 10), with
    // height 10, and counts; corner to corner it is a bare point and does not. The inflated form
    // grows both rectangles by one first: (-1, -1, 11, 11) and (9, -1, 21, 11) meet in (9, -1, 11,
    // 11). With B starting at 12, the grown edges only touch at 11, which is no overlap.
    const Case cases[] = {
        {Rect(0, 0, 10, 10), Rect(5, 5, 20, 20), true, true, true, Rect(4, 4, 11, 11)},
        {Rect(0, 0, 10, 10), Rect(10, 0, 20, 10), false, true, true, Rect(9, -1, 11, 11)},    // side by side
        {Rect(0, 0, 10, 10), Rect(10, 10, 20, 20), false, false, true, Rect(9, 9, 11, 11)},   // corner to corner
        {Rect(0, 0, 10, 10), Rect(11, 0, 20, 10), false, false, true, Rect(10, -1, 11, 11)},  // a one-pixel gap
        {Rect(0, 0, 10, 10), Rect(12, 0, 20, 10), false, false, false, TRect{}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.B.Left) + "," + std::to_string(k.B.Top));
        TRect dst;
        EXPECT_EQ(ZkMIntersectRect(dst, k.A, k.B), k.Plain);
        EXPECT_EQ(ZkMIntersectRectEx2(k.A, k.B), k.Ex2);
        // This call writes to the same dst as the plain one, so the comparison has to come after
        // it. When nothing overlaps, dst is expected to be the zero rectangle.
        EXPECT_EQ(ZkMIntersectInflatedRect(dst, k.A, k.B), k.Inflated);
        EXPECT_EQ(dst, k.InflatedDst);
    }
    TRect u;
    // The union takes the smallest left and top and the largest right and bottom, so it also
    // covers the gap between the two rectangles.
    ZkMUnionRect(u, Rect(0, 0, 2, 2), Rect(5, 1, 6, 9));
    EXPECT_EQ(u, Rect(0, 0, 6, 9));
}

TEST_F(MZkCoreTest, CheckBoundsAndScaleRect) {
    struct Bounds {
        TRect In;
        int32_t W, H;
        TRect Out;
    };
    // Each edge is held on its own to 0..W-1 or 0..H-1, so a rectangle wholly outside collapses to
    // the point (639, 479). A size of 0 gives 0, not -1.
    const Bounds bounds[] = {
        {Rect(-5, -5, 700, 500), 640, 480, Rect(0, 0, 639, 479)},
        {Rect(10, 20, 30, 40), 640, 480, Rect(10, 20, 30, 40)},
        {Rect(650, 490, 660, 495), 640, 480, Rect(639, 479, 639, 479)},
        {Rect(3, 3, 9, 9), 0, 0, Rect(0, 0, 0, 0)},
    };
    for (const Bounds& k : bounds) {
        // ZkMCheckBounds changes its argument in place, hence the copy of the constant case.
        TRect r = k.In;
        ZkMCheckBounds(r, k.W, k.H);
        EXPECT_EQ(r, k.Out);
    }
    // Left and width are scaled and rounded separately, halves to even.
    EXPECT_EQ(ZkMScaleRect(Rect(1, 3, 4, 8), 2.5, 1.5), Rect(2, 4, 10, 12));  // 2.5->2, 7.5->8; 4.5->4, 7.5->8
    // Left 5 plus scaled width 5 gives right 10; top 5 plus scaled height 10 gives bottom 15.
    EXPECT_EQ(ZkMScaleRect(Rect(10, 10, 20, 30), 0.5, 0.5), Rect(5, 5, 10, 15));
    // ZkMBounds takes a width and a height, ZkMRect takes edges: 1 + 3 = 4 and 2 + 4 = 6.
    EXPECT_EQ(ZkMBounds(1, 2, 3, 4), ZkMRect(1, 2, 4, 6));
    EXPECT_EQ(ZkMRectToRect(RectToZkMRect(Rect(1, 2, 3, 4))), Rect(1, 2, 3, 4));
    EXPECT_EQ(ZkMPoint(3, 4), Point(3, 4));
}

// ---- resolution ----------------------------------------------------------------------

TEST_F(MZkCoreTest, ConvertsBetween96DpiAndTheScreenOrAControl) {
    // A null control means the screen. This line needs the screen still at 96, so it must run
    // before the resolution is changed.
    EXPECT_EQ(ZkConvertFrom96DPI(10, nullptr), 10);
    // 144 / 96 is a factor of 1.5, which gives 10 -> 15 and back again below.
    Screen().SetPixelsPerInch(144);
    EXPECT_EQ(ZkConvertFrom96DPI(10, nullptr), 15);
    EXPECT_EQ(ZkConvertTo96DPI(15, nullptr), 10);
    EXPECT_EQ(ZkConvertFrom96DPI(3, nullptr), 5);  // 4.5 rounds away from zero, as MulDiv does
    // The four edges are positions and each is scaled by 1.5; the width follows from them, 20 ->
    // 30.
    EXPECT_EQ(ZkConvertRectFrom96DPI(Rect(10, 20, 30, 60), nullptr), Rect(15, 30, 45, 90));

    TControl control;
    EXPECT_EQ(ZkConvertFrom96DPI(10, &control), 15) << "a control without its own resolution follows the screen";
    // The control's own value now wins over the screen's 144: 10 * 120 / 96 = 12.5, rounded to 13,
    // and 125 * 96 / 120 = 100.
    control.SetCurrentPPI(120);
    EXPECT_EQ(ZkConvertFrom96DPI(10, &control), 13);
    EXPECT_EQ(ZkConvertTo96DPI(125, &control), 100);
    // Both sources have to be cleared to reach the last fallback; with only the control at 0, the
    // screen's 144 would still apply.
    control.SetCurrentPPI(0);
    Screen().SetPixelsPerInch(0);
    EXPECT_EQ(ZkConvertTo96DPI(50, &control), 50) << "no resolution means 96, never a division by 0";
}

// ---- colours -------------------------------------------------------------------------

TEST_F(MZkCoreTest, ColourBytesAndMixing) {
    // The flag picks the byte order: false puts red in the lowest byte, as TColor does, and true
    // puts blue there. The alpha of zkmRGBA sits in the top byte either way.
    EXPECT_EQ(zkmRGB(0x11, 0x22, 0x33, false), 0x332211);
    EXPECT_EQ(zkmRGB(0x11, 0x22, 0x33, true), 0x112233);
    EXPECT_EQ(zkmRGBA(0x11, 0x22, 0x33, false, 0x80), 0x80332211u);
    EXPECT_EQ(zkmRGBA(0x11, 0x22, 0x33, true, 0xFF), 0xFF112233u);
    // The getters read the TColor order, so they undo zkmRGB only when its flag was false.
    EXPECT_EQ(ZkMGetRValue(0x332211), 0x11);
    EXPECT_EQ(ZkMGetGValue(0x332211), 0x22);
    EXPECT_EQ(ZkMGetBValue(0x332211), 0x33);
    EXPECT_DOUBLE_EQ(GetColorOpacity(0xFF000000u), 1.0);
    EXPECT_DOUBLE_EQ(GetColorOpacity(0x00FFFFFFu), 0.0);
    // Opacity is the top byte divided by 255: 0x33 is 51, and 51 / 255 = 0.2. The colour bytes
    // have no influence.
    EXPECT_DOUBLE_EQ(GetColorOpacity(0x33000000u), 0.2);
    EXPECT_EQ(ZkMColorToRGB(clBlack), clBlack);
    EXPECT_EQ(ZkMColorToRGB(clBtnFace), ColorToRGB(clBtnFace));
    // System colour constants have the high bit set and are negative as signed values, so a result
    // of at least 0 shows that the lookup took place.
    EXPECT_GE(ZkMColorToRGB(clBtnFace), 0) << "system colours resolve to plain ones";

    struct Case {
        TColor C1, C2;
        double Alpha;
        TColor Expected;
    };
    // Each channel is (C1 * a + C2 * (255 - a)) div 256 with a = round(Alpha * 255). The two
    // weights add up to 255 but the division is by 256, so even an unmixed white loses one step:
    // 255 * 255 div 256 = 254.
    const Case cases[] = {
        {clWhite, clBlack, 0.5, Grey(127)},  // a = round(127.5) = 128 (to even), 128 * 255 div 256
        {clWhite, clBlack, 1.0, Grey(254)},  // division by 256: full white is 254
        {clWhite, clBlack, 0.0, clBlack},   {clBlack, clWhite, 0.0, Grey(254)},
        {clRed, clBlue, 0.5, 0x7E007F},      // red 127, blue 127 * 255 div 256 = 126
        {clWhite, clBlack, 2.0, Grey(254)},  // weights beyond 0..1 are held to it
        {clWhite, clBlack, -1.0, clBlack},
    };
    for (const Case& k : cases)
        EXPECT_EQ(MixerColors(k.C1, k.C2, k.Alpha), k.Expected) << std::hex << k.C1 << " " << k.C2 << " " << k.Alpha;
    // Neighbouring weights must give neighbouring greys: 128 * 255 div 256 = 127 here, and 129 *
    // 255 div 256 = 128 on the next line.
    EXPECT_EQ(MixerColors(clWhite, clBlack, 0.502), Grey(127)) << "128.01 rounds to 128";
    EXPECT_EQ(MixerColors(clWhite, clBlack, 0.506), Grey(128)) << "129.03 rounds to 129";
}

TEST_F(MZkCoreTest, LuminanceChangesThroughTheHlsModel) {
    struct Case {
        TColor Color;
        float Factor;
        TColor Expected;
    };
    // Luminance runs from 0 to 240 and the channels from 0 to 255. Grey 128 has L 120; times 1.5
    // that is 180, and 180 * 255 / 240 = 191.25 gives 191. Pure red also has L 120, so doubling it
    // reaches 240, which is white whatever the hue.
    const Case cases[] = {
        {Grey(128), 1.5f, Grey(191)},  // L 120 -> 180
        {Grey(128), 3.0f, Grey(255)},  // L 360: held to 255
        {Grey(128), 1.0f, Grey(128)}, {Grey(128), 0.0f, clBlack},
        {Grey(128), -1.0f, clBlack},  // a negative luminance is black, not a wrapped value
        {clRed, 0.5f, 0x000080},      // hue and saturation kept; the 0.5 remainders round to even
        {clRed, 2.0f, clWhite},       {clRed, 1.0f, clRed},
        {clWhite, 0.5f, Grey(128)},  // L 240 -> 120: 127.5 rounds to even
    };
    for (const Case& k : cases)
        EXPECT_EQ(ZkMChangeColorLuminance(k.Color, k.Factor), k.Expected) << std::hex << k.Color << " x " << k.Factor;
    // A system colour has to be resolved before its channels are split; otherwise its index would
    // be taken for colour bytes.
    EXPECT_EQ(ZkMChangeColorLuminance(clBtnFace, 1.0f), ZkMChangeColorLuminance(ColorToRGB(clBtnFace), 1.0f));
}

// ---- canvas helpers ------------------------------------------------------------------

TEST_F(MZkCoreTest, PenAndBrushSettingsMapToTheCanvas) {
    // The bitmap gets no size, because this test reads settings back from the canvas and draws
    // nothing.
    TBitmap b;
    TCanvas& c = b.Canvas();
    struct Case {
        TZkMPenStyle In;
        TPenStyle Out;
    };
    const Case cases[] = {{zkmpsClear, psClear},
                          {zkmpsSolid, psSolid},
                          {zkmpsDot, psDot},
                          {zkmpsDashDot, psDashDot},
                          {zkmpsDashDotDot, psDashDotDot}};
    for (const Case& k : cases) {
        ZkMSetPenStyle(c, k.In);
        EXPECT_EQ(c.Pen().Style(), k.Out);
    }
    ZkMSetBrushStyle(c, zkmbsNone);
    EXPECT_EQ(c.Brush().Style(), bsClear);
    ZkMSetBrushStyle(c, zkmbsSolid);
    EXPECT_EQ(c.Brush().Style(), bsSolid);
    ZkMSetPenColor(c, clRed);
    ZkMSetPenThickness(c, 3);
    ZkMSetBrushColor(c, clBlue);
    EXPECT_EQ(c.Pen().Color(), clRed);
    EXPECT_EQ(c.Pen().Width(), 3);
    EXPECT_EQ(c.Brush().Color(), clBlue);

    TFont font;
    font.SetName("Other");
    font.SetSize(20);
    font.SetStyle({fsBold});
    // The charset is set on the source font before the copy, so the check on the canvas font shows
    // that ZkMSetFont carries it over.
    ZkMSetCharset(font, 204);
    EXPECT_EQ(font.Charset(), 204);
    // The colour is a separate argument and must reach the canvas font along with the name, size
    // and style.
    ZkMSetFont(c, font, clLime);
    EXPECT_EQ(c.Font().Name(), "Other");
    EXPECT_EQ(c.Font().Size(), 20);
    EXPECT_TRUE(c.Font().Style().Contains(fsBold));
    EXPECT_EQ(c.Font().Charset(), 204);
    EXPECT_EQ(c.Font().Color(), clLime);
    ZkMSetFontName(c, "DejaVu Sans");
    ZkMSetFontColor(c, clRed);
    EXPECT_EQ(c.Font().Name(), "DejaVu Sans");
    EXPECT_EQ(c.Font().Color(), clRed);
}

TEST_F(MZkCoreTest, FramesLinesAndRectangles) {
    TBitmap b;
    MakeWhite(b, 7, 5);
    TCanvas& c = b.Canvas();
    ZkMSetPenColor(c, clBlue);
    // Right and bottom are exclusive: Rect(1, 1, 6, 4) covers columns 1 to 5 and rows 1 to 3. The
    // inside must keep its white.
    ZkMDrawFrame(c, Rect(1, 1, 6, 4));
    EXPECT_EQ(Picture(b), (std::vector<std::string>{".......", ".bbbbb.", ".b...b.", ".bbbbb.", "......."}));

    MakeWhite(b, 7, 5);
    ZkMSetBrushColor(c, clRed);
    ZkMDrawRect(c, Rect(0, 0, 7, 5));  // the brush colour
    // Covers x = 1 to 5 in row 2, so the red border at x = 0 and x = 6 stays visible in the
    // expected middle row.
    ZkMDrawLine(c, 1, 2, 6, 2);        // the pen, end point left out
    EXPECT_EQ(Picture(b), (std::vector<std::string>{"rrrrrrr", "r.....r", "rbbbbbr", "r.....r", "rrrrrrr"}));

    MakeWhite(b, 7, 5);
    // Pen for the outline, brush for the inside; ZkMFillRect below uses the brush alone and has no
    // outline.
    ZkMRectangle(c, Rect(0, 0, 4, 4));
    ZkMFillRect(c, Rect(5, 0, 7, 2));
    EXPECT_EQ(Picture(b), (std::vector<std::string>{"bbbb.rr", "brrb.rr", "brrb...", "bbbb...", "......."}));

    MakeWhite(b, 7, 5);
    ZkMEllipse(c, 0, 0, 7, 5);
    // Only telling pixels are sampled, namely the centre, the middle of the top edge and a corner
    // of the bounding box, so the test does not depend on the exact steps of the curve.
    EXPECT_EQ(c.Pixels(3, 2), clRed);
    EXPECT_EQ(c.Pixels(3, 0), clBlue);
    EXPECT_EQ(c.Pixels(0, 0), clWhite);
    MakeWhite(b, 7, 5);
    const TPoint triangle[] = {{0, 0}, {6, 0}, {0, 4}};
    ZkMDrawPolygon(c, triangle, 3);
    // A vertex shows the pen and (1, 1) lies inside; (6, 4) is the corner of the bitmap that the
    // triangle leaves uncovered.
    EXPECT_EQ(c.Pixels(0, 0), clBlue);
    EXPECT_EQ(c.Pixels(1, 1), clRed);
    EXPECT_EQ(c.Pixels(6, 4), clWhite);
}

TEST_F(MZkCoreTest, PixelsAndMixedPixels) {
    TBitmap b;
    MakeWhite(b, 3, 1);
    TCanvas& c = b.Canvas();
    ZkMSetPixel(0, 0, clRed, c);
    EXPECT_EQ(ZkMGetPixel(0, 0, c), clRed);
    ZkMSetPixel(0, 0, clBtnFace, c);
    // The stored pixel is the resolved colour, since a bitmap cannot hold a system colour index.
    EXPECT_EQ(ZkMGetPixel(0, 0, c), ColorToRGB(clBtnFace));
    ZkMSetPixel(5, 0, clRed, c);  // outside: nothing
    // A black pixel under a white pen makes the pen's share directly readable: the pen is the
    // first colour of the mix and the existing pixel the second.
    b.SetPixelColor(1, 0, clBlack);
    ZkMSetPenColor(c, clWhite);
    ZkMSetMixerPixel(1, 0, 0.5, c);
    EXPECT_EQ(ZkMGetPixel(1, 0, c), Grey(127));
    // Pixel 2 is still white from MakeWhite, so with a black pen the result comes from the old
    // pixel's weight alone, 255 - 64 = 191.
    ZkMSetPenColor(c, clBlack);
    ZkMSetMixerPixel(2, 0, 0.25, c);  // a = 64: (191 * 255) div 256 = 190
    EXPECT_EQ(ZkMGetPixel(2, 0, c), Grey(190));
}

TEST_F(MZkCoreTest, StretchAndDrawBitmaps) {
    // A 4 x 4 checkerboard of black and white pixels.
    TBitmap board;
    board.SetPixelFormat(pf24bit);
    board.SetSize(4, 4);
    for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 4; ++x) board.SetPixelColor(x, y, (x + y) % 2 ? clWhite : clBlack);
    TBitmap target;
    MakeWhite(target, 2, 2);
    // Halving the board maps each target pixel to a 2 x 2 block of two black and two white pixels,
    // so picking one pixel and averaging give clearly different results.
    ZkMStretchDraw(target.Canvas(), Rect(0, 0, 2, 2), board, zkmbsqLow);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x) {
            TColor p = target.GetPixelColor(x, y);
            EXPECT_TRUE(p == clBlack || p == clWhite) << "nearest pixel keeps pure colours";
        }
    // Overwrites the whole target, so it need not be whitened again. The average of each block is
    // 127.5, stored as 128.
    ZkMStretchDraw(target.Canvas(), Rect(0, 0, 2, 2), board, zkmbsqNormal);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x) EXPECT_EQ(target.GetPixelColor(x, y), Grey(128)) << "halftone averages";

    TBitmap dest;
    MakeWhite(dest, 6, 5);
    TBitmap red;
    red.SetPixelFormat(pf24bit);
    red.SetSize(2, 2);
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 2; ++x) red.SetPixelColor(x, y, clRed);
    // The point is the top left corner and the bitmap keeps its size: columns 3 and 4, rows 2 and
    // 3.
    ZkMDrawBitmap(dest.Canvas(), 3, 2, red, nullptr);
    EXPECT_EQ(Picture(dest), (std::vector<std::string>{"......", "......", "...rr.", "...rr.", "......"}));
    ZkMDrawBitmap(dest.Canvas(), 5, 4, red, nullptr);  // clipped to the corner
    EXPECT_EQ(Picture(dest)[4], ".....r");
}

TEST_F(MZkCoreTest, DrawTextHasNoBackgroundAndLeavesTheBrushSolid) {
    TBitmap b;
    MakeWhite(b, 120, 40);
    TCanvas& c = b.Canvas();
    c.Brush().SetColor(clRed);  // would paint the text cell if the brush stayed solid
    c.Font().SetColor(clBlack);
    c.Font().SetSize(10);
    // The box leaves 10 columns free on either side, so ink that runs out sideways can be
    // detected.
    const TRect box = Rect(10, 0, 110, 40);
    ZkMDrawText(c, box, "&Top", false);
    // The brush has to be clear while the text is drawn and solid afterwards, or later fills on
    // this canvas would paint nothing.
    EXPECT_EQ(c.Brush().Style(), bsSolid);
    // These starting values lie beyond any row, so the first ink pixel replaces them.
    int32_t top = INT32_MAX, bottom = -1, inkCount = 0;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 120; ++x) {
            TColor p = c.Pixels(x, y);
            EXPECT_NE(p, clRed) << "no background at " << x << "," << y;
            // Anything not white counts as ink, which includes the grey edges of smoothed letters.
            if (p != clWhite) {
                EXPECT_TRUE(x >= box.Left && x < box.Right) << x;
                top = std::min(top, y);
                bottom = std::max(bottom, y);
                ++inkCount;
            }
        }
    // Fatal, because without ink the position checks would say nothing about where the text went.
    ASSERT_GT(inkCount, 0);
    EXPECT_LT(top, 8);
    EXPECT_LT(c.TextWidth("&Top"), box.Width());

    MakeWhite(b, 120, 40);
    ZkMDrawText(c, box, "Middle", true);
    int32_t centredTop = INT32_MAX;
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 0; x < 120; ++x)
            if (c.Pixels(x, y) != clWhite) centredTop = std::min(centredTop, y);
    // The same canvas and font are used for both texts, so a start more than 5 rows lower comes
    // from the centring flag.
    EXPECT_GT(centredTop, top + 5) << "vertical centring";

    // Too long for the box: shortened with an ellipsis, ink stays inside.
    MakeWhite(b, 120, 40);
    ZkMDrawText(c, Rect(10, 0, 60, 40), "A caption far too long for the box", false);
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 60; x < 120; ++x) EXPECT_EQ(c.Pixels(x, y), clWhite);
}

TEST_F(MZkCoreTest, WindowRectOfAControl) {
    // Declared before the child and therefore destroyed after it, so the child's parent outlives
    // it.
    TControl parent;
    parent.SetBounds(10, 10, 100, 100);
    TControl child;
    child.SetParent(&parent);
    child.SetBounds(5, 5, 20, 20);
    TRect r;
    ASSERT_TRUE(ZkMGetWindowRect(child.Handle(), r));
    // The child's bounds are relative to its parent: 10 + 5 = 15 for left and top, then 20 more
    // for right and bottom.
    EXPECT_EQ(r, Rect(15, 15, 35, 35));
    EXPECT_FALSE(ZkMGetWindowRect(0, r));
}
