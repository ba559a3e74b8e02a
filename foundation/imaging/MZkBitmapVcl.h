// The frame with its class-library view: a TBitmap kept beside the pixels for painting and
// for exchange with the class library's graphics, created on first use and owned by the frame.
// No lock of its own; the view is read and written only under its canvas lock.
#pragma once

#include "foundation/imaging/MZkCustomBitmap.h"

namespace orbusta {

class TZkMBitmapVcl : public TZkMCustomBitmap {
public:
    TZkMBitmapVcl() = default;
    TZkMBitmapVcl(int32_t Width, int32_t Height) : TZkMCustomBitmap(Width, Height) {}
    TZkMBitmapVcl(const TZkMBitmapVcl& Source) : TZkMCustomBitmap(Source) {}
    explicit TZkMBitmapVcl(const TZkMCustomBitmap& Source) : TZkMCustomBitmap(Source) {}
    // An import of the bitmap (AssignBitmap without flip).
    explicit TZkMBitmapVcl(const TBitmap* Bitmap);

    // Any class-library graphic is imported through AssignGraphic; frames as in the base.
    void Assign(const TPersistent* Source) override;
    // Takes the bitmap's size and pixels: 24-bit and device rows as opaque pixels, 32-bit
    // rows unchanged, 8-bit rows as opaque grey; other formats only resize. Flip takes the
    // rows bottom-up (24- and 8-bit). Flag is not used.
    void AssignBitmap(const TBitmap* Bitmap, bool Flip, bool Flag) override;
    // The view, created as a 24-bit bitmap on first use and refreshed when the pixels changed.
    TBitmap* GetBitmap() override;
    // Stamps the frame and takes the pixels from the view, when there is one.
    void UpdateData() override;
    // Stamps the frame and refreshes the view.
    void UpdateBitmap() override;

protected:
    // Exports the pixels into a TBitmap (24-bit rows, or 32-bit rows when the bitmap is
    // 32-bit), resizing it as needed; anything else raises EConvertError.
    void AssignTo(TPersistent* Dest) const override;
};

}  // namespace orbusta
