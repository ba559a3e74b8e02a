// JPEG coding of 8- and 24-bit class-library bitmaps through the Intel JPEG Library, into
// memory streams and files and back at full, half, quarter or eighth size with a crop. Callers
// own bitmaps and streams; each call has its own property record, so threads code at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/rtl/SysExceptions.h"
#include "platform/rtl/Types.h"

namespace orbusta {

class TBitmap;
class TStream;

enum TIJLScale : uint8_t { ijlFullSize, ijlHalf, ijlQuarter, ijlEighth };

// The library is loaded with ijlInit, ijlFree, ijlRead and ijlWrite.
bool IsIJL_();

// The decoded size of a JPEG of JpgWidth x JpgHeight: the crop rectangle (when given)
// intersected with the image, then divided, rounding up, by 2, 4 or 8. Roi, when given,
// receives the intersected crop rectangle.
TSize IJLOutputSize(int32_t JpgWidth, int32_t JpgHeight, TIJLScale Scale, const TRect* CropRect, TRect* Roi = nullptr);

// Encodes an 8- or 24-bit bitmap into Stream at its position, which must be a memory stream
// (the library writes straight into its memory); the stream then ends right behind the image
// and its position is there. Raises EZkMediaError "Error writing JPEG to stream" when the
// library fails (or is missing, or Stream is no memory stream) and "Cannot save bitmap as JPEG
// with the specified PixelFormat" for other pixel formats. True otherwise.
bool SaveBmpToJpegStream_(TBitmap& Bitmap, TStream& Stream, int32_t Quality);
// The same into a file the library creates; raises EWriteError "Error writing JPEG to file"
// and EInvalidOperation for the pixel-format error.
bool SaveBmpToJpegFile_(TBitmap& Bitmap, const std::string& FileName, int32_t Quality);
// Decodes a JPEG held in memory into Bitmap at the scaled size. AutoFormat lets the JPEG's
// channel count choose the bitmap's format (8 bits for grey, 24 for colour); without it the
// bitmap must already be 8- or 24-bit. False on any failure; the bitmap keeps the size set.
bool LoadBmpFromJpegInMemory_(TBitmap* Bitmap, const uint8_t* Buffer, int32_t Size, bool AutoFormat, TIJLScale Scale);
// The same from a file (false when it does not exist), optionally only the crop rectangle.
bool LoadBmpFromJpegFile_(TBitmap* Bitmap, const std::string& FileName, bool AutoFormat, TIJLScale Scale,
                          bool SmoothUpsampling, const TRect* CropRect);

}  // namespace orbusta
