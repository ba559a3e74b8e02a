// libjpeg coding over class-library streams: decode a JPEG stream or file into a 24-bit bitmap
// and encode such a bitmap into a JPEG stream or file. The caller owns streams and bitmaps;
// every call owns its libjpeg object, so calls on different threads run at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orbusta {

class TBitmap;
class TStream;
class TZkMBitmap;

// The library file the binding's start-up loads (Debian's libjpeg62-turbo, the 6.2 interface).
inline constexpr const char* LibJpegFileName = "libjpeg.so.62";

// libjpeg was loaded by the binding's start-up, which runs once, on the first question.
bool InitDone();
// The text of the last message libjpeg reported through the binding: "ERROR [code] text" for
// a fatal error, "OUTPUT [code] text" for a warning; cleared by every read and write routine.
// Shared by all threads; replaced whole under a lock.
std::string LastError();

// Decodes one JPEG image from the stream's position into Bitmap, which becomes 24 bits per
// pixel at the image's size. Accurate selects the accurate integer inverse DCT, otherwise
// the fast one. False when libjpeg is not loaded, on a fatal error, on a warning while the
// image data is decoded, and for images beyond JpegSizeAcceptable (the bitmap is then left
// untouched); rows decoded before a failure stay in the bitmap.
bool ReadJpegStream(TStream& Stream, TBitmap& Bitmap, bool Accurate);
// Opens the file read-only (EFOpenError when it cannot be opened, loaded library or not)
// and calls ReadJpegStream.
bool ReadJpeg(const std::string& FileName, TBitmap& Bitmap, bool Accurate);
// Encodes a 24-bit Bitmap at Quality (0..100, libjpeg's scale, baseline tables), with a COM
// segment holding Comment's bytes when it is not empty. False (nothing written) when libjpeg
// is not loaded or the bitmap has another pixel format; false after a fatal error.
bool WriteJpegStream(TBitmap& Bitmap, TStream& Stream, int32_t Quality, const std::string& Comment);
// Creates (replaces) the file and calls WriteJpegStream; without libjpeg or a 24-bit bitmap
// false, and the file is not touched. EFCreateError when the file cannot be created.
bool WriteJpeg(TBitmap& Bitmap, const std::string& FileName, int32_t Quality, const std::string& Comment);

// Frame forms, for the coder facade: the library reads and writes the frame's 32-bit rows
// itself, without the 24-bit view in between. Only libjpeg-turbo offers those layouts; without
// it (CanCodeFramesDirectly false) these answer false and callers go through the view.
bool CanCodeFramesDirectly();
// As ReadJpegStream, into the frame's pixels (alpha 255); the frame's view is marked stale.
bool ReadJpegStreamToFrame(TStream& Stream, TZkMBitmap& Frame, bool Accurate);
// The same for an image of Size bytes at Bytes, read in place (the caller keeps the bytes).
bool ReadJpegMemoryToFrame(const uint8_t* Bytes, int64_t Size, TZkMBitmap& Frame, bool Accurate);
// As WriteJpegStream, from the frame's pixels (the view is not consulted), no comment.
bool WriteFrameJpegStream(TZkMBitmap& Frame, TStream& Stream, int32_t Quality);

// Runs the binding's start-up again with these library files (tried in order, each through
// ZkMLoadLibrary) after releasing the library held; returns the new InitDone. For programs
// that keep libjpeg elsewhere, and for tests that hide it. Call it while no coding runs.
bool RestartLibJpeg(const std::vector<std::string>& FileNames);

}  // namespace orbusta
