// PNG reading and writing through libpng's simplified interface, which reports errors
// through return values instead of long jumps.
#include "platform/vcl/PngImage.h"

#include <png.h>

#include <cstring>
#include <vector>

#include "platform/rtl/Streams.h"

namespace orbusta {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The most bytes of PNG data one image may take, and the most bytes its pixels may
// decode to: beyond either the data is corrupt or hostile, not a picture we keep.
constexpr int64_t kMaxPngBytes = int64_t{1} << 30;
constexpr int64_t kMaxPixelBytes = int64_t{1} << 30;

uint32_t BigEndian32(const uint8_t* P) {
    return (uint32_t{P[0]} << 24) | (uint32_t{P[1]} << 16) | (uint32_t{P[2]} << 8) | P[3];
}

void ReadExact(TStream& Stream, uint8_t* Buffer, int64_t Count) {
    int64_t done = 0;
    while (done < Count) {
        int64_t got = Stream.Read(Buffer + done, Count - done);
        if (got <= 0) throw EInvalidGraphic("PNG image is truncated");
        done += got;
    }
}

// The PNG's bytes from the signature through the end chunk.
std::vector<uint8_t> ReadPngData(TStream& Stream) {
    std::vector<uint8_t> data(8);
    ReadExact(Stream, data.data(), 8);
    if (std::memcmp(data.data(), kSignature, 8) != 0) throw EInvalidGraphic("Data is not a PNG image (bad signature)");
    while (true) {
        size_t at = data.size();
        data.resize(at + 8);
        ReadExact(Stream, data.data() + at, 8);
        uint32_t length = BigEndian32(data.data() + at);
        if (length > 0x7FFFFFFFu) throw EInvalidGraphic("PNG image has an invalid chunk length");
        if (static_cast<int64_t>(data.size()) + length + 4 > kMaxPngBytes)
            throw EInvalidGraphic("PNG image is too large");
        bool end = std::memcmp(data.data() + at + 4, "IEND", 4) == 0;
        size_t body = data.size();
        data.resize(body + length + 4);  // chunk data and CRC
        ReadExact(Stream, data.data() + body, static_cast<int64_t>(length) + 4);
        if (end) return data;
    }
}

}  // namespace

void TPngImage::Draw(TCanvas& Canvas, const TRect& Dest) const { FBitmap.Draw(Canvas, Dest); }

void TPngImage::Assign(const TPersistent* Source) {
    if (Source == this) return;
    if (Source == nullptr) {
        FBitmap.SetSize(0, 0);
        FBitmap.SetPixelFormat(pf24bit);
        return;
    }
    if (auto* png = dynamic_cast<const TPngImage*>(Source)) {
        FBitmap.Assign(&png->FBitmap);
        return;
    }
    if (auto* bitmap = dynamic_cast<const TBitmap*>(Source)) {
        TBitmap copy;
        copy.Assign(bitmap);
        if (copy.PixelFormat() != pf32bit) copy.SetPixelFormat(pf24bit);
        FBitmap.Assign(&copy);
        return;
    }
    if (dynamic_cast<const TGraphic*>(Source) != nullptr) {
        TBitmap drawn;
        drawn.SetPixelFormat(pf24bit);
        drawn.Assign(Source);
        Assign(&drawn);
        return;
    }
    TGraphic::Assign(Source);
}

void TPngImage::AssignTo(TPersistent* Dest) const {
    if (auto* bitmap = dynamic_cast<TBitmap*>(Dest)) {
        bitmap->Assign(&FBitmap);
        return;
    }
    TGraphic::AssignTo(Dest);
}

void TPngImage::SaveToStream(TStream& Stream) const {
    if (Empty()) throw EInvalidGraphic("Cannot save an empty PNG image");
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(Width());
    image.height = static_cast<png_uint_32>(Height());
    image.format = HasAlpha() ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    const void* pixels = FBitmap.ScanLine(0);
    // Rows are contiguous in the bitmap, each BytesPerScanLine apart.
    const png_int_32 stride = FBitmap.BytesPerScanLine();
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, stride, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        throw EInvalidGraphic("Cannot encode PNG image: " + message);
    }
    std::vector<uint8_t> encoded(size);
    if (!png_image_write_to_memory(&image, encoded.data(), &size, 0, pixels, stride, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        throw EInvalidGraphic("Cannot encode PNG image: " + message);
    }
    png_image_free(&image);
    Stream.WriteBuffer(encoded.data(), static_cast<int64_t>(size));
}

void TPngImage::SaveToFile(const std::string& FileName) const {
    if (Empty()) throw EInvalidGraphic("Cannot save an empty PNG image");
    TFileStream file(FileName, fmCreate);
    SaveToStream(file);
}

void TPngImage::LoadFromStream(TStream& Stream) {
    std::vector<uint8_t> data = ReadPngData(Stream);
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        std::string message = image.message;
        png_image_free(&image);
        throw EInvalidGraphic("Invalid PNG image: " + message);
    }
    const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    if (image.width == 0 || image.height == 0 ||
        static_cast<int64_t>(image.width) * image.height * 4 > kMaxPixelBytes) {
        png_image_free(&image);
        throw EInvalidGraphic("PNG image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                              " pixels is too large");
    }
    image.format = alpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    TBitmap loaded;
    loaded.SetPixelFormat(alpha ? pf32bit : pf24bit);
    loaded.SetSize(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
    if (!png_image_finish_read(&image, nullptr, loaded.ScanLine(0), loaded.BytesPerScanLine(), nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        throw EInvalidGraphic("Invalid PNG image: " + message);
    }
    png_image_free(&image);
    FBitmap.Assign(&loaded);
}

void TPngImage::LoadFromFile(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    try {
        LoadFromStream(file);
    } catch (const EInvalidGraphic& e) {
        throw EInvalidGraphic(std::string(e.what()) + " (file \"" + FileName + "\")");
    }
}

}  // namespace orbusta
