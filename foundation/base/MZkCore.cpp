// Drawing, rectangle, resolution and colour helpers.
#include "foundation/base/MZkCore.h"

#include <algorithm>
#include <cmath>

#include "platform/vcl/BitBlt.h"
#include "platform/vcl/Screen.h"

namespace orbusta {

namespace {

// Nearest integer, halves to the even neighbour (the processor's default rounding).
int64_t RoundEven(double Value) { return static_cast<int64_t>(std::nearbyint(Value)); }

uint8_t WeightToByte(double Weight) {
    return static_cast<uint8_t>(std::clamp<int64_t>(RoundEven(Weight * 255.0), 0, 255));
}

// The two weights add up to 255 but the sum is divided by 256, so a non-zero channel mixed with
// itself drops by one: 100 over 100 gives 25500 / 256 = 99.
int32_t Mix(int32_t A, int32_t C1, int32_t C2) { return (A * C1 + (255 - A) * C2) / 256; }

// A reported dpi of zero or less is replaced by the default, because ZkConvertTo96DPI divides by
// this result.
int32_t ResolutionOf(const TControl* Control) {
    int32_t dpi = Control != nullptr ? Control->CurrentPPI() : Screen().PixelsPerInch();
    return dpi > 0 ? dpi : TScreen::kDefaultPixelsPerInch;
}

// The 0..240 hue, luminance and saturation model.
constexpr int32_t kHlsMax = 240;
constexpr int32_t kRgbMax = 255;
constexpr int32_t kUndefinedHue = kHlsMax * 2 / 3;  // 160: the hue of greys

struct THls {
    int32_t H = 0;
    int32_t L = 0;
    int32_t S = 0;
};

// Works on integers truncated after adding half the divisor, so a round trip through HlsToRgb can
// move a channel slightly. Pure red (255, 0, 0) gives L = 61455 / 510 = 120, S = 240 and H = 40 -
// 40 = 0.
THls RgbToHls(int32_t R, int32_t G, int32_t B) {
    const int32_t mx = std::max({R, G, B});
    const int32_t mn = std::min({R, G, B});
    THls hls;
    hls.L = static_cast<int32_t>(std::trunc(((mx + mn) * double{kHlsMax} + kRgbMax) / (2.0 * kRgbMax)));
    // Greys must leave here: range is 0 for them, and the saturation divisors below are 0 for
    // black and for white.
    if (mx == mn) {
        hls.S = 0;
        hls.H = kUndefinedHue;
        return hls;
    }
    const double range = mx - mn;
    if (hls.L <= kHlsMax / 2) hls.S = static_cast<int32_t>(std::trunc((range * kHlsMax + (mx + mn) / 2.0) / (mx + mn)));
    else
        hls.S = static_cast<int32_t>(
            std::trunc((range * kHlsMax + (2.0 * kRgbMax - mx - mn) / 2.0) / (2.0 * kRgbMax - mx - mn)));
    // Distance of a channel from the largest one, scaled to 0..40, a sixth of the hue circle. The
    // largest channel itself gives 0.
    auto delta = [&](int32_t c) {
        return static_cast<int32_t>(std::trunc(((mx - c) * (kHlsMax / 6.0) + range / 2.0) / range));
    };
    const int32_t dr = delta(R), dg = delta(G), db = delta(B);
    // The largest channel picks the base hue (red 0, green 80, blue 160) and the other two shift
    // it by at most 40 either way. On a tie red goes before green, and green before blue.
    if (R == mx) hls.H = db - dg;
    else if (G == mx) hls.H = kHlsMax / 3 + dr - db;
    else hls.H = 2 * kHlsMax / 3 + dg - dr;
    // Only the red case can fall below 0: (255, 0, 128) gives 20 - 40 = -20, which wraps to 220.
    if (hls.H < 0) hls.H += kHlsMax;
    if (hls.H > kHlsMax) hls.H -= kHlsMax;
    return hls;
}

// Value of one channel on the 0..240 scale: it rises from M1 to M2 over hues 0..40, stays at M2 up
// to 120, falls back until 160 and is M1 for the rest. One wrap is enough, since callers pass a
// hue at most 80 outside the circle.
double HueToRgb(double M1, double M2, double H) {
    if (H < 0) H += kHlsMax;
    if (H > kHlsMax) H -= kHlsMax;
    double v;
    if (H < kHlsMax / 6.0) v = M1 + ((M2 - M1) * H + kHlsMax / 12.0) / (kHlsMax / 6.0);
    else if (H < kHlsMax / 2.0) v = M2;
    else if (H < kHlsMax * 2 / 3.0) v = M1 + ((M2 - M1) * (kHlsMax * 2 / 3.0 - H) + kHlsMax / 12.0) / (kHlsMax / 6.0);
    else v = M1;
    return static_cast<double>(RoundEven(v));
}

TColor HlsToRgb(int32_t H, int32_t L, int32_t S) {
    // The clamp is needed even for ordinary colours: a full channel of 240 scales to 255.5, rounds
    // to 256 and would spill into the neighbouring channel's bits. It also turns luminances above
    // 240 into white.
    auto channel = [](double v) { return static_cast<int32_t>(std::clamp<int64_t>(RoundEven(v), 0, kRgbMax)); };
    if (S == 0) {
        int32_t grey = channel(L * double{kRgbMax} / kHlsMax);
        return grey | (grey << 8) | (grey << 16);
    }
    // m2 and m1 are the highest and lowest channel levels, placed evenly around L. For pure red (L
    // 120, S 240) they are 240.5 and -0.5.
    const double m2 = L <= kHlsMax / 2 ? (L * double(kHlsMax + S) + kHlsMax / 2.0) / kHlsMax
                                       : L + S - (double(L) * S + kHlsMax / 2.0) / kHlsMax;
    const double m1 = 2.0 * L - m2;
    auto scaled = [&](double h) { return channel((HueToRgb(m1, m2, h) * kRgbMax + kHlsMax / 2.0) / kHlsMax); };
    // The three channels read the same hue curve, red a third of the circle ahead of green and
    // blue a third behind.
    const int32_t r = scaled(H + kHlsMax / 3.0);
    const int32_t g = scaled(H);
    const int32_t b = scaled(H - kHlsMax / 3.0);
    return r | (g << 8) | (b << 16);
}

}  // namespace

// ---- canvas drawing and settings ----

void ZkMDrawText(TCanvas& Canvas, const TRect& Rect, std::string_view Text, bool VCenter) {
    // DrawText gets a copy, so the caller's rectangle cannot change. DT_NOPREFIX keeps an
    // ampersand as a visible character instead of an underline mark.
    TRect r = Rect;
    uint32_t flags = DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS | (VCenter ? DT_VCENTER : 0u);
    Canvas.Brush().SetStyle(bsClear);
    Canvas.DrawText(r, Text, flags);
    Canvas.Brush().SetStyle(bsSolid);
}

void ZkMSetFontName(TCanvas& Canvas, const std::string& Name) { Canvas.Font().SetName(Name); }
void ZkMSetFontColor(TCanvas& Canvas, TColor Color) { Canvas.Font().SetColor(Color); }

void ZkMSetFont(TCanvas& Canvas, const TFont& Font, TColor Color) {
    Canvas.Font().Assign(&Font);
    // Must follow Assign, which brings along the colour of the source font.
    Canvas.Font().SetColor(Color);
}

void ZkMSetCharset(TFont& Font, TFontCharset Charset) { Font.SetCharset(Charset); }
void ZkMSetBrushColor(TCanvas& Canvas, TColor Color) { Canvas.Brush().SetColor(Color); }
void ZkMSetPenColor(TCanvas& Canvas, TColor Color) { Canvas.Pen().SetColor(Color); }
void ZkMSetPenThickness(TCanvas& Canvas, int32_t Width) { Canvas.Pen().SetWidth(Width); }

void ZkMSetPenStyle(TCanvas& Canvas, TZkMPenStyle Style) {
    static constexpr TPenStyle kStyles[] = {psClear, psSolid, psDot, psDashDot, psDashDotDot};
    // The table follows the order of TZkMPenStyle; a value past its end leaves the pen as it was.
    if (Style < std::size(kStyles)) Canvas.Pen().SetStyle(kStyles[Style]);
}

void ZkMSetBrushStyle(TCanvas& Canvas, TZkMBrushStyle Style) {
    Canvas.Brush().SetStyle(Style == zkmbsNone ? bsClear : bsSolid);
}

void ZkMDrawRect(TCanvas& Canvas, const TRect& Rect) { Canvas.FrameRect(Rect); }
void ZkMRectangle(TCanvas& Canvas, const TRect& Rect) { Canvas.Rectangle(Rect); }
void ZkMFillRect(TCanvas& Canvas, const TRect& Rect) { Canvas.FillRect(Rect); }

// Right and Bottom lie just outside the rectangle, hence the - 1: for (0, 0, 10, 5) the frame runs
// along columns 0 and 9 and rows 0 and 4.
void ZkMDrawFrame(TCanvas& Canvas, const TRect& Rect) {
    Canvas.MoveTo(Rect.Left, Rect.Top);
    Canvas.LineTo(Rect.Right - 1, Rect.Top);
    Canvas.LineTo(Rect.Right - 1, Rect.Bottom - 1);
    Canvas.LineTo(Rect.Left, Rect.Bottom - 1);
    Canvas.LineTo(Rect.Left, Rect.Top);
}

void ZkMDrawLine(TCanvas& Canvas, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
    Canvas.MoveTo(X1, Y1);
    Canvas.LineTo(X2, Y2);
}

void ZkMEllipse(TCanvas& Canvas, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) { Canvas.Ellipse(X1, Y1, X2, Y2); }

void ZkMDrawPolygon(TCanvas& Canvas, const TPoint* Points, int32_t Count) { Canvas.Polygon(Points, Count); }

void ZkMSetPixel(int32_t X, int32_t Y, TColor Color, TCanvas& Canvas) { Canvas.SetPixel(X, Y, Color); }

TColor ZkMGetPixel(int32_t X, int32_t Y, TCanvas& Canvas) { return Canvas.Pixels(X, Y); }

void ZkMSetMixerPixel(int32_t X, int32_t Y, double Weight, TCanvas& Canvas) {
    // The pen may hold a system colour, so it is resolved to plain RGB before its bytes are mixed.
    // The result depends on the pixel already there, so drawing the same point twice strengthens
    // the pen colour.
    Canvas.SetPixel(X, Y, MixerColors(ColorToRGB(Canvas.Pen().Color()), Canvas.Pixels(X, Y), Weight));
}

void ZkMStretchDraw(TCanvas& Canvas, const TRect& Rect, const TBitmap& Bitmap, TZkMBitmapScaleQuality Quality) {
    // The qualified name is needed because the parameter Rect hides the function of that name.
    StretchBlt(Canvas, Rect, Bitmap.Canvas(), orbusta::Rect(0, 0, Bitmap.Width(), Bitmap.Height()),
               Quality == zkmbsqLow ? COLORONCOLOR : HALFTONE);
}

void ZkMDrawBitmap(TCanvas& Canvas, int32_t X, int32_t Y, const TBitmap& Bitmap, const TControl* /*Control*/) {
    BitBlt(Canvas, X, Y, Bitmap.Width(), Bitmap.Height(), Bitmap.Canvas(), 0, 0);
}

bool ZkMGetWindowRect(THandle Handle, TRect& Rect) { return GetWindowRect(Handle, Rect); }

// ---- rectangles ----

void ZkMUnionRect(TRect& Dst, const TRect& R1, const TRect& R2) { UnionRect(Dst, R1, R2); }

bool ZkMIntersectRect(TRect& Dst, const TRect& R1, const TRect& R2) { return IntersectRect(Dst, R1, R2); }

bool ZkMIsRectEmptyEx(const TRect& R) {
    return R.Right < R.Left || R.Bottom < R.Top || (R.Right == R.Left && R.Bottom == R.Top);
}

// Disjoint rectangles give an inverted overlap and so false. Sharing part of an edge counts as
// meeting: 0..10 and 10..20 side by side overlap in zero width but some height. Touching at a
// corner alone does not.
bool ZkMIntersectRectEx2(const TRect& R1, const TRect& R2) {
    TRect r{std::max(R1.Left, R2.Left), std::max(R1.Top, R2.Top), std::min(R1.Right, R2.Right),
            std::min(R1.Bottom, R2.Bottom)};
    return !ZkMIsRectEmptyEx(r);
}

bool ZkMIntersectInflatedRect(TRect& Dst, const TRect& R1, const TRect& R2) {
    // Copies are grown, so R1 and R2 stay unchanged and Dst may be the same object as either.
    TRect a = R1, b = R2;
    InflateRect(a, 1, 1);
    InflateRect(b, 1, 1);
    return IntersectRect(Dst, a, b) && !ZkMIsRectEmptyEx(Dst);
}

void ZkMCheckBounds(TRect& R, int32_t Width, int32_t Height) {
    // The outer max comes last so that a size of 0 yields 0 and not -1. With Width 640, a Right of
    // 700 becomes 639.
    auto clamp = [](int32_t v, int32_t size) { return std::max(0, std::min(v, size - 1)); };
    R.Left = clamp(R.Left, Width);
    R.Right = clamp(R.Right, Width);
    R.Top = clamp(R.Top, Height);
    R.Bottom = clamp(R.Bottom, Height);
}

// Scales the size rather than the right and bottom edges, so equal sizes stay equal wherever they
// lie. Left 1, Right 2 at 1.5 gives Left 2 and width 2, thus Right 4, not the 3 of a scaled edge.
TRect ZkMScaleRect(const TRect& R, double ScaleX, double ScaleY) {
    auto scale = [](int32_t v, double f) {
        return static_cast<int32_t>(std::clamp<int64_t>(RoundEven(v * f), INT32_MIN, INT32_MAX));
    };
    return Bounds(scale(R.Left, ScaleX), scale(R.Top, ScaleY), scale(R.Width(), ScaleX), scale(R.Height(), ScaleY));
}

// ---- resolution ----

int32_t ZkConvertFrom96DPI(int32_t Value, const TControl* Control) {
    // MulDiv multiplies in 64 bits and rounds to nearest: 5 at 120 dpi is 6.25 and becomes 6.
    return MulDiv(Value, ResolutionOf(Control), TScreen::kDefaultPixelsPerInch);
}

int32_t ZkConvertTo96DPI(int32_t Value, const TControl* Control) {
    return MulDiv(Value, TScreen::kDefaultPixelsPerInch, ResolutionOf(Control));
}

TRect ZkConvertRectFrom96DPI(const TRect& R, const TControl* Control) {
    return Bounds(ZkConvertFrom96DPI(R.Left, Control), ZkConvertFrom96DPI(R.Top, Control),
                  ZkConvertFrom96DPI(R.Width(), Control), ZkConvertFrom96DPI(R.Height(), Control));
}

// ---- colours ----

TColor ZkMColorToRGB(TColor Color) { return ColorToRGB(Color); }

TColor zkmRGB(uint8_t R, uint8_t G, uint8_t B, bool SwapRB) {
    return SwapRB ? (B | (G << 8) | (R << 16)) : (R | (G << 8) | (B << 16));
}

uint32_t zkmRGBA(uint8_t R, uint8_t G, uint8_t B, bool SwapRB, uint8_t A) {
    // A is widened to unsigned before the shift, since 128 or more would not fit a signed 32-bit
    // value.
    return static_cast<uint32_t>(zkmRGB(R, G, B, SwapRB)) | (uint32_t{A} << 24);
}

// Reads the low three bytes as they are, so system colours must go through ColorToRGB first; the
// high byte of the result is 0. Alpha 0.5 of 200 over 100 gives (128 * 200 + 127 * 100) / 256 =
// 149.
TColor MixerColors(TColor C1, TColor C2, double Alpha) {
    const int32_t a = WeightToByte(Alpha);
    return Mix(a, ZkMGetRValue(C1), ZkMGetRValue(C2)) | (Mix(a, ZkMGetGValue(C1), ZkMGetGValue(C2)) << 8) |
           (Mix(a, ZkMGetBValue(C1), ZkMGetBValue(C2)) << 16);
}

double GetColorOpacity(uint32_t Color) { return (Color >> 24) / 255.0; }

// Hue and saturation are kept. Red with Factor 0.5 goes from luminance 120 to 60 and comes back as
// (128, 0, 0); black has luminance 0 and stays black for any finite factor.
TColor ZkMChangeColorLuminance(TColor Color, float Factor) {
    const TColor rgb = ColorToRGB(Color);
    const THls hls = RgbToHls(ZkMGetRValue(rgb), ZkMGetGValue(rgb), ZkMGetBValue(rgb));
    // The new luminance is kept in 16 bits; a negative factor gives black, not a wrapped value.
    const int32_t luminance = static_cast<int32_t>(
        std::clamp<int64_t>(RoundEven(static_cast<double>(hls.L) * static_cast<double>(Factor)), 0, 0xFFFF));
    return HlsToRgb(hls.H, luminance, hls.S);
}

}  // namespace orbusta
