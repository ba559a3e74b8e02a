/*
 * Keeps an image in one of two forms, JPEG bytes in FData or a bitmap waiting in FPending, and
 * converts between them through TurboJPEG. Loading parses only the header and stores the bytes;
 * pixels are decoded when the image is drawn or assigned to a bitmap. Assigning a bitmap just
 * stores a copy, which Compress or the next save encodes. While FPending is set it takes
 * precedence over FData, so loading new bytes must also drop it.
 */
#include "platform/vcl/JpegImage.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "platform/rtl/Streams.h"

namespace orbusta {

namespace {

// One TurboJPEG handle for the length of one call.
struct TTjHandleDeleter {
    void operator()(void* Handle) const { tjDestroy(Handle); }
};
using TTjHandle = std::unique_ptr<void, TTjHandleDeleter>;

TTjHandle OpenDecompressor() {
    TTjHandle Handle(tjInitDecompress());
    // No handle exists here, so the error text comes from TurboJPEG's global state, which nullptr
    // selects.
    if (!Handle) throw EInvalidGraphic(std::string("JPEG decoder unavailable: ") + tjGetErrorStr2(nullptr));
    return Handle;
}

TTjHandle OpenCompressor() {
    TTjHandle Handle(tjInitCompress());
    if (!Handle) throw EInvalidGraphic(std::string("JPEG encoder unavailable: ") + tjGetErrorStr2(nullptr));
    return Handle;
}

[[noreturn]] void RaiseTj(const char* What, void* Handle) {
    // The text is copied into the exception before unwinding destroys the caller's handle.
    throw EInvalidGraphic(std::string(What) + ": " + tjGetErrorStr2(Handle));
}

}  // namespace

bool JpegSizeAcceptable(int64_t Width, int64_t Height) {
    // The side checks come first and bound the 64-bit product to 2^30. 32768 x 4096 is exactly
    // 2^27 and passes; 16384 x 8193 does not.
    return Width > 0 && Height > 0 && Width <= JpegMaxSide && Height <= JpegMaxSide && Width * Height <= JpegMaxPixels;
}

TJPEGImage::TJPEGImage() = default;
TJPEGImage::~TJPEGImage() = default;

// Affects only a later Compress; bytes already in FData are not encoded again.
void TJPEGImage::SetCompressionQuality(int32_t Value) { FCompressionQuality = std::clamp(Value, 1, 100); }

void TJPEGImage::LoadFromStream(TStream& Stream) {
    const int64_t Rest = Stream.Size() - Stream.Position();
    std::vector<uint8_t> Data(static_cast<size_t>(std::max<int64_t>(Rest, 0)));
    if (!Data.empty()) Stream.ReadBuffer(Data.data(), static_cast<int64_t>(Data.size()));
    if (Data.empty()) throw EInvalidGraphic("JPEG error: no image data");

    TTjHandle Handle = OpenDecompressor();
    int W = 0, H = 0, Subsamp = 0, Colorspace = 0;
    if (tjDecompressHeader3(Handle.get(), Data.data(), static_cast<unsigned long>(Data.size()), &W, &H, &Subsamp,
                            &Colorspace) != 0)
        RaiseTj("JPEG error", Handle.get());
    if (!JpegSizeAcceptable(W, H))
        throw EInvalidGraphic("JPEG error: image size " + std::to_string(W) + " x " + std::to_string(H) +
                              " is beyond the supported limit");
    // Members change only after the last check that can throw. Dropping FPending matters because
    // saving and decoding would otherwise still use the old bitmap.
    FData = std::move(Data);
    FWidth = W;
    FHeight = H;
    FPending.reset();
}

void TJPEGImage::LoadFromFile(const std::string& FileName) {
    TFileStream File(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(File);
}

void TJPEGImage::SaveToStream(TStream& Stream) {
    if (FPending) Compress();
    if (!FData.empty()) Stream.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TJPEGImage::SaveToFile(const std::string& FileName) {
    // Encoding before the file is opened means a failed compression does not create or overwrite
    // it.
    if (FPending) Compress();
    TFileStream File(FileName, fmCreate);
    SaveToStream(File);
}

void TJPEGImage::Compress() {
    if (!FPending) return;
    TBitmap& Source = *FPending;
    const bool Grey = Source.PixelFormat() == pf8bit;
    TTjHandle Handle = OpenCompressor();
    unsigned char* Out = nullptr;
    unsigned long OutSize = 0;
    // Out starts null with size 0, so TurboJPEG allocates the buffer itself and tjFree must
    // release it.
    const int Result = tjCompress2(Handle.get(), Source.ScanLine(0), Source.Width(), Source.BytesPerScanLine(),
                                   Source.Height(), Grey ? TJPF_GRAY : TJPF_BGR, &Out, &OutSize,
                                   Grey ? TJSAMP_GRAY : TJSAMP_420, FCompressionQuality, 0);
    // Takes ownership before Result is checked, so the buffer is freed on the error path too.
    // FPending survives a failure, and Compress can be tried again.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> Owned(Out, tjFree);
    if (Result != 0) RaiseTj("JPEG encoding failed", Handle.get());
    FData.assign(Out, Out + OutSize);
    FPending.reset();
}

void TJPEGImage::Assign(const TPersistent* Source) {
    if (Source == nullptr) {
        // Emptying keeps FCompressionQuality.
        FData.clear();
        FPending.reset();
        FWidth = FHeight = 0;
        return;
    }
    if (auto* Jpeg = dynamic_cast<const TJPEGImage*>(Source)) {
        // Without this exit, the reset below would destroy the waiting bitmap before it could be
        // copied.
        if (Jpeg == this) return;
        FData = Jpeg->FData;
        FWidth = Jpeg->FWidth;
        FHeight = Jpeg->FHeight;
        FCompressionQuality = Jpeg->FCompressionQuality;
        FPending.reset();
        if (Jpeg->FPending) {
            FPending = std::make_unique<TBitmap>();
            FPending->Assign(Jpeg->FPending.get());
        }
        return;
    }
    if (auto* Bitmap = dynamic_cast<const TBitmap*>(Source)) {
        if (!JpegSizeAcceptable(Bitmap->Width(), Bitmap->Height()))
            throw EInvalidGraphic("Cannot compress a bitmap of " + std::to_string(Bitmap->Width()) + " x " +
                                  std::to_string(Bitmap->Height()) + " pixels as JPEG");
        auto Copy = std::make_unique<TBitmap>();
        Copy->Assign(Bitmap);
        const TPixelFormat Format = Copy->PixelFormat();
        // Compress reads pf8bit as one grey byte per pixel and everything else as three-byte BGR,
        // so a 32-bit bitmap, for example, is converted first.
        if (Format != pf8bit && Format != pf24bit && Format != pfDevice) Copy->SetPixelFormat(pf24bit);
        FPending = std::move(Copy);
        FWidth = Bitmap->Width();
        FHeight = Bitmap->Height();
        FData.clear();
        return;
    }
    TGraphic::Assign(Source);
}

void TJPEGImage::DecodeInto(TBitmap& Target) const {
    // A waiting bitmap is copied directly, without JPEG loss, so CompressionQuality does not show
    // until Compress has run.
    if (FPending) {
        Target.Assign(FPending.get());
        if (Target.PixelFormat() != pf24bit) Target.SetPixelFormat(pf24bit);
        return;
    }
    if (FData.empty()) throw EInvalidGraphic("JPEG error: no image data");
    TTjHandle Handle = OpenDecompressor();
    // Format and size must be set first, as they determine the row address and stride passed to
    // the decoder.
    Target.SetPixelFormat(pf24bit);
    Target.SetSize(FWidth, FHeight);
    // Warnings (corrupt or truncated entropy data) count as errors: a damaged image is
    // refused rather than shown with grey blocks.
    if (tjDecompress2(Handle.get(), FData.data(), static_cast<unsigned long>(FData.size()), Target.ScanLine(0), FWidth,
                      Target.BytesPerScanLine(), FHeight, TJPF_BGR, 0) != 0)
        RaiseTj("JPEG error", Handle.get());
}

void TJPEGImage::AssignTo(TPersistent* Dest) const {
    if (auto* Bitmap = dynamic_cast<TBitmap*>(Dest)) {
        DecodeInto(*Bitmap);
        return;
    }
    TGraphic::AssignTo(Dest);
}

void TJPEGImage::Draw(TCanvas& Canvas, const TRect& Dest) const {
    if (Empty()) return;
    TBitmap Decoded;
    // The decoded pixels are not kept, so each draw of compressed data decodes it in full.
    DecodeInto(Decoded);
    Canvas.StretchDraw(Dest, Decoded);
}

}  // namespace orbusta
