// Pens, brushes, fonts, bitmaps and the software canvas.
#include "platform/vcl/Graphics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/vcl/BitBlt.h"
#include "platform/vcl/TextRenderer.h"

namespace orbusta {

namespace {

// The largest pixel array a bitmap allocates; anything bigger is a corrupt size, not a picture.
constexpr int64_t kMaxBitmapBytes = int64_t{1} << 30;

// A colour holds red in its low byte: 0x0080FF is red 255, green 128, blue 0. The 24- and 32-bit
// rows below store blue first, so the order turns round on each read and write.
constexpr uint8_t RedOf(TColor C) { return static_cast<uint8_t>(C & 0xFF); }
constexpr uint8_t GreenOf(TColor C) { return static_cast<uint8_t>((C >> 8) & 0xFF); }
constexpr uint8_t BlueOf(TColor C) { return static_cast<uint8_t>((C >> 16) & 0xFF); }
// The parts are not masked: each must lie in 0 to 255, or it spills into its neighbour.
constexpr TColor MakeColor(int R, int G, int B) { return R | (G << 8) | (B << 16); }

// Grey level of a colour, weighted as the eye sees brightness.
constexpr uint8_t GreyOf(TColor C) {
    // The weights add up to 1000 and 500 rounds to nearest, so a grey comes back unchanged (R = G
    // = B = 90 gives 90) and the result stays within 255. Pure green 255 gives 150.
    return static_cast<uint8_t>((RedOf(C) * 299 + GreenOf(C) * 587 + BlueOf(C) * 114 + 500) / 1000);
}

int32_t BitsOf(TPixelFormat Format) {
    switch (Format) {
        case pf1bit: return 1;
        case pf4bit: return 4;
        case pf8bit: return 8;
        case pf15bit:
        case pf16bit: return 16;
        case pf32bit: return 32;
        default: return 24;  // pfDevice, pf24bit
    }
}

int32_t StrideOf(int32_t Width, TPixelFormat Format) {
    // Rows are padded to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes of which the last is padding.
    return static_cast<int32_t>(((static_cast<int64_t>(Width) * BitsOf(Format) + 31) / 32) * 4);
}

TColor ReadPixel(const uint8_t* Row, int32_t X, TPixelFormat Format) {
    switch (Format) {
        // The leftmost pixel sits in the top bit: X = 10 is byte 1, shifted right by 5.
        case pf1bit: return (Row[X >> 3] >> (7 - (X & 7))) & 1 ? clWhite : clBlack;
        case pf4bit: {
            // An even X is in the high half of the byte, an odd X in the low half.
            int level = (Row[X >> 1] >> ((X & 1) ? 0 : 4)) & 0x0F;
            // Times 17 spreads 0..15 evenly over 0..255, since 15 * 17 = 255.
            return MakeColor(level * 17, level * 17, level * 17);
        }
        case pf8bit: return MakeColor(Row[X], Row[X], Row[X]);
        case pf15bit: {
            int w = Row[2 * X] | (Row[2 * X + 1] << 8);
            int r = (w >> 10) & 31, g = (w >> 5) & 31, b = w & 31;
            // The top bits are repeated in the freed low bits so that full intensity stays full:
            // 31 becomes 248 | 7 = 255, where a plain shift would stop at 248.
            return MakeColor((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2));
        }
        case pf16bit: {
            int w = Row[2 * X] | (Row[2 * X + 1] << 8);
            int r = (w >> 11) & 31, g = (w >> 5) & 63, b = w & 31;
            // Green has six bits here, so it is shifted by 2 and filled with its top two bits: 63
            // gives 252 | 3 = 255.
            return MakeColor((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
        }
        case pf32bit: return MakeColor(Row[4 * X + 2], Row[4 * X + 1], Row[4 * X]);
        default: return MakeColor(Row[3 * X + 2], Row[3 * X + 1], Row[3 * X]);
    }
}

// Drawing is opaque: on 32-bit rows alpha becomes 255.
void WritePixel(uint8_t* Row, int32_t X, TPixelFormat Format, TColor C) {
    switch (Format) {
        case pf1bit: {
            uint8_t mask = static_cast<uint8_t>(0x80 >> (X & 7));
            // Brightness decides between the two colours; the other seven pixels of the byte must
            // keep their bits, hence the mask.
            if (GreyOf(C) >= 128) Row[X >> 3] |= mask;
            else Row[X >> 3] &= static_cast<uint8_t>(~mask);
            break;
        }
        case pf4bit: {
            // Rounds to the nearest of 16 levels: grey 128 gives 2047 / 255 = 8. A level read by
            // ReadPixel (8 * 17 = 136) comes back as the same level, so SetSize can copy pixels
            // through both functions without loss.
            int level = (GreyOf(C) * 15 + 127) / 255;
            uint8_t& b = Row[X >> 1];
            if (X & 1) b = static_cast<uint8_t>((b & 0xF0) | level);
            else b = static_cast<uint8_t>((b & 0x0F) | (level << 4));
            break;
        }
        case pf8bit: Row[X] = GreyOf(C); break;
        case pf15bit: {
            int w = ((RedOf(C) >> 3) << 10) | ((GreenOf(C) >> 3) << 5) | (BlueOf(C) >> 3);
            Row[2 * X] = static_cast<uint8_t>(w);
            Row[2 * X + 1] = static_cast<uint8_t>(w >> 8);
            break;
        }
        case pf16bit: {
            int w = ((RedOf(C) >> 3) << 11) | ((GreenOf(C) >> 2) << 5) | (BlueOf(C) >> 3);
            Row[2 * X] = static_cast<uint8_t>(w);
            Row[2 * X + 1] = static_cast<uint8_t>(w >> 8);
            break;
        }
        case pf32bit:
            Row[4 * X] = BlueOf(C);
            Row[4 * X + 1] = GreenOf(C);
            Row[4 * X + 2] = RedOf(C);
            Row[4 * X + 3] = 255;
            break;
        default:
            Row[3 * X] = BlueOf(C);
            Row[3 * X + 1] = GreenOf(C);
            Row[3 * X + 2] = RedOf(C);
            break;
    }
}

// On/off run lengths of the patterned pens, in pixels, starting with a dash.
struct TPenPattern {
    // Number of entries of Runs in use. It is even, so that a period ends with a gap and the next
    // starts with a dash.
    int Count;
    int Runs[6];
};

const TPenPattern* PatternOf(TPenStyle Style) {
    static constexpr TPenPattern kDash{2, {18, 6}};
    static constexpr TPenPattern kDot{2, {3, 3}};
    static constexpr TPenPattern kDashDot{4, {9, 6, 3, 6}};
    static constexpr TPenPattern kDashDotDot{6, {9, 3, 3, 3, 3, 3}};
    switch (Style) {
        case psDash: return &kDash;
        case psDot: return &kDot;
        case psDashDot: return &kDashDot;
        case psDashDotDot: return &kDashDotDot;
        default: return nullptr;
    }
}

// Position counts pixels from the start of the pattern and must not be negative. With runs {18, 6}
// the period is 24: position 20 passes the dash, leaves 2 in the second run and is a gap; position
// 24 is a dash again.
bool PatternOn(const TPenPattern& P, int64_t Position) {
    int period = 0;
    for (int i = 0; i < P.Count; ++i) period += P.Runs[i];
    int pos = static_cast<int>(Position % period);
    for (int i = 0; i < P.Count; ++i) {
        if (pos < P.Runs[i]) return (i % 2) == 0;
        pos -= P.Runs[i];
    }
    return true;
}

// Strips the '&' markers of keyboard accelerators: "&&" stands for one '&'.
std::string StripPrefixes(std::string_view Text) {
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        // "&File" gives "File" and "A&&B" gives "A&B"; a single '&' at the very end is dropped as
        // well.
        if (Text[i] == '&') {
            if (i + 1 < Text.size() && Text[i + 1] == '&') {
                out += '&';
                ++i;
            }
            continue;
        }
        out += Text[i];
    }
    return out;
}

// Start of the UTF-8 character that ends at End.
size_t PreviousCodePointStart(std::string_view Text, size_t End) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte: for a two-byte character
    // ending at 2 the result is 0. End = 0 gives 0.
    size_t i = End;
    while (i > 0) {
        --i;
        if ((static_cast<uint8_t>(Text[i]) & 0xC0) != 0x80) break;
    }
    return i;
}

}  // namespace

// ---- pens, brushes, fonts -------------------------------------------------------------

void TPen::Assign(const TPersistent* Source) {
    // A null Source or another type fails the cast and is left to the base class.
    if (auto* p = dynamic_cast<const TPen*>(Source)) {
        FColor = p->FColor;
        FWidth = p->FWidth;
        FStyle = p->FStyle;
        return;
    }
    TPersistent::Assign(Source);
}

void TBrush::Assign(const TPersistent* Source) {
    if (auto* b = dynamic_cast<const TBrush*>(Source)) {
        FColor = b->FColor;
        FStyle = b->FStyle;
        return;
    }
    TPersistent::Assign(Source);
}

// Points and FHeight have opposite signs: a positive point size is stored as a negative height,
// and a positive height reads back as a negative size.
int32_t TFont::Size() const { return -MulDiv(FHeight, 72, kPixelsPerInch); }

void TFont::SetSize(int32_t Points) { FHeight = -MulDiv(Points, kPixelsPerInch, 72); }

void TFont::Assign(const TPersistent* Source) {
    if (auto* f = dynamic_cast<const TFont*>(Source)) {
        FName = f->FName;
        FHeight = f->FHeight;
        FColor = f->FColor;
        FCharset = f->FCharset;
        FStyle = f->FStyle;
        return;
    }
    TPersistent::Assign(Source);
}

// ---- graphics ------------------------------------------------------------------------

void TGraphic::AssignTo(TPersistent* Dest) const {
    if (auto* bitmap = dynamic_cast<TBitmap*>(Dest)) {
        // SetSize keeps the pixels common to both sizes and returns at once when the size is
        // unchanged. Going through 0 x 0 drops the old picture, so an empty graphic leaves a blank
        // bitmap of its size.
        bitmap->SetSize(0, 0);
        bitmap->SetSize(Width(), Height());
        if (!Empty()) Draw(bitmap->Canvas(), Rect(0, 0, Width(), Height()));
        return;
    }
    TPersistent::AssignTo(Dest);
}

// ---- bitmap --------------------------------------------------------------------------

TBitmap::TBitmap() : FCanvas(std::make_unique<TCanvas>(*this)) {}

// Delegating first creates the canvas; since that constructor has then completed, the destructor
// still runs if SetSize throws.
TBitmap::TBitmap(int32_t W, int32_t H) : TBitmap() { SetSize(W, H); }

TBitmap::~TBitmap() = default;

int32_t TBitmap::BitsPerPixel() const { return BitsOf(FPixelFormat); }

// Keeps the top left part common to both sizes and zeroes the rest. Negative sizes count as 0. The
// members change only after the new buffer is filled, so a throw leaves the bitmap as it was.
void TBitmap::SetSize(int32_t W, int32_t H) {
    W = std::max(W, 0);
    H = std::max(H, 0);
    if (W == FWidth && H == FHeight) return;
    int32_t stride = StrideOf(W, FPixelFormat);
    int64_t bytes = static_cast<int64_t>(stride) * H;
    if (stride < 0 || bytes > kMaxBitmapBytes)
        throw EOutOfResources("Bitmap of " + std::to_string(W) + " x " + std::to_string(H) + " pixels is too large");
    std::vector<uint8_t> bits(static_cast<size_t>(bytes), 0);
    int32_t commonW = std::min(W, FWidth);
    // Without a common column there is nothing to copy, so the rows are not visited at all.
    int32_t commonH = commonW > 0 ? std::min(H, FHeight) : 0;
    for (int32_t y = 0; y < commonH; ++y) {
        const uint8_t* src = FBits.data() + static_cast<size_t>(y) * FStride;
        uint8_t* dst = bits.data() + static_cast<size_t>(y) * stride;
        if (BitsOf(FPixelFormat) >= 8) {
            std::memcpy(dst, src, static_cast<size_t>(commonW) * (BitsOf(FPixelFormat) / 8));
        } else {
            // Several pixels share a byte here. Copying whole bytes would carry pixels beyond the
            // common width into the padding, where a later widening would show them.
            for (int32_t x = 0; x < commonW; ++x) WritePixel(dst, x, FPixelFormat, ReadPixel(src, x, FPixelFormat));
        }
    }
    FBits = std::move(bits);
    FWidth = W;
    FHeight = H;
    FStride = stride;
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
    if (Value == pfCustom) throw EInvalidGraphic("Custom pixel formats are not supported");
    if (Value == FPixelFormat) return;
    int32_t stride = StrideOf(FWidth, Value);
    int64_t bytes = static_cast<int64_t>(stride) * FHeight;
    if (bytes > kMaxBitmapBytes)
        throw EOutOfResources("Bitmap of " + std::to_string(FWidth) + " x " + std::to_string(FHeight) +
                              " pixels is too large");
    std::vector<uint8_t> bits(static_cast<size_t>(bytes), 0);
    // pfDevice and pf24bit share one layout and stride, so whole rows can be copied, padding
    // included.
    bool sameLayout = BitsOf(Value) == 24 && BitsOf(FPixelFormat) == 24;
    for (int32_t y = 0; y < FHeight; ++y) {
        const uint8_t* src = FBits.data() + static_cast<size_t>(y) * FStride;
        uint8_t* dst = bits.data() + static_cast<size_t>(y) * stride;
        if (sameLayout) {
            std::memcpy(dst, src, static_cast<size_t>(stride));
        } else if (FPixelFormat == pf32bit && BitsOf(Value) == 24) {
            // Both layouts begin with blue, green, red; the alpha byte is dropped, not blended in.
            for (int32_t x = 0; x < FWidth; ++x) std::memcpy(dst + 3 * x, src + 4 * x, 3);
        } else if (BitsOf(FPixelFormat) == 24 && Value == pf32bit) {
            for (int32_t x = 0; x < FWidth; ++x) {
                std::memcpy(dst + 4 * x, src + 3 * x, 3);
                // The 24-bit source has no alpha, so the pixel is made opaque; the buffer's
                // initial 0 would mean fully transparent.
                dst[4 * x + 3] = 255;
            }
        } else {
            for (int32_t x = 0; x < FWidth; ++x) WritePixel(dst, x, Value, ReadPixel(src, x, FPixelFormat));
        }
    }
    FBits = std::move(bits);
    FStride = stride;
    FPixelFormat = Value;
}

// Row 0 is the start of the buffer. The pointer is good until SetSize, SetPixelFormat or Assign
// replaces the pixels, so fetch it again after those.
uint8_t* TBitmap::ScanLine(int32_t Row) {
    if (Row < 0 || Row >= FHeight) throw EInvalidGraphic("Scan line index " + std::to_string(Row) + " out of range");
    return FBits.data() + static_cast<size_t>(Row) * FStride;
}

const uint8_t* TBitmap::ScanLine(int32_t Row) const { return const_cast<TBitmap*>(this)->ScanLine(Row); }

TCanvas& TBitmap::Canvas() const { return *FCanvas; }

// Copies the pixels with their format. FCanvas is left alone: it holds a reference to its own
// bitmap, and it keeps its pen, brush and font.
void TBitmap::Assign(const TPersistent* Source) {
    if (Source == this) return;
    if (Source == nullptr) {
        SetSize(0, 0);
        return;
    }
    if (auto* b = dynamic_cast<const TBitmap*>(Source)) {
        FWidth = b->FWidth;
        FHeight = b->FHeight;
        FStride = b->FStride;
        FPixelFormat = b->FPixelFormat;
        FBits = b->FBits;
        return;
    }
    TGraphic::Assign(Source);
}

void TBitmap::Draw(TCanvas& Canvas, const TRect& Dest) const {
    StretchBitmap(Canvas.Bitmap(), Dest, *this, Rect(0, 0, FWidth, FHeight), COLORONCOLOR);
}

TColor TBitmap::GetPixelColor(int32_t X, int32_t Y) const {
    // Outside the bitmap the answer is black, which the caller cannot tell from a black pixel.
    if (X < 0 || Y < 0 || X >= FWidth || Y >= FHeight) return clBlack;
    return ReadPixel(FBits.data() + static_cast<size_t>(Y) * FStride, X, FPixelFormat);
}

void TBitmap::SetPixelColor(int32_t X, int32_t Y, TColor RGB) {
    // Points outside are ignored; PlotPen, FrameRect and the patterned lines rely on this as their
    // clipping.
    if (X < 0 || Y < 0 || X >= FWidth || Y >= FHeight) return;
    WritePixel(FBits.data() + static_cast<size_t>(Y) * FStride, X, FPixelFormat, RGB);
}

// ---- canvas --------------------------------------------------------------------------

TCanvas::TCanvas(TBitmap& Target) : FTarget(Target) {}

// Fills the pixels from X1 up to but not including X2. The span is clipped here and a reversed one
// draws nothing, so callers may pass coordinates off the bitmap.
void TCanvas::FillSpan(int32_t Y, int32_t X1, int32_t X2, TColor RGB) {
    if (Y < 0 || Y >= FTarget.Height()) return;
    X1 = std::max(X1, 0);
    X2 = std::min(X2, FTarget.Width());
    if (X1 >= X2) return;
    uint8_t* row = FTarget.ScanLine(Y);
    TPixelFormat format = FTarget.PixelFormat();
    // The common 24-bit case splits the colour once instead of in WritePixel for every pixel.
    if (format == pfDevice || format == pf24bit) {
        uint8_t b = BlueOf(RGB), g = GreenOf(RGB), r = RedOf(RGB);
        for (int32_t x = X1; x < X2; ++x) {
            row[3 * x] = b;
            row[3 * x + 1] = g;
            row[3 * x + 2] = r;
        }
        return;
    }
    for (int32_t x = X1; x < X2; ++x) WritePixel(row, x, format, RGB);
}

void TCanvas::BlendPixel(int32_t X, int32_t Y, TColor RGB, uint8_t Coverage) {
    if (X < 0 || Y < 0 || X >= FTarget.Width() || Y >= FTarget.Height() || Coverage == 0) return;
    if (Coverage == 255) {
        FTarget.SetPixelColor(X, Y, RGB);
        return;
    }
    TColor old = FTarget.GetPixelColor(X, Y);
    // Weighted mean of new and old, with 127 to round: 255 over 0 at coverage 128 gives (32640 +
    // 127) / 255 = 128. Coverage 255 would give the new colour itself, which is why it skips the
    // read above.
    auto mix = [Coverage](int a, int b) { return (a * Coverage + b * (255 - Coverage) + 127) / 255; };
    FTarget.SetPixelColor(
        X, Y, MakeColor(mix(RedOf(RGB), RedOf(old)), mix(GreenOf(RGB), GreenOf(old)), mix(BlueOf(RGB), BlueOf(old))));
}

// One point of a pen: a square of the pen's width centred on the point.
void TCanvas::PlotPen(int32_t X, int32_t Y, TColor RGB) {
    int32_t w = FPen.Width();
    if (w <= 1) {
        FTarget.SetPixelColor(X, Y, RGB);
        return;
    }
    // An even width has no middle pixel and reaches one further right and down: width 4 covers X -
    // 1 to X + 2, width 3 covers X - 1 to X + 1.
    int32_t x0 = X - (w - 1) / 2;
    int32_t y0 = Y - (w - 1) / 2;
    for (int32_t y = y0; y < y0 + w; ++y) FillSpan(y, x0, x0 + w, RGB);
}

// With IncludeEnd false the last point is left to the segment that starts there, so joined
// segments do not plot their corners twice; a line of length 0 then draws nothing.
void TCanvas::DrawPenLine(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2, bool IncludeEnd) {
    if (FPen.Style() == psClear) return;
    TColor penColor = ColorToRGB(FPen.Color());
    // Patterns apply to pens up to one pixel wide; a wider pen draws a solid line whatever its
    // style. Gaps take the brush colour if the brush is solid, else the background stays.
    const TPenPattern* pattern = FPen.Width() <= 1 ? PatternOf(FPen.Style()) : nullptr;
    bool paintGaps = FBrush.Style() == bsSolid;
    TColor gapColor = ColorToRGB(FBrush.Color());

    // Pixel i of the line steps i along the major axis and i * minor / major, rounded
    // with halves toward the start, along the other; only the steps whose major coordinate can reach the bitmap are
    // walked, so a line far longer than the bitmap costs no more than one across it.
    const int64_t dx = int64_t{X2} - X1, dy = int64_t{Y2} - Y1;
    // Worked out in 64 bits, because the distance between two 32-bit coordinates may not fit in
    // 32.
    const int64_t adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    const bool xMajor = adx >= ady;
    const int64_t major = xMajor ? adx : ady, minor = xMajor ? ady : adx;
    const int64_t majorSign = (xMajor ? dx : dy) < 0 ? -1 : 1;
    const int64_t minorSign = (xMajor ? dy : dx) < 0 ? -1 : 1;
    const int64_t start = xMajor ? X1 : Y1, minorStart = xMajor ? Y1 : X1;
    const int64_t extent = xMajor ? FTarget.Width() : FTarget.Height();
    // A point just outside the bitmap still matters when the pen's square reaches in, so the
    // limits are widened by the pen's width.
    const int64_t margin = FPen.Width();
    const int64_t steps = major + (IncludeEnd ? 1 : 0);

    // Turns the visible range into step numbers. From start 500 going down, with extent 100 and
    // margin 1, first = 500 - 101 + 1 = 400 (coordinate 100) and last = 502, so step 501
    // (coordinate -1) is the final one.
    int64_t first = 0, last = steps;  // [first, last)
    if (majorSign > 0) {
        first = std::max(first, -margin - start);
        last = std::min(last, extent + margin - start);
    } else {
        first = std::max(first, start - (extent + margin) + 1);
        last = std::min(last, start + margin + 1);
    }
    for (int64_t i = first; i < last; ++i) {
        // For dx = 4, dy = 2 steps 1 to 4 give 7/8, 11/8, 15/8 and 19/8, so offsets 0, 1, 1, 2:
        // the halves 0.5 and 1.5 go down. The product of two such distances can exceed 64 bits,
        // hence __int128.
        int64_t offset = major == 0 ? 0
                                    : static_cast<int64_t>((static_cast<__int128>(2) * i * minor + major - 1) /
                                                           (static_cast<__int128>(2) * major));
        int64_t a = start + majorSign * i, b = minorStart + minorSign * offset;
        int64_t x = xMajor ? a : b, y = xMajor ? b : a;
        if (x < -margin || y < -margin || x >= FTarget.Width() + margin || y >= FTarget.Height() + margin) continue;
        int32_t px = static_cast<int32_t>(x), py = static_cast<int32_t>(y);
        if (pattern == nullptr) {
            PlotPen(px, py, penColor);
        } else if (PatternOn(*pattern, FPatternPos + i)) {
            FTarget.SetPixelColor(px, py, penColor);
        } else if (paintGaps) {
            FTarget.SetPixelColor(px, py, gapColor);
        }
    }
    // Counts the full length, skipped steps included, so the pattern runs on into the next segment
    // and does not shift when part of the line is off the bitmap.
    FPatternPos += steps;
}

void TCanvas::LineTo(int32_t X, int32_t Y) {
    // The end pixel is left out; a following LineTo starts there and draws it.
    DrawPenLine(FPenPos.X, FPenPos.Y, X, Y, false);
    FPenPos = Point(X, Y);
}

void TCanvas::FillRect(const TRect& R) {
    if (FBrush.Style() == bsClear) return;
    TRect r;
    if (!IntersectRect(r, R, ClipRect())) return;
    TColor c = ColorToRGB(FBrush.Color());
    for (int32_t y = r.Top; y < r.Bottom; ++y) FillSpan(y, r.Left, r.Right, c);
}

void TCanvas::FrameRect(const TRect& R) {
    if (FBrush.Style() == bsClear || IsRectEmpty(R)) return;
    TColor c = ColorToRGB(FBrush.Color());
    FillSpan(R.Top, R.Left, R.Right, c);
    FillSpan(R.Bottom - 1, R.Left, R.Right, c);
    // The top and bottom spans already hold the corners. Rows are limited to the bitmap so that a
    // huge rectangle costs no more than the visible part.
    for (int32_t y = std::max(R.Top + 1, 0); y < std::min(R.Bottom - 1, FTarget.Height()); ++y) {
        FTarget.SetPixelColor(R.Left, y, c);
        FTarget.SetPixelColor(R.Right - 1, y, c);
    }
}

void TCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
    if (X2 < X1) std::swap(X1, X2);
    if (Y2 < Y1) std::swap(Y1, Y2);
    if (X1 == X2 || Y1 == Y2) return;
    bool pen = FPen.Style() != psClear;
    int32_t w = pen ? FPen.Width() : 0;
    // The brush fills what the outline leaves free. If the pen is too wide, as 6 in a rectangle 10
    // wide, the edges cross (6 and 4) and nothing is filled.
    FillRect(Rect(X1 + w, Y1 + w, X2 - w, Y2 - w));
    if (!pen) return;
    if (w == 1 && PatternOf(FPen.Style()) != nullptr) {
        // Every patterned rectangle starts with a dash at its top left corner; the pattern then
        // runs on round the four sides, each leaving its end pixel to the next.
        FPatternPos = 0;
        DrawPenLine(X1, Y1, X2 - 1, Y1, false);
        DrawPenLine(X2 - 1, Y1, X2 - 1, Y2 - 1, false);
        DrawPenLine(X2 - 1, Y2 - 1, X1, Y2 - 1, false);
        DrawPenLine(X1, Y2 - 1, X1, Y1, false);
        // A rectangle one pixel wide or high has a path of length 0 somewhere; its last
        // pixel is then never the start of a segment.
        if (X2 - X1 == 1 || Y2 - Y1 == 1) DrawPenLine(X1, Y1, X2 - 1, Y2 - 1, true);
        return;
    }
    // A solid outline w pixels wide, inside the rectangle.
    TColor c = ColorToRGB(FPen.Color());
    for (int32_t y = Y1; y < Y2; ++y) {
        if (y < Y1 + w || y >= Y2 - w) {
            FillSpan(y, X1, X2, c);
        } else {
            // The limits keep a pen wider than the rectangle from painting outside it.
            FillSpan(y, X1, std::min(X1 + w, X2), c);
            FillSpan(y, std::max(X2 - w, X1), X2, c);
        }
    }
}

void TCanvas::Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
    if (X2 < X1) std::swap(X1, X2);
    if (Y2 < Y1) std::swap(Y1, Y2);
    if (X1 == X2 || Y1 == Y2) return;
    // The ellipse inscribed in the rectangle's area; a pixel belongs to it when its centre
    // lies inside. The outline is the ring of pixels within the pen's width of the edge.
    double cx = (static_cast<double>(X1) + X2) / 2, cy = (static_cast<double>(Y1) + Y2) / 2;
    double a = (static_cast<double>(X2) - X1) / 2, b = (static_cast<double>(Y2) - Y1) / 2;
    auto inside = [&](int64_t x, int64_t y) {
        // Tests the pixel's centre. In a 4 x 4 area pixel (0, 0) gives 0.75² + 0.75² = 1.125 and
        // is outside, while (1, 0) gives 0.625 and is inside. The early return above keeps a and b
        // from being 0.
        double u = (x + 0.5 - cx) / a, v = (y + 0.5 - cy) / b;
        return u * u + v * v <= 1.0;
    };
    bool pen = FPen.Style() != psClear;
    bool brush = FBrush.Style() == bsSolid;
    int32_t w = FPen.Width();
    TColor penColor = ColorToRGB(FPen.Color());
    TColor brushColor = ColorToRGB(FBrush.Color());
    int32_t top = std::max(Y1, 0), bottom = std::min(Y2, FTarget.Height());
    int32_t left = std::max(X1, 0), right = std::min(X2, FTarget.Width());
    for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x) {
            if (!inside(x, y)) continue;
            // A pixel is outline when the one w steps left, right, up or down falls outside. The
            // steps are taken in 64 bits so that a wide pen cannot overflow them.
            bool edge = !inside(int64_t{x} - w, y) || !inside(int64_t{x} + w, y) || !inside(x, int64_t{y} - w) ||
                        !inside(x, int64_t{y} + w);
            // Without a pen the edge pixels fall through to the brush, so the fill reaches the
            // full shape. Pen patterns are not used here: a patterned pen gives a solid ring.
            if (edge && pen) FTarget.SetPixelColor(x, y, penColor);
            else if (brush) FTarget.SetPixelColor(x, y, brushColor);
        }
    }
}

void TCanvas::Polygon(const TPoint* Points, int32_t Count) {
    if (Points == nullptr || Count <= 0) return;
    if (FBrush.Style() == bsSolid && Count >= 3) {
        int32_t minY = Points[0].Y, maxY = Points[0].Y;
        for (int32_t i = 1; i < Count; ++i) {
            minY = std::min(minY, Points[i].Y);
            maxY = std::max(maxY, Points[i].Y);
        }
        minY = std::max(minY, 0);
        maxY = std::min(maxY, FTarget.Height() - 1);
        TColor c = ColorToRGB(FBrush.Color());
        std::vector<double> xs;
        for (int32_t y = minY; y <= maxY; ++y) {
            // Rows are sampled at their centre, y + 0.5. Corners have whole coordinates, so a
            // sample line never runs through one.
            double yc = y + 0.5;
            xs.clear();
            for (int32_t i = 0; i < Count; ++i) {
                const TPoint& p = Points[i];
                const TPoint& q = Points[(i + 1) % Count];
                // True when the edge crosses the sample line in either direction. A horizontal
                // edge fails both tests, which keeps the division below from dividing by 0.
                if ((p.Y <= yc && yc < q.Y) || (q.Y <= yc && yc < p.Y)) {
                    xs.push_back(p.X +
                                 (yc - p.Y) * (static_cast<double>(q.X) - p.X) / (static_cast<double>(q.Y) - p.Y));
                }
            }
            // A closed outline crosses the line an even number of times, so sorted crossings pair
            // up as entry and exit, and areas covered twice stay unfilled. For the triangle (0,0),
            // (4,0), (0,4) row 1 crosses at 0 and 2.5 and fills pixels 0 and 1.
            std::sort(xs.begin(), xs.end());
            for (size_t i = 0; i + 1 < xs.size(); i += 2) {
                // Pixels whose centre lies in [xs[i], xs[i+1]).
                double from = std::ceil(xs[i] - 0.5), to = std::ceil(xs[i + 1] - 0.5);
                from = std::max(from, -1.0);
                to = std::min(to, static_cast<double>(FTarget.Width()) + 1);
                FillSpan(y, static_cast<int32_t>(from), static_cast<int32_t>(to), c);
            }
        }
    }
    if (FPen.Style() == psClear) return;
    FPatternPos = 0;
    // A single point has length 0, so it needs IncludeEnd to be drawn at all.
    if (Count == 1) {
        DrawPenLine(Points[0].X, Points[0].Y, Points[0].X, Points[0].Y, true);
        return;
    }
    // The last edge returns to the first point. Two points give a line there and back: from (0,0)
    // to (3,0) the first edge draws 0 to 2 and the second 3 to 1, so both ends appear.
    for (int32_t i = 0; i < Count; ++i) {
        const TPoint& p = Points[i];
        const TPoint& q = Points[(i + 1) % Count];
        DrawPenLine(p.X, p.Y, q.X, q.Y, false);
    }
}

// ---- text ----------------------------------------------------------------------------

int32_t TCanvas::TextWidth(std::string_view Text) { return TextAdvance(FFont, Text); }

// The height depends on the font alone; empty text and text with line breaks get one line's height
// too.
int32_t TCanvas::TextHeight(std::string_view /*Text*/) { return TextMetrics(FFont).Height; }

TSize TCanvas::TextExtent(std::string_view Text) { return TSize{TextWidth(Text), TextHeight(Text)}; }

void TCanvas::TextOut(int32_t X, int32_t Y, std::string_view Text) {
    TSize extent = TextExtent(Text);
    FillRect(Bounds(X, Y, extent.cx, extent.cy));
    TColor c = ColorToRGB(FFont.Color());
    RenderText(FFont, Text, X, Y, [&](int32_t px, int32_t py, uint8_t coverage) { BlendPixel(px, py, c, coverage); });
    // The pen position moves to the right end of the text at the same Y, where a following LineTo
    // starts.
    FPenPos = Point(X + extent.cx, Y);
}

// Strips the accelerator marks, splits into lines, measures, shortens where asked and then paints.
// The result is the height of all lines, even when R cuts some off.
int32_t TCanvas::DrawText(TRect& R, std::string_view Text, uint32_t Flags) {
    std::string text = (Flags & DT_NOPREFIX) ? std::string(Text) : StripPrefixes(Text);
    std::vector<std::string> lines;
    if (Flags & DT_SINGLELINE) {
        lines.push_back(text);
    } else {
        size_t start = 0;
        // "a\r\nb\n" gives "a", "b" and an empty third line; empty text gives one empty line, so
        // the height is at least one line's.
        while (true) {
            size_t nl = text.find('\n', start);
            std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    int32_t lineHeight = TextMetrics(FFont).Height;
    int32_t totalHeight = lineHeight * static_cast<int32_t>(lines.size());

    // Measuring only: moves the right and bottom edges of R and paints nothing. It returns before
    // the ellipsis step, so the width is that of the full lines.
    if (Flags & DT_CALCRECT) {
        int32_t widest = 0;
        for (const std::string& line : lines) widest = std::max(widest, TextAdvance(FFont, line));
        R.Right = R.Left + widest;
        R.Bottom = R.Top + totalHeight;
        return totalHeight;
    }

    int32_t available = R.Width();
    if (Flags & DT_END_ELLIPSIS) {
        static constexpr std::string_view kEllipsis = "...";
        for (std::string& line : lines) {
            if (TextAdvance(FFont, line) <= available) continue;
            // The longest start of the line (whole characters) that fits with the ellipsis;
            // widths grow with the length, so a binary search over the character starts finds it.
            std::vector<size_t> starts;
            // Collects the possible cut points from the back, so that no UTF-8 character is split.
            // The full length is not among them, as the whole line is known not to fit.
            for (size_t end = line.size(); end > 0;) {
                end = PreviousCodePointStart(line, end);
                starts.push_back(end);
            }
            std::reverse(starts.begin(), starts.end());  // starts[0] == 0
            size_t low = 0, high = starts.size() - 1;    // starts[low] is known to be the best so far
            while (low < high) {
                // Rounds up on purpose: with low = 2 and high = 3 rounding down would give mid =
                // 2, and low = mid would repeat for ever.
                size_t mid = (low + high + 1) / 2;
                if (TextAdvance(FFont, line.substr(0, starts[mid]) + std::string(kEllipsis)) <= available) low = mid;
                else high = mid - 1;
            }
            // When not even one character fits, low is 0 and the ellipsis stands alone, even if it
            // is wider than R; painting clips it.
            line = line.substr(0, starts[low]) + std::string(kEllipsis);
        }
    }

    int32_t y = R.Top;
    // Centring works with DT_SINGLELINE only. A line taller than R starts above it: height 10 with
    // line height 16 gives R.Top - 3, and the clip cuts both ends.
    if ((Flags & DT_SINGLELINE) && (Flags & DT_VCENTER)) y = R.Top + (R.Height() - lineHeight) / 2;
    TRect clip;
    if (!IntersectRect(clip, R, ClipRect())) return totalHeight;
    TColor c = ColorToRGB(FFont.Color());
    TColor brushColor = ColorToRGB(FBrush.Color());
    for (const std::string& line : lines) {
        int32_t width = TextAdvance(FFont, line);
        int32_t x = R.Left;
        // DT_CENTER wins when DT_RIGHT is set as well.
        if (Flags & DT_CENTER) x = R.Left + (available - width) / 2;
        else if (Flags & DT_RIGHT) x = R.Right - width;
        // The background is painted behind each line's own text, not over the whole of R.
        if (FBrush.Style() == bsSolid) {
            TRect cell;
            if (IntersectRect(cell, Bounds(x, y, width, lineHeight), clip))
                for (int32_t row = cell.Top; row < cell.Bottom; ++row) FillSpan(row, cell.Left, cell.Right, brushColor);
        }
        // Glyph pixels are tested one by one against the clip, since BlendPixel by itself stops
        // only at the bitmap's edge and not at R.
        RenderText(FFont, line, x, y, [&](int32_t px, int32_t py, uint8_t coverage) {
            if (PtInRect(clip, Point(px, py))) BlendPixel(px, py, c, coverage);
        });
        y += lineHeight;
    }
    return totalHeight;
}

// ---- graphics on the canvas ----------------------------------------------------------

void TCanvas::Draw(int32_t X, int32_t Y, const TGraphic& Graphic) {
    // An empty graphic has nothing to show, so its Draw is not called from here.
    if (Graphic.Empty()) return;
    Graphic.Draw(*this, Bounds(X, Y, Graphic.Width(), Graphic.Height()));
}

void TCanvas::StretchDraw(const TRect& R, const TGraphic& Graphic) {
    if (Graphic.Empty()) return;
    Graphic.Draw(*this, R);
}

void TCanvas::CopyRect(const TRect& Dest, TCanvas& Source, const TRect& SourceRect) {
    StretchBlt(*this, Dest, Source, SourceRect, COLORONCOLOR);
}

}  // namespace orbusta
