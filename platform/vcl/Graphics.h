// The class library's graphics: pens, brushes, fonts, graphics, bitmaps with real pixel
// rows per format, and a software canvas that draws onto a bitmap. A bitmap owns its
// canvas; a canvas draws only into the bitmap that owns it and never outside it.
// Nothing here is guarded by itself: threads that share a bitmap hold its canvas lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Sets.h"
#include "platform/rtl/ThreadSafety.h"
#include "platform/rtl/Types.h"
#include "platform/vcl/Colors.h"

namespace orbusta {

class TCanvas;
class TBitmap;

enum TPixelFormat : uint8_t { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

enum TPenStyle : uint8_t { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear };
enum TBrushStyle : uint8_t { bsSolid, bsClear };
enum TFontStyle : uint8_t { fsBold, fsItalic };
using TFontStyles = TSet<TFontStyle, 2>;

// Character sets a font can ask for; text is always drawn from UTF-8, so the value is
// only kept for callers that read it back.
using TFontCharset = uint8_t;
constexpr TFontCharset ANSI_CHARSET = 0;
constexpr TFontCharset DEFAULT_CHARSET = 1;

// Flags of TCanvas::DrawText.
enum : uint32_t {
    DT_LEFT = 0x0000,
    DT_CENTER = 0x0001,
    DT_RIGHT = 0x0002,
    DT_VCENTER = 0x0004,
    DT_SINGLELINE = 0x0020,
    DT_CALCRECT = 0x0400,
    DT_NOPREFIX = 0x0800,
    DT_END_ELLIPSIS = 0x8000,
};

// The line a canvas draws outlines and lines with. Patterned styles apply to 1-pixel
// pens; wider pens always draw solid.
class TPen : public TPersistent {
public:
    TColor Color() const { return FColor; }
    void SetColor(TColor Value) { FColor = Value; }
    int32_t Width() const { return FWidth; }
    void SetWidth(int32_t Value) { FWidth = Value < 1 ? 1 : Value; }
    TPenStyle Style() const { return FStyle; }
    void SetStyle(TPenStyle Value) { FStyle = Value; }
    void Assign(const TPersistent* Source) override;

private:
    TColor FColor = clBlack;
    int32_t FWidth = 1;
    TPenStyle FStyle = psSolid;
};

// The fill of shapes, FillRect and the background of text and pen-pattern gaps.
class TBrush : public TPersistent {
public:
    TColor Color() const { return FColor; }
    void SetColor(TColor Value) { FColor = Value; }
    TBrushStyle Style() const { return FStyle; }
    void SetStyle(TBrushStyle Value) { FStyle = Value; }
    void Assign(const TPersistent* Source) override;

private:
    TColor FColor = clWhite;
    TBrushStyle FStyle = bsSolid;
};

// A text font. Size is in points at 96 pixels per inch; Height is the matching pixel
// value, negative for the character height (the usual form), positive for the cell height.
class TFont : public TPersistent {
public:
    static constexpr int32_t kPixelsPerInch = 96;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }
    int32_t Size() const;
    void SetSize(int32_t Points);
    int32_t Height() const { return FHeight; }
    void SetHeight(int32_t Pixels) { FHeight = Pixels; }
    TColor Color() const { return FColor; }
    void SetColor(TColor Value) { FColor = Value; }
    TFontCharset Charset() const { return FCharset; }
    void SetCharset(TFontCharset Value) { FCharset = Value; }
    TFontStyles Style() const { return FStyle; }
    void SetStyle(TFontStyles Value) { FStyle = Value; }
    void Assign(const TPersistent* Source) override;

private:
    std::string FName = "DejaVu Sans";
    int32_t FHeight = -11;  // 8 points at 96 dpi
    TColor FColor = clWindowText;
    TFontCharset FCharset = DEFAULT_CHARSET;
    TFontStyles FStyle;
};

// Anything that can paint itself into a canvas: bitmaps and images.
class TGraphic : public TPersistent {
public:
    virtual int32_t Width() const = 0;
    virtual int32_t Height() const = 0;
    virtual bool Empty() const { return Width() <= 0 || Height() <= 0; }
    // Paints the whole graphic, stretched, into Dest of Canvas.
    virtual void Draw(TCanvas& Canvas, const TRect& Dest) const = 0;

protected:
    // A bitmap destination takes the graphic's size and has the graphic drawn into it.
    void AssignTo(TPersistent* Dest) const override;
};

// A bitmap in memory: Height rows of pixels in the layout of its pixel format, the top
// row first, each row padded to a multiple of 4 bytes. pfDevice and pf24bit store blue,
// green, red; pf32bit blue, green, red, alpha; pf8bit one grey byte; pf15bit/pf16bit one
// little-endian word (5-5-5 / 5-6-5); pf1bit and pf4bit pack grey levels, the leftmost
// pixel in the high bits. New pixels are zero. A new bitmap is 0 x 0 pfDevice.
class TBitmap : public TGraphic {
public:
    TBitmap();
    TBitmap(int32_t W, int32_t H);
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    int32_t Width() const override { return FWidth; }
    int32_t Height() const override { return FHeight; }
    // Keeps the pixels of the part common to the old and the new size; the rest is zero.
    // Negative values count as 0.
    void SetSize(int32_t W, int32_t H);
    void SetWidth(int32_t W) { SetSize(W, FHeight); }
    void SetHeight(int32_t H) { SetSize(FWidth, H); }

    TPixelFormat PixelFormat() const { return FPixelFormat; }
    // Converts the pixels into the new layout (colours kept as far as the format holds
    // them). pfCustom raises EInvalidGraphic.
    void SetPixelFormat(TPixelFormat Value);

    // Row 0 is the top row. Raises EInvalidGraphic for a row outside the bitmap.
    uint8_t* ScanLine(int32_t Row);
    const uint8_t* ScanLine(int32_t Row) const;
    int32_t BytesPerScanLine() const { return FStride; }
    // Bits per pixel of the current format.
    int32_t BitsPerPixel() const;

    // The canvas that draws into this bitmap; it lives as long as the bitmap.
    TCanvas& Canvas() const;

    // A TBitmap source is copied (size, format, pixels); another graphic is drawn into
    // this bitmap at its own size; nullptr empties the bitmap.
    void Assign(const TPersistent* Source) override;
    void Draw(TCanvas& Canvas, const TRect& Dest) const override;

    // Pixel access in plain class-library colours (red in the low byte): reads outside
    // the bitmap answer clBlack, writes outside do nothing. 32-bit writes set alpha 255.
    TColor GetPixelColor(int32_t X, int32_t Y) const;
    void SetPixelColor(int32_t X, int32_t Y, TColor RGB);

private:
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    int32_t FStride = 0;
    TPixelFormat FPixelFormat = pfDevice;
    std::vector<uint8_t> FBits;
    std::unique_ptr<TCanvas> FCanvas;
};

// A software canvas over its bitmap. Coordinates are pixels of the bitmap; everything
// is clipped to the bitmap. Rectangles are Right/Bottom exclusive.
class TCanvas : public TPersistent {
public:
    explicit TCanvas(TBitmap& Target);
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    // Re-entrant lock for threads that share the bitmap (TCanvasLock holds it for a scope).
    // The analysis checks that each caller pairs them; a caller that takes it in one function
    // and gives it up in another says why it is left out of the check.
    void Lock() ZK_ACQUIRE(FLock) { FLock.lock(); }
    void Unlock() ZK_RELEASE(FLock) { FLock.unlock(); }
    bool TryLock() ZK_TRY_ACQUIRE(true, FLock) { return FLock.try_lock(); }

    TPen& Pen() { return FPen; }
    TBrush& Brush() { return FBrush; }
    TFont& Font() { return FFont; }
    TBitmap& Bitmap() const { return FTarget; }
    TRect ClipRect() const { return Rect(0, 0, FTarget.Width(), FTarget.Height()); }

    TColor Pixels(int32_t X, int32_t Y) const { return FTarget.GetPixelColor(X, Y); }
    void SetPixel(int32_t X, int32_t Y, TColor Color) { FTarget.SetPixelColor(X, Y, ColorToRGB(Color)); }

    // Lines with the pen; LineTo leaves out its end point and moves the pen position there.
    TPoint PenPos() const { return FPenPos; }
    void MoveTo(int32_t X, int32_t Y) {
        FPenPos = Point(X, Y);
        FPatternPos = 0;
    }
    void LineTo(int32_t X, int32_t Y);
    // The pen outline (inside the rectangle) and the brush fill of the inside.
    void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
    void Rectangle(const TRect& R) { Rectangle(R.Left, R.Top, R.Right, R.Bottom); }
    // The brush over the whole rectangle; a clear brush paints nothing.
    void FillRect(const TRect& R);
    // A one-pixel outline in the brush colour.
    void FrameRect(const TRect& R);
    // The ellipse inscribed in the rectangle: pen outline (always solid), brush fill.
    void Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
    void Ellipse(const TRect& R) { Ellipse(R.Left, R.Top, R.Right, R.Bottom); }
    // A closed polygon, filled with the brush (alternate rule) and outlined with the pen.
    void Polygon(const TPoint* Points, int32_t Count);
    void Polygon(const std::vector<TPoint>& Points) { Polygon(Points.data(), static_cast<int32_t>(Points.size())); }

    // Text in the font (UTF-8) with its cell's top-left corner at (X, Y); a solid brush
    // fills the cell first. Moves the pen position to the end of the text.
    void TextOut(int32_t X, int32_t Y, std::string_view Text);
    int32_t TextWidth(std::string_view Text);
    int32_t TextHeight(std::string_view Text);
    TSize TextExtent(std::string_view Text);
    // Text laid out in R by the DT_ flags and clipped to it; returns the text height.
    // DT_CALCRECT only measures: R gets the text's width and height.
    int32_t DrawText(TRect& R, std::string_view Text, uint32_t Flags);

    // Graphics painted at their own size or stretched into a rectangle.
    void Draw(int32_t X, int32_t Y, const TGraphic& Graphic);
    void StretchDraw(const TRect& R, const TGraphic& Graphic);
    // Copies Source's rectangle into Dest, stretching by nearest pixel when sizes differ.
    void CopyRect(const TRect& Dest, TCanvas& Source, const TRect& SourceRect);

private:
    friend class TCanvasLock;
    void PlotPen(int32_t X, int32_t Y, TColor RGB);
    void DrawPenLine(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, bool IncludeEnd);
    void FillSpan(int32_t Y, int32_t X1, int32_t X2, TColor RGB);
    void BlendPixel(int32_t X, int32_t Y, TColor RGB, uint8_t Coverage);

    TBitmap& FTarget;
    // Serialises drawing by threads that share the bitmap: callers bracket their drawing with
    // Lock/Unlock, which may nest (a drawing helper locks again inside its caller's lock). The
    // canvas's own methods do not take it, so its members are not marked as guarded by it.
    // Whatever a caller draws under it runs under it: a control's Paint (and so an
    // application's paint handler) and a viewer's painter.
    TZkRecursiveMutex FLock;
    TPen FPen;
    TBrush FBrush;
    TFont FFont;
    TPoint FPenPos;
    int64_t FPatternPos = 0;  // where a patterned pen continues along a path
};

// Holds a canvas's lock for a scope.
class ZK_SCOPED_CAPABILITY TCanvasLock {
public:
    explicit TCanvasLock(TCanvas& Canvas) ZK_ACQUIRE(Canvas.FLock) : FCanvas(Canvas) { FCanvas.Lock(); }
    ~TCanvasLock() ZK_RELEASE() { FCanvas.Unlock(); }
    TCanvasLock(const TCanvasLock&) = delete;
    TCanvasLock& operator=(const TCanvasLock&) = delete;

private:
    TCanvas& FCanvas;
};

}  // namespace orbusta
