// Block copies and stretched copies between bitmaps.
#include "platform/vcl/BitBlt.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/vcl/Graphics.h"

namespace orbusta {

namespace {

constexpr int RedOf(TColor C) { return C & 0xFF; }
constexpr int GreenOf(TColor C) { return (C >> 8) & 0xFF; }
constexpr int BlueOf(TColor C) { return (C >> 16) & 0xFF; }

bool ByteAligned(TPixelFormat Format) { return Format != pf1bit && Format != pf4bit; }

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
            std::memcpy(Copy.ScanLine(y),
                        Source.ScanLine(Area.Top + y) + static_cast<size_t>(Area.Left) * bytesPerPixel,
                        static_cast<size_t>(Area.Width()) * bytesPerPixel);
        return;
    }
    for (int32_t y = 0; y < Area.Height(); ++y)
        for (int32_t x = 0; x < Area.Width(); ++x)
            Copy.SetPixelColor(x, y, Source.GetPixelColor(Area.Left + x, Area.Top + y));
}

// ---- stretching through precomputed tables ----
//
// Along one axis, destination pixel c of a stretch from S source pixels onto D destination
// pixels covers source positions [c * S / D, (c + 1) * S / D). Measured in units of
// 1 / (D / gcd(S, D)) of a source pixel, every boundary is an integer: the span is
// [c * A, (c + 1) * A) with A = S / gcd, and source pixel j is [j * B, (j + 1) * B) with
// B = D / gcd. So the area weights are exact integers and the mean can be rounded exactly.
// The tables are built once per call; 24- and 32-bit bitmaps then run row kernels over
// straight row pointers, the other formats the same tables through the pixel accessors.

// Row kernels handle these: blue, green, red in the first three bytes of each pixel.
bool HasRowKernel(const TBitmap& B) { return B.BitsPerPixel() == 24 || B.BitsPerPixel() == 32; }

// Rectangles up to this size on either side keep the table arithmetic inside 64 bits.
constexpr int64_t kMaxTableSide = int64_t{1} << 30;
// Halftone sums per channel stay in 32 bits before the horizontal step as long as a
// span's total weight, in the reduced units, times 255 does.
constexpr int64_t kMaxReducedSpan = int64_t{1} << 24;

// The source pixels one destination column (or row) averages over.
struct TSpan {
    int32_t First = 0;    // the first source pixel inside the source bitmap
    int32_t Count = 0;    // 0 when the whole span lies outside the source bitmap
    uint32_t Offset = 0;  // where its weights start in TAxisTable::Weights
    uint64_t Total = 0;   // the sum of its weights
};

// The spans of the visible destination pixels along one axis.
struct TAxisTable {
    std::vector<TSpan> Spans;
    std::vector<uint32_t> Weights;
    uint64_t Full = 0;       // the total of a span that lies wholly inside the source
    int32_t Lo = 0, Hi = 0;  // the source pixels any span touches: [Lo, Hi)
    bool AllCovered = true;  // every span has at least one source pixel
    bool Uniform = true;     // every span lies wholly inside the source: its total is Full
};

bool SameSpan(const TAxisTable& T, const TSpan& A, const TSpan& B) {
    return A.First == B.First && A.Count == B.Count && A.Total == B.Total &&
           std::equal(T.Weights.begin() + A.Offset, T.Weights.begin() + A.Offset + A.Count,
                      T.Weights.begin() + B.Offset);
}

// DestFirst .. DestFirst + DestCount - 1 are the visible destination pixels, counted from
// the destination rectangle's start; the source rectangle starts at SourceStart and is
// SourceLen long, the destination rectangle DestLen; the source bitmap is SourceLimit long.
// Returns false when the sizes are too large for exact integer weights.
bool BuildAxis(int64_t DestFirst, int64_t DestCount, int64_t SourceStart, int64_t SourceLen, int64_t DestLen,
               int64_t SourceLimit, TAxisTable& T) {
    const int64_t g = std::gcd(SourceLen, DestLen);
    const int64_t a = SourceLen / g, b = DestLen / g;
    if (a > kMaxReducedSpan) return false;
    T.Full = static_cast<uint64_t>(a);
    T.Spans.assign(static_cast<size_t>(DestCount), TSpan{});
    T.Weights.clear();
    T.AllCovered = T.Uniform = true;
    int64_t lo = SourceLimit, hi = 0;
    for (int64_t i = 0; i < DestCount; ++i) {
        const int64_t spanLo = (DestFirst + i) * a, spanHi = spanLo + a;
        // Source pixels relative to SourceStart, cut to the source bitmap.
        const int64_t first = std::max(spanLo / b, -SourceStart);
        const int64_t end = std::min((spanHi + b - 1) / b, SourceLimit - SourceStart);
        TSpan& s = T.Spans[static_cast<size_t>(i)];
        if (first >= end) {
            T.AllCovered = T.Uniform = false;
            continue;
        }
        s.First = static_cast<int32_t>(SourceStart + first);
        s.Count = static_cast<int32_t>(end - first);
        s.Offset = static_cast<uint32_t>(T.Weights.size());
        for (int64_t j = first; j < end; ++j) {
            const auto w = static_cast<uint32_t>(std::min(spanHi, (j + 1) * b) - std::max(spanLo, j * b));
            T.Weights.push_back(w);
            s.Total += w;
        }
        T.Uniform = T.Uniform && s.Total == T.Full;
        lo = std::min<int64_t>(lo, s.First);
        hi = std::max<int64_t>(hi, s.First + s.Count);
    }
    T.Lo = static_cast<int32_t>(std::min(lo, hi));
    T.Hi = static_cast<int32_t>(hi);
    return true;
}

// Exact Numerator / Divisor for Numerator < 2^32 and 2 <= Divisor < 2^32, by one multiply
// with Magic = ceil(2^64 / Divisor): the remainder-free form of the reciprocal.
uint64_t MagicFor(uint64_t Divisor) { return ~uint64_t{0} / Divisor + 1; }
inline uint64_t DivideByMagic(uint64_t Numerator, uint64_t Magic) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(Numerator) * Magic) >> 64);
}

// The vertical step of the halftone: per byte of a source row, weight times value, summed
// over the rows of a span. Sum is 16 bits wide when a span's total weight times 255 fits
// there, which doubles what one vector instruction does; the fixed-length inner loops
// let the compiler use vector code.
constexpr size_t kChunk = 16;

template <typename Sum>
void WeighRow(Sum* __restrict Sums, const uint8_t* __restrict Row, size_t N, uint32_t W) {
    const auto w = static_cast<Sum>(W);
    size_t i = 0;
    for (; i + kChunk <= N; i += kChunk)
        for (size_t k = 0; k < kChunk; ++k) Sums[i + k] = static_cast<Sum>(w * Row[i + k]);
    for (; i < N; ++i) Sums[i] = static_cast<Sum>(w * Row[i]);
}

template <typename Sum>
void WeighTwoRows(Sum* __restrict Sums, const uint8_t* __restrict RowA, const uint8_t* __restrict RowB, size_t N,
                  uint32_t WA, uint32_t WB) {
    const auto wa = static_cast<Sum>(WA), wb = static_cast<Sum>(WB);
    size_t i = 0;
    for (; i + kChunk <= N; i += kChunk)
        for (size_t k = 0; k < kChunk; ++k) Sums[i + k] = static_cast<Sum>(wa * RowA[i + k] + wb * RowB[i + k]);
    for (; i < N; ++i) Sums[i] = static_cast<Sum>(wa * RowA[i] + wb * RowB[i]);
}

template <typename Sum>
void AddWeighedRow(Sum* __restrict Sums, const uint8_t* __restrict Row, size_t N, uint32_t W) {
    const auto w = static_cast<Sum>(W);
    size_t i = 0;
    for (; i + kChunk <= N; i += kChunk)
        for (size_t k = 0; k < kChunk; ++k) Sums[i + k] = static_cast<Sum>(Sums[i + k] + w * Row[i + k]);
    for (; i < N; ++i) Sums[i] = static_cast<Sum>(Sums[i] + w * Row[i]);
}

// Blue, green, red of one pixel; drawing is opaque, so a 32-bit destination gets alpha 255.
template <int DestBytes>
inline void StorePixel(uint8_t* Out, uint64_t B, uint64_t G, uint64_t R) {
    if constexpr (DestBytes == 4) {
        const uint32_t px = static_cast<uint32_t>(B) | static_cast<uint32_t>(G) << 8 | static_cast<uint32_t>(R) << 16 |
                            uint32_t{255} << 24;
        std::memcpy(Out, &px, 4);  // rows are little-endian BGRA
    } else {
        Out[0] = static_cast<uint8_t>(B);
        Out[1] = static_cast<uint8_t>(G);
        Out[2] = static_cast<uint8_t>(R);
    }
}

// The horizontal step for one destination row: each column's taps over the row sums, then
// the rounded mean. Taps > 0 is the largest span length, every column padded to it with
// zero weights (the sums have as many zero entries past their end); Taps == 0 walks each
// span's own length.
template <int SourceBytes, int DestBytes, int Taps, typename Sum>
void HalftoneColumns(uint8_t* Out, const Sum* Sums, const TAxisTable& Cols, const uint32_t* ColTaps, int32_t Width,
                     uint64_t RowTotal) {
    // Each channel is round(sum / weight), halves up: (2 * sum + weight) / (2 * weight).
    // The weight is the column total times the row total; a column wholly inside the
    // source has the common total, so one reciprocal serves the whole row.
    const uint64_t fullWeight = Cols.Full * RowTotal;
    const bool useMagic = 511 * fullWeight < (uint64_t{1} << 32);
    const uint64_t magic = useMagic ? MagicFor(2 * fullWeight) : 0;
    constexpr size_t stride = Taps > 0 ? Taps + 1 : 1;
    if constexpr (Taps > 0) {
        if (useMagic && Cols.Uniform) {
            // The usual case, every column wholly inside the source: no checks per pixel.
            for (int32_t x = 0; x < Width; ++x, Out += DestBytes) {
                const uint32_t* tap = ColTaps + static_cast<size_t>(x) * stride;
                const Sum* in = Sums + tap[0];
                uint64_t b = 0, g = 0, r = 0;
                for (int j = 0; j < Taps; ++j, in += SourceBytes) {
                    const uint64_t w = tap[1 + j];
                    b += w * in[0];
                    g += w * in[1];
                    r += w * in[2];
                }
                StorePixel<DestBytes>(Out, DivideByMagic(2 * b + fullWeight, magic),
                                      DivideByMagic(2 * g + fullWeight, magic),
                                      DivideByMagic(2 * r + fullWeight, magic));
            }
            return;
        }
    }
    for (int32_t x = 0; x < Width; ++x, Out += DestBytes) {
        const TSpan& cs = Cols.Spans[static_cast<size_t>(x)];
        if (cs.Count == 0) continue;
        uint64_t b = 0, g = 0, r = 0;
        if constexpr (Taps > 0) {
            const uint32_t* tap = ColTaps + static_cast<size_t>(x) * stride;
            const Sum* in = Sums + tap[0];
            for (int j = 0; j < Taps; ++j, in += SourceBytes) {
                const uint64_t w = tap[1 + j];
                b += w * in[0];
                g += w * in[1];
                r += w * in[2];
            }
        } else {
            const Sum* in = Sums + static_cast<size_t>(cs.First - Cols.Lo) * SourceBytes;
            const uint32_t* w = Cols.Weights.data() + cs.Offset;
            for (int32_t j = 0; j < cs.Count; ++j, in += SourceBytes) {
                b += uint64_t{w[j]} * in[0];
                g += uint64_t{w[j]} * in[1];
                r += uint64_t{w[j]} * in[2];
            }
        }
        const uint64_t weight = cs.Total * RowTotal;
        if (useMagic && cs.Total == Cols.Full)
            StorePixel<DestBytes>(Out, DivideByMagic(2 * b + weight, magic), DivideByMagic(2 * g + weight, magic),
                                  DivideByMagic(2 * r + weight, magic));
        else
            StorePixel<DestBytes>(Out, (2 * b + weight) / (2 * weight), (2 * g + weight) / (2 * weight),
                                  (2 * r + weight) / (2 * weight));
    }
}

// The column taps padded to Taps weights each: the span's start in the row sums, then
// its weights, then zeros.
std::vector<uint32_t> PaddedTaps(const TAxisTable& Cols, int32_t Taps, int32_t SourceBytes) {
    std::vector<uint32_t> taps(Cols.Spans.size() * static_cast<size_t>(Taps + 1), 0);
    for (size_t x = 0; x < Cols.Spans.size(); ++x) {
        const TSpan& cs = Cols.Spans[x];
        if (cs.Count == 0) continue;
        uint32_t* t = taps.data() + x * static_cast<size_t>(Taps + 1);
        t[0] = static_cast<uint32_t>((cs.First - Cols.Lo) * SourceBytes);
        std::copy_n(Cols.Weights.begin() + cs.Offset, cs.Count, t + 1);
    }
    return taps;
}

template <int SourceBytes, int DestBytes, int Taps, typename Sum>
void HalftoneRows(TBitmap& Dest, const TBitmap& Source, const TRect& Visible, const TAxisTable& Cols,
                  const TAxisTable& Rows) {
    // Per source byte of the touched columns: the row-weighted sums for the current row,
    // with zeros behind them for the padded taps to read.
    const size_t used = static_cast<size_t>(Cols.Hi - Cols.Lo) * SourceBytes;
    std::vector<Sum> sums(used + static_cast<size_t>(Taps) * SourceBytes, 0);
    const std::vector<uint32_t> colTaps = Taps > 0 ? PaddedTaps(Cols, Taps, SourceBytes) : std::vector<uint32_t>{};
    const size_t inOffset = static_cast<size_t>(Cols.Lo) * SourceBytes;
    const size_t outOffset = static_cast<size_t>(Visible.Left) * DestBytes;
    const TSpan* previous = nullptr;  // the span of row y - 1, when that row was averaged
    for (int32_t y = Visible.Top; y < Visible.Bottom; ++y) {
        const TSpan& rs = Rows.Spans[static_cast<size_t>(y - Visible.Top)];
        if (rs.Count == 0) {
            previous = nullptr;
            continue;
        }
        uint8_t* out = Dest.ScanLine(y) + outOffset;
        if (previous && Cols.AllCovered && SameSpan(Rows, rs, *previous)) {
            // Enlarging: this row averages the same source rows as the one above.
            std::memcpy(out, Dest.ScanLine(y - 1) + outOffset, static_cast<size_t>(Visible.Width()) * DestBytes);
            continue;
        }
        previous = &rs;

        const uint32_t* rowWeights = Rows.Weights.data() + rs.Offset;
        if (rs.Count == 1) {
            WeighRow(sums.data(), Source.ScanLine(rs.First) + inOffset, used, rowWeights[0]);
        } else {
            WeighTwoRows(sums.data(), Source.ScanLine(rs.First) + inOffset, Source.ScanLine(rs.First + 1) + inOffset,
                         used, rowWeights[0], rowWeights[1]);
            for (int32_t k = 2; k < rs.Count; ++k)
                AddWeighedRow(sums.data(), Source.ScanLine(rs.First + k) + inOffset, used, rowWeights[k]);
        }
        HalftoneColumns<SourceBytes, DestBytes, Taps, Sum>(out, sums.data(), Cols, colTaps.data(), Visible.Width(),
                                                           rs.Total);
    }
}

// Spans of up to this many source pixels get a kernel with the tap count fixed.
constexpr int32_t kMaxFixedTaps = 4;

template <int SourceBytes, int DestBytes, typename Sum>
void HalftoneByTaps(TBitmap& Dest, const TBitmap& Source, const TRect& Visible, const TAxisTable& Cols,
                    const TAxisTable& Rows) {
    int32_t taps = 0;
    for (const TSpan& s : Cols.Spans) taps = std::max(taps, s.Count);
    switch (taps > kMaxFixedTaps ? 0 : taps) {
        case 1: HalftoneRows<SourceBytes, DestBytes, 1, Sum>(Dest, Source, Visible, Cols, Rows); break;
        case 2: HalftoneRows<SourceBytes, DestBytes, 2, Sum>(Dest, Source, Visible, Cols, Rows); break;
        case 3: HalftoneRows<SourceBytes, DestBytes, 3, Sum>(Dest, Source, Visible, Cols, Rows); break;
        case 4: HalftoneRows<SourceBytes, DestBytes, 4, Sum>(Dest, Source, Visible, Cols, Rows); break;
        default: HalftoneRows<SourceBytes, DestBytes, 0, Sum>(Dest, Source, Visible, Cols, Rows); break;
    }
}

template <int SourceBytes, int DestBytes>
void Halftone(TBitmap& Dest, const TBitmap& Source, const TRect& Visible, const TAxisTable& Cols,
              const TAxisTable& Rows) {
    if (255 * Rows.Full <= UINT16_MAX)
        HalftoneByTaps<SourceBytes, DestBytes, uint16_t>(Dest, Source, Visible, Cols, Rows);
    else HalftoneByTaps<SourceBytes, DestBytes, uint32_t>(Dest, Source, Visible, Cols, Rows);
}

// The source pixel under each destination pixel's centre, or -1 outside the source bitmap.
std::vector<int32_t> NearestTable(int64_t DestFirst, int64_t DestCount, int64_t SourceStart, int64_t SourceLen,
                                  int64_t DestLen, int64_t SourceLimit, bool& AllCovered) {
    std::vector<int32_t> table(static_cast<size_t>(DestCount));
    AllCovered = true;
    for (int64_t i = 0; i < DestCount; ++i) {
        const int64_t s = SourceStart + ((2 * (DestFirst + i) + 1) * SourceLen) / (2 * DestLen);
        const bool inside = s >= 0 && s < SourceLimit;
        table[static_cast<size_t>(i)] = inside ? static_cast<int32_t>(s) : -1;
        AllCovered = AllCovered && inside;
    }
    return table;
}

template <int SourceBytes, int DestBytes>
void NearestRows(TBitmap& Dest, const TBitmap& Source, const TRect& Visible, const std::vector<int32_t>& Cols,
                 bool AllColsCovered, const std::vector<int32_t>& Rows) {
    const size_t visibleBytes = static_cast<size_t>(Visible.Width()) * DestBytes;
    int32_t previous = -1;  // the source row of row y - 1, when that row was copied
    for (int32_t y = Visible.Top; y < Visible.Bottom; ++y) {
        const int32_t sy = Rows[static_cast<size_t>(y - Visible.Top)];
        if (sy < 0) {
            previous = -1;
            continue;
        }
        uint8_t* out = Dest.ScanLine(y) + static_cast<size_t>(Visible.Left) * DestBytes;
        if (sy == previous && AllColsCovered) {
            std::memcpy(out, Dest.ScanLine(y - 1) + static_cast<size_t>(Visible.Left) * DestBytes, visibleBytes);
            continue;
        }
        previous = sy;
        const uint8_t* in = Source.ScanLine(sy);
        for (int32_t x = 0; x < Visible.Width(); ++x, out += DestBytes) {
            const int32_t sx = Cols[static_cast<size_t>(x)];
            if (sx < 0) continue;
            const uint8_t* px = in + static_cast<size_t>(sx) * SourceBytes;
            if constexpr (DestBytes == 4) {
                // Drawing is opaque: alpha becomes 255, as with every other 32-bit write.
                uint8_t four[4] = {px[0], px[1], px[2], 255};
                std::memcpy(out, four, 4);
            } else {
                out[0] = px[0];
                out[1] = px[1];
                out[2] = px[2];
            }
        }
    }
}

// Runs Kernel<SourceBytes, DestBytes> for the pair of row layouts.
template <template <int, int> class Kernel, typename... Args>
void ForLayouts(TBitmap& Dest, const TBitmap& Source, Args&&... A) {
    const bool from4 = Source.BitsPerPixel() == 32, to4 = Dest.BitsPerPixel() == 32;
    if (from4 && to4) Kernel<4, 4>::Run(Dest, Source, A...);
    else if (from4) Kernel<4, 3>::Run(Dest, Source, A...);
    else if (to4) Kernel<3, 4>::Run(Dest, Source, A...);
    else Kernel<3, 3>::Run(Dest, Source, A...);
}

template <int S, int D>
struct THalftoneKernel {
    static void Run(TBitmap& Dest, const TBitmap& Source, const TRect& V, const TAxisTable& C, const TAxisTable& R) {
        Halftone<S, D>(Dest, Source, V, C, R);
    }
};

template <int S, int D>
struct TNearestKernel {
    static void Run(TBitmap& Dest, const TBitmap& Source, const TRect& V, const std::vector<int32_t>& C, bool All,
                    const std::vector<int32_t>& R) {
        NearestRows<S, D>(Dest, Source, V, C, All, R);
    }
};

// Formats without a row kernel: the same tables, through the pixel accessors.
void NearestByPixels(TBitmap& Dest, const TBitmap& Source, const TRect& Visible, const std::vector<int32_t>& Cols,
                     const std::vector<int32_t>& Rows) {
    for (int32_t y = Visible.Top; y < Visible.Bottom; ++y) {
        const int32_t sy = Rows[static_cast<size_t>(y - Visible.Top)];
        if (sy < 0) continue;
        for (int32_t x = Visible.Left; x < Visible.Right; ++x) {
            const int32_t sx = Cols[static_cast<size_t>(x - Visible.Left)];
            if (sx >= 0) Dest.SetPixelColor(x, y, Source.GetPixelColor(sx, sy));
        }
    }
}

void HalftoneByPixels(TBitmap& Dest, const TBitmap& Source, const TRect& Visible, const TAxisTable& Cols,
                      const TAxisTable& Rows) {
    for (int32_t y = Visible.Top; y < Visible.Bottom; ++y) {
        const TSpan& rs = Rows.Spans[static_cast<size_t>(y - Visible.Top)];
        if (rs.Count == 0) continue;
        for (int32_t x = Visible.Left; x < Visible.Right; ++x) {
            const TSpan& cs = Cols.Spans[static_cast<size_t>(x - Visible.Left)];
            if (cs.Count == 0) continue;
            uint64_t r = 0, g = 0, b = 0;
            for (int32_t k = 0; k < rs.Count; ++k) {
                const uint64_t wy = Rows.Weights[rs.Offset + static_cast<uint32_t>(k)];
                for (int32_t j = 0; j < cs.Count; ++j) {
                    const uint64_t w = wy * Cols.Weights[cs.Offset + static_cast<uint32_t>(j)];
                    const TColor p = Source.GetPixelColor(cs.First + j, rs.First + k);
                    r += w * static_cast<uint64_t>(RedOf(p));
                    g += w * static_cast<uint64_t>(GreenOf(p));
                    b += w * static_cast<uint64_t>(BlueOf(p));
                }
            }
            const uint64_t weight = cs.Total * rs.Total;
            auto channel = [weight](uint64_t sum) { return static_cast<TColor>((2 * sum + weight) / (2 * weight)); };
            Dest.SetPixelColor(x, y, channel(r) | (channel(g) << 8) | (channel(b) << 16));
        }
    }
}

// The stretch through the tables: row kernels for 24- and 32-bit pixels, the accessors
// for the rest. False when the rectangles are too large for the tables.
bool StretchByTables(TBitmap& Dest, const TRect& DestRect, const TBitmap& Source, const TRect& SourceRect,
                     const TRect& Visible, TStretchBltMode Mode) {
    const int64_t dw = DestRect.Width(), dh = DestRect.Height();
    const int64_t sw = SourceRect.Width(), sh = SourceRect.Height();
    if (std::max({dw, dh, sw, sh}) > kMaxTableSide) return false;
    const bool byRows = HasRowKernel(Dest) && HasRowKernel(Source);
    const int64_t firstCol = Visible.Left - int64_t{DestRect.Left}, firstRow = Visible.Top - int64_t{DestRect.Top};
    if (Mode == COLORONCOLOR) {
        bool allCols = true, allRows = true;
        const std::vector<int32_t> cols = NearestTable(firstCol, Visible.Width(), SourceRect.Left, sw, dw,
                                                       Source.Width(), allCols);
        const std::vector<int32_t> rows = NearestTable(firstRow, Visible.Height(), SourceRect.Top, sh, dh,
                                                       Source.Height(), allRows);
        if (byRows) ForLayouts<TNearestKernel>(Dest, Source, Visible, cols, allCols, rows);
        else NearestByPixels(Dest, Source, Visible, cols, rows);
        return true;
    }
    TAxisTable cols, rows;
    if (!BuildAxis(firstCol, Visible.Width(), SourceRect.Left, sw, dw, Source.Width(), cols) ||
        !BuildAxis(firstRow, Visible.Height(), SourceRect.Top, sh, dh, Source.Height(), rows))
        return false;
    if (cols.Hi <= cols.Lo || rows.Hi <= rows.Lo) return true;  // nothing of the source is covered
    if (byRows) ForLayouts<THalftoneKernel>(Dest, Source, Visible, cols, rows);
    else HalftoneByPixels(Dest, Source, Visible, cols, rows);
    return true;
}

}  // namespace

bool CopyBitmapBlock(TBitmap& Dest, int32_t X, int32_t Y, int32_t W, int32_t H, const TBitmap& Source, int32_t SX,
                     int32_t SY) {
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
    if (StretchByTables(Dest, DestRect, Source, SourceRect, visible, Mode)) return true;

    // Rectangles too large for exact integer weights: each pixel on its own, in doubles.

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

bool BitBlt(TCanvas& Dest, int32_t X, int32_t Y, int32_t W, int32_t H, TCanvas& Source, int32_t SX, int32_t SY) {
    return CopyBitmapBlock(Dest.Bitmap(), X, Y, W, H, Source.Bitmap(), SX, SY);
}

bool StretchBlt(TCanvas& Dest, const TRect& DestRect, TCanvas& Source, const TRect& SourceRect, TStretchBltMode Mode) {
    return StretchBitmap(Dest.Bitmap(), DestRect, Source.Bitmap(), SourceRect, Mode);
}

}  // namespace orbusta
