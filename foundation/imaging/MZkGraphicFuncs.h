// Free routines on frames and bitmaps: JPEG completeness checks, the multipart MJPEG writer,
// quarter turns, the brightness/contrast table and a few transforms. Nothing is kept or owned;
// each call runs on the caller's thread, which holds the lock of anything shared around it.
#pragma once

#include <cstdint>

#include "foundation/base/MZkType.h"
#include "platform/vcl/Colors.h"

namespace orbusta {

class TBitmap;
class TStream;
class TZkMBitmap;

// An affine transform in the platform's form: a point (x, y) goes to
// (x * eM11 + y * eM21 + eDx, x * eM12 + y * eM22 + eDy).
struct XFORM {
    float eM11 = 1.0f;
    float eM12 = 0.0f;
    float eM21 = 0.0f;
    float eM22 = 1.0f;
    float eDx = 0.0f;
    float eDy = 0.0f;
};

// ---- JPEG checks ------------------------------------------------------------------------------

// Looks, from the stream's position, for one complete JPEG image: the first start-of-image
// marker, then the marker walk up to the end-of-image marker. True when the end marker was
// reached; Start is the offset of the start marker and Length the bytes from it up to and
// including the end marker. The stream is left where the walk stopped (behind the end marker
// on success, at the end when no start marker was found). zkjiFast skips marker segments by
// their length; zkjiFull also refuses a segment that holds an FF byte followed by a non-zero
// byte. zkjiNone answers false at once and changes nothing.
bool CheckJpegIntegrity(TStream& Stream, int64_t& Start, int64_t& Length, TZkJpegIntegrity Mode);
// The same check for callers that only want the answer.
bool CheckJpegIntegrity(TStream& Stream, TZkJpegIntegrity Mode);

// Counts the JPEG images completed in one received buffer (a start-of-image pair, later an
// end-of-image pair), keeping its state across buffers in the three variables: a fresh state
// is LastByte 0, InImage false, WaitStart true. A marker split over two buffers is found.
int32_t CheckJPEG(const uint8_t* Buffer, int32_t Size, uint8_t& LastByte, bool& InImage, bool& WaitStart);

// ---- MJPEG files ------------------------------------------------------------------------------

// JPEG quality of the parts of a multipart MJPEG file.
inline constexpr int32_t MjpegFileQuality = 95;

// Appends one part to a multipart MJPEG file: the "--myboundary" line, the Content-length and
// Content-type lines, an empty line, then the frame encoded as JPEG at MjpegFileQuality through
// the JPEG coder facade. Nothing follows the JPEG: the next part's boundary comes right behind
// it, as the suite's MJPEG-file reader and FFmpeg's multipart reader expect. Answers false and
// writes nothing when the frame cannot be encoded; write errors of the stream are raised.
bool SaveToStreamMJPEG_(TStream& FileStream, const TZkMBitmap& Frame);

// ---- Quarter turns (in place) -----------------------------------------------------------------

// zkr90, zkr180, zkr270: the matching turn below; zkrNone: nothing.
void RotateImg(TZkMBitmap& Frame, TZkRotation Rotation);
// 90 degrees clockwise: the frame becomes Height x Width. The turns move blue, green and red;
// each pixel keeps the alpha byte its place in the pixel array already held.
void Rotate90A(TZkMBitmap& Frame);
void Rotate180A(TZkMBitmap& Frame);
// 90 degrees counter-clockwise.
void Rotate270A(TZkMBitmap& Frame);

// ---- Brightness and contrast ------------------------------------------------------------------

// Replaces blue, green and red of every pixel through a 256-entry table built from the two
// values (alpha unchanged). 128 is neutral for both, so (128, 128) leaves the frame as it is;
// Contrast 256 or more turns each channel into 0 or 255 before the brightness offset.
void BrightnessContrast(TZkMBitmap& Frame, int32_t Brightness, int32_t Contrast);

// ---- Transforms for applications --------------------------------------------------------------

// Moves every pixel (x, y) to the rounded image of (x, y) under XForm in a frame of the same
// size whose pixels start at zero; targets outside the frame are dropped.
void TransformBitmap(TZkMBitmap& Frame, const XFORM& XForm);
// Rotates the bitmap clockwise by Angle degrees after making it 24-bit. Whole multiples of 90
// are exact pixel moves; other angles map each target pixel back to its nearest source pixel
// in a bitmap sized to the rotated image's bounding box, the uncovered corners BackColor.
// A non-finite Angle raises EConvertError and leaves the bitmap alone.
void RotateBitmap(TBitmap& Bitmap, double Angle, TColor BackColor);
// Radial lens correction: each pixel takes the pixel of the unchanged frame at its radius
// scaled by r / R(r), R(r) = (A r^3 + B r^2 + C r + D - A + B + C) r, radii measured from the
// centre in units of half the shorter side. Pixels whose source falls outside the frame, or
// whose factor is not finite, stay as they are. (A, B, C, D) = (0, 0, 0, 1) is the identity.
void CorrectDistortion(TZkMBitmap& Frame, double A, double B, double C, double D);

// Gives Dest Source's size (and Source's pixel format when SamePixelFormat is set), then copies
// Source onto it by a bit-block transfer with both canvases locked.
void AssignImageToImage(TBitmap& Source, TBitmap& Dest, bool SamePixelFormat);
void ConvertBitmapTo24Bit(TBitmap& Bitmap);
void ConvertBitmapTo32Bit(TBitmap& Bitmap);

}  // namespace orbusta
