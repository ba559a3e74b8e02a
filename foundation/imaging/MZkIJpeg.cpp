/*
 * Passes each call to the bitmap routine of the same name with a trailing underscore, on the
 * bitmap the frame returns from GetBitmap; results and exceptions come back unchanged.
 */
#include "foundation/imaging/MZkIJpeg.h"

#include "foundation/imaging/MZkBitmap.h"

namespace orbusta {

bool IsIJL() { return IsIJL_(); }

bool SaveBmpToJpegStream(TZkMBitmap& Frame, TStream& Stream, int32_t Quality) {
    return SaveBmpToJpegStream_(*Frame.GetBitmap(), Stream, Quality);
}

bool SaveBmpToJpegFile(TZkMBitmap& Frame, const std::string& FileName, int32_t Quality) {
    return SaveBmpToJpegFile_(*Frame.GetBitmap(), FileName, Quality);
}

// The view goes on as a pointer, so a null one ends in false; the saves need one to dereference.
bool LoadBmpFromJpegFile(TZkMBitmap& Frame, const std::string& FileName, bool AutoFormat, TIJLScale Scale,
                         bool SmoothUpsampling, const TRect* CropRect) {
    return LoadBmpFromJpegFile_(Frame.GetBitmap(), FileName, AutoFormat, Scale, SmoothUpsampling, CropRect);
}

bool LoadBmpFromJpegInMemory(TZkMBitmap& Frame, const uint8_t* Buffer, int32_t Size, bool AutoFormat, TIJLScale Scale) {
    return LoadBmpFromJpegInMemory_(Frame.GetBitmap(), Buffer, Size, AutoFormat, Scale);
}

}  // namespace orbusta
