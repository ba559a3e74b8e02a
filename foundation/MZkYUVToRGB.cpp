#include "foundation/MZkYUVToRGB.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orbusta {

namespace {

// The formula's coefficients as exact decimal fractions: numerator over the denominator.
// R = Y + 14075/10000 V', G = Y - 3455/10000 U' - 7169/10000 V', B = Y + 1779/1000 U'.
constexpr int32_t kRV = 14075, kGU = 3455, kGV = 7169, kDen4 = 10000;
constexpr int32_t kBU = 1779, kDen3 = 1000;

// Marks a chroma offset whose exact value lies on a half: rounding then depends on how the
// extended-precision evaluation lands, so such pixels take the formula itself.
constexpr int16_t kExact = INT16_MIN;

// The formula evaluated as written, in extended precision, rounded halves to even.
uint8_t RoundClamp(long double Value) {
    long double r = std::nearbyint(Value);
    if (r < 0.0L) return 0;
    if (r > 255.0L) return 255;
    return static_cast<uint8_t>(r);
}

uint32_t PixelByFormula(int32_t Y, int32_t U, int32_t V) {
    const long double u = static_cast<long double>(U - 128);
    const long double v = static_cast<long double>(V - 128);
    const long double y = static_cast<long double>(Y);
    const uint8_t r = RoundClamp(y + 1.4075L * v);
    const uint8_t g = RoundClamp(y - 0.3455L * u - 0.7169L * v);
    const uint8_t b = RoundClamp(y + 1.779L * u);
    return 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
}

// Nearest integer of N / D (D > 0) when N / D is not a half: floor((2N + D) / 2D).
int16_t RoundQuotient(int32_t N, int32_t D) {
    const int32_t num = 2 * N + D, den = 2 * D;
    int32_t q = num / den;
    if ((num % den != 0) && (num < 0)) --q;
    return static_cast<int16_t>(q);
}

// Offset of a channel from Y for one chroma value: exact unless the fraction is a half.
int16_t Offset(int32_t N, int32_t D) {
    int32_t rem = N % D;
    if (rem < 0) rem += D;
    if (2 * rem == D) return kExact;
    return RoundQuotient(N, D);
}

// Away from halves the extended-precision result differs from the exact fraction by far less
// than the distance to the nearest half (at least 1/10000), so the rounded exact offset added to
// the integer Y gives the formula's result.
struct TTables {
    int16_t R[256];      // by V
    int16_t B[256];      // by U
    int16_t G[65536];    // by U * 256 + V
    bool VectorSafe = true;  // R and B never lie on a half (the vector path checks only G)
    TTables() {
        for (int32_t c = 0; c < 256; ++c) {
            R[c] = Offset(kRV * (c - 128), kDen4);
            B[c] = Offset(kBU * (c - 128), kDen3);
        }
        for (int32_t u = 0; u < 256; ++u)
            for (int32_t v = 0; v < 256; ++v)
                G[u * 256 + v] = Offset(-kGU * (u - 128) - kGV * (v - 128), kDen4);
        for (int32_t c = 0; c < 256; ++c)
            if (R[c] == kExact || B[c] == kExact) VectorSafe = false;
    }
};

const TTables& Tables() {
    static const TTables tables;
    return tables;
}

inline uint32_t Clamp(int32_t Value) {
    return static_cast<uint32_t>(std::clamp(Value, 0, 255));
}

// The three offsets of one chroma pair; Slow when any of them lies on a half.
struct TChroma {
    int32_t R, G, B;
    uint8_t U, V;
    bool Slow;
    inline TChroma(const TTables& T, uint8_t AU, uint8_t AV) : U(AU), V(AV) {
        const int16_t r = T.R[AV], g = T.G[AU * 256 + AV], b = T.B[AU];
        R = r;
        G = g;
        B = b;
        Slow = r == kExact || g == kExact || b == kExact;
    }
    inline uint32_t Pixel(uint8_t Y) const {
        if (Slow) return PixelByFormula(Y, U, V);
        return 0xFF000000u | (Clamp(Y + R) << 16) | (Clamp(Y + G) << 8) | Clamp(Y + B);
    }
};

// The pixels X and X + 1 of a row, and of the row below when Out1 is set, that share chroma C.
inline void PutPairPixels(const TChroma& C, const uint8_t* YRow, const uint8_t* YRow1, uint32_t* Out, uint32_t* Out1,
                          int64_t X) {
    Out[X] = C.Pixel(YRow[X]);
    Out[X + 1] = C.Pixel(YRow[X + 1]);
    if (Out1 != nullptr) {
        Out1[X] = C.Pixel(YRow1[X]);
        Out1[X + 1] = C.Pixel(YRow1[X + 1]);
    }
}

// The last pixel of an odd-width row, and of the row below when Out1 is set, with the chroma of
// its left neighbour.
inline void PutLastPixel(const TChroma& C, const uint8_t* YRow, const uint8_t* YRow1, uint32_t* Out, uint32_t* Out1,
                         int32_t W) {
    Out[W - 1] = C.Pixel(YRow[W - 1]);
    if (Out1 != nullptr) Out1[W - 1] = C.Pixel(YRow1[W - 1]);
}


// ---- the vector path (AVX2, chosen at run time)
//
// Sixteen pixels at a time. Each channel is Y plus a chroma term; the terms of a chroma pair are
// computed once for the pixels that share it. R's and B's depend on one chroma value each and
// come from 16-bit multipliers checked against every value. G's numerator over 10000 is an
// exact integer (vpmaddwd of U', V' with -3455 and -7169), turned into a single-precision
// quotient: the integer is exact in a float and the product is off by at most 2^-24 |q| (the
// coefficient 1/10000) plus half a unit at |q| (at most 2^-17 below 256), so 1.6e-5 in all;
// every exact quotient that is not a half lies at least 1/10000 from one, so rounding the float
// gives the exact term's nearest integer. A G term on a half is recognised by its float lying
// within 1.6e-5 of one (no other does within 1e-4 - 1.6e-5), and those pairs (a handful of the
// 65536; R and B terms never lie on a half) take the formula itself. Sums go to 16-bit lanes and
// are limited to 0..255 by the byte packing.

#if defined(__x86_64__)
bool HasAVX2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#define ZK_AVX2 __attribute__((target("avx2")))

// Coefficients for chroma pairs in memory order (U first or V first): G's for vpmaddwd, and
// B's and R's for vpmulhrsw of 2 U' and 2 V'. 29147 / 16384 and 23060 / 16384 are not the
// coefficients exactly, but with vpmulhrsw's rounding they give the nearest integer of
// 1.779 U' and 1.4075 V' for every U', V' in -128..127 (which the whole-range test confirms).
constexpr int16_t kMulB = 29147, kMulR = 23060;

struct TVecCoef {
    __m256i G, RB;
    __m256i BDup, RDup;  // byte shuffles spreading each pair's B (R) term over its two pixels
};

ZK_AVX2 inline __m256i PairCoef(int32_t First, int32_t Second) {
    return _mm256_set1_epi32(int32_t((uint32_t(Second) << 16) | (uint32_t(First) & 0xFFFFu)));
}

ZK_AVX2 inline TVecCoef VecCoef(bool UFirst) {
    const int32_t gu = -kGU, gv = -kGV;
    const __m256i first = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13,
                                           0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i second = _mm256_add_epi8(first, _mm256_set1_epi8(2));
    if (UFirst) return {PairCoef(gu, gv), PairCoef(kMulB, kMulR), first, second};
    return {PairCoef(gv, gu), PairCoef(kMulR, kMulB), second, first};
}

// The chroma terms of eight pairs, each as two equal 16-bit lanes (one per pixel of the pair).
struct TTerms {
    __m256i R, G, B;
    __m256 Half;  // all ones in the lanes of pairs whose G term lies on a half
};

// C: eight chroma pairs as 16-bit lanes, four per 128-bit half, in memory order.
ZK_AVX2 inline TTerms Terms(__m256i C, const TVecCoef& K) {
    const __m256i c = _mm256_sub_epi16(C, _mm256_set1_epi16(128));
    const __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(c, K.G)), _mm256_set1_ps(1.0f / float(kDen4)));
    const __m256 gr = _mm256_round_ps(g, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 dist = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(g, gr));
    const __m256i rb = _mm256_mulhrs_epi16(_mm256_add_epi16(c, c), K.RB);
    const __m256i first = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13,
                                           0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    TTerms t;
    t.G = _mm256_shuffle_epi8(_mm256_cvttps_epi32(gr), first);
    t.B = _mm256_shuffle_epi8(rb, K.BDup);
    t.R = _mm256_shuffle_epi8(rb, K.RDup);
    t.Half = _mm256_cmp_ps(dist, _mm256_set1_ps(0.49995f), _CMP_GT_OQ);
    return t;
}

// Sixteen pixels from their Y as 16-bit lanes. In memory order the low half holds pixels 0-7 and
// the high half 8-15; in quad order (Quads) the low half holds pixels 0-3 and 8-11, the high
// half 4-7 and 12-15, which the byte interleaving leaves in place.
template <bool Quads = false>
ZK_AVX2 inline void Store16(__m256i Y, const TTerms& T, uint32_t* Out) {
    const __m256i b = _mm256_add_epi16(Y, T.B), g = _mm256_add_epi16(Y, T.G), r = _mm256_add_epi16(Y, T.R);
    const __m256i br = _mm256_packus_epi16(b, r);                            // B0-7 R0-7 per half
    const __m256i ga = _mm256_packus_epi16(g, _mm256_set1_epi16(255));       // G0-7 A per half
    const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
    const __m256i p0 = _mm256_unpacklo_epi16(bg, ra), p1 = _mm256_unpackhi_epi16(bg, ra);
    if constexpr (Quads) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out), p0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + 8), p1);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out), _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + 8), _mm256_permute2x128_si256(p0, p1, 0x31));
    }
}

// Whether a block goes on to write its pixels. With Halves null, only when none of its pairs lies
// on a half; otherwise always, gathering the half lanes into *Halves (the caller redoes the row
// checked when any turned up).
ZK_AVX2 inline bool Written(const TTerms& T, __m256* Halves) {
    if (Halves == nullptr) return _mm256_movemask_ps(T.Half) == 0;
    *Halves = _mm256_or_ps(*Halves, T.Half);
    return true;
}

ZK_AVX2 inline __m256i Load16Bytes(const uint8_t* P) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(P)));
}

// Sixteen pixels of a packed row (32 bytes); false (nothing written) when a pair lies on a half.
template <bool YEven>
ZK_AVX2 inline bool BlockPacked(const uint8_t* G, uint32_t* Out, const TVecCoef& K, __m256* Halves) {
    // Groups in quad order: eight bytes (four pixels) per quad, quads 0 and 2 in the low half.
    const __m256i s = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(G)), 0xD8);
    const __m256i low = _mm256_and_si256(s, _mm256_set1_epi16(0xFF)), high = _mm256_srli_epi16(s, 8);
    if constexpr (YEven) {
        const TTerms t = Terms(high, K);
        if (!Written(t, Halves)) return false;
        Store16<true>(low, t, Out);
    } else {
        const TTerms t = Terms(low, K);
        if (!Written(t, Halves)) return false;
        Store16<true>(high, t, Out);
    }
    return true;
}

// Sixteen pixels of one or two rows (Y1 may be null) sharing eight chroma pairs, given as 16
// interleaved bytes.
ZK_AVX2 inline bool BlockSemi(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* C, uint32_t* Out0,
                              uint32_t* Out1, const TVecCoef& K, __m256* Halves) {
    const TTerms t = Terms(Load16Bytes(C), K);
    if (!Written(t, Halves)) return false;
    Store16(Load16Bytes(Y0), t, Out0);
    if (Y1 != nullptr) Store16(Load16Bytes(Y1), t, Out1);
    return true;
}

// As BlockSemi with eight U and eight V bytes in their own planes.
ZK_AVX2 inline bool BlockPlanar(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* Up, const uint8_t* Vp,
                                uint32_t* Out0, uint32_t* Out1, const TVecCoef& K, __m256* Halves) {
    const __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Up));
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Vp));
    const TTerms t = Terms(_mm256_cvtepu8_epi16(_mm_unpacklo_epi8(u, v)), K);
    if (!Written(t, Halves)) return false;
    Store16(Load16Bytes(Y0), t, Out0);
    if (Y1 != nullptr) Store16(Load16Bytes(Y1), t, Out1);
    return true;
}
#else
bool HasAVX2() { return false; }
#endif

bool UseVector(const TTables& T) { return T.VectorSafe && HasAVX2(); }

#if defined(__x86_64__)
// The vector loops over a row (or two rows sharing their chroma): they return the number of
// chroma pairs done; a block holding a pair on a half is done by Pair(k) for each of its pairs.
// A row goes first without a check per block; only when a pair on a half turned up is it done
// again block by block, such blocks by Pair.
template <typename TPass>
ZK_AVX2 inline int64_t Rows(TPass&& Pass) {
    __m256 halves = _mm256_setzero_ps();
    const int64_t done = Pass(&halves);
    if (_mm256_movemask_ps(halves) == 0) return done;
    return Pass(nullptr);
}

template <typename TPair>
ZK_AVX2 int64_t PlanarVector(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* Up, const uint8_t* Vp,
                             uint32_t* Out0, uint32_t* Out1, int64_t Pairs, TPair&& Pair) {
    const TVecCoef k8 = VecCoef(true);
    auto pass = [&](__m256* Halves) {
        int64_t k = 0;
        for (; k + 8 <= Pairs; k += 8)
            if (!BlockPlanar(Y0 + 2 * k, Y1 != nullptr ? Y1 + 2 * k : nullptr, Up + k, Vp + k, Out0 + 2 * k,
                             Out1 != nullptr ? Out1 + 2 * k : nullptr, k8, Halves))
                for (int64_t j = k; j < k + 8; ++j) Pair(j);
        return k;
    };
    return Rows(pass);
}

template <typename TPair>
ZK_AVX2 int64_t SemiVector(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* C, uint32_t* Out0, uint32_t* Out1,
                           int64_t Pairs, bool UFirst, TPair&& Pair) {
    const TVecCoef k8 = VecCoef(UFirst);
    auto pass = [&](__m256* Halves) {
        int64_t k = 0;
        for (; k + 8 <= Pairs; k += 8)
            if (!BlockSemi(Y0 + 2 * k, Y1 != nullptr ? Y1 + 2 * k : nullptr, C + 2 * k, Out0 + 2 * k,
                           Out1 != nullptr ? Out1 + 2 * k : nullptr, k8, Halves))
                for (int64_t j = k; j < k + 8; ++j) Pair(j);
        return k;
    };
    return Rows(pass);
}

template <bool YEven, typename TPair>
ZK_AVX2 int64_t PackedVector(const uint8_t* Row, uint32_t* Out, int64_t Groups, bool UFirst, TPair&& Pair) {
    const TVecCoef k8 = VecCoef(UFirst);
    auto pass = [&](__m256* Halves) {
        int64_t k = 0;
        for (; k + 8 <= Groups; k += 8)
            if (!BlockPacked<YEven>(Row + 4 * k, Out + 2 * k, k8, Halves))
                for (int64_t j = k; j < k + 8; ++j) Pair(j);
        return k;
    };
    return Rows(pass);
}
#endif

// Whether picture row Y converts together with the next one: with one chroma row per two
// picture rows, both take the same chroma.
inline bool SharesChroma(int32_t Y, int32_t H, int32_t VShift, int64_t Rows) {
    return VShift != 0 && Y + 1 < H && std::min<int64_t>(Y >> VShift, Rows - 1) ==
                                           std::min<int64_t>((Y + 1) >> VShift, Rows - 1);
}

// Planar pictures: a Y plane, then two chroma planes of (W div 2) samples per row and Rows rows,
// one chroma row per 2^VShift picture rows.
void Planar(const uint8_t* Src, uint32_t* Dst, int32_t W, int32_t H, int32_t VShift, bool UFirst) {
    if (W < 1 || H < 1) return;
    const TTables& t = Tables();
    const int64_t cw = W / 2;
    const int64_t rows = VShift != 0 ? H / 2 : H;
    const int64_t plane = cw * rows;
    const uint8_t* first = Src + int64_t{W} * H;
    const uint8_t* uPlane = UFirst ? first : first + plane;
    const uint8_t* vPlane = UFirst ? first + plane : first;
    [[maybe_unused]] const bool vector = UseVector(t);
    for (int32_t y = 0; y < H;) {
        const uint8_t* yRow = Src + int64_t{y} * W;
        uint32_t* out = Dst + int64_t{y} * W;
        if (cw == 0 || rows == 0) {
            for (int32_t x = 0; x < W; ++x) out[x] = TChroma(t, 128, 128).Pixel(yRow[x]);
            ++y;
            continue;
        }
        const bool two = SharesChroma(y, H, VShift, rows);
        const uint8_t* yRow1 = two ? yRow + W : nullptr;
        uint32_t* out1 = two ? out + W : nullptr;
        const int64_t cy = std::min<int64_t>(y >> VShift, rows - 1);
        const uint8_t* uRow = uPlane + cy * cw;
        const uint8_t* vRow = vPlane + cy * cw;
        auto pair = [&](int64_t k) { PutPairPixels(TChroma(t, uRow[k], vRow[k]), yRow, yRow1, out, out1, 2 * k); };
        int64_t k = 0;
#if defined(__x86_64__)
        if (vector) k = PlanarVector(yRow, yRow1, uRow, vRow, out, out1, cw, pair);
#endif
        for (; k < cw; ++k) pair(k);
        if (W & 1) PutLastPixel(TChroma(t, uRow[cw - 1], vRow[cw - 1]), yRow, yRow1, out, out1, W);
        y += two ? 2 : 1;
    }
}

// Semi-planar pictures: a Y plane, then chroma rows of W bytes holding (W div 2) pairs, one
// chroma row per 2^VShift picture rows.
void SemiPlanar(const uint8_t* Src, uint32_t* Dst, int32_t W, int32_t H, int32_t VShift, bool UFirst) {
    if (W < 1 || H < 1) return;
    const TTables& t = Tables();
    const int64_t pairs = W / 2;
    const int64_t rows = VShift != 0 ? H / 2 : H;
    const uint8_t* chroma = Src + int64_t{W} * H;
    const int32_t uAt = UFirst ? 0 : 1, vAt = UFirst ? 1 : 0;
    [[maybe_unused]] const bool vector = UseVector(t);
    for (int32_t y = 0; y < H;) {
        const uint8_t* yRow = Src + int64_t{y} * W;
        uint32_t* out = Dst + int64_t{y} * W;
        if (pairs == 0 || rows == 0) {
            for (int32_t x = 0; x < W; ++x) out[x] = TChroma(t, 128, 128).Pixel(yRow[x]);
            ++y;
            continue;
        }
        const bool two = SharesChroma(y, H, VShift, rows);
        const uint8_t* yRow1 = two ? yRow + W : nullptr;
        uint32_t* out1 = two ? out + W : nullptr;
        const uint8_t* cRow = chroma + std::min<int64_t>(y >> VShift, rows - 1) * W;
        auto pair = [&](int64_t k) {
            PutPairPixels(TChroma(t, cRow[2 * k + uAt], cRow[2 * k + vAt]), yRow, yRow1, out, out1, 2 * k);
        };
        int64_t k = 0;
#if defined(__x86_64__)
        if (vector) k = SemiVector(yRow, yRow1, cRow, out, out1, pairs, UFirst, pair);
#endif
        for (; k < pairs; ++k) pair(k);
        if (W & 1) {
            const int64_t k = pairs - 1;
            PutLastPixel(TChroma(t, cRow[2 * k + uAt], cRow[2 * k + vAt]), yRow, yRow1, out, out1, W);
        }
        y += two ? 2 : 1;
    }
}

// Packed pictures: rows of 2W bytes, groups of four bytes for two pixels; the byte positions of
// Y0, Y1, U and V within a group.
void Packed(const uint8_t* Src, uint32_t* Dst, int32_t W, int32_t H, int32_t Y0, int32_t Y1, int32_t UAt,
            int32_t VAt) {
    if (W < 1 || H < 1) return;
    const TTables& t = Tables();
    const int64_t groups = W / 2;
    [[maybe_unused]] const bool vector = UseVector(t);
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* row = Src + int64_t{y} * 2 * W;
        uint32_t* out = Dst + int64_t{y} * W;
        auto pair = [&](int64_t k) {
            const uint8_t* g = row + 4 * k;
            const TChroma c(t, g[UAt], g[VAt]);
            out[2 * k] = c.Pixel(g[Y0]);
            out[2 * k + 1] = c.Pixel(g[Y1]);
        };
        int64_t k = 0;
#if defined(__x86_64__)
        if (vector)
            k = Y0 == 0 ? PackedVector<true>(row, out, groups, UAt < VAt, pair)
                        : PackedVector<false>(row, out, groups, UAt < VAt, pair);
#endif
        for (; k < groups; ++k) pair(k);
        if (W & 1) {
            // The last pixel's group would reach past the row: its Y is the group's first, its
            // chroma the previous group's.
            const uint8_t yLast = row[4 * groups + Y0];
            if (groups == 0)
                out[W - 1] = TChroma(t, 128, 128).Pixel(yLast);
            else
                out[W - 1] = TChroma(t, row[4 * (groups - 1) + UAt], row[4 * (groups - 1) + VAt]).Pixel(yLast);
        }
    }
}

}  // namespace

uint32_t ZkYUVPixel(uint8_t Y, uint8_t U, uint8_t V) { return TChroma(Tables(), U, V).Pixel(Y); }

void I420ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Planar(Src, Dst, Width, Height, 1, true);
}
void YV12ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Planar(Src, Dst, Width, Height, 1, false);
}
void YV16ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Planar(Src, Dst, Width, Height, 0, false);
}
void NV12ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    SemiPlanar(Src, Dst, Width, Height, 1, true);
}
void NV21ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    SemiPlanar(Src, Dst, Width, Height, 1, false);
}
void NV16ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    SemiPlanar(Src, Dst, Width, Height, 0, true);
}
void NV61ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    SemiPlanar(Src, Dst, Width, Height, 0, false);
}
void YUY2ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 0, 2, 1, 3);
}
void UYVYToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 1, 3, 0, 2);
}
void YVYUToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 0, 2, 3, 1);
}
void VYUYToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 1, 3, 2, 0);
}

TZkYUVConverter ZkYUVConverter(TZkYUVLayout Layout) {
    switch (Layout) {
        case zkyuvI420: return I420ToRGB;
        case zkyuvYV12: return YV12ToRGB;
        case zkyuvYV16: return YV16ToRGB;
        case zkyuvNV12: return NV12ToRGB;
        case zkyuvNV21: return NV21ToRGB;
        case zkyuvNV16: return NV16ToRGB;
        case zkyuvNV61: return NV61ToRGB;
        case zkyuvYUY2: return YUY2ToRGB;
        case zkyuvUYVY: return UYVYToRGB;
        case zkyuvYVYU: return YVYUToRGB;
        case zkyuvVYUY: return VYUYToRGB;
    }
    return nullptr;
}

int64_t ZkYUVSampleSize(TZkYUVLayout Layout, int32_t Width, int32_t Height) {
    if (Width < 1 || Height < 1) return 0;
    const int64_t w = Width, h = Height, luma = w * h;
    switch (Layout) {
        case zkyuvI420:
        case zkyuvYV12: return luma + 2 * (w / 2) * (h / 2);
        case zkyuvYV16: return luma + 2 * (w / 2) * h;
        case zkyuvNV12:
        case zkyuvNV21: return luma + w * (h / 2);
        case zkyuvNV16:
        case zkyuvNV61: return luma * 2;
        case zkyuvYUY2:
        case zkyuvUYVY:
        case zkyuvYVYU:
        case zkyuvVYUY: return luma * 2;
    }
    return 0;
}

}  // namespace orbusta
