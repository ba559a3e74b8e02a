// The numeric half of MZkWaveFuncs: Haar transforms, the colour transform over planes and the
// per-band quantisation.
#include <algorithm>
#include <cmath>
#include <functional>

#include "foundation/imaging/MZkWaveFuncs.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// A body compiled into each caller, so that a caller built for AVX2 gets an AVX2 copy of it.
#define ZK_HWL_INLINE __attribute__((always_inline)) inline
#if defined(__x86_64__) && defined(__GNUC__)
#define ZK_HWL_AVX2 1
#else
#define ZK_HWL_AVX2 0
#endif

namespace orbusta {

namespace {

#if ZK_HWL_AVX2
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// 1 / sqrt(2) as the division gives it, which is one unit in the last place away from
// sqrt(0.5): every coefficient, and so every byte coded, depends on which of the two is used.
const double kC = 1.0 / std::sqrt(2.0);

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

// The bands of row Y of a W x H plane coded at Depth, as ForEachBandRow gives them:
// Visit(table index, first column, end column).
template <class F>
void ForEachBandOfRow(uint32_t W, uint32_t H, uint32_t Depth, uint32_t Y, const F& Visit) {
    for (uint32_t l = 0; l <= Depth; ++l)
        if (Y < (H >> l)) Visit(l, Y < (H >> (l + 1)) ? W >> (l + 1) : 0u, W >> l);
    if (Y < (H >> (Depth + 1))) Visit(Depth + 1, 0u, W >> (Depth + 1));
}

// Factor of a band that spans Min .. Max, for Top = 2^Bits - 1: 0 for a band of zeros (and
// where the division would not give a finite number).
double BandFactor(double Min, double Max, double Top) {
    if (Min == 0 && Max == 0) return 0;
    const double f = Top / std::max(std::fabs(Min), std::fabs(Max));
    return std::isfinite(f) ? f : 0;
}

// The smallest and the largest of Row[X0 .. X1) folded into Lo and Hi, each kept where a
// value does not beat it (so NaN never counts). Which of 0 and -0 is kept may differ from a
// left-to-right scan, which no use of the range can tell apart.
// With NaN given, *NaN is set where a value is NaN.
inline void FoldRowRange(const double* Row, uint32_t X0, uint32_t X1, double& Lo, double& Hi, bool* NaN = nullptr) {
    uint32_t x = X0;
    double lo = Lo, hi = Hi;
#if defined(__SSE2__)
    if (X1 - X0 >= 4) {
        // minpd and maxpd keep their second operand unless the first beats it.
        __m128d l = _mm_set1_pd(lo), h = _mm_set1_pd(hi), odd = _mm_setzero_pd();
        for (; x + 2 <= X1; x += 2) {
            const __m128d c = _mm_loadu_pd(Row + x);
            l = _mm_min_pd(c, l);
            h = _mm_max_pd(c, h);
            if (NaN != nullptr) odd = _mm_or_pd(odd, _mm_cmpunord_pd(c, c));
        }
        double ls[2], hs[2];
        _mm_storeu_pd(ls, l);
        _mm_storeu_pd(hs, h);
        lo = ls[1] < ls[0] ? ls[1] : ls[0];
        hi = hs[1] > hs[0] ? hs[1] : hs[0];
        if (NaN != nullptr && _mm_movemask_pd(odd) != 0) *NaN = true;
    }
#endif
    for (; x < X1; ++x) {
        const double c = Row[x];
        lo = c < lo ? c : lo;
        hi = c > hi ? c : hi;
        if (NaN != nullptr && c != c) *NaN = true;
    }
    Lo = lo;
    Hi = hi;
}

#if ZK_HWL_AVX2
// QuantiseRow's loop four values at a time from X while they last; the next X.
__attribute__((target("avx2"))) uint32_t QuantiseRowAvx2(double* Row, int32_t* Q, double* Out, uint32_t X, uint32_t X1,
                                                         double F, double Back, double Top) {
    const __m256d f = _mm256_set1_pd(F), back = _mm256_set1_pd(Back), top = _mm256_set1_pd(Top),
                  low = _mm256_set1_pd(-Top), shift = _mm256_set1_pd(6755399441055744.0);
    for (; X + 4 <= X1; X += 4) {
        __m256d c = _mm256_loadu_pd(Row + X);
        c = _mm256_and_pd(c, _mm256_cmp_pd(c, c, _CMP_ORD_Q));  // NaN: 0
        _mm256_storeu_pd(Row + X, c);
        __m256d v = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(c, f), shift), shift);
        v = _mm256_min_pd(_mm256_max_pd(v, low), top);
        const __m128i q = _mm256_cvttpd_epi32(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(Q + X), q);
        if (Out != nullptr) _mm256_storeu_pd(Out + X, _mm256_mul_pd(_mm256_cvtepi32_pd(q), back));
    }
    return X;
}
#endif

// Row[X0 .. X1) of a band quantised with factor F into Q (NaN becomes 0 first, in Row too),
// clamped to +-Top, and, where Out is given, dequantised again with Back into Out.
inline void QuantiseRow(double* Row, int32_t* Q, double* Out, uint32_t X0, uint32_t X1, double F, double Back,
                        double Top) {
    uint32_t x = X0;
#if ZK_HWL_AVX2
    if (HasAvx2()) x = QuantiseRowAvx2(Row, Q, Out, x, X1, F, Back, Top);
#endif
#if defined(__SSE2__)
    // The same operations as the plain loop below, two values at a time.
    const __m128d f = _mm_set1_pd(F), back = _mm_set1_pd(Back), top = _mm_set1_pd(Top), low = _mm_set1_pd(-Top),
                  shift = _mm_set1_pd(6755399441055744.0);
    for (; x + 2 <= X1; x += 2) {
        __m128d c = _mm_loadu_pd(Row + x);
        c = _mm_and_pd(c, _mm_cmpord_pd(c, c));  // NaN: 0
        _mm_storeu_pd(Row + x, c);
        __m128d v = _mm_sub_pd(_mm_add_pd(_mm_mul_pd(c, f), shift), shift);
        v = _mm_min_pd(_mm_max_pd(v, low), top);
        const __m128i q = _mm_cvttpd_epi32(v);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Q + x), q);
        if (Out != nullptr) _mm_storeu_pd(Out + x, _mm_mul_pd(_mm_cvtepi32_pd(q), back));
    }
#endif
    for (; x < X1; ++x) {
        if (Row[x] != Row[x]) Row[x] = 0;  // NaN
        // |c * f| is at most 2^Bits - 1 but for rounding at the band's largest magnitude,
        // which the clamp takes back.
        double v = ZkRoundHalfEven(Row[x] * F);
        v = v > Top ? Top : v < -Top ? -Top : v;
        Q[x] = int32_t(v);
        if (Out != nullptr) Out[x] = double(Q[x]) * Back;
    }
}

}  // namespace

namespace {

// One row of a forward level: W values of S into their W / 2 pair sums and then their W / 2
// pair differences, each times c; an odd W leaves the last value 0.
inline void ForwardRow(const double* S, double* R, uint32_t W) {
    const uint32_t hw = W / 2;
    for (uint32_t k = 0; k < hw; ++k) {
        const double a = S[2 * k], b = S[2 * k + 1];
        R[k] = (a + b) * kC;
        R[hw + k] = (a - b) * kC;
    }
    if (W & 1) R[W - 1] = 0;
}

// Two transformed rows R0 and R1 into their column sums Lo and differences Hi.
inline void ForwardColumns(const double* R0, const double* R1, double* Lo, double* Hi, uint32_t W) {
    for (uint32_t x = 0; x < W; ++x) {
        Lo[x] = (R0[x] + R1[x]) * kC;
        Hi[x] = (R0[x] - R1[x]) * kC;
    }
}

// One forward level of the W x H region. Rows are transformed first and columns second; where
// Src and Dst differ both steps run together, a pair of rows at a time, so each value is read
// and written once.
void ForwardLevel(const double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t Stride, std::vector<double>& T) {
    const uint32_t hh = H / 2;
    if (Src != Dst) {
        if (T.size() < 2 * size_t(W)) T.resize(2 * size_t(W));
        double* r0 = T.data();
        double* r1 = r0 + W;
        for (uint32_t k = 0; k < hh; ++k) {
            ForwardRow(Src + size_t(2 * k) * Stride, r0, W);
            ForwardRow(Src + size_t(2 * k + 1) * Stride, r1, W);
            ForwardColumns(r0, r1, Dst + size_t(k) * Stride, Dst + size_t(hh + k) * Stride, W);
        }
    } else {
        if (T.size() < size_t(W) * H) T.resize(size_t(W) * H);
        for (uint32_t y = 0; y < H; ++y) ForwardRow(Src + size_t(y) * Stride, T.data() + size_t(y) * W, W);
        for (uint32_t k = 0; k < hh; ++k)
            ForwardColumns(T.data() + size_t(2 * k) * W, T.data() + size_t(2 * k + 1) * W, Dst + size_t(k) * Stride,
                           Dst + size_t(hh + k) * Stride, W);
    }
    // An odd height leaves the last row 0.
    if (H & 1) std::fill_n(Dst + size_t(H - 1) * Stride, W, 0.0);
}

// An inner pair (neither the first nor the last) of the inverse, from its approximation and
// detail, its neighbours' approximations and details, and whether the approximations past the
// neighbours differ from them (true where there is none past). The same outputs as
// SynthesisePair, without branches that depend on the picture.
inline void InnerPair(double Ak, double Dk, double Prev, double Next, double DPrev, double DNext, bool FarLeftDiffers,
                      bool FarRightDiffers, double& Even, double& Odd) {
    // Plain conjunctions of comparisons (no short cuts), so that a compiler may run several
    // pairs at once.
    const bool zero = Dk == 0;
    const bool blendEven = zero & (DPrev == 0) & (Ak != Next) & FarRightDiffers;
    const bool blendOdd = zero & (DNext == 0) & (Ak != Prev) & FarLeftDiffers;
    // With a zero detail the plain step gives Ak * c for both.
    const double even = (Ak + Dk) * kC, odd = (Ak - Dk) * kC;
    const double blendedEven = (0.2 * Prev + 0.8 * Ak) * kC, blendedOdd = (0.2 * Next + 0.8 * Ak) * kC;
    Even = blendEven ? blendedEven : even;
    Odd = blendOdd ? blendedOdd : odd;
}

// The inner rows of an inverse level's column step; FarPrev and FarNext: whether the rows two
// away belong to the sequence.
template <bool FarPrev, bool FarNext>
ZK_HWL_INLINE void InnerColumns(const double* __restrict A, const double* __restrict D, size_t Stride, uint32_t W,
                                double* __restrict Even, double* __restrict Odd) {
    const double* prev = A - Stride;
    const double* next = A + Stride;
    const double* dPrev = D - Stride;
    const double* dNext = D + Stride;
    const double* farPrev = FarPrev ? A - 2 * Stride : A;
    const double* farNext = FarNext ? A + 2 * Stride : A;
    // InnerPair written out, so that the compiler runs several columns at once.
    for (uint32_t x = 0; x < W; ++x) {
        const double ak = A[x], dk = D[x], pr = prev[x], nx = next[x];
        const bool zero = dk == 0;
        const bool farLeft = FarPrev ? farPrev[x] != pr : true;
        const bool farRight = FarNext ? farNext[x] != nx : true;
        const bool blendEven = zero & (dPrev[x] == 0) & (ak != nx) & farRight;
        const bool blendOdd = zero & (dNext[x] == 0) & (ak != pr) & farLeft;
        const double even = (ak + dk) * kC, odd = (ak - dk) * kC;
        const double blendedEven = (0.2 * pr + 0.8 * ak) * kC, blendedOdd = (0.2 * nx + 0.8 * ak) * kC;
        Even[x] = blendEven ? blendedEven : even;
        Odd[x] = blendOdd ? blendedOdd : odd;
    }
}

// InverseColumns as one body for each instruction set.
ZK_HWL_INLINE void InverseColumnsBody(const double* Src, uint32_t Stride, uint32_t k, uint32_t h, uint32_t W,
                                      double* Even, double* Odd) {
    const double* a = Src + size_t(k) * Stride;
    const double* d = Src + size_t(h + k) * Stride;
    if (k == 0 || k + 1 == h) {
        for (uint32_t x = 0; x < W; ++x) {
            Even[x] = (a[x] + d[x]) * kC;
            Odd[x] = (a[x] - d[x]) * kC;
        }
        return;
    }
    const bool farPrev = k >= 2, farNext = k + 2 < h;
    if (farPrev && farNext) InnerColumns<true, true>(a, d, Stride, W, Even, Odd);
    if (farPrev && !farNext) InnerColumns<true, false>(a, d, Stride, W, Even, Odd);
    if (!farPrev && farNext) InnerColumns<false, true>(a, d, Stride, W, Even, Odd);
    if (!farPrev && !farNext) InnerColumns<false, false>(a, d, Stride, W, Even, Odd);
}

// The plain loops of the column step compiled twice, the second time for AVX2 (four values
// to a vector; no fused multiply-add, so every value comes out as in the plain build).
void InverseColumnsPlain(const double* Src, uint32_t Stride, uint32_t k, uint32_t h, uint32_t W, double* Even,
                         double* Odd) {
    InverseColumnsBody(Src, Stride, k, h, W, Even, Odd);
}

#if ZK_HWL_AVX2
__attribute__((target("avx2"))) void InverseColumnsAvx2(const double* Src, uint32_t Stride, uint32_t k, uint32_t h,
                                                        uint32_t W, double* Even, double* Odd) {
    InverseColumnsBody(Src, Stride, k, h, W, Even, Odd);
}
#endif

// Rows 2k and 2k + 1 of an inverse level's column step, from the approximation row k and the
// detail row h + k of Src.
inline void InverseColumns(const double* Src, uint32_t Stride, uint32_t k, uint32_t h, uint32_t W, double* Even,
                           double* Odd) {
#if ZK_HWL_AVX2
    if (HasAvx2()) return InverseColumnsAvx2(Src, Stride, k, h, W, Even, Odd);
#endif
    InverseColumnsPlain(Src, Stride, k, h, W, Even, Odd);
}

#if ZK_HWL_AVX2
// InnerPair of pairs K .. K + 3 of a row step of w pairs, four at a time while each has a
// value two away on either side, in the same operations; the next K.
__attribute__((target("avx2"))) uint32_t InnerPairsAvx2(const double* R, const double* D, uint32_t K, uint32_t w,
                                                        double* Out) {
    const __m256d zero = _mm256_setzero_pd(), c = _mm256_set1_pd(kC), fifth = _mm256_set1_pd(0.2),
                  rest = _mm256_set1_pd(0.8);
    for (; K + 5 < w; K += 4) {
        const __m256d ak = _mm256_loadu_pd(R + K), dk = _mm256_loadu_pd(D + K);
        const __m256d prev = _mm256_loadu_pd(R + K - 1), next = _mm256_loadu_pd(R + K + 1);
        const __m256d dPrev = _mm256_loadu_pd(D + K - 1), dNext = _mm256_loadu_pd(D + K + 1);
        const __m256d farPrev = _mm256_loadu_pd(R + K - 2), farNext = _mm256_loadu_pd(R + K + 2);
        const __m256d dZero = _mm256_cmp_pd(dk, zero, _CMP_EQ_OQ);
        const __m256d blendEven = _mm256_and_pd(
            _mm256_and_pd(dZero, _mm256_cmp_pd(dPrev, zero, _CMP_EQ_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(ak, next, _CMP_NEQ_UQ), _mm256_cmp_pd(farNext, next, _CMP_NEQ_UQ)));
        const __m256d blendOdd = _mm256_and_pd(
            _mm256_and_pd(dZero, _mm256_cmp_pd(dNext, zero, _CMP_EQ_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(ak, prev, _CMP_NEQ_UQ), _mm256_cmp_pd(farPrev, prev, _CMP_NEQ_UQ)));
        const __m256d even = _mm256_mul_pd(_mm256_add_pd(ak, dk), c), odd = _mm256_mul_pd(_mm256_sub_pd(ak, dk), c);
        const __m256d part = _mm256_mul_pd(rest, ak);
        const __m256d blendedEven = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(fifth, prev), part), c);
        const __m256d blendedOdd = _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(fifth, next), part), c);
        const __m256d e = _mm256_blendv_pd(even, blendedEven, blendEven);
        const __m256d o = _mm256_blendv_pd(odd, blendedOdd, blendOdd);
        // e0 o0 e2 o2 and e1 o1 e3 o3, then in order.
        const __m256d lo = _mm256_unpacklo_pd(e, o), hi = _mm256_unpackhi_pd(e, o);
        _mm256_storeu_pd(Out + 2 * K, _mm256_permute2f128_pd(lo, hi, 0x20));
        _mm256_storeu_pd(Out + 2 * K + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
    }
    return K;
}
#endif

#if defined(__SSE2__)
// InnerPair of pairs K and K + 1 of a row step, both with a value two away on either side, in
// the same operations; writes Out[2K .. 2K + 3].
inline void InnerPairsSse2(const double* R, const double* D, uint32_t K, double* Out) {
    const __m128d ak = _mm_loadu_pd(R + K), dk = _mm_loadu_pd(D + K);
    const __m128d prev = _mm_loadu_pd(R + K - 1), next = _mm_loadu_pd(R + K + 1);
    const __m128d dPrev = _mm_loadu_pd(D + K - 1), dNext = _mm_loadu_pd(D + K + 1);
    const __m128d farPrev = _mm_loadu_pd(R + K - 2), farNext = _mm_loadu_pd(R + K + 2);
    const __m128d zero = _mm_setzero_pd(), c = _mm_set1_pd(kC), fifth = _mm_set1_pd(0.2), rest = _mm_set1_pd(0.8);
    const __m128d dZero = _mm_cmpeq_pd(dk, zero);
    const __m128d blendEven = _mm_and_pd(_mm_and_pd(dZero, _mm_cmpeq_pd(dPrev, zero)),
                                         _mm_and_pd(_mm_cmpneq_pd(ak, next), _mm_cmpneq_pd(farNext, next)));
    const __m128d blendOdd = _mm_and_pd(_mm_and_pd(dZero, _mm_cmpeq_pd(dNext, zero)),
                                        _mm_and_pd(_mm_cmpneq_pd(ak, prev), _mm_cmpneq_pd(farPrev, prev)));
    const __m128d even = _mm_mul_pd(_mm_add_pd(ak, dk), c), odd = _mm_mul_pd(_mm_sub_pd(ak, dk), c);
    const __m128d part = _mm_mul_pd(rest, ak);
    const __m128d blendedEven = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(fifth, prev), part), c);
    const __m128d blendedOdd = _mm_mul_pd(_mm_add_pd(_mm_mul_pd(fifth, next), part), c);
    const __m128d e = _mm_or_pd(_mm_and_pd(blendEven, blendedEven), _mm_andnot_pd(blendEven, even));
    const __m128d o = _mm_or_pd(_mm_and_pd(blendOdd, blendedOdd), _mm_andnot_pd(blendOdd, odd));
    _mm_storeu_pd(Out + 2 * K, _mm_unpacklo_pd(e, o));
    _mm_storeu_pd(Out + 2 * K + 2, _mm_unpackhi_pd(e, o));
}
#endif

// One row of an inverse level's row step; an odd W leaves the last value 0.
inline void InverseRow(const double* R, double* Out, uint32_t W) {
    const uint32_t w = W / 2;
    const double* d = R + w;
    if (w > 0) SynthesisePair(R, d, 1, 0, w, Out[0], Out[1]);
    if (w > 1) SynthesisePair(R + w - 1, d + w - 1, 1, w - 1, w, Out[2 * w - 2], Out[2 * w - 1]);
    if (w > 2) {
        // Pairs 1 and w - 2 have no value two away on one side; the pairs between have both.
        InnerPair(R[1], d[1], R[0], R[2], d[0], d[2], true, w == 3 || R[3] != R[2], Out[2], Out[3]);
        if (w > 3)
            InnerPair(R[w - 2], d[w - 2], R[w - 3], R[w - 1], d[w - 3], d[w - 1], w == 4 || R[w - 4] != R[w - 3], true,
                      Out[2 * w - 4], Out[2 * w - 3]);
        uint32_t k = 2;
#if ZK_HWL_AVX2
        if (HasAvx2()) k = InnerPairsAvx2(R, d, k, w, Out);
#endif
#if defined(__SSE2__)
        for (; k + 3 < w; k += 2) InnerPairsSse2(R, d, k, Out);
#endif
        for (; k + 2 < w; ++k)
            InnerPair(R[k], d[k], R[k - 1], R[k + 1], d[k - 1], d[k + 1], R[k - 2] != R[k - 1], R[k + 2] != R[k + 1],
                      Out[2 * k], Out[2 * k + 1]);
    }
    if (W & 1) Out[W - 1] = 0;
}

// One inverse level of the W x H region: columns first, rows second, both together where Src
// and Dst differ.
void InverseLevel(const double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t Stride, std::vector<double>& T) {
    const uint32_t h = H / 2;
    if (Src != Dst) {
        if (T.size() < 2 * size_t(W)) T.resize(2 * size_t(W));
        double* even = T.data();
        double* odd = even + W;
        for (uint32_t k = 0; k < h; ++k) {
            InverseColumns(Src, Stride, k, h, W, even, odd);
            InverseRow(even, Dst + size_t(2 * k) * Stride, W);
            InverseRow(odd, Dst + size_t(2 * k + 1) * Stride, W);
        }
    } else {
        if (T.size() < size_t(W) * H) T.resize(size_t(W) * H);
        for (uint32_t k = 0; k < h; ++k)
            InverseColumns(Src, Stride, k, h, W, T.data() + size_t(2 * k) * W, T.data() + size_t(2 * k + 1) * W);
        for (uint32_t y = 0; y < 2 * h; ++y) InverseRow(T.data() + size_t(y) * W, Dst + size_t(y) * Stride, W);
    }
    // An odd height leaves the last row 0 (the rows of a zero row are zero).
    if (H & 1) std::fill_n(Dst + size_t(H - 1) * Stride, W, 0.0);
}

}  // namespace

void WaveletGS(const double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t FullW, uint32_t /*FullH*/,
               uint32_t Depth, std::vector<double>* Scratch) {
    std::vector<double> local;
    std::vector<double>& t = Scratch != nullptr ? *Scratch : local;
    for (;;) {
        if (W == 0 || H == 0) return;
        ForwardLevel(Src, Dst, W, H, FullW, t);
        if (Depth == 0) return;
        Src = Dst;
        W /= 2;
        H /= 2;
        --Depth;
    }
}

void WaveletRowsGS(const std::function<void(uint32_t Y, double* Row)>& SourceRow, double* Dst, uint32_t W, uint32_t H,
                   uint32_t FullW, uint32_t FullH, uint32_t Depth, std::vector<double>* Scratch) {
    if (W == 0 || H == 0) return;
    std::vector<double> rows(4 * size_t(W));
    double* s0 = rows.data();
    double* s1 = s0 + W;
    double* r0 = s1 + W;
    double* r1 = r0 + W;
    const uint32_t hh = H / 2;
    for (uint32_t k = 0; k < hh; ++k) {
        SourceRow(2 * k, s0);
        SourceRow(2 * k + 1, s1);
        ForwardRow(s0, r0, W);
        ForwardRow(s1, r1, W);
        ForwardColumns(r0, r1, Dst + size_t(k) * FullW, Dst + size_t(hh + k) * FullW, W);
    }
    // An odd height's last row is never read: it becomes 0.
    if (H & 1) std::fill_n(Dst + size_t(H - 1) * FullW, W, 0.0);
    if (Depth > 0) WaveletGS(Dst, Dst, W / 2, H / 2, FullW, FullH, Depth - 1, Scratch);
}

void DeWaveletGS(double* Src, double* Dst, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH, uint32_t Depth,
                 std::vector<double>* Scratch) {
    if (W == 0 || H == 0) return;
    if (Depth > 0) DeWaveletGS(Src, Src, W / 2, H / 2, Stride, FullH, Depth - 1, Scratch);
    std::vector<double> local;
    InverseLevel(Src, Dst, W, H, Stride, Scratch != nullptr ? *Scratch : local);
}

namespace {

// Hands the rows of an outermost level of h pairs to Ready in the order its pairs first read
// them: every row up front where inner levels come first (Depth above 0), else just ahead of
// the pair that reads it; Finish hands on the rows no pair reads.
class TRowsReady {
public:
    TRowsReady(const std::function<void(uint32_t Y)>& Ready, uint32_t H, uint32_t Depth)
        : FReady(Ready), FH(H), Fh(H / 2), FNextDetail(H / 2) {
        if (FReady && Depth > 0) Finish();
    }
    // Pair k reads the approximation rows up to k + 2 and the detail rows up to h + k + 1.
    void BeforePair(uint32_t k) {
        if (!FReady) return;
        for (const uint32_t end = std::min(Fh, k + 3); FNextApprox < end; ++FNextApprox) FReady(FNextApprox);
        for (const uint32_t end = std::min(2 * Fh, Fh + k + 2); FNextDetail < end; ++FNextDetail) FReady(FNextDetail);
    }
    void Finish() {
        if (!FReady) return;
        for (; FNextApprox < Fh; ++FNextApprox) FReady(FNextApprox);
        for (; FNextDetail < FH; ++FNextDetail) FReady(FNextDetail);
    }

private:
    const std::function<void(uint32_t Y)>& FReady;
    const uint32_t FH, Fh;
    uint32_t FNextApprox = 0, FNextDetail;
};

}  // namespace

void DeWaveletRowsGS(std::span<double* const> Planes, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH,
                     uint32_t Depth, std::vector<double>* Scratch,
                     const std::function<void(uint32_t Y, std::span<const double* const> Rows)>& Sink,
                     const std::function<void(uint32_t Y)>& Ready) {
    if (W == 0 || H == 0 || Planes.empty()) return;
    TRowsReady ready(Ready, H, Depth);
    if (Depth > 0)
        for (double* p : Planes) DeWaveletGS(p, p, W / 2, H / 2, Stride, FullH, Depth - 1, Scratch);
    // Per plane: the column step's two rows, then the two rebuilt rows; a row of zeros for an
    // odd height's last row.
    const size_t n = Planes.size();
    std::vector<double> rows(n * 4 * size_t(W) + W, 0.0);
    std::vector<const double*> first(n), second(n), zeros(n, rows.data() + n * 4 * size_t(W));
    const uint32_t h = H / 2;
    for (uint32_t k = 0; k < h; ++k) {
        ready.BeforePair(k);
        for (size_t c = 0; c < n; ++c) {
            double* e = rows.data() + c * 4 * size_t(W);
            double* o = e + W;
            double* r0 = o + W;
            double* r1 = r0 + W;
            InverseColumns(Planes[c], Stride, k, h, W, e, o);
            InverseRow(e, r0, W);
            InverseRow(o, r1, W);
            first[c] = r0;
            second[c] = r1;
        }
        Sink(2 * k, first);
        Sink(2 * k + 1, second);
    }
    ready.Finish();
    if (H & 1) Sink(H - 1, zeros);
}

void DeWaveletRowsGS(std::span<double* const> Planes, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH,
                     uint32_t Depth, std::vector<double>* Scratch,
                     const std::function<void(uint32_t Y, std::span<const double* const> Rows)>& Sink) {
    DeWaveletRowsGS(Planes, W, H, Stride, FullH, Depth, Scratch, Sink, nullptr);
}

void DeWaveletRecodeGS(std::span<double* const> Planes, uint32_t W, uint32_t H, uint32_t Stride, uint32_t FullH,
                       uint32_t InverseDepth, uint32_t ForwardDepth, std::vector<double>* Scratch,
                       const std::function<void(std::span<double* const> Rows)>& Between,
                       const std::function<void(uint32_t Y)>& Ready, const std::function<void(uint32_t Y)>& Done) {
    if (W == 0 || H == 0 || Planes.empty()) return;
    TRowsReady ready(Ready, H, InverseDepth);
    if (InverseDepth > 0)
        for (double* p : Planes) DeWaveletGS(p, p, W / 2, H / 2, Stride, FullH, InverseDepth - 1, Scratch);
    // Pair k of the outermost level rebuilds rows 2k and 2k + 1, which the forward level turns
    // straight into its rows k and h + k. Pair k reads the approximation rows k - 2 .. k + 2 and
    // the detail rows h + k - 1 .. h + k + 1, so a pair's forward rows wait in a ring of three
    // until no later pair reads the rows they replace.
    const size_t n = Planes.size(), w = W;
    constexpr uint32_t kRing = 3;
    // Per plane: the column step's two rows, the two rebuilt rows, the two forward row steps;
    // then per ring slot and plane the forward level's two rows.
    std::vector<double> rows(n * 6 * w + kRing * n * 2 * w);
    double* ring = rows.data() + n * 6 * w;
    const auto slot = [&](uint32_t Pair, size_t C) { return ring + ((Pair % kRing) * n + C) * 2 * w; };
    std::vector<double*> first(n), second(n);
    for (size_t c = 0; c < n; ++c) {
        first[c] = rows.data() + c * 6 * w + 2 * w;
        second[c] = first[c] + w;
    }
    const uint32_t h = H / 2;
    const auto flush = [&](uint32_t Pair) {
        for (size_t c = 0; c < n; ++c) {
            const double* lo = slot(Pair, c);
            std::copy_n(lo, w, Planes[c] + size_t(Pair) * Stride);
            std::copy_n(lo + w, w, Planes[c] + size_t(h + Pair) * Stride);
        }
        if (Done && ForwardDepth == 0) {
            Done(Pair);
            Done(h + Pair);
        }
    };
    for (uint32_t k = 0; k < h; ++k) {
        ready.BeforePair(k);
        for (size_t c = 0; c < n; ++c) {
            double* e = rows.data() + c * 6 * w;
            double* o = e + w;
            InverseColumns(Planes[c], Stride, k, h, W, e, o);
            InverseRow(e, first[c], W);
            InverseRow(o, second[c], W);
        }
        if (Between) {
            Between(first);
            Between(second);
        }
        for (size_t c = 0; c < n; ++c) {
            double* f0 = second[c] + w;
            double* f1 = f0 + w;
            ForwardRow(first[c], f0, W);
            ForwardRow(second[c], f1, W);
            double* lo = slot(k, c);
            ForwardColumns(f0, f1, lo, lo + w, W);
        }
        if (k >= 2) flush(k - 2);
    }
    for (uint32_t k = h >= 2 ? h - 2 : 0; k < h; ++k) flush(k);
    ready.Finish();
    // An odd height's last row is never read by the forward level: it becomes 0.
    if (H & 1) {
        for (double* p : Planes) std::fill_n(p + size_t(H - 1) * Stride, W, 0.0);
        if (Done && ForwardDepth == 0) Done(H - 1);
    }
    if (ForwardDepth > 0) {
        for (double* p : Planes) WaveletGS(p, p, W / 2, H / 2, Stride, FullH, ForwardDepth - 1, Scratch);
        if (Done)
            for (uint32_t y = 0; y < H; ++y) Done(y);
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
        uint32_t x = first;
#if defined(__SSE2__)
        // The same test two values at a time: |c| not below infinity (NaN too), or c not 0
        // and |c| at most eps.
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX)), infinity = _mm_set1_pd(HUGE_VAL),
                      zero = _mm_setzero_pd(), limit = _mm_set1_pd(eps);
        for (; x + 2 <= W; x += 2) {
            const __m128d c = _mm_loadu_pd(row + x), a = _mm_and_pd(c, magnitude);
            const __m128d clear = _mm_or_pd(_mm_cmpnlt_pd(a, infinity),
                                            _mm_and_pd(_mm_cmpneq_pd(c, zero), _mm_cmple_pd(a, limit)));
            _mm_storeu_pd(row + x, _mm_andnot_pd(clear, c));
            zeroed += uint32_t(__builtin_popcount(unsigned(_mm_movemask_pd(clear))));
        }
#endif
        for (; x < W; ++x) {
            const double c = row[x];
            if (!std::isfinite(c) || (c != 0 && std::fabs(c) <= eps)) {
                row[x] = 0;
                ++zeroed;
            }
        }
    }
    return zeroed;
}

void WaveletBandFactorsGS(double* Plane, uint32_t W, uint32_t H, uint32_t Depth, uint32_t Bits, double* Table) {
    if (W == 0 || H == 0 || Depth > HWL_MAX_DEPTH || Bits < HWL_MIN_BITS || Bits > 31) return;
    const double top = double((uint64_t{1} << Bits) - 1);
    for (uint32_t l = 0; l <= Depth + 1; ++l) {
        const bool approximation = l == Depth + 1;
        const uint32_t level = approximation ? Depth : l;
        // The bands of all levels make up the plane, so NaN and infinite coefficients all
        // become 0 in the quantising, before they could count for the band's largest
        // magnitude. A NaN never wins a comparison, so the scan passes over it and the
        // quantising clears it; an infinity shows in the band's range, and the band is then
        // cleared and scanned again.
        double mn = 1e8, mx = -1e8;
        const auto scan = [&](uint32_t y, uint32_t x0, uint32_t x1) {
            FoldRowRange(Plane + size_t(y) * W, x0, x1, mn, mx);
        };
        ForEachBandRow(W, H, level, approximation, scan);
        if (!std::isfinite(mn) || !std::isfinite(mx)) {
            ForEachBandRow(W, H, level, approximation, [&](uint32_t y, uint32_t x0, uint32_t x1) {
                double* row = Plane + size_t(y) * W;
                for (uint32_t x = x0; x < x1; ++x)
                    if (!std::isfinite(row[x])) row[x] = 0;
            });
            mn = 1e8;
            mx = -1e8;
            ForEachBandRow(W, H, level, approximation, scan);
        }
        Table[l] = BandFactor(mn, mx, top);
    }
}

TZkHWLBandRanges::TZkHWLBandRanges(uint32_t W, uint32_t H, uint32_t Depth) : W(W), H(H), Depth(Depth) {
    // The starting values of WaveletBandFactorsGS's scan.
    Min.fill(1e8);
    Max.fill(-1e8);
}

void TZkHWLBandRanges::Fold(const double* Row, uint32_t Y) {
    if (Depth > HWL_MAX_DEPTH || Y >= H) return;
    ForEachBandOfRow(W, H, Depth, Y,
                     [&](uint32_t l, uint32_t x0, uint32_t x1) { FoldRowRange(Row, x0, x1, Min[l], Max[l], &NaN); });
}

bool TZkHWLBandRanges::Factors(uint32_t Bits, double* Table) const {
    if (NaN || W == 0 || H == 0 || Depth > HWL_MAX_DEPTH || Bits < HWL_MIN_BITS || Bits > 31) return false;
    for (uint32_t l = 0; l <= Depth + 1; ++l)
        if (!std::isfinite(Min[l]) || !std::isfinite(Max[l])) return false;
    const double top = double((uint64_t{1} << Bits) - 1);
    for (uint32_t l = 0; l <= Depth + 1; ++l) Table[l] = BandFactor(Min[l], Max[l], top);
    return true;
}

void WaveletQuantRowGS(double* Plane, int32_t* Q, uint32_t W, uint32_t H, uint32_t Depth, uint32_t Bits,
                       const double* Table, uint32_t Y, double* Rebuilt) {
    if (W == 0 || Y >= H || Depth > HWL_MAX_DEPTH || Bits < HWL_MIN_BITS || Bits > 31) return;
    const double top = double((uint64_t{1} << Bits) - 1);
    const size_t at = size_t(Y) * W;
    ForEachBandOfRow(W, H, Depth, Y, [&](uint32_t l, uint32_t x0, uint32_t x1) {
        const double f = Table[l];
        QuantiseRow(Plane + at, Q + at, Rebuilt != nullptr ? Rebuilt + at : nullptr, x0, x1, f, f != 0 ? 1.0 / f : 0.0,
                    top);
    });
}

void WaveletQuantGS(double* Plane, int32_t* Q, uint32_t W, uint32_t H, uint32_t Depth, uint32_t Bits, double* Table,
                    double* Rebuilt) {
    // Bands never overlap, so each band's factor can be found before any band is quantised.
    WaveletBandFactorsGS(Plane, W, H, Depth, Bits, Table);
    for (uint32_t y = 0; y < H; ++y) WaveletQuantRowGS(Plane, Q, W, H, Depth, Bits, Table, y, Rebuilt);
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

namespace {

ZK_HWL_INLINE void DequantiseRowBody(const int32_t* Q, double* Row, uint32_t X0, uint32_t X1, double R) {
    for (uint32_t x = X0; x < X1; ++x) Row[x] = Q[x] * R;
}

void DequantiseRowPlain(const int32_t* Q, double* Row, uint32_t X0, uint32_t X1, double R) {
    DequantiseRowBody(Q, Row, X0, X1, R);
}

#if ZK_HWL_AVX2
__attribute__((target("avx2"))) void DequantiseRowAvx2(const int32_t* Q, double* Row, uint32_t X0, uint32_t X1,
                                                       double R) {
    DequantiseRowBody(Q, Row, X0, X1, R);
}
#endif

}  // namespace

void DeWaveletQuantRowGS(const int32_t* Q, double* Plane, uint32_t W, uint32_t H, uint32_t Depth, const double* Table,
                         uint32_t Y) {
    if (W == 0 || Y >= H || Depth > HWL_MAX_DEPTH) return;
    const int32_t* q = Q + size_t(Y) * W;
    double* row = Plane + size_t(Y) * W;
    ForEachBandOfRow(W, H, Depth, Y, [&](uint32_t l, uint32_t x0, uint32_t x1) {
        const double r = Table[l] != 0 ? 1.0 / Table[l] : 0.0;
#if ZK_HWL_AVX2
        if (HasAvx2()) return DequantiseRowAvx2(q, row, x0, x1, r);
#endif
        DequantiseRowPlain(q, row, x0, x1, r);
    });
}

void DeWaveletQuantGS(const int32_t* Q, double* Plane, uint32_t W, uint32_t H, uint32_t Depth, const double* Table) {
    for (uint32_t y = 0; y < H; ++y) DeWaveletQuantRowGS(Q, Plane, W, H, Depth, Table, y);
}

void DeWaveletQuantRGB(const int32_t* QY, const int32_t* QU, const int32_t* QV, double* Y, double* U, double* V,
                       uint32_t W, uint32_t H, uint32_t Depth, const double* TableY, const double* TableU,
                       const double* TableV) {
    DeWaveletQuantGS(QY, Y, W, H, Depth, TableY);
    DeWaveletQuantGS(QU, U, W, H, Depth, TableU);
    DeWaveletQuantGS(QV, V, W, H, Depth, TableV);
}

}  // namespace orbusta
