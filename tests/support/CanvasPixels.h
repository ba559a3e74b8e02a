// Test helpers for drawing checks: a filled 32-bit canvas and a pixel-by-pixel comparison.
// Header only; main thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/vcl/Graphics.h"

namespace orbusta::test {

// A 32-bit bitmap of W x H filled with Fill.
inline std::unique_ptr<TBitmap> Canvas32(int32_t W, int32_t H, TColor Fill) {
    auto b = std::make_unique<TBitmap>();
    b->SetPixelFormat(pf32bit);
    b->SetSize(W, H);
    b->Canvas().Brush().SetColor(Fill);
    b->Canvas().FillRect(Rect(0, 0, W, H));
    return b;
}

// True when the two bitmaps hold the same colours.
inline bool SamePixels(const TBitmap& A, const TBitmap& B) {
    if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
    for (int32_t y = 0; y < A.Height(); ++y)
        for (int32_t x = 0; x < A.Width(); ++x)
            if (A.GetPixelColor(x, y) != B.GetPixelColor(x, y)) return false;
    return true;
}

}  // namespace orbusta::test
