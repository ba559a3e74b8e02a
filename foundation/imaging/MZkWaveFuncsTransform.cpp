// The numeric half of MZkWaveFuncs: Haar transforms, the colour transform over planes and the
// per-band quantisation.
#include <algorithm>
#include <cmath>

#include "foundation/imaging/MZkWaveFuncs.h"

namespace orbusta {

namespace {

// 1 / sqrt(2) as the division gives it, which is one unit in the last place away from
// sqrt(0.5): every coefficient, and so every byte coded, depends on which of the two is used.
const double kC = 1.0 / std::sqrt(2.0);

std::vector<double>& ScratchFor(std::vector<double>* Given, std::vector<double>& Local, size_t Count) {
    std::vector<double>& s = Given != nullptr ? *Given : Local;
    if (s.size() < Count) s.resize(Count);
    return s;
}

// One pair of the inverse along a sequence of h approximations and details: A points at the
// pair's approximation a_k and D at its detail d_k, neighbours Step apart. The first and the
// last pair, and pairs whose detail is not 0, are plain Haar; an inner pair with a zero detail
// blends each output 0.2 / 0.8 toward the neighbouring approximation on its side, where that
// neighbour's detail is 0 too and the approximations past it change (an edge there rather than
// a slope that the plain step would keep).
inline void SynthesisePair(const double* A, const double* D, ptrdiff_t Step, uint32_t k, uint32_t h, double& Even,
                           double& Odd) {
    const double ak = A[0], dk = D[0];
    if (k == 0 || k + 1 == h || dk != 0) {
        Even = (ak + dk) * kC;
        Odd = (ak - dk) * kC;
        return;
    }
    const double prev = A[-Step], next = A[Step];
    Even = (D[-Step] == 0 && ak != next && (k + 2 == h || A[2 * Step] != next)) ? (0.2 * prev + 0.8 * ak) * kC
                                                                                : ak * kC;
    Odd = (D[Step] == 0 && ak != prev && (k == 1 || A[-2 * Step] != prev)) ? (0.2 * next + 0.8 * ak) * kC : ak * kC;
}

// The rows of one band of level L of a W x H plane: Visit(y, first column, end column). Level
// L's detail bands are its (W shr L) x (H shr L) region without the top-left quarter; the
// approximation band (Approximation set) is that quarter of the last level, L = Depth.
template <class F>
void ForEachBandRow(uint32_t W, uint32_t H, uint32_t L, bool Approximation, const F& Visit) {
    const uint32_t wl = W >> L, hl = H >> L, wn = W >> (L + 1), hn = H >> (L + 1);
    if (Approximation) {
        for (uint32_t y = 0; y < hn; ++y) Visit(y, 0u, wn);
        return;
    }
    for (uint32_t y = 0; y < hl; ++y) Visit(y, y < hn ? wn : 0u, wl);
}

// Factor of a band that spans Min .. Max, for Top = 2^Bits - 1: 0 for a band of zeros (and
// where the division would not give a finite number).
double BandFactor(double Min, double Max, double Top) {
    if (Min == 0 && Max == 0) return 0;
    const double f = Top / std::max(std::fabs(Min), std::fabs(Max));
    return std::isfinite(f) ? f : 0;
}

}  // namespace

void WaveletGS(const double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t FullW, uint32_t /*FullH*/,
               uint32_t Depth, std::vector<double>* Scratch) {
    std::vector<double> local;
    for (;;) {
        if (W == 0 || H == 0) return;
        double* t = ScratchFor(Scratch, local, size_t(W) * H).data();
        const uint32_t hw = W / 2, hh = H / 2;
        // Rows into the scratch region (row length W); an odd width leaves its last column 0.
        for (uint32_t y = 0; y < H; ++y) {
            const double* s = Src + size_t(y) * FullW;
            double* r = t + size_t(y) * W;
            for (uint32_t k = 0; k < hw; ++k) {
                const double a = s[2 * k], b = s[2 * k + 1];
                r[k] = (a + b) * kC;
                r[hw + k] = (a - b) * kC;
            }
            if (W & 1) r[W - 1] = 0;
        }
        // Columns into Dst; an odd height leaves its last row 0.
        for (uint32_t k = 0; k < hh; ++k) {
            const double* r0 = t + size_t(2 * k) * W;
            const double* r1 = r0 + W;
            double* lo = Dst + size_t(k) * FullW;
            double* hi = Dst + size_t(hh + k) * FullW;
            for (uint32_t x = 0; x < W; ++x) {
                lo[x] = (r0[x] + r1[x]) * kC;
                hi[x] = (r0[x] - r1[x]) * kC;
            }
        }
        if (H & 1) std::fill_n(Dst + size_t(H - 1) * FullW, W, 0.0);
        if (Depth == 0) return;
        Src = Dst;
        W = hw;
        H = hh;
        --Depth;
    }
}

void DeWaveletGS(double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH, uint32_t Depth,
                 std::vector<double>* Scratch) {
    if (W == 0 || H == 0) return;
    if (Depth > 0) DeWaveletGS(Src, Src, W / 2, H / 2, Stride, FullH, Depth - 1, Scratch);
    std::vector<double> local;
    double* t = ScratchFor(Scratch, local, size_t(W) * H).data();
    const uint32_t h = H / 2;
    // Columns: approximation rows k and detail rows h + k of Src give rows 2k and 2k + 1 of the
    // scratch region (row length W), every column at once.
    for (uint32_t k = 0; k < h; ++k) {
        const double* a = Src + size_t(k) * Stride;
        const double* d = Src + size_t(h + k) * Stride;
        double* even = t + size_t(2 * k) * W;
        double* odd = even + W;
        for (uint32_t x = 0; x < W; ++x) SynthesisePair(a + x, d + x, ptrdiff_t(Stride), k, h, even[x], odd[x]);
    }
    if (H & 1) std::fill_n(t + size_t(H - 1) * W, W, 0.0);
    // Rows: from the scratch region into Dst.
    const uint32_t w = W / 2;
    for (uint32_t y = 0; y < H; ++y) {
        const double* r = t + size_t(y) * W;
        double* out = Dst + size_t(y) * Stride;
        for (uint32_t k = 0; k < w; ++k) SynthesisePair(r + k, r + w + k, 1, k, w, out[2 * k], out[2 * k + 1]);
        if (W & 1) out[W - 1] = 0;
    }
}

void WaveletRGB(const double* R, const double* G, const double* B, double* OutY, double* OutU, double* OutV, uint32_t W,
                uint32_t H, uint32_t FullW, uint32_t FullH, uint32_t Depth, std::vector<double>* Scratch) {
    for (uint32_t y = 0; y < H; ++y)
        for (size_t i = size_t(y) * FullW, e = i + W; i < e; ++i) {
            double Y, U, V;
            ZkHWLRgbToYuv(R[i], G[i], B[i], Y, U, V);
            OutY[i] = Y;
            OutU[i] = U;
            OutV[i] = V;
        }
    WaveletGS(OutY, OutY, W, H, FullW, FullH, Depth, Scratch);
    WaveletGS(OutU, OutU, W, H, FullW, FullH, Depth, Scratch);
    WaveletGS(OutV, OutV, W, H, FullW, FullH, Depth, Scratch);
}

void DeWaveletRGB(double* Y, double* U, double* V, double* OutR, double* OutG, double* OutB, uint32_t W, uint32_t H,
                  uint32_t Stride, uint32_t FullH, uint32_t Depth, std::vector<double>* Scratch) {
    DeWaveletGS(Y, OutR, W, H, Stride, FullH, Depth, Scratch);
    DeWaveletGS(U, OutG, W, H, Stride, FullH, Depth, Scratch);
    DeWaveletGS(V, OutB, W, H, Stride, FullH, Depth, Scratch);
    for (uint32_t y = 0; y < H; ++y)
        for (size_t i = size_t(y) * Stride, e = i + W; i < e; ++i) {
            double r, g, b;
            ZkHWLYuvToRgb(OutR[i], OutG[i], OutB[i], r, g, b);
            OutR[i] = r;
            OutG[i] = g;
            OutB[i] = b;
        }
}

uint32_t WaveletZeroOutGS(double* Plane, uint32_t Eps, uint32_t /*Bits*/, uint32_t W, uint32_t H, uint32_t Depth) {
    if (Depth >= 31) return 0;
    const uint32_t rows = H >> (Depth + 1), first = W >> (Depth + 1);
    const double eps = Eps;
    uint32_t zeroed = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        double* row = Plane + size_t(y) * W;
        for (uint32_t x = first; x < W; ++x) {
            const double c = row[x];
            if (!std::isfinite(c) || (c != 0 && std::fabs(c) <= eps)) {
                row[x] = 0;
                ++zeroed;
            }
        }
    }
    return zeroed;
}

void WaveletQuantGS(double* Plane, int32_t* Q, uint32_t W, uint32_t H, uint32_t Depth, uint32_t Bits, double* Table) {
    if (W == 0 || H == 0 || Depth > HWL_MAX_DEPTH || Bits < HWL_MIN_BITS || Bits > 31) return;
    const size_t n = size_t(W) * H;
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(Plane[i])) Plane[i] = 0;
    const double top = double((uint64_t{1} << Bits) - 1);
    for (uint32_t l = 0; l <= Depth + 1; ++l) {
        const bool approximation = l == Depth + 1;
        const uint32_t level = approximation ? Depth : l;
        double mn = 1e8, mx = -1e8;
        ForEachBandRow(W, H, level, approximation, [&](uint32_t y, uint32_t x0, uint32_t x1) {
            const double* row = Plane + size_t(y) * W;
            for (uint32_t x = x0; x < x1; ++x) {
                const double c = row[x];
                if (c < mn) mn = c;
                if (c > mx) mx = c;
            }
        });
        const double f = BandFactor(mn, mx, top);
        ForEachBandRow(W, H, level, approximation, [&](uint32_t y, uint32_t x0, uint32_t x1) {
            const double* row = Plane + size_t(y) * W;
            int32_t* q = Q + size_t(y) * W;
            // nearbyint rounds halves to even in the default rounding mode; the clamp only
            // guards against rounding at the band's largest magnitude.
            for (uint32_t x = x0; x < x1; ++x) {
                const double v = std::nearbyint(row[x] * f);
                q[x] = int32_t(v > top ? top : v < -top ? -top : v);
            }
        });
        Table[l] = f;
    }
}

void WaveletQuantRGB(double* Y, double* U, double* V, int32_t* QY, int32_t* QU, int32_t* QV, uint32_t W, uint32_t H,
                     uint32_t Depth, uint32_t BitsY, uint32_t BitsU, uint32_t BitsV, double* TableY, double* TableU,
                     double* TableV) {
    WaveletQuantGS(Y, QY, W, H, Depth, BitsY, TableY);
    WaveletQuantGS(U, QU, W, H, Depth, BitsU, TableU);
    WaveletQuantGS(V, QV, W, H, Depth, BitsV, TableV);
}

uint32_t WaveletCountZerosGS(const int32_t* Q, uint32_t W, uint32_t H) {
    return uint32_t(std::count(Q, Q + size_t(W) * H, 0));
}

void DeWaveletQuantGS(const int32_t* Q, double* Plane, uint32_t W, uint32_t H, uint32_t Depth, const double* Table) {
    if (W == 0 || H == 0 || Depth > HWL_MAX_DEPTH) return;
    for (uint32_t l = 0; l <= Depth + 1; ++l) {
        const bool approximation = l == Depth + 1;
        const double r = Table[l] != 0 ? 1.0 / Table[l] : 0.0;
        ForEachBandRow(W, H, approximation ? Depth : l, approximation, [&](uint32_t y, uint32_t x0, uint32_t x1) {
            const int32_t* q = Q + size_t(y) * W;
            double* row = Plane + size_t(y) * W;
            for (uint32_t x = x0; x < x1; ++x) row[x] = q[x] * r;
        });
    }
}

void DeWaveletQuantRGB(const int32_t* QY, const int32_t* QU, const int32_t* QV, double* Y, double* U, double* V,
                       uint32_t W, uint32_t H, uint32_t Depth, const double* TableY, const double* TableU,
                       const double* TableV) {
    DeWaveletQuantGS(QY, Y, W, H, Depth, TableY);
    DeWaveletQuantGS(QU, U, W, H, Depth, TableU);
    DeWaveletQuantGS(QV, V, W, H, Depth, TableV);
}

uint8_t ZkHWLToByte(double Value) {
    if (!(Value > 0)) return 0;  // NaN too
    if (Value >= 255) return 255;
    return uint8_t(std::nearbyint(Value));
}

}  // namespace orbusta
