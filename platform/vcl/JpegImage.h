// The class library's JPEG image: a graphic that holds compressed JPEG data, coded with the
// TurboJPEG library. Each image owns its data and is used by one thread at a time; every call
// opens its own TurboJPEG handle, so images on different threads code at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/Graphics.h"

namespace orbusta {

class TStream;

// Largest image the JPEG coders of the runtime accept. JPEG headers may claim up to
// 65535 x 65535 pixels; an untrusted stream must not turn that into a 16 GiB allocation,
// so both sides are capped at 32768 and the whole image at 2^27 pixels (16384 x 8192).
constexpr int32_t JpegMaxSide = 32768;
constexpr int64_t JpegMaxPixels = int64_t{1} << 27;
// True when an image of this size may be decoded or encoded.
bool JpegSizeAcceptable(int64_t Width, int64_t Height);

class TJPEGImage : public TGraphic {
public:
    TJPEGImage();
    ~TJPEGImage() override;
    TJPEGImage(const TJPEGImage&) = delete;
    TJPEGImage& operator=(const TJPEGImage&) = delete;

    int32_t Width() const override { return FWidth; }
    int32_t Height() const override { return FHeight; }
    bool Empty() const override { return FData.empty() && !FPending; }

    // Reads everything from the stream's position to its end as one JPEG image. Data that
    // is not a JPEG header of an acceptable size raises EInvalidGraphic; the image is then
    // left as it was.
    void LoadFromStream(TStream& Stream);
    void LoadFromFile(const std::string& FileName);
    // Writes the compressed data (compressing a bitmap assigned since, first).
    void SaveToStream(TStream& Stream);
    void SaveToFile(const std::string& FileName);

    // Encoding quality 1..100 used by Compress; values outside are clamped.
    int32_t CompressionQuality() const { return FCompressionQuality; }
    void SetCompressionQuality(int32_t Value);
    // Compresses the bitmap assigned last at CompressionQuality (nothing when none waits).
    void Compress();

    // A TBitmap source becomes the image to compress (8-bit bitmaps give a grey JPEG, any
    // other format is coded as 24-bit colour); a TJPEGImage source is copied; nullptr empties.
    void Assign(const TPersistent* Source) override;
    // A TBitmap destination receives the decoded image as a 24-bit bitmap. Damaged data
    // (also data the decoder only warns about) raises EInvalidGraphic.
    void AssignTo(TPersistent* Dest) const override;
    void Draw(TCanvas& Canvas, const TRect& Dest) const override;

    // The compressed bytes (empty until loaded or compressed).
    const std::vector<uint8_t>& Data() const { return FData; }

private:
    void DecodeInto(TBitmap& Target) const;

    // Set by LoadFromStream / Compress / Assign, read by everything else.
    std::vector<uint8_t> FData;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    int32_t FCompressionQuality = 90;
    // A bitmap assigned but not yet compressed; Compress replaces FData from it.
    std::unique_ptr<TBitmap> FPending;
};

}  // namespace orbusta
