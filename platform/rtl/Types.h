// Geometry records of the runtime library: points, sizes and rectangles (Right and
// Bottom exclusive), with the usual set operations, and MulDiv.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orbusta {

struct TPoint {
    int32_t X = 0;
    int32_t Y = 0;
    friend bool operator==(const TPoint&, const TPoint&) = default;
};

struct TSize {
    int32_t cx = 0;
    int32_t cy = 0;
    friend bool operator==(const TSize&, const TSize&) = default;
};

struct TRect {
    int32_t Left = 0;
    int32_t Top = 0;
    int32_t Right = 0;
    int32_t Bottom = 0;
    int32_t Width() const { return Right - Left; }
    int32_t Height() const { return Bottom - Top; }
    friend bool operator==(const TRect&, const TRect&) = default;
};

inline TPoint Point(int32_t X, int32_t Y) { return {X, Y}; }
inline TRect Rect(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom) { return {Left, Top, Right, Bottom}; }
inline TRect Bounds(int32_t Left, int32_t Top, int32_t Width, int32_t Height) {
    return {Left, Top, Left + Width, Top + Height};
}

// True when the rectangle encloses no pixel.
inline bool IsRectEmpty(const TRect& R) { return R.Right <= R.Left || R.Bottom <= R.Top; }

// Dst := the common part of R1 and R2; an empty result is the all-zero rectangle.
// Returns whether the result is not empty.
inline bool IntersectRect(TRect& Dst, const TRect& R1, const TRect& R2) {
    TRect r{std::max(R1.Left, R2.Left), std::max(R1.Top, R2.Top), std::min(R1.Right, R2.Right),
            std::min(R1.Bottom, R2.Bottom)};
    if (IsRectEmpty(r)) {
        Dst = TRect{};
        return false;
    }
    Dst = r;
    return true;
}

// Dst := the smallest rectangle holding both; empty inputs are ignored.
// Returns whether the result is not empty.
inline bool UnionRect(TRect& Dst, const TRect& R1, const TRect& R2) {
    if (IsRectEmpty(R1)) Dst = R2;
    else if (IsRectEmpty(R2)) Dst = R1;
    else
        Dst = {std::min(R1.Left, R2.Left), std::min(R1.Top, R2.Top), std::max(R1.Right, R2.Right),
               std::max(R1.Bottom, R2.Bottom)};
    if (IsRectEmpty(Dst)) {
        Dst = TRect{};
        return false;
    }
    return true;
}

inline bool PtInRect(const TRect& R, const TPoint& P) {
    return P.X >= R.Left && P.X < R.Right && P.Y >= R.Top && P.Y < R.Bottom;
}

inline void OffsetRect(TRect& R, int32_t DX, int32_t DY) {
    R.Left += DX;
    R.Right += DX;
    R.Top += DY;
    R.Bottom += DY;
}

inline void InflateRect(TRect& R, int32_t DX, int32_t DY) {
    R.Left -= DX;
    R.Right += DX;
    R.Top -= DY;
    R.Bottom += DY;
}

// Number * Numerator / Denominator computed in 64 bits and rounded to the nearest integer
// (halves away from zero); -1 when Denominator is 0 or the result does not fit.
inline int32_t MulDiv(int32_t Number, int32_t Numerator, int32_t Denominator) {
    if (Denominator == 0) return -1;
    int64_t product = static_cast<int64_t>(Number) * Numerator;
    bool negative = (product < 0) != (Denominator < 0);
    int64_t p = product < 0 ? -product : product;
    int64_t d = Denominator < 0 ? -static_cast<int64_t>(Denominator) : Denominator;
    int64_t q = (p + d / 2) / d;
    int64_t r = negative ? -q : q;
    if (r > INT32_MAX || r < INT32_MIN) return -1;
    return static_cast<int32_t>(r);
}

}  // namespace orbusta
