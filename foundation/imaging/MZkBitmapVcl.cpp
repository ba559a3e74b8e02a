/*
 * Keeps a TBitmap view in step with the 32-bit pixels of the frame. AssignBitmap imports rows into
 * FData and AssignTo exports them, each under the bitmap's canvas lock. GetBitmap creates the view
 * and exports to it when FModifiedData is set, while UpdateData goes the other way and takes the
 * view's contents. Both end with ResetModify when a view exists, so that neither side counts as
 * newer than the other.
 */
#include "foundation/imaging/MZkBitmapVcl.h"

#include <cstring>

#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

// Holds a class-library bitmap's canvas lock for a scope.
class TCanvasLockGuard {
public:
    // Unlocking in the destructor also covers exceptions and early returns; copies are deleted
    // since each would unlock again.
    explicit TCanvasLockGuard(TCanvas& Canvas) : FCanvas(Canvas) { FCanvas.Lock(); }
    ~TCanvasLockGuard() { FCanvas.Unlock(); }
    TCanvasLockGuard(const TCanvasLockGuard&) = delete;
    TCanvasLockGuard& operator=(const TCanvasLockGuard&) = delete;

private:
    TCanvas& FCanvas;
};

}  // namespace

TZkMBitmapVcl::TZkMBitmapVcl(const TBitmap* Bitmap) {
    AssignBitmap(Bitmap, false, false);
    ResetModify();
}

void TZkMBitmapVcl::Assign(const TPersistent* Source) {
    if (auto* graphic = dynamic_cast<const TGraphic*>(Source)) {
        AssignGraphic(graphic, false, false);
        return;
    }
    TZkMCustomBitmap::Assign(Source);
}

void TZkMBitmapVcl::AssignTo(TPersistent* Dest) const {
    auto* bitmap = dynamic_cast<TBitmap*>(Dest);
    if (bitmap == nullptr) {
        TZkMCustomBitmap::AssignTo(Dest);
        return;
    }
    // Size and format are settled before the rows are touched, since ScanLine pointers and row
    // layout depend on both.
    if (bitmap->Width() != FWidth || bitmap->Height() != FHeight) bitmap->SetSize(FWidth, FHeight);
    if (bitmap->PixelFormat() != pf24bit && bitmap->PixelFormat() != pf32bit) bitmap->SetPixelFormat(pf24bit);
    TCanvasLockGuard lock(bitmap->Canvas());
    const bool rows32 = bitmap->PixelFormat() == pf32bit;
    for (int32_t y = 0; y < FHeight; ++y) {
        const uint32_t* src = FData.data() + static_cast<size_t>(y) * FWidth;
        uint8_t* dst = bitmap->ScanLine(y);
        if (rows32) {
            // A 32-bit row has the frame's own layout of Width * 4 bytes, so it is copied whole,
            // alpha included.
            std::memcpy(dst, src, static_cast<size_t>(FBytesPerLine));
            continue;
        }
        for (int32_t x = 0; x < FWidth; ++x, dst += 3) {
            dst[0] = static_cast<uint8_t>(src[x]);
            dst[1] = static_cast<uint8_t>(src[x] >> 8);
            dst[2] = static_cast<uint8_t>(src[x] >> 16);
        }
    }
}

void TZkMBitmapVcl::AssignBitmap(const TBitmap* Bitmap, bool Flip, bool /*Flag*/) {
    if (Bitmap == nullptr) return;
    SetSize(Bitmap->Width(), Bitmap->Height());
    // Raised here because SetSize does so only when the size changes.
    FModifiedData = true;
    TCanvasLockGuard lock(Bitmap->Canvas());
    const TPixelFormat format = Bitmap->PixelFormat();
    for (int32_t y = 0; y < FHeight; ++y) {
        uint32_t* dst = FData.data() + static_cast<size_t>(y) * FWidth;
        const int32_t from = Flip ? FHeight - 1 - y : y;
        switch (format) {
            case pfDevice:
            case pf24bit: {
                const uint8_t* p = Bitmap->ScanLine(from);
                for (int32_t x = 0; x < FWidth; ++x, p += 3)
                    dst[x] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | 0xFF000000u;
                break;
            }
            case pf32bit:
                // Alpha is kept; these rows are never flipped.
                std::memcpy(dst, Bitmap->ScanLine(y), static_cast<size_t>(FBytesPerLine));
                break;
            case pf8bit: {
                const uint8_t* p = Bitmap->ScanLine(from);
                // The byte itself is the grey level, without a look at the palette: 0x40 becomes
                // 0xFF404040.
                for (int32_t x = 0; x < FWidth; ++x) dst[x] = uint32_t{p[x]} * 0x010101u | 0xFF000000u;
                break;
            }
            default: return;  // other layouts leave the resized frame's pixels as they are
        }
    }
}

TBitmap* TZkMBitmapVcl::GetBitmap() {
    if (!FBitmap) {
        FBitmap = std::make_unique<TBitmap>();
        FBitmap->SetPixelFormat(pf24bit);
        // A new view is blank, so the export below is forced even if the pixels have not changed.
        FModifiedData = true;
    }
    if (FModifiedData) AssignTo(FBitmap.get());
    ResetModify();
    return FBitmap.get();
}

void TZkMBitmapVcl::UpdateData() {
    TZkMCustomBitmap::UpdateData();
    if (!FBitmap) return;
    AssignBitmap(FBitmap.get(), false, false);
    // AssignBitmap raised FModifiedData, but pixels just taken from the view need no export back.
    ResetModify();
}

void TZkMBitmapVcl::UpdateBitmap() {
    TZkMCustomBitmap::UpdateBitmap();
    GetBitmap();
}

}  // namespace orbusta
