// The frame class the whole suite creates and passes between capture, decoding, drawing,
// sending and recording. It adds nothing to TZkMBitmapVcl; ownership and locking are the
// same: the creator owns the frame and guards it when threads share it.
#pragma once

#include "foundation/imaging/MZkBitmapVcl.h"

namespace orbusta {

class TZkMBitmap : public TZkMBitmapVcl {
public:
    TZkMBitmap() = default;
    TZkMBitmap(int32_t Width, int32_t Height) : TZkMBitmapVcl(Width, Height) {}
    TZkMBitmap(const TZkMBitmap& Source) : TZkMBitmapVcl(static_cast<const TZkMCustomBitmap&>(Source)) {}
    explicit TZkMBitmap(const TZkMCustomBitmap& Source) : TZkMBitmapVcl(Source) {}
    explicit TZkMBitmap(const TBitmap* Bitmap) : TZkMBitmapVcl(Bitmap) {}
    ~TZkMBitmap() override;
};

}  // namespace orbusta
