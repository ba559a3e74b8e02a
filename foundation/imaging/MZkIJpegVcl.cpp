/*
 * Encodes and decodes bitmaps through the library's function pointers, with one property record
 * per call that lives between ijlInit and ijlFree. A save describes the bitmap's rows as the
 * source and writes the whole image in one call. A load reads the JPEG's header first, sizes the
 * bitmap from it, and only then describes the rows as the target of the second read. Saves report
 * failure by raising, loads by answering false.
 */
#include "foundation/imaging/MZkIJpegVcl.h"

#include <sys/stat.h>
#include <algorithm>

#include "foundation/base/MZkStr.h"
#include "foundation/base/MZkType.h"
#include "foundation/imaging/MZk_IJL.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

// The smallest room the stream form offers the library for its output.
constexpr int64_t MinimumJpegRoom = 1000;

// Channels of a bitmap the library can code: 1 for 8-bit, 3 for 24-bit, else 0.
int32_t BitmapChannels(const TBitmap& Bitmap) {
    // The count doubles as bytes per pixel in the padding and room sums; 0 makes the callers
    // refuse the bitmap.
    switch (Bitmap.PixelFormat()) {
        case pf8bit: return 1;
        case pf24bit:
        case pfDevice: return 3;
        default: return 0;
    }
}

// The DIB description of the bitmap's pixel rows (top-down).
void DescribeDIB(TJPEG_CORE_PROPERTIES& Props, TBitmap& Bitmap, int32_t Channels) {
    Props.DIBWidth = Bitmap.Width();
    Props.DIBHeight = -Bitmap.Height();
    Props.DIBChannels = Channels;
    Props.DIBColor = Channels == 1 ? IJL_G : IJL_BGR;
    // Bytes between the last pixel of a row and the next row: 101 pixels of 3 bytes fill 303, so a
    // 304-byte scan line leaves 1.
    Props.DIBPadBytes = Bitmap.BytesPerScanLine() - Bitmap.Width() * Channels;
    Props.DIBBytes = Bitmap.Height() > 0 ? Bitmap.ScanLine(0) : nullptr;
}

// The encoding of the whole bitmap: its pixel rows as the source, a YCbCr image of its size
// at Quality as the result.
void DescribeEncoding(TJPEG_CORE_PROPERTIES& Props, TBitmap& Bitmap, int32_t Channels, int32_t Quality) {
    DescribeDIB(Props, Bitmap, Channels);
    Props.JPGWidth = Bitmap.Width();
    Props.JPGHeight = Bitmap.Height();
    // Fixed at 3 even when the source has one channel, so an 8-bit bitmap also becomes a YCbCr
    // JPEG.
    Props.JPGChannels = 3;
    Props.JPGColor = IJL_YCBCR;
    Props.jquality = Quality;
}

// The reduction chosen here must match the divisor in IJLOutputSize, which sized the bitmap being
// filled.
int32_t ReadMode(bool File, TIJLScale Scale) {
    switch (Scale) {
        case ijlHalf: return File ? IJL_JFILE_READONEHALF : IJL_JBUFF_READONEHALF;
        case ijlQuarter: return File ? IJL_JFILE_READONEQUARTER : IJL_JBUFF_READONEQUARTER;
        case ijlEighth: return File ? IJL_JFILE_READONEEIGHTH : IJL_JBUFF_READONEEIGHTH;
        default: return File ? IJL_JFILE_READWHOLEIMAGE : IJL_JBUFF_READWHOLEIMAGE;
    }
}

bool FileExistsAt(const std::string& FileName) {
    struct stat Info {};
    return ::stat(FileName.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

// Frees the record after a successful ijlInit, whatever happens in between.
struct TIjlSession {
    TJPEG_CORE_PROPERTIES& Props;
    // Create the session only after ijlInit succeeded, and declare it after the record, which must
    // still exist when this runs.
    ~TIjlSession() {
        if (ijlFree != nullptr) ijlFree(&Props);
    }
};

// Common decoding: Props holds the source (buffer or file) and ijlInit succeeded.
bool DecodeInto(TJPEG_CORE_PROPERTIES& Props, TBitmap& Bitmap, bool File, bool AutoFormat, TIJLScale Scale,
                bool SmoothUpsampling, const TRect* CropRect, int32_t Channels) {
    // Fills in the JPEG's size and channel count, which everything below depends on.
    if (ijlRead(&Props, File ? IJL_JFILE_READPARAMS : IJL_JBUFF_READPARAMS) != IJL_OK) return false;
    TRect Roi;
    const TSize Out = IJLOutputSize(Props.JPGWidth, Props.JPGHeight, Scale, CropRect, &Roi);
    if (Props.JPGChannels != 1 && Props.JPGChannels != 3) return false;
    // Emptied first, so the format change has no old pixels to convert. From here on a failure no
    // longer leaves the bitmap as it was.
    Bitmap.SetSize(0, 0);
    if (AutoFormat) {
        Bitmap.SetPixelFormat(Props.JPGChannels == 1 ? pf8bit : pf24bit);
        Channels = Props.JPGChannels;
    }
    Bitmap.SetSize(Out.cx, Out.cy);
    // A crop that misses the image arrives here as 0 x 0 and is refused.
    if (Bitmap.Width() != Out.cx || Bitmap.Height() != Out.cy || Out.cx <= 0 || Out.cy <= 0) return false;
    DescribeDIB(Props, Bitmap, Channels);
    if (CropRect != nullptr) {
        // The crop stays in unscaled image pixels; only the bitmap's size is divided.
        Props.jprops.roi.left = Roi.Left;
        Props.jprops.roi.top = Roi.Top;
        Props.jprops.roi.right = Roi.Right;
        Props.jprops.roi.bottom = Roi.Bottom;
    }
    if (SmoothUpsampling) Props.jprops.upsampling_type = 1;
    // Any non-negative status counts as success here, whereas the header read accepts IJL_OK
    // alone.
    return ijlRead(&Props, ReadMode(File, Scale)) >= 0;
}

}  // namespace

bool IsIJL_() {
    return ijlDLL() != nullptr && ijlInit != nullptr && ijlFree != nullptr && ijlRead != nullptr && ijlWrite != nullptr;
}

// For a 1920 x 1080 image, the crop (1900, 0, 2000, 101) is cut to 20 x 101; at an eighth that
// gives (20 + 7) / 8 = 3 by (101 + 7) / 8 = 13.
TSize IJLOutputSize(int32_t JpgWidth, int32_t JpgHeight, TIJLScale Scale, const TRect* CropRect, TRect* Roi) {
    TRect Area = Rect(0, 0, JpgWidth, JpgHeight);
    if (CropRect != nullptr) {
        TRect Cut;
        if (!IntersectRect(Cut, *CropRect, Area)) Cut = Rect(0, 0, 0, 0);
        Area = Cut;
    }
    if (Roi != nullptr) *Roi = Area;
    const int32_t Divisor = Scale == ijlHalf ? 2 : Scale == ijlQuarter ? 4 : Scale == ijlEighth ? 8 : 1;
    const int32_t W = std::max(Area.Right - Area.Left, 0);
    const int32_t H = std::max(Area.Bottom - Area.Top, 0);
    return TSize{(W + Divisor - 1) / Divisor, (H + Divisor - 1) / Divisor};
}

bool SaveBmpToJpegStream_(TBitmap& Bitmap, TStream& Stream, int32_t Quality) {
    // The library writes into memory it is handed: only a memory stream has such memory.
    auto* Memory = dynamic_cast<TMemoryStream*>(&Stream);
    TJPEG_CORE_PROPERTIES Props;
    // The stream test comes first, so ijlInit never runs for a stream that cannot be used and
    // nothing needs freeing on this path.
    if (Memory == nullptr || ijlInit == nullptr || ijlInit(&Props) != IJL_OK)
        throw EZkMediaError(mzkmsgErrorWritingJPEGToStream.Text);
    bool Written = false;
    {
        TIjlSession Session{Props};
        const int32_t Channels = BitmapChannels(Bitmap);
        if (Channels == 0) throw EZkMediaError(mzkmsgErrorUnsupportedBitmapPixelFormat.Text);
        DescribeEncoding(Props, Bitmap, Channels, Quality);

        const int64_t Position = Memory->Position();
        const int64_t OldSize = Memory->Size();
        // Room for the uncompressed pixels, with a floor for tiny bitmaps: 10 x 10 at 3 channels
        // needs 300 and gets 1000. The 64-bit product cannot wrap before the limit check below.
        const int64_t Room = std::max<int64_t>(int64_t{Bitmap.Width()} * Bitmap.Height() * Channels, MinimumJpegRoom);
        if (Room <= INT32_MAX) {
            Memory->SetSize(std::max(OldSize, Position + Room));
            // Fetched after SetSize, because growing the stream may move its memory.
            Props.JPGBytes = Memory->Memory() + Position;
            Props.JPGSizeBytes = static_cast<int32_t>(Memory->Size() - Position);
            Written = ijlWrite(&Props, IJL_JBUFF_WRITEWHOLEIMAGE) == IJL_OK;
        }
        if (Written) {
            // The library has replaced the room in JPGSizeBytes with the bytes it wrote. Starting
            // at position 100, a 50000-byte image leaves size and position at 50100.
            Memory->SetSize(Position + Props.JPGSizeBytes);
            Memory->SetPosition(Position + Props.JPGSizeBytes);
        } else {
            Memory->SetSize(OldSize);
            Memory->SetPosition(Position);
        }
    }
    if (!Written) throw EZkMediaError(mzkmsgErrorWritingJPEGToStream.Text);
    return true;
}

bool SaveBmpToJpegFile_(TBitmap& Bitmap, const std::string& FileName, int32_t Quality) {
    TJPEG_CORE_PROPERTIES Props;
    if (ijlInit == nullptr || ijlInit(&Props) != IJL_OK) throw EWriteError(mzkmsgErrorWritingJPEGToFile.Text);
    bool Written = false;
    {
        // The inner block frees the record before the result is judged, and also when the format
        // error is raised.
        TIjlSession Session{Props};
        const int32_t Channels = BitmapChannels(Bitmap);
        if (Channels == 0) throw EInvalidOperation(mzkmsgErrorUnsupportedBitmapPixelFormat.Text);
        DescribeEncoding(Props, Bitmap, Channels, Quality);
        Props.JPGFile = FileName.c_str();
        Written = ijlWrite(&Props, IJL_JFILE_WRITEWHOLEIMAGE) == IJL_OK;
    }
    if (!Written) throw EWriteError(mzkmsgErrorWritingJPEGToFile.Text);
    return true;
}

bool LoadBmpFromJpegInMemory_(TBitmap* Bitmap, const uint8_t* Buffer, int32_t Size, bool AutoFormat, TIJLScale Scale) {
    if (Bitmap == nullptr || Buffer == nullptr) return false;
    const int32_t Channels = BitmapChannels(*Bitmap);
    if (Channels == 0 && !AutoFormat) return false;
    TJPEG_CORE_PROPERTIES Props;
    if (ijlInit == nullptr || ijlInit(&Props) != IJL_OK) return false;
    TIjlSession Session{Props};
    Props.JPGBytes = const_cast<uint8_t*>(Buffer);  // read only by the library
    Props.JPGSizeBytes = Size;
    // Class-library exceptions, such as one raised while resizing the bitmap, become false; the
    // session still frees the record.
    try {
        return DecodeInto(Props, *Bitmap, false, AutoFormat, Scale, false, nullptr, Channels);
    } catch (const Exception&) {
        return false;
    }
}

bool LoadBmpFromJpegFile_(TBitmap* Bitmap, const std::string& FileName, bool AutoFormat, TIJLScale Scale,
                          bool SmoothUpsampling, const TRect* CropRect) {
    // Checked before ijlInit, so a missing file or a directory costs no library call and leaves
    // the bitmap untouched.
    if (Bitmap == nullptr || !FileExistsAt(FileName)) return false;
    const int32_t Channels = BitmapChannels(*Bitmap);
    if (Channels == 0 && !AutoFormat) return false;
    TJPEG_CORE_PROPERTIES Props;
    if (ijlInit == nullptr || ijlInit(&Props) != IJL_OK) return false;
    TIjlSession Session{Props};
    Props.JPGFile = FileName.c_str();
    try {
        return DecodeInto(Props, *Bitmap, true, AutoFormat, Scale, SmoothUpsampling, CropRect, Channels);
    } catch (const Exception&) {
        return false;
    }
}

}  // namespace orbusta
