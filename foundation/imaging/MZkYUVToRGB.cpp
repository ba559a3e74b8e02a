#include "foundation/imaging/MZkYUVToRGB.h"

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cmath>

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

// Kept out of line and opaque so that none of its arithmetic moves across the rounding-mode
// changes around its call.
#if defined(__clang__)
#define ZK_OPAQUE_CALL __attribute__((noinline, optnone))
#else
#define ZK_OPAQUE_CALL __attribute__((noinline, noipa))
#endif
ZK_OPAQUE_CALL uint32_t EvaluateFormula(int32_t Y, int32_t U, int32_t V) {
    const long double u = static_cast<long double>(U - 128);
    const long double v = static_cast<long double>(V - 128);
    const long double y = static_cast<long double>(Y);
    const uint8_t r = RoundClamp(y + 1.4075L * v);
    const uint8_t g = RoundClamp(y - 0.3455L * u - 0.7169L * v);
    const uint8_t b = RoundClamp(y + 1.779L * u);
    return 0xFF000000u | (uint32_t{r} << 16) | (uint32_t{g} << 8) | b;
}

// Under rounding to nearest, whatever mode the calling thread has set.
uint32_t PixelByFormula(int32_t Y, int32_t U, int32_t V) {
    const int mode = std::fegetround();
    if (mode == FE_TONEAREST) return EvaluateFormula(Y, U, V);
    std::fesetround(FE_TONEAREST);
    const uint32_t pixel = EvaluateFormula(Y, U, V);
    std::fesetround(mode);
    return pixel;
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
    int16_t R[256];          // by V
    int16_t B[256];          // by U
    int16_t G[65536];        // by U * 256 + V
    bool VectorSafe = true;  // R and B never lie on a half (the vector path checks only G)
    TTables() {
        for (int32_t c = 0; c < 256; ++c) {
            R[c] = Offset(kRV * (c - 128), kDen4);
            B[c] = Offset(kBU * (c - 128), kDen3);
        }
        for (int32_t u = 0; u < 256; ++u)
            for (int32_t v = 0; v < 256; ++v) G[u * 256 + v] = Offset(-kGU * (u - 128) - kGV * (v - 128), kDen4);
        for (int32_t c = 0; c < 256; ++c)
            if (R[c] == kExact || B[c] == kExact) VectorSafe = false;
    }
};

const TTables& Tables() {
    static const TTables tables;
    return tables;
}

inline uint32_t Clamp(int32_t Value) { return static_cast<uint32_t>(std::clamp(Value, 0, 255)); }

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

// One picture row, or two rows that share their chroma (Y1 and Out1 null for one row). The Y of
// pixel x lies at Y0[x * YStep] (Y1[x * YStep]), the chroma of pair k (pixels 2k and 2k + 1) at
// U[k * CStep] and V[k * CStep].
struct TRows {
    const uint8_t* Y0;
    const uint8_t* Y1;
    const uint8_t* U;
    const uint8_t* V;
    uint32_t* Out0;
    uint32_t* Out1;
};

// Pairs From .. To - 1 of the rows, pixel by pixel.
template <int YStep, int CStep>
void ScalarPairs(const TRows& R, int64_t From, int64_t To) {
    const TTables& t = Tables();
    for (int64_t k = From; k < To; ++k) {
        const TChroma c(t, R.U[k * CStep], R.V[k * CStep]);
        R.Out0[2 * k] = c.Pixel(R.Y0[2 * k * YStep]);
        R.Out0[2 * k + 1] = c.Pixel(R.Y0[(2 * k + 1) * YStep]);
        if (R.Out1 != nullptr) {
            R.Out1[2 * k] = c.Pixel(R.Y1[2 * k * YStep]);
            R.Out1[2 * k + 1] = c.Pixel(R.Y1[(2 * k + 1) * YStep]);
        }
    }
}

// Runs the vector path over the rows' Pairs chroma pairs; returns how many it converted (the
// first ones).
using TVectorRows = int64_t (*)(const TRows& R, int64_t Pairs);

// Converts W pixels of the rows: with Pairs = 0 (no chroma in a direction) without colour,
// otherwise pair by pair, and an odd last pixel with the chroma of its left neighbour.
template <int YStep, int CStep>
void ConvertRows(const TRows& R, int64_t Pairs, int32_t W, TVectorRows Vector) {
    const TTables& t = Tables();
    if (Pairs == 0) {
        const TChroma grey(t, 128, 128);
        for (int32_t x = 0; x < W; ++x) {
            R.Out0[x] = grey.Pixel(R.Y0[int64_t{x} * YStep]);
            if (R.Out1 != nullptr) R.Out1[x] = grey.Pixel(R.Y1[int64_t{x} * YStep]);
        }
        return;
    }
    const int64_t done = Vector != nullptr ? Vector(R, Pairs) : 0;
    ScalarPairs<YStep, CStep>(R, done, Pairs);
    if (W & 1) {
        const int64_t k = Pairs - 1, x = W - 1;
        const TChroma c(t, R.U[k * CStep], R.V[k * CStep]);
        R.Out0[x] = c.Pixel(R.Y0[x * YStep]);
        if (R.Out1 != nullptr) R.Out1[x] = c.Pixel(R.Y1[x * YStep]);
    }
}

// ---- the vector path (AVX2 and FMA, chosen at run time)
//
// Each channel is Y plus a chroma term; a chroma pair's terms are computed once for the pixels
// that share it, from C2 = 2 (C - 128) as 16-bit lanes.
// - B's and R's terms come from vpmulhrsw of 2U', 2V' with 16-bit multipliers: 29147 / 16384
//   and 23060 / 16384 are not the coefficients exactly, but with the instruction's rounding they
//   give the nearest integer of 1.779 U' and 1.4075 V' for every U', V' in -128..127 (the
//   whole-range test confirms it); neither term ever lies on a half.
// - G's term is 2N / 20000 with 2N = -3455 * 2U' - 7169 * 2V' exact (vpmaddwd), so N / 10000 in
//   single precision by one fused multiply-add with 1.5 * 2^23, which leaves the nearest integer
//   in the low bits of the result. The multiplier is 1/20000 rounded down (Lo) or up (Hi): off
//   by less than 1.2e-7 relatively, so less than 1.7e-5 below 137, while a quotient that is not a
//   half lies at least 1/10000 from one; both round it to its nearest integer. A quotient on a
//   half (eight of the 65536 pairs) becomes just less than the half with Lo and just more with
//   Hi, so the two results differ exactly for those pairs. Their rounding is the formula's own
//   (it depends on Y), so the rows are converted with Lo first and where any pair differed, the
//   blocks holding such pairs are done again pixel by pixel.
// Sums go to 16-bit lanes and are limited to 0..255 by the byte packing.

#if defined(__x86_64__)
bool HasAVX2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

#define ZK_AVX2 __attribute__((target("avx2,fma")))
#define ZK_AVX2_INLINE __attribute__((target("avx2,fma"), always_inline)) inline

constexpr int16_t kMulB = 29147, kMulR = 23060;

// 1/20000 in single precision, just below and just above.
struct TGScale {
    float Lo, Hi;
    TGScale() {
        const float f = static_cast<float>(1.0L / 20000.0L);
        if (static_cast<long double>(f) < 1.0L / 20000.0L) {
            Lo = f;
            Hi = std::nextafter(f, 1.0f);
        } else {
            Lo = std::nextafter(f, 0.0f);
            Hi = f;
        }
    }
};

const TGScale& GScale() {
    static const TGScale scale;
    return scale;
}

// The constants of one row's pass, for chroma pairs in memory order U first or V first.
struct TVecK {
    __m256i G, RB;             // vpmaddwd coefficients for G, vpmulhrsw multipliers for B and R
    __m256i GDup, BDup, RDup;  // byte shuffles spreading a pair's term over its two pixels
    __m256i C256;
    __m256 Lo, Hi, Magic;
};

ZK_AVX2_INLINE __m256i PairCoef(int32_t First, int32_t Second) {
    return _mm256_set1_epi32(int32_t((uint32_t(Second) << 16) | (uint32_t(First) & 0xFFFFu)));
}

ZK_AVX2_INLINE TVecK VecK(bool UFirst) {
    const __m256i first = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5,
                                           8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i second = _mm256_add_epi8(first, _mm256_set1_epi8(2));
    const TGScale& s = GScale();
    TVecK k;
    k.G = UFirst ? PairCoef(-kGU, -kGV) : PairCoef(-kGV, -kGU);
    k.RB = UFirst ? PairCoef(kMulB, kMulR) : PairCoef(kMulR, kMulB);
    k.GDup = first;
    k.BDup = UFirst ? first : second;
    k.RDup = UFirst ? second : first;
    k.C256 = _mm256_set1_epi16(256);
    k.Lo = _mm256_set1_ps(s.Lo);
    k.Hi = _mm256_set1_ps(s.Hi);
    k.Magic = _mm256_set1_ps(12582912.0f);
    return k;
}

// The chroma terms of eight pairs, each as two equal 16-bit lanes (one per pixel of the pair).
struct TTerms {
    __m256i R, G, B;
};

// The G terms of eight pairs (C2 as 16-bit lanes, U' and V' of a pair side by side) in the low
// 16 bits of each 32-bit lane, by the low multiplier; Halves collects the lanes where the high
// one gives another result.
ZK_AVX2_INLINE __m256i GTerms(__m256i C2, const TVecK& K, __m256i& Halves) {
    const __m256 n = _mm256_cvtepi32_ps(_mm256_madd_epi16(C2, K.G));
    const __m256i lo = _mm256_castps_si256(_mm256_fmadd_ps(n, K.Lo, K.Magic));
    const __m256i hi = _mm256_castps_si256(_mm256_fmadd_ps(n, K.Hi, K.Magic));
    Halves = _mm256_or_si256(Halves, _mm256_xor_si256(lo, hi));
    return lo;
}

ZK_AVX2_INLINE TTerms Terms(__m256i C2, const TVecK& K, __m256i& Halves) {
    const __m256i g = GTerms(C2, K, Halves);
    const __m256i rb = _mm256_mulhrs_epi16(C2, K.RB);
    return {_mm256_shuffle_epi8(rb, K.RDup), _mm256_shuffle_epi8(g, K.GDup), _mm256_shuffle_epi8(rb, K.BDup)};
}

// Whether any of the eight pairs lies on a half.
ZK_AVX2_INLINE bool HasHalf(__m256i C2, const TVecK& K) {
    __m256i halves = _mm256_setzero_si256();
    GTerms(C2, K, halves);
    return !_mm256_testz_si256(halves, halves);
}

// Stores sixteen pixels given as P0 (pixels 0-3 | 8-11 by halves) and P1 (4-7 | 12-15): pixels
// 0-7 at Out, 8-15 at Out + HighAt. Reordering the stores across halves costs less than
// reordering the loads.
template <int HighAt>
ZK_AVX2_INLINE void StorePixels(__m256i P0, __m256i P1, uint32_t* Out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out), _mm256_permute2x128_si256(P0, P1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + HighAt), _mm256_permute2x128_si256(P0, P1, 0x31));
}

// Sixteen pixels from their Y as 16-bit lanes, eight consecutive pixels in each half: those of the
// low half go to Out, those of the high half to Out + HighAt.
template <int HighAt>
ZK_AVX2_INLINE void Store16(__m256i Y, const TTerms& T, uint32_t* Out) {
    const __m256i b = _mm256_add_epi16(Y, T.B), g = _mm256_add_epi16(Y, T.G), r = _mm256_add_epi16(Y, T.R);
    const __m256i br = _mm256_packus_epi16(b, r);                       // B0-7 R0-7 per half
    const __m256i ga = _mm256_packus_epi16(g, _mm256_set1_epi16(255));  // G0-7 A per half
    const __m256i bg = _mm256_unpacklo_epi8(br, ga), ra = _mm256_unpackhi_epi8(br, ga);
    StorePixels<HighAt>(_mm256_unpacklo_epi16(bg, ra), _mm256_unpackhi_epi16(bg, ra), Out);
}

// Calls Each with the first pair of each block of a row of Pairs pairs (at least Block): steps of
// Block, the last one moved back to end at Pairs. Where the row's pixels (Out) do not start a
// 32-byte line but a later pair does, a block at pair 0 comes first and the steps start at that
// pair, so that the other blocks store whole aligned lines. Overlapping blocks convert some pixels
// again, to the same values.
#define ZK_AVX2_LAMBDA __attribute__((target("avx2,fma"), always_inline))
template <typename TEach>
ZK_AVX2_INLINE void ForBlocks(int64_t Pairs, int64_t Block, const uint32_t* Out, TEach&& Each) {
    const uintptr_t misaligned = reinterpret_cast<uintptr_t>(Out) & 31;
    int64_t j = misaligned != 0 && (misaligned & 7) == 0 ? int64_t(32 - misaligned) / 8 : 0;
    if (j != 0) Each(int64_t{0});
    for (; j + 2 * Block <= Pairs; j += 2 * Block) {  // two at a time: more independent work per step
        Each(j);
        Each(j + Block);
    }
    for (; j < Pairs; j += Block) Each(j + Block <= Pairs ? j : Pairs - Block);
}

// Packed rows: sixteen pixels (32 bytes, eight groups) a block, eight in each half. YEven: Y in
// the even bytes; UFirst: U before V (otherwise the two are swapped in each group on loading).
// The pixels are put together as even and odd ones: a pair's B and R terms (side by side in a
// 32-bit lane) plus the Y of its even (odd) pixel in both 16-bit lanes give that pixel's B and R,
// its G term (with the multiply-add's high bits, which saturate to 255, for alpha) likewise G
// and alpha; the bytes of even and odd pixels are then interleaved.
template <bool YEven, bool UFirst>
struct TPackedBlock {
    const TVecK& K;
    __m256i Weights;      // vpmaddubsw weights giving 2C from each byte pair
    __m256i EvenY, OddY;  // byte shuffles: the Y of a group's first (second) pixel in both 16-bit lanes
    __m256i Swap;         // byte shuffle exchanging U and V in each group

    ZK_AVX2_INLINE static __m256i Spread(int Y) {
        return _mm256_setr_epi8(Y, -1, Y, -1, Y + 4, -1, Y + 4, -1, Y + 8, -1, Y + 8, -1, Y + 12, -1, Y + 12, -1,  //
                                Y, -1, Y, -1, Y + 4, -1, Y + 4, -1, Y + 8, -1, Y + 8, -1, Y + 12, -1, Y + 12, -1);
    }
    ZK_AVX2_INLINE static __m256i SwapChroma() {
        const int c = YEven ? 1 : 0;  // the first chroma byte of a group
        __m256i swap = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  //
                                        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        // Each group's two chroma bytes, c and c + 2, trade places: +2 and -2 on those bytes.
        const __m256i step = _mm256_set1_epi32(int32_t((uint32_t(uint8_t(-2)) << (8 * (c + 2))) | (2u << (8 * c))));
        return _mm256_add_epi8(swap, step);
    }
    ZK_AVX2_INLINE explicit TPackedBlock(const TVecK& AK)
        : K(AK),
          Weights(YEven ? _mm256_set1_epi16(0x0200) : _mm256_set1_epi16(0x0002)),
          EvenY(Spread(YEven ? 0 : 1)),
          OddY(Spread(YEven ? 2 : 3)),
          Swap(SwapChroma()) {}
    ZK_AVX2_INLINE __m256i Load(const uint8_t* G) const {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(G));
        return UFirst ? s : _mm256_shuffle_epi8(s, Swap);
    }
    ZK_AVX2_INLINE __m256i C2(__m256i S) const { return _mm256_sub_epi16(_mm256_maddubs_epi16(S, Weights), K.C256); }
    ZK_AVX2_INLINE void Convert(const uint8_t* G, uint32_t* Out, __m256i& Halves) const {
        const __m256i s = Load(G), c2 = C2(s);
        const __m256i g = GTerms(c2, K, Halves);
        const __m256i rb = _mm256_mulhrs_epi16(c2, K.RB);
        const __m256i even = _mm256_shuffle_epi8(s, EvenY), odd = _mm256_shuffle_epi8(s, OddY);
        const __m256i br = _mm256_packus_epi16(_mm256_add_epi16(rb, even), _mm256_add_epi16(rb, odd));
        const __m256i ga = _mm256_packus_epi16(_mm256_add_epi16(g, even), _mm256_add_epi16(g, odd));
        const __m256i evenPixels = _mm256_unpacklo_epi8(br, ga), oddPixels = _mm256_unpackhi_epi8(br, ga);
        StorePixels<8>(_mm256_unpacklo_epi32(evenPixels, oddPixels), _mm256_unpackhi_epi32(evenPixels, oddPixels), Out);
    }
    ZK_AVX2_INLINE bool AnyHalf(const uint8_t* G) const { return HasHalf(C2(Load(G)), K); }
};

template <bool YEven, bool UFirst>
ZK_AVX2 int64_t PackedVector(const TRows& R, int64_t Pairs) {
    constexpr int64_t kBlock = 8;
    if (Pairs < kBlock) return 0;
    const uint8_t* row = R.Y0 - (YEven ? 0 : 1);
    const TVecK k = VecK(true);
    const TPackedBlock<YEven, UFirst> block(k);
    uint32_t* out = R.Out0;
    __m256i halves = _mm256_setzero_si256();
    ForBlocks(Pairs, kBlock, out,
              [&](int64_t At) ZK_AVX2_LAMBDA { block.Convert(row + 4 * At, out + 2 * At, halves); });
    if (!_mm256_testz_si256(halves, halves))
        ForBlocks(Pairs, kBlock, out, [&](int64_t At) ZK_AVX2_LAMBDA {
            if (block.AnyHalf(row + 4 * At)) ScalarPairs<2, 4>(R, At, At + kBlock);
        });
    return Pairs;
}

// Semi-planar and planar rows: 32 pixels of one or two rows a block, with their sixteen chroma
// pairs as 32 interleaved bytes. Widening the low bytes of each half gives pixels 0-7 and 16-23,
// the high bytes 8-15 and 24-31.
struct TSemiBlock {
    const TVecK& K;

    ZK_AVX2_INLINE explicit TSemiBlock(const TVecK& AK) : K(AK) {}
    ZK_AVX2_INLINE __m256i C2(__m256i Widened) const {
        return _mm256_sub_epi16(_mm256_add_epi16(Widened, Widened), K.C256);
    }
    ZK_AVX2_INLINE void Row(const uint8_t* Y, uint32_t* Out, const TTerms& Low, const TTerms& High) const {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(Y));
        const __m256i zero = _mm256_setzero_si256();
        Store16<16>(_mm256_unpacklo_epi8(y, zero), Low, Out);
        Store16<16>(_mm256_unpackhi_epi8(y, zero), High, Out + 8);
    }
    ZK_AVX2_INLINE void Convert(__m256i Chroma, const TRows& R, int64_t At, __m256i& Halves) const {
        const __m256i c = Chroma, zero = _mm256_setzero_si256();
        const TTerms low = Terms(C2(_mm256_unpacklo_epi8(c, zero)), K, Halves);
        const TTerms high = Terms(C2(_mm256_unpackhi_epi8(c, zero)), K, Halves);
        Row(R.Y0 + 2 * At, R.Out0 + 2 * At, low, high);
        if (R.Out1 != nullptr) Row(R.Y1 + 2 * At, R.Out1 + 2 * At, low, high);
    }
    ZK_AVX2_INLINE bool AnyHalf(__m256i Chroma) const {
        const __m256i c = Chroma, zero = _mm256_setzero_si256();
        return HasHalf(C2(_mm256_unpacklo_epi8(c, zero)), K) || HasHalf(C2(_mm256_unpackhi_epi8(c, zero)), K);
    }
};

// The sixteen chroma pairs of a block as interleaved bytes.
ZK_AVX2_INLINE __m256i SemiChroma(const uint8_t* C) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(C)); }
ZK_AVX2_INLINE __m256i PlanarChroma(const uint8_t* First, const uint8_t* Second) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(First));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Second));
    return _mm256_set_m128i(_mm_unpackhi_epi8(a, b), _mm_unpacklo_epi8(a, b));
}
template <bool Planar>
ZK_AVX2_INLINE __m256i BlockChroma(const uint8_t* First, const uint8_t* Second, int64_t At) {
    return Planar ? PlanarChroma(First + At, Second + At) : SemiChroma(First + 2 * At);
}

template <bool Planar>
ZK_AVX2 int64_t SemiVector(const TRows& R, int64_t Pairs) {
    constexpr int64_t kBlock = 16;
    if (Pairs < kBlock) return 0;
    const bool uFirst = R.U < R.V;
    const uint8_t* first = uFirst ? R.U : R.V;
    const uint8_t* second = uFirst ? R.V : R.U;
    const TVecK k = VecK(uFirst);
    const TSemiBlock block(k);
    const TRows r = R;
    __m256i halves = _mm256_setzero_si256();
    ForBlocks(Pairs, kBlock, r.Out0,
              [&](int64_t At) ZK_AVX2_LAMBDA { block.Convert(BlockChroma<Planar>(first, second, At), r, At, halves); });
    if (!_mm256_testz_si256(halves, halves))
        ForBlocks(Pairs, kBlock, r.Out0, [&](int64_t At) ZK_AVX2_LAMBDA {
            if (block.AnyHalf(BlockChroma<Planar>(first, second, At)))
                ScalarPairs<1, Planar ? 1 : 2>(r, At, At + kBlock);
        });
    return Pairs;
}
#else
bool HasAVX2() { return false; }
#endif

std::atomic<bool> gVectorAllowed{true};

// The vector converter of a layout family where the machine has one, else null. Its G terms rely
// on single precision rounding to nearest, so a thread that set another rounding mode takes the
// portable path.
TVectorRows VectorRows([[maybe_unused]] TVectorRows Candidate) {
#if defined(__x86_64__)
    const bool nearest = (_mm_getcsr() & _MM_ROUND_MASK) == _MM_ROUND_NEAREST;
    if (gVectorAllowed.load(std::memory_order_relaxed) && nearest && Tables().VectorSafe && HasAVX2()) return Candidate;
#endif
    return nullptr;
}

// Whether picture row Y converts together with the next one: with one chroma row per two
// picture rows, both take the same chroma.
inline bool SharesChroma(int32_t Y, int32_t H, int32_t VShift, int64_t Rows) {
    return VShift != 0 && Y + 1 < H &&
           std::min<int64_t>(Y >> VShift, Rows - 1) == std::min<int64_t>((Y + 1) >> VShift, Rows - 1);
}

// Pictures with a Y plane and chroma rows of Rows rows, one chroma row per 2^VShift picture rows:
// planar (two chroma planes of W div 2 samples a row, Planar) or semi-planar (rows of W bytes
// holding W div 2 pairs). UFirst: the U plane (or byte) comes before the V one.
template <bool Planar>
void PlaneRows(const uint8_t* Src, uint32_t* Dst, int32_t W, int32_t H, int32_t VShift, bool UFirst) {
    if (W < 1 || H < 1) return;
    const int64_t pairs = W / 2;
    const int64_t rows = VShift != 0 ? H / 2 : H;
    const int64_t rowBytes = Planar ? pairs : W;
    const uint8_t* first = Src + int64_t{W} * H;
    const uint8_t* second = Planar ? first + pairs * rows : first + 1;
    const uint8_t* u = UFirst ? first : second;
    const uint8_t* v = UFirst ? second : first;
#if defined(__x86_64__)
    const TVectorRows vector = VectorRows(SemiVector<Planar>);
#else
    const TVectorRows vector = nullptr;
#endif
    for (int32_t y = 0; y < H;) {
        const bool two = rows != 0 && SharesChroma(y, H, VShift, rows);
        const int64_t c = rows != 0 ? std::min<int64_t>(y >> VShift, rows - 1) * rowBytes : 0;
        const TRows r{Src + int64_t{y} * W, two ? Src + int64_t{y + 1} * W : nullptr, u + c, v + c,
                      Dst + int64_t{y} * W, two ? Dst + int64_t{y + 1} * W : nullptr};
        ConvertRows<1, Planar ? 1 : 2>(r, rows != 0 ? pairs : 0, W, vector);
        y += two ? 2 : 1;
    }
}

// Packed pictures: rows of 2W bytes, groups of four bytes for two pixels; the byte positions of
// Y0, U and V within a group (Y1 two bytes after Y0).
void Packed(const uint8_t* Src, uint32_t* Dst, int32_t W, int32_t H, int32_t Y0, int32_t UAt, int32_t VAt) {
    if (W < 1 || H < 1) return;
#if defined(__x86_64__)
    const bool uFirst = UAt < VAt;
    const TVectorRows vector = VectorRows(Y0 == 0 ? (uFirst ? PackedVector<true, true> : PackedVector<true, false>)
                                                  : (uFirst ? PackedVector<false, true> : PackedVector<false, false>));
#else
    const TVectorRows vector = nullptr;
#endif
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* row = Src + int64_t{y} * 2 * W;
        const TRows r{row + Y0, nullptr, row + UAt, row + VAt, Dst + int64_t{y} * W, nullptr};
        ConvertRows<2, 4>(r, W / 2, W, vector);
    }
}

}  // namespace

uint32_t ZkYUVPixel(uint8_t Y, uint8_t U, uint8_t V) { return TChroma(Tables(), U, V).Pixel(Y); }

bool ZkYUVAllowVectorPath(bool Allow) { return gVectorAllowed.exchange(Allow); }

void I420ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    PlaneRows<true>(Src, Dst, Width, Height, 1, true);
}
void YV12ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    PlaneRows<true>(Src, Dst, Width, Height, 1, false);
}
void YV16ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    PlaneRows<true>(Src, Dst, Width, Height, 0, false);
}
void NV12ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    PlaneRows<false>(Src, Dst, Width, Height, 1, true);
}
void NV21ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    PlaneRows<false>(Src, Dst, Width, Height, 1, false);
}
void NV16ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    PlaneRows<false>(Src, Dst, Width, Height, 0, true);
}
void NV61ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    PlaneRows<false>(Src, Dst, Width, Height, 0, false);
}
void YUY2ToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 0, 1, 3);
}
void UYVYToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 1, 0, 2);
}
void YVYUToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 0, 3, 1);
}
void VYUYToRGB(const uint8_t* Src, uint32_t* Dst, int64_t, int32_t Width, int32_t Height) {
    Packed(Src, Dst, Width, Height, 1, 2, 0);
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
