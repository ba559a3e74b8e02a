// Bit-block transfers between canvases: plain copies and stretched copies, nearest pixel
// (colour on colour) or area-averaged (halftone). Callers hold whatever canvas locks their
// bitmaps need; the routines themselves keep no state.
#pragma once

#include <cstdint>

#include "platform/rtl/Types.h"

namespace orbusta {

class TBitmap;
class TCanvas;

enum TStretchBltMode : uint8_t { COLORONCOLOR, HALFTONE };

// Copies the W x H block at (SX, SY) of Source to (X, Y) of Dest. Parts of the block
// outside either bitmap are left alone. Source and Dest may be the same canvas.
// Returns false when nothing could be copied.
bool BitBlt(TCanvas& Dest, int32_t X, int32_t Y, int32_t W, int32_t H, TCanvas& Source, int32_t SX, int32_t SY);

// Copies SourceRect of Source into DestRect of Dest, stretching or shrinking to fit.
// Both rectangles need a positive width and height; returns false otherwise. Colour on
// colour takes the source pixel under each destination pixel's centre; halftone takes the
// area-weighted mean of the source pixels each destination pixel covers, every channel
// rounded exactly, halves up. Only the part of SourceRect inside Source counts; destination
// pixels that cover none of it are left alone. 32-bit destinations get alpha 255.
bool StretchBlt(TCanvas& Dest, const TRect& DestRect, TCanvas& Source, const TRect& SourceRect, TStretchBltMode Mode);

// The same two operations on bitmaps directly, for graphics that paint themselves.
bool CopyBitmapBlock(TBitmap& Dest, int32_t X, int32_t Y, int32_t W, int32_t H, const TBitmap& Source, int32_t SX,
                     int32_t SY);
bool StretchBitmap(TBitmap& Dest, const TRect& DestRect, const TBitmap& Source, const TRect& SourceRect,
                   TStretchBltMode Mode);

}  // namespace orbusta
