// Intel JPEG Library coding of frames: the bitmap routines applied to a frame's class-library
// view. Refreshing the frame's pixels from its view after a load is the caller's. The frame
// belongs to the caller and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/imaging/MZkIJpegVcl.h"

namespace orbusta {

class TStream;
class TZkMBitmap;

bool IsIJL();
bool SaveBmpToJpegStream(TZkMBitmap& Frame, TStream& Stream, int32_t Quality);
bool SaveBmpToJpegFile(TZkMBitmap& Frame, const std::string& FileName, int32_t Quality);
bool LoadBmpFromJpegFile(TZkMBitmap& Frame, const std::string& FileName, bool AutoFormat, TIJLScale Scale,
                         bool SmoothUpsampling, const TRect* CropRect);
bool LoadBmpFromJpegInMemory(TZkMBitmap& Frame, const uint8_t* Buffer, int32_t Size, bool AutoFormat, TIJLScale Scale);

}  // namespace orbusta
