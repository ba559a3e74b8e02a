// Small drawing, rectangle, resolution and colour helpers over the class library's
// canvas, in the suite's own vocabulary. Free functions without state: any thread may
// call them on a canvas it holds (under the canvas lock where the bitmap is shared).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/Types.h"
#include "platform/vcl/Colors.h"
#include "platform/vcl/Controls.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

enum TZkMPenStyle : uint8_t { zkmpsClear, zkmpsSolid, zkmpsDot, zkmpsDashDot, zkmpsDashDotDot };
enum TZkMBrushStyle : uint8_t { zkmbsNone, zkmbsSolid };
enum TZkMBitmapScaleQuality : uint8_t { zkmbsqLow, zkmbsqNormal };

using TZkMRect = TRect;
using TZkMPoint = TPoint;

// ---- canvas drawing and settings ----

// One line of text in Rect, clipped, shortened with an ellipsis when too long, optionally
// centred vertically; the text has no background, and the brush is solid afterwards.
void ZkMDrawText(TCanvas& Canvas, const TRect& Rect, std::string_view Text, bool VCenter);
void ZkMSetFontName(TCanvas& Canvas, const std::string& Name);
void ZkMSetFontColor(TCanvas& Canvas, TColor Color);
// The canvas font becomes a copy of Font, then takes Color.
void ZkMSetFont(TCanvas& Canvas, const TFont& Font, TColor Color);
void ZkMSetCharset(TFont& Font, TFontCharset Charset);
void ZkMSetBrushColor(TCanvas& Canvas, TColor Color);
void ZkMSetPenColor(TCanvas& Canvas, TColor Color);
void ZkMSetPenThickness(TCanvas& Canvas, int32_t Width);
void ZkMSetPenStyle(TCanvas& Canvas, TZkMPenStyle Style);
void ZkMSetBrushStyle(TCanvas& Canvas, TZkMBrushStyle Style);
// Outline of Rect in the brush colour.
void ZkMDrawRect(TCanvas& Canvas, const TRect& Rect);
// Pen outline and brush fill.
void ZkMRectangle(TCanvas& Canvas, const TRect& Rect);
void ZkMFillRect(TCanvas& Canvas, const TRect& Rect);
// A one-pixel frame with the pen along the outermost pixels of Rect.
void ZkMDrawFrame(TCanvas& Canvas, const TRect& Rect);
void ZkMDrawLine(TCanvas& Canvas, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
void ZkMEllipse(TCanvas& Canvas, int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
void ZkMDrawPolygon(TCanvas& Canvas, const TPoint* Points, int32_t Count);
void ZkMSetPixel(int32_t X, int32_t Y, TColor Color, TCanvas& Canvas);
TColor ZkMGetPixel(int32_t X, int32_t Y, TCanvas& Canvas);
// The pixel becomes Weight (0..1) of the pen colour over its current colour.
void ZkMSetMixerPixel(int32_t X, int32_t Y, double Weight, TCanvas& Canvas);
// The whole bitmap stretched into Rect: nearest pixel for zkmbsqLow, area average for
// zkmbsqNormal.
void ZkMStretchDraw(TCanvas& Canvas, const TRect& Rect, const TBitmap& Bitmap, TZkMBitmapScaleQuality Quality);
// The whole bitmap copied to (X, Y). Control names the window drawn on; it may be null.
void ZkMDrawBitmap(TCanvas& Canvas, int32_t X, int32_t Y, const TBitmap& Bitmap, const TControl* Control);
bool ZkMGetWindowRect(THandle Handle, TRect& Rect);

// ---- rectangles and points ----

inline TPoint ZkMPoint(int32_t X, int32_t Y) { return Point(X, Y); }
inline TRect ZkMRect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) {
    return Rect(Left, Top, Right, Bottom);
}
inline TRect ZkMBounds(int32_t Left, int32_t Top, int32_t Width, int32_t Height) {
    return Bounds(Left, Top, Width, Height);
}
inline TZkMRect RectToZkMRect(const TRect& R) { return R; }
inline TRect ZkMRectToRect(const TZkMRect& R) { return R; }
void ZkMUnionRect(TRect& Dst, const TRect& R1, const TRect& R2);
bool ZkMIntersectRect(TRect& Dst, const TRect& R1, const TRect& R2);
// Empty when inverted, or when both width and height are 0; a rectangle of zero width
// but some height is not empty.
bool ZkMIsRectEmptyEx(const TRect& R);
bool ZkMIntersectRectEx2(const TRect& R1, const TRect& R2);
// R1 and R2 grown by one pixel on every side and intersected: touching rectangles meet.
bool ZkMIntersectInflatedRect(TRect& Dst, const TRect& R1, const TRect& R2);
// Left and Right into 0 .. Width - 1, Top and Bottom into 0 .. Height - 1 (never below 0).
void ZkMCheckBounds(TRect& R, int32_t Width, int32_t Height);
// Left and width scaled by ScaleX, Top and height by ScaleY, each rounded (halves to even).
TRect ZkMScaleRect(const TRect& R, double ScaleX, double ScaleY);

// ---- screen resolution ----

// Values given at 96 dpi to the resolution of Control (the screen's when null) and back.
int32_t ZkConvertFrom96DPI(int32_t Value, const TControl* Control);
int32_t ZkConvertTo96DPI(int32_t Value, const TControl* Control);
TRect ZkConvertRectFrom96DPI(const TRect& R, const TControl* Control);

// ---- colours ----

TColor ZkMColorToRGB(TColor Color);
inline uint8_t ZkMGetRValue(TColor Color) { return static_cast<uint8_t>(Color & 0xFF); }
inline uint8_t ZkMGetGValue(TColor Color) { return static_cast<uint8_t>((Color >> 8) & 0xFF); }
inline uint8_t ZkMGetBValue(TColor Color) { return static_cast<uint8_t>((Color >> 16) & 0xFF); }
// A class-library colour (red low); with SwapRB a frame pixel value (blue low).
TColor zkmRGB(uint8_t R, uint8_t G, uint8_t B, bool SwapRB = false);
// The same with A in the high byte.
uint32_t zkmRGBA(uint8_t R, uint8_t G, uint8_t B, bool SwapRB, uint8_t A);
// Alpha (0..1) of C1 over C2, channel by channel, divided by 256: full white stays 254.
TColor MixerColors(TColor C1, TColor C2, double Alpha);
// The high byte as 0.0 .. 1.0.
double GetColorOpacity(uint32_t Color);
// The colour with its luminance (0..240 scale) multiplied by Factor.
TColor ZkMChangeColorLuminance(TColor Color, float Factor);

}  // namespace orbusta
