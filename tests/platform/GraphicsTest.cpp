// Bitmaps in every pixel format, the canvas primitives pixel by pixel, a comparison with
// shapes drawn by ImageMagick, and text through FreeType.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "platform/vcl/Graphics.h"
#include "platform/vcl/TextRenderer.h"
#include "support/CommandOutput.h"

using namespace orbusta;

namespace {

// The bitmap as rows of letters, one per pixel, named by colour; '?' for any other colour.
std::vector<std::string> Picture(const TBitmap& B, const std::map<TColor, char>& Names) {
    std::vector<std::string> rows;
    for (int32_t y = 0; y < B.Height(); ++y) {
        std::string row;
        for (int32_t x = 0; x < B.Width(); ++x) {
            auto it = Names.find(B.GetPixelColor(x, y));
            // A colour missing from the table becomes '?', so an unexpected shade shows up in the
            // printed rows instead of passing for a neighbour.
            row += it == Names.end() ? '?' : it->second;
        }
        rows.push_back(row);
    }
    return rows;
}

// Black is also what zeroed storage reads back as, so a 'k' in a picture can mean a pixel that
// nothing has painted yet.
const std::map<TColor, char> kNames = {{clWhite, '.'}, {clBlack, 'k'}, {clRed, 'r'}, {clBlue, 'b'}, {clLime, 'g'}};

// One pixel that MakeBitmap sets.
struct TPixelAt {
    int32_t X, Y;
    TColor Color;
};

// B in Format at W x H, then with Pixels set through its canvas, in the order given.
void MakeBitmap(TBitmap& B, TPixelFormat Format, int32_t W, int32_t H, std::initializer_list<TPixelAt> Pixels = {}) {
    // B may already hold pixels. Setting the format converts them and SetSize keeps the common
    // part, so this clears nothing on a reused bitmap; MakeWhite has to paint over the old picture
    // itself.
    B.SetPixelFormat(Format);
    B.SetSize(W, H);
    for (const TPixelAt& p : Pixels) B.Canvas().SetPixel(p.X, p.Y, p.Color);
}

// A white 24-bit bitmap of the given size; the canvas's brush is left as it was.
void MakeWhite(TBitmap& B, int32_t W, int32_t H) {
    MakeBitmap(B, pf24bit, W, H);
    TBrush saved;
    // Later steps depend on this restore: the polygon test whitens its bitmap again and still
    // fills in red, and the text fixture keeps its clear brush.
    saved.Assign(&B.Canvas().Brush());
    B.Canvas().Brush().SetColor(clWhite);
    // A clear brush makes FillRect paint nothing, so the style has to be forced along with the
    // colour.
    B.Canvas().Brush().SetStyle(bsSolid);
    B.Canvas().FillRect(Rect(0, 0, W, H));
    B.Canvas().Brush().Assign(&saved);
}

// B as a white bitmap of W x H whose canvas outlines in blue and fills in red, the colours the
// shape tests read back as 'b' and 'r'.
TCanvas& MakeShapeCanvas(TBitmap& B, int32_t W, int32_t H) {
    MakeWhite(B, W, H);
    // The reference stays usable after MakeWhite is called again on the same bitmap, which several
    // tests do, but it must not outlive B.
    TCanvas& c = B.Canvas();
    c.Pen().SetColor(clBlue);
    c.Brush().SetColor(clRed);
    return c;
}

// Bounding box of every pixel that differs from Background; empty when there is none.
TRect InkBounds(const TBitmap& B, TColor Background) {
    // Starting from reversed extremes lets the first differing pixel set all four sides without a
    // special case.
    TRect r{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int32_t y = 0; y < B.Height(); ++y)
        for (int32_t x = 0; x < B.Width(); ++x)
            if (B.GetPixelColor(x, y) != Background) {
                r.Left = std::min(r.Left, x);
                r.Top = std::min(r.Top, y);
                // Right and Bottom are exclusive, as in the rectangles the tests pass to the
                // canvas: a single pixel at (3, 4) gives 3, 4, 4, 5.
                r.Right = std::max(r.Right, x + 1);
                r.Bottom = std::max(r.Bottom, y + 1);
            }
    // Left still at its starting value means that no pixel differed, and the reversed rectangle
    // must not reach the callers, who test the result with IsRectEmpty.
    return r.Left == INT32_MAX ? TRect{} : r;
}

// Compares colours as they read back, not raw bytes or formats, so two bitmaps in different
// formats can be equal. Sizes are checked first because the loops use A's bounds to read from B.
bool SamePixels(const TBitmap& A, const TBitmap& B) {
    if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
    for (int32_t y = 0; y < A.Height(); ++y)
        for (int32_t x = 0; x < A.Width(); ++x)
            if (A.GetPixelColor(x, y) != B.GetPixelColor(x, y)) return false;
    return true;
}

}  // namespace

// ---- bitmap storage ------------------------------------------------------------------

TEST(TBitmapTest, NewBitmapIsEmptyDevice) {
    TBitmap b;
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    EXPECT_EQ(b.PixelFormat(), pfDevice);
    EXPECT_TRUE(b.Empty());
    // An empty bitmap has no rows, so even row 0 is out of range.
    EXPECT_THROW(b.ScanLine(0), EInvalidGraphic);
}

TEST(TBitmapTest, RowsArePaddedPerFormatAndStartZero) {
    struct Case {
        TPixelFormat Format;
        int32_t Bits;
        // Rows are rounded up to a multiple of 4 bytes: five 24-bit pixels take 15 bytes and
        // become 16, five 4-bit pixels take 20 bits, so 3 bytes, and become 4.
        int32_t Stride;  // for a width of 5
    };
    const Case cases[] = {{pfDevice, 24, 16}, {pf24bit, 24, 16}, {pf32bit, 32, 20}, {pf8bit, 8, 8},
                          {pf16bit, 16, 12},  {pf15bit, 16, 12}, {pf4bit, 4, 4},    {pf1bit, 1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Format));
        TBitmap b;
        MakeBitmap(b, c.Format, 5, 3);
        EXPECT_EQ(b.BitsPerPixel(), c.Bits);
        EXPECT_EQ(b.BytesPerScanLine(), c.Stride);
        // The positive difference also pins the row order: row 0 lies at the lowest address and
        // the rows follow each other without gaps.
        EXPECT_EQ(b.ScanLine(1) - b.ScanLine(0), c.Stride);
        EXPECT_EQ(b.ScanLine(2) - b.ScanLine(1), c.Stride);
        // Runs over the whole stride, so the padding behind the last pixel has to be zero as well.
        for (int32_t y = 0; y < 3; ++y)
            for (int32_t i = 0; i < c.Stride; ++i) EXPECT_EQ(b.ScanLine(y)[i], 0);
        EXPECT_THROW(b.ScanLine(3), EInvalidGraphic);
        EXPECT_THROW(b.ScanLine(-1), EInvalidGraphic);
    }
    TBitmap b;
    EXPECT_THROW(b.SetPixelFormat(pfCustom), EInvalidGraphic);
}

TEST(TBitmapTest, PixelsLandInTheFormatsByteLayout) {
    struct Case {
        TPixelFormat Format;
        TColor Color;
        // A TColor holds red in its low byte, while 24-bit and 32-bit pixels store blue first, so
        // 0x336699 is laid down as 33 66 99. The 16-bit values are little-endian: red in 5-6-5 is
        // 0xF800, stored as 00 F8. An 8-bit pixel is one grey level; red becomes 76, which is 0x4C
        // and reads back in all three channels.
        std::vector<uint8_t> Bytes;  // of pixel 1 (pixel 0 stays zero)
        TColor ReadBack;
    };
    const Case cases[] = {
        {pf24bit, 0x336699, {0x33, 0x66, 0x99}, 0x336699},
        {pfDevice, 0x336699, {0x33, 0x66, 0x99}, 0x336699},
        {pf32bit, 0x336699, {0x33, 0x66, 0x99, 0xFF}, 0x336699},
        {pf8bit, clWhite, {0xFF}, clWhite},
        {pf8bit, clRed, {76}, 0x4C4C4C},
        {pf16bit, clRed, {0x00, 0xF8}, clRed},  // 5-6-5: red in the top bits
        {pf16bit, clLime, {0xE0, 0x07}, clLime},
        {pf15bit, clBlue, {0x1F, 0x00}, clBlue},  // 5-5-5: blue in the low bits
        {pf15bit, clRed, {0x00, 0x7C}, clRed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Format) + " " + std::to_string(c.Color));
        TBitmap b;
        MakeBitmap(b, c.Format, 2, 1, {{1, 0, c.Color}});
        const uint8_t* row = b.ScanLine(0);
        size_t bytes = c.Bytes.size();
        // Pixel 1 starts right after the bytes of pixel 0, which holds because these formats use
        // whole bytes per pixel. In the 32-bit case it also shows that the fourth byte is 0xFF for
        // a painted pixel and 0 for an untouched one.
        for (size_t i = 0; i < bytes; ++i) {
            EXPECT_EQ(row[i], 0) << "pixel 0 byte " << i;
            EXPECT_EQ(row[bytes + i], c.Bytes[i]) << "pixel 1 byte " << i;
        }
        EXPECT_EQ(b.Canvas().Pixels(1, 0), c.ReadBack);
        EXPECT_EQ(b.Canvas().Pixels(0, 0), clBlack);
    }
}

TEST(TBitmapTest, PackedFormatsKeepTheLeftmostPixelInTheHighBits) {
    TBitmap mono;
    // Ten pixels need two bytes. Pixel 0 is bit 7 of the first byte, 0x80; pixel 9 is the second
    // pixel of the second byte, bit 6, 0x40.
    MakeBitmap(mono, pf1bit, 10, 1, {{0, 0, clWhite}, {9, 0, clWhite}});
    EXPECT_EQ(mono.ScanLine(0)[0], 0x80);
    EXPECT_EQ(mono.ScanLine(0)[1], 0x40);
    EXPECT_EQ(mono.Canvas().Pixels(9, 0), clWhite);
    EXPECT_EQ(mono.Canvas().Pixels(8, 0), clBlack);

    TBitmap grey;
    // Two pixels share a byte, with pixel 0 in the high half: white gives F and 0x88 gives 8,
    // together 0xF8. Level 8 expands back to 8 * 17 = 136 = 0x88, so this grey survives the round
    // trip.
    MakeBitmap(grey, pf4bit, 3, 1, {{0, 0, clWhite}, {1, 0, 0x888888}});
    EXPECT_EQ(grey.ScanLine(0)[0], 0xF8);
    EXPECT_EQ(grey.Canvas().Pixels(1, 0), 0x888888);
}

TEST(TBitmapTest, ResizeKeepsTheCommonPartAndZeroesTheRest) {
    TBitmap b;
    MakeBitmap(b, pf24bit, 3, 2, {{0, 0, clRed}, {2, 1, clBlue}});
    // Growing keeps each old pixel at its own x and y although the stride changes, so the rows
    // have to be moved one by one; a plain copy of the buffer would shift blue in row 1.
    b.SetSize(4, 3);
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{"rkkk", "kkbk", "kkkk"}));
    b.SetSize(1, 1);
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{"r"}));
    // A negative width counts as 0 while the height is still taken as given, which is why 7 is
    // expected further down.
    b.SetSize(-5, 7);
    EXPECT_EQ(b.Width(), 0);
    // At 24 bits this would take about 3 * 2^40 bytes, and the pixel count alone no longer fits in
    // 32 bits, so the size has to be refused before any state changes.
    EXPECT_THROW(b.SetSize(1 << 20, 1 << 20), EOutOfResources);
    EXPECT_EQ(b.Height(), 7);  // a refused size leaves the bitmap as it was
}

TEST(TBitmapTest, FormatChangesKeepColoursTheFormatCanHold) {
    TBitmap b;
    MakeBitmap(b, pf24bit, 3, 1, {{0, 0, clRed}, {1, 0, clWhite}});
    b.SetPixelFormat(pf32bit);
    EXPECT_EQ(b.BytesPerScanLine(), 12);
    // Byte 3 is the fourth byte of pixel 0. The 24-bit source has no such byte, so the conversion
    // must supply it.
    EXPECT_EQ(b.ScanLine(0)[3], 255) << "converted pixels are opaque";
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{"r.k"}));
    // Red, white and black use channels that are either empty or full, so they come through 5-6-5
    // exactly; shades in between could be rounded.
    b.SetPixelFormat(pf16bit);
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{"r.k"}));
    b.SetPixelFormat(pf8bit);
    EXPECT_EQ(b.ScanLine(0)[0], 76);
    EXPECT_EQ(b.ScanLine(0)[1], 255);
    // Going back to 24 bits cannot recover the red: the grey level 76 is what the 8-bit step left
    // behind.
    b.SetPixelFormat(pf24bit);
    EXPECT_EQ(b.Canvas().Pixels(0, 0), 0x4C4C4C);
}

TEST(TBitmapTest, AssignCopiesSizeFormatAndPixelsIndependently) {
    TBitmap a;
    MakeBitmap(a, pf32bit, 2, 2, {{1, 1, clLime}});
    TBitmap b;
    b.Assign(&a);
    EXPECT_EQ(b.PixelFormat(), pf32bit);
    EXPECT_EQ(b.Width(), 2);
    EXPECT_TRUE(SamePixels(a, b));
    // Written after the copy, so shared storage would show red in b as well.
    a.Canvas().SetPixel(0, 0, clRed);
    EXPECT_EQ(b.Canvas().Pixels(0, 0), clBlack) << "the copy has its own pixels";
    b.Assign(nullptr);
    EXPECT_TRUE(b.Empty());
    TPen pen;
    // A pen is a possible argument type but not a possible source for a bitmap, and that is
    // reported by an exception rather than ignored.
    EXPECT_THROW(b.Assign(&pen), EConvertError);
}

// ---- canvas primitives ---------------------------------------------------------------

TEST(CanvasTest, RectangleOutlinesWithThePenAndFillsWithTheBrush) {
    TBitmap b;
    TCanvas& c = MakeShapeCanvas(b, 8, 6);
    // The right and bottom coordinates are exclusive: 1, 1, 7, 5 covers columns 1 to 6 and rows 1
    // to 4.
    c.Rectangle(1, 1, 7, 5);
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{
                                      "........",
                                      ".bbbbbb.",
                                      ".brrrrb.",
                                      ".brrrrb.",
                                      ".bbbbbb.",
                                      "........",
                                  }));
    // A clear brush leaves the inside alone; a clear pen lets the brush cover everything.
    MakeWhite(b, 8, 6);
    c.Brush().SetStyle(bsClear);
    c.Rectangle(Rect(1, 1, 7, 5));
    EXPECT_EQ(Picture(b, kNames)[2], ".b....b.");
    c.Brush().SetStyle(bsSolid);
    c.Brush().SetColor(clRed);
    c.Pen().SetStyle(psClear);
    // Without an outline the fill takes the whole 2 x 2 area, columns 2 and 3 of rows 2 and 3, and
    // leaves the earlier blue frame around it untouched.
    c.Rectangle(Rect(2, 2, 4, 4));
    EXPECT_EQ(Picture(b, kNames)[2], ".brr..b.");
    EXPECT_EQ(Picture(b, kNames)[4], ".bbbbbb.");
}

TEST(CanvasTest, WidePenDrawsItsWidthInsideTheRectangle) {
    TBitmap b;
    TCanvas& c = MakeShapeCanvas(b, 8, 8);
    // The box covers columns 1 to 6. Two pixels of pen on each side take 1, 2, 5 and 6, so columns
    // 3 and 4 remain for the brush; rows work the same way.
    c.Pen().SetWidth(2);
    c.Rectangle(1, 1, 7, 7);
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{
                                      "........",
                                      ".bbbbbb.",
                                      ".bbbbbb.",
                                      ".bbrrbb.",
                                      ".bbrrbb.",
                                      ".bbbbbb.",
                                      ".bbbbbb.",
                                      "........",
                                  }));
}

TEST(CanvasTest, FillRectAndFrameRectUseTheBrush) {
    TBitmap b;
    MakeWhite(b, 6, 5);
    TCanvas& c = b.Canvas();
    c.Brush().SetColor(clLime);
    // The frame is one pixel wide and takes the brush's colour. The pen is left at its defaults
    // here, and none of it appears in the picture.
    c.FrameRect(Rect(0, 0, 6, 5));
    c.Brush().SetColor(clRed);
    c.FillRect(Rect(2, 1, 4, 3));
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{
                                      "gggggg",
                                      "g.rr.g",
                                      "g.rr.g",
                                      "g....g",
                                      "gggggg",
                                  }));
    c.Brush().SetStyle(bsClear);
    // Both calls would overwrite the row checked below if the clear style were ignored: the fill
    // across its full width, the frame at columns 1 and 4.
    c.FillRect(Rect(0, 0, 6, 5));
    c.FrameRect(Rect(1, 1, 5, 4));
    EXPECT_EQ(Picture(b, kNames)[1], "g.rr.g") << "a clear brush paints nothing";
}

TEST(CanvasTest, LinesLeaveOutTheirEndPoint) {
    struct Case {
        TPoint From, To;
        // The slanted case from (0, 0) to (4, 2) also fixes how halves are rounded: the exact
        // heights 0, 0.5, 1, 1.5 are painted in rows 0, 0, 1, 1. A line whose ends coincide paints
        // nothing.
        std::vector<std::string> Expected;
    };
    const Case cases[] = {
        {{0, 1}, {5, 1}, {".....", "bbbbb", ".....", "....."}}, {{4, 3}, {4, 0}, {".....", "....b", "....b", "....b"}},
        {{0, 0}, {4, 4}, {"b....", ".b...", "..b..", "...b."}}, {{0, 0}, {4, 2}, {"bb...", "..bb.", ".....", "....."}},
        {{2, 2}, {2, 2}, {".....", ".....", ".....", "....."}},
    };
    for (const Case& k : cases) {
        TBitmap b;
        MakeWhite(b, 5, 4);
        b.Canvas().Pen().SetColor(clBlue);
        b.Canvas().MoveTo(k.From.X, k.From.Y);
        b.Canvas().LineTo(k.To.X, k.To.Y);
        EXPECT_EQ(Picture(b, kNames), k.Expected) << k.From.X << "," << k.From.Y << " -> " << k.To.X << "," << k.To.Y;
        // The position moves onto the unpainted end point, so a following LineTo starts there and
        // joined lines have neither a gap nor a pixel painted twice.
        EXPECT_EQ(b.Canvas().PenPos(), k.To);
    }
}

TEST(CanvasTest, PatternedPensAlternateAndPaintGapsWithASolidBrush) {
    struct Case {
        TPenStyle Style;
        TBrushStyle Brush;
        // In pixels, on and off by turns: dot 3-3, dash 18-6, dash-dot 9-6-3-6, dash-dot-dot
        // 9-3-3-3-3-3. The dot pattern repeats every 6 pixels and the others every 24, so a line
        // of 24 shows a whole period of each.
        std::string Expected;
    };
    const Case cases[] = {
        {psDot, bsClear, "bbb...bbb...bbb...bbb..."},        {psDot, bsSolid, "bbbrrrbbbrrrbbbrrrbbbrrr"},
        {psDash, bsClear, "bbbbbbbbbbbbbbbbbb......"},       {psDashDot, bsClear, "bbbbbbbbb......bbb......"},
        {psDashDotDot, bsClear, "bbbbbbbbb...bbb...bbb..."}, {psClear, bsSolid, "........................"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.Style));
        TBitmap b;
        MakeWhite(b, 24, 1);
        TCanvas& c = b.Canvas();
        c.Pen().SetColor(clBlue);
        c.Pen().SetStyle(k.Style);
        c.Brush().SetColor(clRed);
        c.Brush().SetStyle(k.Brush);
        c.MoveTo(0, 0);
        // The split falls inside a dash or gap for the longer patterns. If psDash started afresh
        // at 12, its 18-pixel dash would run to the right edge and the expected gap from 18 to 23
        // would be missing.
        c.LineTo(12, 0);
        c.LineTo(24, 0);  // the pattern runs on across joined lines
        EXPECT_EQ(Picture(b, kNames)[0], k.Expected);
    }
    // Wide pens ignore the pattern.
    TBitmap b;
    MakeWhite(b, 12, 3);
    b.Canvas().Pen().SetStyle(psDot);
    b.Canvas().Pen().SetWidth(3);
    b.Canvas().Pen().SetColor(clBlue);
    // The line's own pixels are columns 1 to 10 of row 1. A pen 3 wide reaches one further on
    // every side, so it fills columns 0 to 11 and rows 0 to 2, the whole bitmap.
    b.Canvas().MoveTo(1, 1);
    b.Canvas().LineTo(11, 1);
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{"bbbbbbbbbbbb", "bbbbbbbbbbbb", "bbbbbbbbbbbb"}));
}

TEST(CanvasTest, EllipseIsSymmetricInsideItsRectangle) {
    TBitmap b;
    TCanvas& c = MakeShapeCanvas(b, 20, 14);
    c.Ellipse(2, 2, 18, 12);
    EXPECT_EQ(InkBounds(b, clWhite), Rect(2, 2, 18, 12));
    for (int32_t y = 0; y < 14; ++y)
        for (int32_t x = 0; x < 20; ++x) {
            // The box spans columns 2 to 17 and rows 2 to 11, so the mirror partners add up to 19
            // and 13. The loops cover the entire bitmap, background included.
            EXPECT_EQ(b.GetPixelColor(x, y), b.GetPixelColor(19 - x, y)) << x << "," << y;
            EXPECT_EQ(b.GetPixelColor(x, y), b.GetPixelColor(x, 13 - y)) << x << "," << y;
        }
    EXPECT_EQ(c.Pixels(10, 2), clBlue);  // top of the outline
    EXPECT_EQ(c.Pixels(2, 7), clBlue);   // left end
    EXPECT_EQ(c.Pixels(10, 7), clRed);   // centre
    EXPECT_EQ(c.Pixels(2, 2), clWhite);  // corners of the box stay outside
    EXPECT_EQ(c.Pixels(17, 11), clWhite);
    // The outline is closed: no fill pixel touches the outside.
    for (int32_t y = 1; y < 13; ++y)
        for (int32_t x = 1; x < 19; ++x)
            if (c.Pixels(x, y) == clRed) {
                // The loops stay one pixel away from the edges so that all four neighbours lie in
                // the bitmap. Diagonal neighbours are not checked, so an outline whose pixels meet
                // at corners counts as closed.
                EXPECT_NE(c.Pixels(x - 1, y), clWhite);
                EXPECT_NE(c.Pixels(x + 1, y), clWhite);
                EXPECT_NE(c.Pixels(x, y - 1), clWhite);
                EXPECT_NE(c.Pixels(x, y + 1), clWhite);
            }
}

TEST(CanvasTest, PolygonFillsInsideAndOutlinesThroughTheVertices) {
    TBitmap b;
    TCanvas& c = MakeShapeCanvas(b, 9, 7);
    // Vertices are painted themselves, unlike the exclusive corner of Rectangle: column 7 and row
    // 5 are blue. The last vertex is joined to the first without being repeated, which gives the
    // left side.
    c.Polygon({{1, 1}, {7, 1}, {7, 5}, {1, 5}});
    EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{
                                      ".........",
                                      ".bbbbbbb.",
                                      ".brrrrrb.",
                                      ".brrrrrb.",
                                      ".brrrrrb.",
                                      ".bbbbbbb.",
                                      ".........",
                                  }));
    MakeWhite(b, 9, 7);
    // With the outline off, the pixels below can come from the fill alone. The brush is still red
    // because MakeWhite restores it.
    c.Pen().SetStyle(psClear);
    c.Polygon({{0, 0}, {8, 0}, {0, 6}});  // a triangle: the fill stays on its side of the slope
    // The slope runs where x/8 + y/6 = 1. Pixel (1, 1) gives about 0.29 and is inside; (7, 5)
    // gives about 1.7 and is outside.
    EXPECT_EQ(c.Pixels(1, 1), clRed);
    EXPECT_EQ(c.Pixels(7, 5), clWhite);
    EXPECT_EQ(c.Pixels(8, 6), clWhite);
}

TEST(CanvasTest, EveryPrimitiveClipsToTheBitmap) {
    // Shapes far outside and across the edges: nothing is written out of bounds (the
    // sanitizer build checks), the visible part is right, and huge lines stay fast.
    TBitmap b;
    TCanvas& c = MakeShapeCanvas(b, 10, 10);
    const auto started = std::chrono::steady_clock::now();
    c.Rectangle(-5, -5, 3, 3);
    c.Ellipse(-100000, -100000, -99000, -99000);
    c.Ellipse(8, 8, 30, 30);
    // The width of this rectangle does not fit in 32 bits, so it has to be clipped before its size
    // is calculated.
    c.FillRect(Rect(INT32_MIN, 20, INT32_MAX, 30));
    // All four sides of this frame lie just outside, at -1 and 10, so it must leave the bitmap as
    // it was.
    c.FrameRect(Rect(-1, -1, 11, 11));
    c.Polygon({{-50, 5}, {50, 5}, {0, 2000000}});
    c.MoveTo(-1000000000, -1000000000);
    c.LineTo(1000000000, 1000000000);
    // The horizontal distance is 2^32 - 1, too large for int32_t, and stepping through it pixel by
    // pixel would visit over four billion points. The clipping has to work in a wider type and
    // skip to the visible part.
    c.MoveTo(INT32_MIN, 9);
    c.LineTo(INT32_MAX, 9);
    c.SetPixel(-1, 0, clLime);
    c.SetPixel(10, 0, clLime);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // Reading outside the bitmap gives black rather than raising, even right after a write to the
    // same place.
    EXPECT_EQ(c.Pixels(-1, 0), clBlack);
    EXPECT_EQ(c.Pixels(0, 1), clRed);   // inside the clipped rectangle
    EXPECT_EQ(c.Pixels(2, 1), clBlue);  // its right edge
    EXPECT_EQ(c.Pixels(5, 5), clBlue);  // the long diagonal
    // This pixel is off the diagonal and inside the polygon, whose fill is red, so blue here can
    // come only from the horizontal line drawn later.
    EXPECT_EQ(c.Pixels(4, 9), clBlue);  // the long horizontal line
}

TEST(CanvasTest, DrawsOnEveryPixelFormat) {
    for (TPixelFormat format : {pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit}) {
        SCOPED_TRACE(static_cast<int>(format));
        TBitmap b;
        // Black and white exist in every format of the list, so one expected picture serves them
        // all. At one bit per pixel the filled columns 3 to 10 start and end in the middle of a
        // byte and cross from the first byte into the second.
        MakeBitmap(b, format, 13, 5);
        TCanvas& c = b.Canvas();
        c.Pen().SetColor(clWhite);
        c.Brush().SetColor(clWhite);
        c.Rectangle(3, 1, 11, 4);
        c.MoveTo(0, 0);
        // The end point lies one past the last column, so the line paints the full row 0 to 12.
        c.LineTo(13, 0);
        EXPECT_EQ(Picture(b, kNames), (std::vector<std::string>{
                                          ".............",
                                          "kkk........kk",
                                          "kkk........kk",
                                          "kkk........kk",
                                          "kkkkkkkkkkkkk",
                                      }));
    }
}

namespace {

// The test enters the lock twice and leaves it in a later step on purpose, which the lock
// analysis refuses within one function.
ZK_NO_THREAD_SAFETY_ANALYSIS bool EnterTwice(TCanvas& C) {
    // The calling thread holds the lock when it tries again, so the result tells whether the lock
    // is reentrant. On success it is held twice and LeaveTwice must run on the same thread.
    C.Lock();
    return C.TryLock();
}
ZK_NO_THREAD_SAFETY_ANALYSIS void LeaveTwice(TCanvas& C) {
    C.Unlock();
    C.Unlock();
}
// Whether another thread gets the lock at once (it gives it up again).
bool OtherThreadEnters(TCanvas& C) {
    // The async policy matters: a deferred call would run in get() on the calling thread, where a
    // reentrant lock lets it in and the exclusion would go unnoticed.
    return std::async(std::launch::async,
                      [&C] {
                          // Trying instead of waiting avoids a deadlock, because the caller may
                          // hold the lock while it waits for this answer.
                          if (!C.TryLock()) return false;
                          C.Unlock();
                          return true;
                      })
        .get();
}

}  // namespace

TEST(CanvasTest, CanvasLockIsReentrantAndExcludesOtherThreads) {
    TBitmap b;
    TCanvas& c = b.Canvas();
    ASSERT_TRUE(EnterTwice(c));
    EXPECT_FALSE(OtherThreadEnters(c));
    LeaveTwice(c);
    EXPECT_TRUE(OtherThreadEnters(c));
}

// ---- comparison with ImageMagick -----------------------------------------------------

namespace {

// The shell's exit status is 0 when the command exists and runs; its output is discarded to keep
// the test log readable.
bool HaveConvert() { return std::system("convert -version >/dev/null 2>&1") == 0; }

// Pixels of an image ImageMagick drew, as 8-bit R, G, B triples.
std::vector<uint8_t> ConvertRgb(const std::string& Arguments) {
    // The rgb: format has no header, so the output is three bytes per pixel, row by row from the
    // top.
    const std::string out = test::CommandOutput("convert " + Arguments + " -depth 8 rgb:-");
    return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace

TEST(CanvasTest, ShapesMatchImageMagickPixelForPixel) {
    if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is not installed";
    constexpr int32_t W = 40, H = 30;
    struct Case {
        const char* Name;
        std::string Draw;  // ImageMagick's drawing (inclusive coordinates)
        std::function<void(TCanvas&)> Ours;
    };
    const Case cases[] = {
        {"outlined rectangle", "-fill red -stroke blue -strokewidth 1 -draw 'rectangle 3,4 30,20'",
         [](TCanvas& c) {
             c.Pen().SetColor(clBlue);
             c.Brush().SetColor(clRed);
             // ImageMagick's corner 30,20 belongs to its rectangle, so the exclusive corner here
             // is one further, 31,21. The fills and line ends in the other cases are shifted the
             // same way.
             c.Rectangle(3, 4, 31, 21);
         }},
        {"filled rectangles",
         "-fill red -stroke none -draw 'rectangle 0,0 9,9' -fill lime -draw 'rectangle 20,5 39,29'",
         [](TCanvas& c) {
             c.Brush().SetColor(clRed);
             c.FillRect(Rect(0, 0, 10, 10));
             c.Brush().SetColor(clLime);
             c.FillRect(Rect(20, 5, 40, 30));
         }},
        {"straight lines",
         "-fill none -stroke blue -strokewidth 1 -draw 'line 2,3 35,3' -draw 'line 5,6 5,27' -draw 'line 8,8 28,28'",
         [](TCanvas& c) {
             c.Pen().SetColor(clBlue);
             c.MoveTo(2, 3);
             c.LineTo(36, 3);
             c.MoveTo(5, 6);
             c.LineTo(5, 28);
             c.MoveTo(8, 8);
             c.LineTo(29, 29);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        // Anti-aliasing is switched off with +antialias; blended edge pixels would otherwise
        // differ from the canvas, which paints these shapes in plain colours.
        std::vector<uint8_t> theirs = ConvertRgb("-size " + std::to_string(W) + "x" + std::to_string(H) +
                                                 " xc:white +antialias " + k.Draw);
        // 40 * 30 * 3 = 3600 bytes. A command that failed or printed something else must stop the
        // test here, before the loop indexes into the result.
        ASSERT_EQ(theirs.size(), static_cast<size_t>(W * H * 3));
        TBitmap b;
        MakeWhite(b, W, H);
        k.Ours(b.Canvas());
        // Counting gives one failure per shape instead of up to 1200 separate messages.
        int differing = 0;
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x < W; ++x) {
                const uint8_t* p = &theirs[static_cast<size_t>(y * W + x) * 3];
                // Packs the triple as a TColor with red in the low byte: 255, 0, 0 becomes
                // 0x0000FF, which is clRed.
                TColor expected = p[0] | (p[1] << 8) | (p[2] << 16);
                if (b.GetPixelColor(x, y) != expected) ++differing;
            }
        EXPECT_EQ(differing, 0);
    }
}

// ---- text ----------------------------------------------------------------------------

class CanvasTextTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeWhite(FBitmap, 200, 60);
        Canvas().Font().SetColor(clBlack);
        Canvas().Font().SetSize(12);
        // Without a clear brush TextOut would fill the text cell first, and InkBounds could
        // measure the cell instead of the glyphs.
        Canvas().Brush().SetStyle(bsClear);
    }
    // The font files are set for the program, not for one canvas, so a replacement made by one
    // test would otherwise carry over into the next.
    void TearDown() override { SetTextFontFiles("", "", "", ""); }
    TCanvas& Canvas() { return FBitmap.Canvas(); }
    // B as a white bitmap of the fixture's size that draws text as the fixture's canvas does:
    // the same font, over a clear brush.
    void MakeReference(TBitmap& B) {
        // The size has to equal the fixture's, since SamePixels rejects bitmaps of different sizes
        // before it looks at a pixel.
        MakeWhite(B, 200, 60);
        B.Canvas().Font().Assign(&Canvas().Font());
        B.Canvas().Brush().SetStyle(bsClear);
    }

    TBitmap FBitmap;
};

TEST_F(CanvasTextTest, MeasuresGrowWithTextAndSize) {
    // Without a font every measure is 0 and the comparisons below would fail for a reason they do
    // not show, so the test stops here.
    ASSERT_TRUE(TextFontAvailable(Canvas().Font())) << "DejaVu Sans is needed for text";
    int32_t shortWidth = Canvas().TextWidth("Hello");
    EXPECT_GT(shortWidth, 20);
    EXPECT_GT(Canvas().TextWidth("Hello, world"), shortWidth);
    EXPECT_EQ(Canvas().TextWidth(""), 0);
    int32_t height = Canvas().TextHeight("Hg");
    EXPECT_GE(height, 16);  // 12 points = 16 pixels of em at 96 dpi, plus the line gap
    EXPECT_LE(height, 22);
    // Height is the em size in pixels with a minus sign: 12 * 96 / 72 = 16, so -16.
    EXPECT_EQ(Canvas().Font().Height(), -16);
    Canvas().Font().SetSize(24);
    // Twice the size should give about twice the measure; asking for more than one and a half
    // times leaves room for rounding to whole pixels.
    EXPECT_GT(Canvas().TextHeight("Hg"), height * 3 / 2);
    EXPECT_GT(Canvas().TextWidth("Hello"), shortWidth * 3 / 2);
    // Back to the first size, so the weight is the one thing that differs from shortWidth.
    Canvas().Font().SetSize(12);
    Canvas().Font().SetStyle({fsBold});
    EXPECT_GT(Canvas().TextWidth("Hello"), shortWidth);
}

TEST_F(CanvasTextTest, TextOutInksInTheFontColourAndMovesThePen) {
    Canvas().Font().SetColor(clRed);
    Canvas().TextOut(10, 5, "Wall");
    TRect ink = InkBounds(FBitmap, clWhite);
    ASSERT_FALSE(IsRectEmpty(ink));
    EXPECT_GE(ink.Left, 10);
    EXPECT_GE(ink.Top, 5);
    EXPECT_LE(ink.Right, 10 + Canvas().TextWidth("Wall") + 1);
    EXPECT_LE(ink.Bottom, 5 + Canvas().TextHeight("Wall"));
    bool fullyRed = false;
    for (int32_t y = ink.Top; y < ink.Bottom; ++y)
        for (int32_t x = ink.Left; x < ink.Right; ++x) {
            TColor p = Canvas().Pixels(x, y);
            fullyRed |= p == clRed;
            // Red over white keeps red at 255 and lowers green and blue equally. The shift brings
            // blue to green's place for the comparison: 0x8080FF gives 0x8000 on both sides.
            EXPECT_EQ(p & 0x00FF00, (p >> 8) & 0x00FF00) << "anti-aliasing blends red over white only";
        }
    EXPECT_TRUE(fullyRed);
    // The pen moves right by the measured width and stays at the top of the text, so another
    // TextOut from there continues the line.
    EXPECT_EQ(Canvas().PenPos(), Point(10 + Canvas().TextWidth("Wall"), 5));
    // With a solid brush the text cell is filled first.
    Canvas().Brush().SetStyle(bsSolid);
    Canvas().Brush().SetColor(clLime);
    Canvas().TextOut(100, 20, "i");
    // The cell's top left corner lies above and beside the ink of the "i", so it shows the
    // background fill.
    EXPECT_EQ(Canvas().Pixels(100, 20), clLime);
}

TEST_F(CanvasTextTest, DrawTextKeepsInkInsideItsRectangleAndAligns) {
    struct Case {
        uint32_t Flags;
        const char* Name;
    };
    const TRect box = Rect(40, 10, 160, 50);
    const Case cases[] = {{DT_LEFT | DT_SINGLELINE, "left"},
                          {DT_CENTER | DT_SINGLELINE | DT_VCENTER, "centred"},
                          {DT_RIGHT | DT_SINGLELINE, "right"}};
    std::vector<TRect> inks;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Name);
        MakeWhite(FBitmap, 200, 60);
        // DrawText takes the rectangle by reference and can change it, as DT_CALCRECT does, so
        // each case works on a copy and box stays valid for the checks.
        TRect r = box;
        Canvas().DrawText(r, "Mid", k.Flags);
        TRect ink = InkBounds(FBitmap, clWhite);
        ASSERT_FALSE(IsRectEmpty(ink));
        TRect inside;
        IntersectRect(inside, ink, box);
        // The intersection equals the ink exactly when no ink lies outside the box.
        EXPECT_EQ(inside, ink) << "ink outside the rectangle";
        inks.push_back(ink);
    }
    EXPECT_LE(inks[0].Left - box.Left, 3);
    EXPECT_LE(box.Right - inks[2].Right, 3);
    // Compares the free space on the left with that on the right. The tolerance covers rounding
    // and the blank margins that glyphs have of their own.
    EXPECT_NEAR((inks[1].Left - box.Left) - (box.Right - inks[1].Right), 0, 4);
    // The box is 40 high and a line at this size is 16 to 22, so centring moves it down by 9 to 12
    // pixels.
    EXPECT_GT(inks[1].Top, inks[0].Top + 5) << "vertical centring moves the line down";
    EXPECT_NEAR((inks[1].Top + inks[1].Bottom) / 2, (box.Top + box.Bottom) / 2, 4);
}

TEST_F(CanvasTextTest, EndEllipsisShortensOverflowingTextToFit) {
    const std::string text = "A rather long caption";
    TRect r = Rect(10, 10, 90, 40);
    Canvas().DrawText(r, text, DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    TRect ink = InkBounds(FBitmap, clWhite);
    ASSERT_FALSE(IsRectEmpty(ink));
    EXPECT_LE(ink.Right, 90);

    // The drawing is the longest start of the text that fits with "..." behind it.
    std::string expected = "...";
    // Counts down from the whole text, so the first candidate within the box's 80 pixels is the
    // longest. Cutting at any byte is fine because the text is ASCII.
    for (size_t n = text.size(); n > 0; --n)
        if (Canvas().TextWidth(text.substr(0, n) + "...") <= 80) {
            expected = text.substr(0, n) + "...";
            break;
        }
    // Makes sure that the text really was too long; otherwise the comparison would say nothing
    // about shortening.
    ASSERT_LT(expected.size(), text.size());
    TBitmap reference;
    MakeReference(reference);
    reference.Canvas().TextOut(10, 10, expected);
    EXPECT_TRUE(SamePixels(FBitmap, reference));

    // Text that fits is drawn whole, and without the flag an overflow is only clipped.
    MakeWhite(FBitmap, 200, 60);
    // Whitening leaves the reference canvas its font and clear brush, so it can be drawn on again
    // without another MakeReference.
    MakeWhite(reference, 200, 60);
    r = Rect(10, 10, 190, 40);
    Canvas().DrawText(r, "Short", DT_SINGLELINE | DT_END_ELLIPSIS);
    reference.Canvas().TextOut(10, 10, "Short");
    EXPECT_TRUE(SamePixels(FBitmap, reference));
    MakeWhite(FBitmap, 200, 60);
    r = Rect(10, 10, 90, 40);
    Canvas().DrawText(r, text, DT_SINGLELINE);
    // The exclusive right edge of the ink is exactly 90: column 89 has ink, so the text ran up to
    // the border and was cut there.
    EXPECT_EQ(InkBounds(FBitmap, clWhite).Right, 90) << "clipped at the rectangle";
}

TEST_F(CanvasTextTest, CalcRectMeasuresWithoutDrawingAndPrefixesAreStripped) {
    TRect r = Rect(5, 5, 6, 6);
    int32_t h = Canvas().DrawText(r, "Measure me", DT_SINGLELINE | DT_CALCRECT);
    // Left and Top stay while Right and Bottom move out to the measured size, although the
    // rectangle passed in was just 1 x 1.
    EXPECT_EQ(r, Rect(5, 5, 5 + Canvas().TextWidth("Measure me"), 5 + Canvas().TextHeight("M")));
    EXPECT_EQ(h, Canvas().TextHeight("M"));
    EXPECT_TRUE(IsRectEmpty(InkBounds(FBitmap, clWhite)));

    TRect two = Rect(0, 0, 1, 1);
    // Without DT_SINGLELINE the newline starts a second line. The result is the height of both,
    // and the width is that of the wider one.
    EXPECT_EQ(Canvas().DrawText(two, "one\ntwo lines", DT_CALCRECT), 2 * Canvas().TextHeight("M"));
    EXPECT_EQ(two.Right, Canvas().TextWidth("two lines"));

    // "&File" shows as "File" unless prefixes are off; "&&" is one ampersand.
    struct Case {
        const char* Text;
        uint32_t Flags;
        const char* Shown;
    };
    const Case cases[] = {{"&File", DT_SINGLELINE, "File"},
                          {"A&&B", DT_SINGLELINE, "A&B"},
                          {"&File", DT_SINGLELINE | DT_NOPREFIX, "&File"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.Text);
        MakeWhite(FBitmap, 200, 60);
        TRect box = Rect(0, 0, 200, 60);
        Canvas().DrawText(box, k.Text, k.Flags);
        TBitmap reference;
        MakeReference(reference);
        // TextOut draws ampersands as they are, so the text it is given here is exactly what
        // DrawText should have shown.
        reference.Canvas().TextOut(0, 0, k.Shown);
        EXPECT_TRUE(SamePixels(FBitmap, reference));
    }
}

TEST_F(CanvasTextTest, MissingFontDrawsNothingAndMeasuresZero) {
    SetTextFontFiles("/nonexistent/Regular.ttf", "/nonexistent/Bold.ttf", "/nonexistent/Italic.ttf",
                     "/nonexistent/BoldItalic.ttf");
    EXPECT_FALSE(TextFontAvailable(Canvas().Font()));
    EXPECT_EQ(Canvas().TextWidth("Hello"), 0);
    EXPECT_EQ(Canvas().TextHeight("Hello"), 0);
    Canvas().TextOut(10, 10, "Hello");
    TRect r = Rect(0, 0, 200, 60);
    // Shortening and centring both work from measures, which are 0 here, so this also checks that
    // the layout copes with them.
    Canvas().DrawText(r, "Hello", DT_SINGLELINE | DT_END_ELLIPSIS | DT_VCENTER);
    EXPECT_TRUE(IsRectEmpty(InkBounds(FBitmap, clWhite)));
    SetTextFontFiles("", "", "", "");
    EXPECT_GT(Canvas().TextWidth("Hello"), 0) << "the built-in font comes back";
}

TEST_F(CanvasTextTest, MalformedUtf8IsDrawnWithoutReadingPastTheText) {
    // The explicit length ends the text after two bytes of the sequence; a decoder that trusts the
    // lead byte would look for a third beyond it.
    const std::string broken = std::string("ok\xE2\x82", 4);  // a cut three-byte sequence
    EXPECT_GT(Canvas().TextWidth(broken), Canvas().TextWidth("ok"));
    Canvas().TextOut(0, 0, broken);
    EXPECT_FALSE(IsRectEmpty(InkBounds(FBitmap, clWhite)));
}

TEST_F(CanvasTextTest, ThreadsDrawTextAtTheSameTime) {
    // Each thread draws into its own bitmap; the shared faces and glyph cache are guarded.
    Canvas().TextOut(0, 0, "Parallel 123");
    // Both threads read the fixture's font through MakeReference, so the test must leave that font
    // alone until both results are in.
    auto draw = [this](int32_t Size) {
        TBitmap b;
        MakeReference(b);
        // Has to follow MakeReference, which copies the fixture's 12-point font over whatever the
        // canvas had.
        b.Canvas().Font().SetSize(Size);
        // Repeating the drawing makes it likely that the two threads overlap, with different sizes
        // asking for glyphs at the same time.
        for (int i = 0; i < 20; ++i) b.Canvas().TextOut(0, 0, "Parallel 123");
        return b.Canvas().TextWidth("Parallel 123");
    };
    auto first = std::async(std::launch::async, draw, 12);
    auto second = std::async(std::launch::async, draw, 17);
    const int32_t width12 = first.get();
    const int32_t width17 = second.get();
    EXPECT_EQ(width12, Canvas().TextWidth("Parallel 123"));
    EXPECT_GT(width17, width12);
    TBitmap again;
    MakeReference(again);
    again.Canvas().TextOut(0, 0, "Parallel 123");
    // FBitmap was drawn before the threads started, so equality shows that their work left the
    // shared glyphs for this size unchanged.
    EXPECT_TRUE(SamePixels(again, FBitmap));
}
