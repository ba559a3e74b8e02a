// The frame: Width x Height pixels of 4 bytes (blue, green, red, alpha) in one array, top row
// first, with DIB import, rectangle copy and stretch, fills, temporal smoothing and BMP files.
// A frame owns its pixels, its smoothing history and its view; it has no lock: whoever shares a
// frame between threads guards it with a lock of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Types.h"
#include "platform/vcl/Colors.h"

namespace orbusta {

class TBitmap;
class TGraphic;
class TStream;

// Depths of the BMP files a frame writes.
enum TZkMTypeBitmap : uint8_t { zkmtb24, zkmtb32 };

// One pixel's running sums of the smoothing history, per channel.
struct TZkMSmoothSum {
    uint16_t B = 0;
    uint16_t G = 0;
    uint16_t R = 0;
    uint16_t A = 0;
};

class TZkMCustomBitmap : public TPersistent {
public:
    // Largest frame LoadFromStream accepts: per side, and in pixels (1 GiB of pixel data).
    static constexpr int32_t kMaxBmpSide = 32768;
    static constexpr int64_t kMaxBmpPixels = int64_t{1} << 28;

    // An empty 0 x 0 frame.
    TZkMCustomBitmap();
    // A frame of that size whose pixel bytes are all 0.
    TZkMCustomBitmap(int32_t Width, int32_t Height);
    // A copy of the source's size and pixels (no view, no smoothing).
    TZkMCustomBitmap(const TZkMCustomBitmap& Source);
    TZkMCustomBitmap& operator=(const TZkMCustomBitmap&) = delete;
    ~TZkMCustomBitmap() override;

    // Virtual operations, in the order of the class's slots (AssignTo and DefineProperties
    // come from TPersistent and are declared protected there).
    // A frame source is copied by AssignZkMBitmap; anything else goes to TPersistent.
    void Assign(const TPersistent* Source) override;
    // Import of a class-library bitmap; nothing in this class (see TZkMBitmapVcl).
    virtual void AssignBitmap(const TBitmap* Bitmap, bool Flip, bool Flag);
    // The view: here whatever view there is (possibly none).
    virtual TBitmap* GetBitmap();
    // Resizes (nothing when both are unchanged); pixels are reallocated, zero, only when the
    // pixel count changes, and memory beyond twice the new count is given back. Negative
    // sizes raise EInvalidGraphic.
    virtual void SetSize(int32_t Width, int32_t Height);
    // Stamp the frame (UpdateInfo); TZkMBitmapVcl also moves pixels from / to the view.
    virtual void UpdateData();
    virtual void UpdateBitmap();

    // Size and access.
    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    void SetWidth(int32_t Value) { SetSize(Value, FHeight); }
    void SetHeight(int32_t Value) { SetSize(FWidth, Value); }
    int32_t BytesPerLine() const { return FBytesPerLine; }
    int64_t GetLength() const { return int64_t{FWidth} * FHeight; }
    int64_t GetSize() const { return int64_t{FBytesPerLine} * FHeight; }
    // Address of the first pixel of row Y; Y must lie in 0 .. Height - 1 (checked only in
    // debug builds).
    uint8_t* ScanLine(int32_t Y);
    const uint8_t* ScanLine(int32_t Y) const;
    // The whole pixel array, GetLength() pixels.
    uint32_t* Data() { return FData.data(); }
    const uint32_t* Data() const { return FData.data(); }
    // Bytes of pixel memory the frame holds: at least GetSize(), and never much more than
    // twice it, whatever size the frame had before.
    size_t PixelMemory() const { return FData.capacity() * sizeof(uint32_t); }
    TRect ClientRect() const { return Rect(0, 0, FWidth, FHeight); }
    bool IsEmpty() const { return FWidth == 0 || FHeight == 0; }
    void Lock() {}
    void Unlock() {}

    // Change flags: Modified = the view was drawn on and the pixels must be taken from it;
    // ModifiedData = the pixels changed and the view must be refreshed.
    bool Modified() const { return FModified; }
    void SetModified(bool Value) { FModified = Value; }
    bool ModifiedData() const { return FModifiedData; }
    void SetModifiedData(bool Value) { FModifiedData = Value; }
    void ResetModify();
    // Takes a drawn-on view in, or refreshes a stale view, then clears both flags.
    void Update();

    // Update stamp: the tick count of the last stamp and a counter that wraps from
    // 0x7FFFFFFE to 0.
    int64_t LastUpdateTickCount() const { return FLastUpdateTickCount; }
    int32_t UpdateIndex() const { return FUpdateIndex; }
    void SetUpdateIndex(int32_t Value) { FUpdateIndex = Value; }
    void UpdateInfo();

    // Filling.
    void FillData(uint8_t Value);
    void Reset();  // opaque white
    // Count bytes from pixel Index := Value; the range must lie in the frame (checked only in
    // debug builds).
    void FillCharEx(int64_t Index, int64_t Count, uint8_t Value);
    // Paints the rectangle, clipped to the frame, with one colour; clNone writes all bytes 0.
    void FillRect(const TRect& R, TColor Color);
    // A one-pixel outline over columns Left .. Right - 1 and rows Top .. Bottom - 1, each end
    // clamped into the frame.
    void Rectangle(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, TColor Color);
    void Grayscale();

    // Copying and drawing.
    void AssignZkMBitmap(const TZkMCustomBitmap& Source);
    // Exchanges size and pixels with Other, without copying a pixel: a frame handed from one
    // stage to the next gives the receiving stage's old pixels back for reuse. A drawn-on view
    // is taken in first; both views are stale afterwards, and a smoothing history that no longer
    // fits the pixel count is dropped.
    void SwapPixels(TZkMCustomBitmap& Other);
    void AssignGraphic(const TGraphic* Graphic, bool Flip, bool Flag);
    // Imports device-independent pixel rows of 32, 24, 16 (5-6-5) or 15 (5-5-5, stored in
    // 16-bit words) bits per pixel, each row padded to a multiple of 4 bytes. BufferSize is
    // the byte count of Bits; input shorter than the rows need raises EInvalidGraphic and
    // leaves the frame unchanged. Other bit counts only resize the frame.
    void AssignFromDIB(int32_t BitCount, int32_t Width, int32_t Height, const void* Bits, int64_t BufferSize,
                       bool BottomUp, bool SwapRB);
    // Copies (stretching when the sizes differ) SourceRect of Source into DestRect.
    // TransparentColor is a 32-bit pixel value; such source pixels leave the destination as is.
    void CopyRect(const TRect& DestRect, TZkMCustomBitmap& Source, const TRect& SourceRect, bool Transparent = false,
                  uint32_t TransparentColor = 0);
    void Draw(int32_t X, int32_t Y, TZkMCustomBitmap& Source, bool Transparent = false, uint32_t TransparentColor = 0);
    void Draw(int32_t X, int32_t Y, const TBitmap* Source, bool Transparent = false, uint32_t TransparentColor = 0);
    void Draw(int32_t X, int32_t Y, const TGraphic* Source, bool Transparent = false, uint32_t TransparentColor = 0);
    void StretchDraw(const TRect& R, TZkMCustomBitmap& Source, bool Transparent = false, uint32_t TransparentColor = 0);
    void StretchDraw(const TRect& R, const TBitmap* Source, bool Transparent = false, uint32_t TransparentColor = 0);
    // Blue, green, red of each pixel, top row first, no row padding.
    std::vector<uint8_t> GetDIB24() const;
    // The reverse: Width * Height triples into the current size, alpha 255. A Size smaller
    // than that raises EInvalidGraphic and leaves the frame unchanged.
    void SetDIB24(const void* Bits, int64_t Size);

    // Three-frame temporal smoothing of the frames that AssignZkMBitmap brings in.
    bool SmoothImage() const { return FSmoothImage; }
    void SetSmoothImage(bool Value);
    void ClearSmoothImage();
    int64_t UpdateTime() const { return FUpdateTime; }

    // BMP files: 24-bit (40-byte header) or 32-bit (124-byte header), rows bottom-up.
    void SaveToStream(TStream& Stream) const;
    void SaveToStream32bit(TStream& Stream) const;
    // Reads either layout (and top-down files, negative height). Malformed, truncated or
    // oversized input raises EInvalidGraphic and leaves the frame as it was. Pixels read get
    // alpha 0.
    void LoadFromStream(TStream& Stream);
    // Creates or truncates the file.
    void SaveToFile(const std::string& FileName, TZkMTypeBitmap Type) const;
    void LoadFromFile(const std::string& FileName);

protected:
    void AssignTo(TPersistent* Dest) const override;
    // The smoothing step of AssignZkMBitmap while smoothing is on.
    void UpdateSmoothImage(const TZkMCustomBitmap& Source);

    // Set by the smoothing step, read by the next one.
    int64_t FUpdateTime = 0;
    // Set at every resize.
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    int32_t FBytesPerLine = 0;
    // The view, created by TZkMBitmapVcl::GetBitmap; owned.
    std::unique_ptr<TBitmap> FBitmap;
    // Smoothing: on/off, the history (at most 3 frames, owned), one sum per pixel, and how
    // many frames the sums hold.
    bool FSmoothImage = false;
    std::vector<std::unique_ptr<TZkMCustomBitmap>> FListImg;
    std::vector<TZkMSmoothSum> FSumData;
    int32_t FSmoothCount = 0;
    // Change flags and update stamp.
    bool FModified = false;
    bool FModifiedData = false;
    int64_t FLastUpdateTickCount = 0;
    int32_t FUpdateIndex = 0;
    // Width * Height pixels.
    std::vector<uint32_t> FData;

private:
    void CopyStretched(const TRect& D, const TZkMCustomBitmap& Source, const TRect& S, bool Transparent,
                       uint32_t TransparentColor);
};

}  // namespace orbusta
