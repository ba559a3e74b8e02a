// PNG reading through libpng's simplified interface, which reports errors through return
// values; writing through its full interface, which alone takes a compression level and
// reports errors by a long jump that lands in one small function holding no C++ objects.
#include "platform/vcl/PngImage.h"

#include <png.h>

#include <csetjmp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/rtl/Streams.h"
#include "platform/vcl/JpegImage.h"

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

// Chunk data are read in pieces of this size, so that a length the data only claims costs
// no memory beyond the bytes that really arrive.
constexpr int64_t kReadPiece = 64 * 1024;
// Deflate turns one byte of compressed data into at most about 1032 bytes: image data shorter
// than their size needs by that measure cannot fill the picture, which is then not allocated.
constexpr int64_t kMaxDeflateRatio = 1032;

// Appends Count bytes of the stream to Data, growing Data only as they are read.
void AppendExact(TStream& Stream, std::vector<uint8_t>& Data, int64_t Count) {
    while (Count > 0) {
        const int64_t piece = std::min(Count, kReadPiece);
        const size_t at = Data.size();
        Data.resize(at + static_cast<size_t>(piece));
        ReadExact(Stream, Data.data() + at, piece);
        Count -= piece;
    }
}

// The fewest bytes the filtered rows of an image of this header decode to.
int64_t MinRawBytes(uint32_t Width, uint32_t Height, uint8_t BitDepth, uint8_t ColorType) {
    int64_t channels = 1;
    if (ColorType == 2) channels = 3;
    else if (ColorType == 4) channels = 2;
    else if (ColorType == 6) channels = 4;
    const int64_t rowBytes = (int64_t{Width} * channels * std::max<int64_t>(BitDepth, 1) + 7) / 8;
    return int64_t{Height} * (rowBytes + 1);
}

// The PNG's bytes from the signature through the end chunk. A header beyond the picture size
// limits, or image data too short for the header's size, raise before the pixels are allocated.
std::vector<uint8_t> ReadPngData(TStream& Stream) {
    std::vector<uint8_t> data;
    AppendExact(Stream, data, 8);
    if (std::memcmp(data.data(), kSignature, 8) != 0) throw EInvalidGraphic("Data is not a PNG image (bad signature)");
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 0, colorType = 0;
    int64_t imageData = 0;
    while (true) {
        size_t at = data.size();
        AppendExact(Stream, data, 8);
        uint32_t length = BigEndian32(data.data() + at);
        if (length > 0x7FFFFFFFu) throw EInvalidGraphic("PNG image has an invalid chunk length");
        if (static_cast<int64_t>(data.size()) + length + 4 > kMaxPngBytes)
            throw EInvalidGraphic("PNG image is too large");
        const uint8_t* type = data.data() + at + 4;
        const bool end = std::memcmp(type, "IEND", 4) == 0;
        const bool header = at == 8 && length == 13 && std::memcmp(type, "IHDR", 4) == 0;
        if (std::memcmp(type, "IDAT", 4) == 0) imageData += length;
        size_t body = data.size();
        AppendExact(Stream, data, static_cast<int64_t>(length) + 4);  // chunk data and CRC
        if (header) {
            width = BigEndian32(data.data() + body);
            height = BigEndian32(data.data() + body + 4);
            bitDepth = data[body + 8];
            colorType = data[body + 9];
            if (!JpegSizeAcceptable(width, height))
                throw EInvalidGraphic("PNG image of " + std::to_string(width) + " x " + std::to_string(height) +
                                      " pixels is too large");
        }
        if (end) {
            if (width > 0 && MinRawBytes(width, height, bitDepth, colorType) > (imageData + 1) * kMaxDeflateRatio)
                throw EInvalidGraphic("PNG image data are too short for " + std::to_string(width) + " x " +
                                      std::to_string(height) + " pixels");
            return data;
        }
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

namespace {

// One write: plain data only, because libpng's error path jumps back into WritePng.
struct TPngWriteJob {
    png_uint_32 Width = 0, Height = 0;
    bool Alpha = false;
    int Level = 6;
    png_bytepp Rows = nullptr;
    // The encoded bytes, grown by the write callback; freed by the caller.
    png_bytep Out = nullptr;
    size_t OutSize = 0, OutCapacity = 0;
    bool OutOfMemory = false;
    char Message[192] = {};
};

void PngErrorFn(png_structp Png, png_const_charp Message) {
    auto* job = static_cast<TPngWriteJob*>(png_get_error_ptr(Png));
    std::snprintf(job->Message, sizeof job->Message, "%s", Message != nullptr ? Message : "libpng error");
    png_longjmp(Png, 1);
}

void PngWarningFn(png_structp, png_const_charp) {}

void PngWriteFn(png_structp Png, png_bytep Data, size_t Length) {
    auto* job = static_cast<TPngWriteJob*>(png_get_io_ptr(Png));
    if (job->OutSize + Length > job->OutCapacity) {
        size_t capacity = job->OutCapacity == 0 ? 65536 : job->OutCapacity;
        while (capacity < job->OutSize + Length) capacity *= 2;
        auto* grown = static_cast<png_bytep>(std::realloc(job->Out, capacity));
        if (grown == nullptr) {
            job->OutOfMemory = true;
            png_error(Png, "out of memory");
        }
        job->Out = grown;
        job->OutCapacity = capacity;
    }
    std::memcpy(job->Out + job->OutSize, Data, Length);
    job->OutSize += Length;
}

void PngFlushFn(png_structp) {}

// Encodes the job's rows (BGR or BGRA, 8 bits a channel); false with Message on failure.
bool WritePng(TPngWriteJob& Job) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &Job, PngErrorFn, PngWarningFn);
    if (png == nullptr) {
        std::snprintf(Job.Message, sizeof Job.Message, "cannot create the PNG writer");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
        if (Job.Message[0] == 0) std::snprintf(Job.Message, sizeof Job.Message, "cannot create the PNG writer");
        return false;
    }
    png_set_write_fn(png, &Job, PngWriteFn, PngFlushFn);
    png_set_compression_level(png, Job.Level);
    png_set_IHDR(png, info, Job.Width, Job.Height, 8, Job.Alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    png_write_image(png, Job.Rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

void TPngImage::SetCompressionLevel(int32_t Value) { FCompressionLevel = std::clamp(Value, 0, 9); }

void TPngImage::SaveToStream(TStream& Stream) const {
    if (Empty()) throw EInvalidGraphic("Cannot save an empty PNG image");
    std::vector<png_bytep> rows(static_cast<size_t>(Height()));
    for (int32_t y = 0; y < Height(); ++y)
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(
            FBitmap.ScanLine(y));  // libpng copies each row before it transforms it
    TPngWriteJob job;
    job.Width = static_cast<png_uint_32>(Width());
    job.Height = static_cast<png_uint_32>(Height());
    job.Alpha = HasAlpha();
    job.Level = FCompressionLevel;
    job.Rows = rows.data();
    const bool ok = WritePng(job);
    std::unique_ptr<png_byte, decltype(&std::free)> out(job.Out, &std::free);
    if (!ok) {
        if (job.OutOfMemory) throw std::bad_alloc();
        throw EInvalidGraphic(std::string("Cannot encode PNG image: ") + job.Message);
    }
    Stream.WriteBuffer(out.get(), static_cast<int64_t>(job.OutSize));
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
