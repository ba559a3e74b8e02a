// Block copies and stretched copies between bitmaps.
#include "platform/vcl/BitBlt.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

constexpr int RedOf(TColor C) { return C & 0xFF; }
constexpr int GreenOf(TColor C) { return (C >> 8) & 0xFF; }
constexpr int BlueOf(TColor C) { return (C >> 16) & 0xFF; }

bool ByteAligned(TPixelFormat Format) {
    return Format != pf1bit && Format != pf4bit;
}

// Same layout in memory: the rows can be moved as bytes.
bool SameLayout(const TBitmap& A, const TBitmap& B) {
    return A.BitsPerPixel() == B.BitsPerPixel() && ByteAligned(A.PixelFormat()) &&
           (A.PixelFormat() == B.PixelFormat() || A.BitsPerPixel() == 24);
}

// A private copy of part of a bitmap, used when source and destination are the same.
void CopyOut(const TBitmap& Source, const TRect& Area, TBitmap& Copy) {
    Copy.SetPixelFormat(Source.PixelFormat());
    Copy.SetSize(Area.Width(), Area.Height());
    if (SameLayout(Source, Copy)) {
        int32_t bytesPerPixel = Source.BitsPerPixel() / 8;
        for (int32_t y = 0; y < Area.Height(); ++y)
            std::memcpy(Copy.ScanLine(y), Source.ScanLine(Area.Top + y) + static_cast<size_t>(Area.Left) * bytesPerPixel,
                        static_cast<size_t>(Area.Width()) * bytesPerPixel);
        return;
    }
    for (int32_t y = 0; y < Area.Height(); ++y)
        for (int32_t x = 0; x < Area.Width(); ++x)
            Copy.SetPixelColor(x, y, Source.GetPixelColor(Area.Left + x, Area.Top + y));
}

}  // namespace

bool CopyBitmapBlock(TBitmap& Dest, int32_t X, int32_t Y, int32_t W, int32_t H, const TBitmap& Source,
                     int32_t SX, int32_t SY) {
    if (W <= 0 || H <= 0) return false;
    // Clip the block against both bitmaps, moving both origins together.
    int64_t x = X, y = Y, sx = SX, sy = SY, w = W, h = H;
    auto clipStart = [](int64_t& a, int64_t& b, int64_t& len) {
        int64_t cut = std::max<int64_t>({0, -a, -b});
        a += cut;
        b += cut;
        len -= cut;
    };
    clipStart(x, sx, w);
    clipStart(y, sy, h);
    w = std::min({w, int64_t{Dest.Width()} - x, int64_t{Source.Width()} - sx});
    h = std::min({h, int64_t{Dest.Height()} - y, int64_t{Source.Height()} - sy});
    if (w <= 0 || h <= 0) return false;

    TRect from = Bounds(static_cast<int32_t>(sx), static_cast<int32_t>(sy), static_cast<int32_t>(w),
                        static_cast<int32_t>(h));
    if (&Dest == &Source) {
        TBitmap copy;
        CopyOut(Source, from, copy);
        return CopyBitmapBlock(Dest, static_cast<int32_t>(x), static_cast<int32_t>(y), from.Width(), from.Height(),
                               copy, 0, 0);
    }
    if (SameLayout(Dest, Source)) {
        int32_t bytesPerPixel = Source.BitsPerPixel() / 8;
        for (int64_t row = 0; row < h; ++row)
            std::memcpy(Dest.ScanLine(static_cast<int32_t>(y + row)) + x * bytesPerPixel,
                        Source.ScanLine(static_cast<int32_t>(sy + row)) + sx * bytesPerPixel,
                        static_cast<size_t>(w * bytesPerPixel));
        return true;
    }
    for (int64_t row = 0; row < h; ++row)
        for (int64_t col = 0; col < w; ++col)
            Dest.SetPixelColor(static_cast<int32_t>(x + col), static_cast<int32_t>(y + row),
                               Source.GetPixelColor(static_cast<int32_t>(sx + col), static_cast<int32_t>(sy + row)));
    return true;
}

bool StretchBitmap(TBitmap& Dest, const TRect& DestRect, const TBitmap& Source, const TRect& SourceRect,
                   TStretchBltMode Mode) {
    const int64_t dw = DestRect.Width(), dh = DestRect.Height();
    const int64_t sw = SourceRect.Width(), sh = SourceRect.Height();
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return false;
    if (dw == sw && dh == sh)
        return CopyBitmapBlock(Dest, DestRect.Left, DestRect.Top, DestRect.Width(), DestRect.Height(), Source,
                               SourceRect.Left, SourceRect.Top);
    TRect visible;
    if (!IntersectRect(visible, DestRect, Rect(0, 0, Dest.Width(), Dest.Height()))) return false;
    if (&Dest == &Source) {
        // Read from a private copy of the source rectangle's part inside the bitmap.
        TRect inside;
        if (!IntersectRect(inside, SourceRect, Rect(0, 0, Source.Width(), Source.Height()))) return false;
        TBitmap copy;
        CopyOut(Source, inside, copy);
        TRect shifted = SourceRect;
        OffsetRect(shifted, -inside.Left, -inside.Top);
        return StretchBitmap(Dest, DestRect, copy, shifted, Mode);
    }

    auto sourceInside = [&](int64_t sx, int64_t sy) {
        return sx >= 0 && sy >= 0 && sx < Source.Width() && sy < Source.Height();
    };
    for (int32_t y = visible.Top; y < visible.Bottom; ++y) {
        const int64_t r = y - int64_t{DestRect.Top};
        for (int32_t x = visible.Left; x < visible.Right; ++x) {
            const int64_t c = x - int64_t{DestRect.Left};
            if (Mode == COLORONCOLOR) {
                // The source pixel under the destination pixel's centre.
                int64_t sx = SourceRect.Left + ((2 * c + 1) * sw) / (2 * dw);
                int64_t sy = SourceRect.Top + ((2 * r + 1) * sh) / (2 * dh);
                if (sourceInside(sx, sy))
                    Dest.SetPixelColor(x, y, Source.GetPixelColor(static_cast<int32_t>(sx), static_cast<int32_t>(sy)));
                continue;
            }
            // Halftone: the mean of the source area the destination pixel covers, each
            // source pixel weighted by how much of it lies in that area.
            const double x0 = SourceRect.Left + static_cast<double>(c) * sw / dw;
            const double x1 = SourceRect.Left + static_cast<double>(c + 1) * sw / dw;
            const double y0 = SourceRect.Top + static_cast<double>(r) * sh / dh;
            const double y1 = SourceRect.Top + static_cast<double>(r + 1) * sh / dh;
            double sumR = 0, sumG = 0, sumB = 0, weight = 0;
            const int64_t firstRow = std::max<int64_t>(static_cast<int64_t>(std::floor(y0)), 0);
            const int64_t lastRow = std::min<int64_t>(static_cast<int64_t>(std::ceil(y1)), Source.Height());
            const int64_t firstCol = std::max<int64_t>(static_cast<int64_t>(std::floor(x0)), 0);
            const int64_t lastCol = std::min<int64_t>(static_cast<int64_t>(std::ceil(x1)), Source.Width());
            for (int64_t sy = firstRow; sy < lastRow; ++sy) {
                double wy = std::min<double>(y1, sy + 1) - std::max<double>(y0, sy);
                if (wy <= 0) continue;
                for (int64_t sx = firstCol; sx < lastCol; ++sx) {
                    double wx = std::min<double>(x1, sx + 1) - std::max<double>(x0, sx);
                    if (wx <= 0) continue;
                    TColor p = Source.GetPixelColor(static_cast<int32_t>(sx), static_cast<int32_t>(sy));
                    double wgt = wx * wy;
                    sumR += RedOf(p) * wgt;
                    sumG += GreenOf(p) * wgt;
                    sumB += BlueOf(p) * wgt;
                    weight += wgt;
                }
            }
            if (weight <= 0) continue;
            auto channel = [weight](double sum) {
                return std::clamp(static_cast<int>(std::lround(sum / weight)), 0, 255);
            };
            Dest.SetPixelColor(x, y, channel(sumR) | (channel(sumG) << 8) | (channel(sumB) << 16));
        }
    }
    return true;
}

bool BitBlt(TCanvas& Dest, int32_t X, int32_t Y, int32_t W, int32_t H, TCanvas& Source, int32_t SX,
            int32_t SY) {
    return CopyBitmapBlock(Dest.Bitmap(), X, Y, W, H, Source.Bitmap(), SX, SY);
}

bool StretchBlt(TCanvas& Dest, const TRect& DestRect, TCanvas& Source, const TRect& SourceRect,
                TStretchBltMode Mode) {
    return StretchBitmap(Dest.Bitmap(), DestRect, Source.Bitmap(), SourceRect, Mode);
}

}  // namespace orbusta
