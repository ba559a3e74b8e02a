// The class library's PNG image: a graphic that holds its pixels in a bitmap (24-bit, or
// 32-bit when it has alpha) and reads and writes PNG through libpng. Owned by whoever
// creates it; one thread at a time.
#pragma once

#include <string>

#include "platform/vcl/Graphics.h"

namespace orbusta {

class TStream;

class TPngImage : public TGraphic {
public:
    TPngImage() { FBitmap.SetPixelFormat(pf24bit); }

    int32_t Width() const override { return FBitmap.Width(); }
    int32_t Height() const override { return FBitmap.Height(); }
    void Draw(TCanvas& Canvas, const TRect& Dest) const override;
    // True when the image keeps an alpha channel (it was loaded with one, or taken from a
    // 32-bit bitmap).
    bool HasAlpha() const { return FBitmap.PixelFormat() == pf32bit; }

    // Takes a PNG image, a bitmap (a 32-bit bitmap keeps its alpha, any other format
    // becomes 24-bit colour) or any graphic drawn at its own size; nullptr empties it.
    void Assign(const TPersistent* Source) override;
    // A bitmap destination becomes a copy: 32-bit with alpha, else 24-bit.
    void AssignTo(TPersistent* Dest) const override;

    // zlib's compression level of the image data, 0 (stored) to 9 (smallest); values
    // outside are held to that range.
    int32_t CompressionLevel() const { return FCompressionLevel; }
    void SetCompressionLevel(int32_t Value);

    // Writing raises EInvalidGraphic for an empty image or when libpng fails; files
    // that cannot be created raise EFCreateError.
    void SaveToStream(TStream& Stream) const;
    void SaveToFile(const std::string& FileName) const;
    // Reads one PNG from the stream's position up to its end chunk. Malformed, truncated
    // or oversized data raises EInvalidGraphic and leaves the image as it was.
    void LoadFromStream(TStream& Stream);
    void LoadFromFile(const std::string& FileName);

private:
    TBitmap FBitmap;
    int32_t FCompressionLevel = 6;  // zlib's default balance of size and speed
};

}  // namespace orbusta
