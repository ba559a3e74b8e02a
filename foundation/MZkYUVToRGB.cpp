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


// ---- the vector path (AVX2, chosen at run time)
//
// Fixed point with 22 fraction bits: each coefficient's error is at most 2^-23, so an offset is
// off by at most 2^-16 (two terms for G), far below the 1/10000 that separates any non-half
// value from a half; rounding half up there gives the nearest integer, exactly the formula's.
// Chroma pairs whose G offset lies on a half (a handful; R and B never do) go to the scalar path.

constexpr int32_t kFix = 22;
constexpr int32_t Fixed(int64_t Num, int64_t Den) { return static_cast<int32_t>((Num * (int64_t{1} << kFix) + Den / 2) / Den); }
// Each coefficient is off by at most half a unit of 2^-22, so a G offset (two terms of at most
// 128 times that) is off by at most 128 units; a value that is not a half stays at least
// 2^22 / 10000 - 128 = 291 units from one. Values within this distance take the scalar path.
constexpr int32_t kNearHalf = 256;
constexpr int32_t kFixRV = Fixed(kRV, kDen4), kFixGU = Fixed(kGU, kDen4), kFixGV = Fixed(kGV, kDen4),
                  kFixBU = Fixed(kBU, kDen3);

#if defined(__x86_64__)
bool HasAVX2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Converts eight pixels from their Y, U and V in 32-bit lanes; false (nothing written) when a
// chroma pair lies on a half.
__attribute__((target("avx2"))) inline bool Convert8(__m256i Y, __m256i U, __m256i V, uint32_t* Out) {
    const __m256i c128 = _mm256_set1_epi32(128);
    const __m256i u = _mm256_sub_epi32(U, c128), v = _mm256_sub_epi32(V, c128);
    const __m256i y = _mm256_add_epi32(_mm256_slli_epi32(Y, kFix), _mm256_set1_epi32(1 << (kFix - 1)));
    const __m256i gFix = _mm256_sub_epi32(_mm256_sub_epi32(y, _mm256_mullo_epi32(u, _mm256_set1_epi32(kFixGU))),
                                          _mm256_mullo_epi32(v, _mm256_set1_epi32(kFixGV)));
    // A G value on an exact half lands within kNearHalf of a multiple of 2^22 here (after the
    // added half); no other value does.
    const __m256i frac = _mm256_and_si256(_mm256_add_epi32(gFix, _mm256_set1_epi32(kNearHalf)),
                                          _mm256_set1_epi32((1 << kFix) - 1));
    const __m256i near = _mm256_cmpgt_epi32(_mm256_set1_epi32(2 * kNearHalf), frac);
    if (!_mm256_testz_si256(near, near)) return false;
    __m256i r = _mm256_srai_epi32(_mm256_add_epi32(y, _mm256_mullo_epi32(v, _mm256_set1_epi32(kFixRV))), kFix);
    __m256i g = _mm256_srai_epi32(gFix, kFix);
    __m256i b = _mm256_srai_epi32(_mm256_add_epi32(y, _mm256_mullo_epi32(u, _mm256_set1_epi32(kFixBU))), kFix);
    const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(255);
    r = _mm256_max_epi32(_mm256_min_epi32(r, top), zero);
    g = _mm256_max_epi32(_mm256_min_epi32(g, top), zero);
    b = _mm256_max_epi32(_mm256_min_epi32(b, top), zero);
    const __m256i px = _mm256_or_si256(_mm256_or_si256(b, _mm256_slli_epi32(g, 8)),
                                       _mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_set1_epi32(int32_t(0xFF000000u))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out), px);
    return true;
}

// Byte-gather masks for eight pixels: where each pixel's Y, U and V lie in the loaded bytes.
struct TMasks {
    alignas(16) uint8_t Y[16], U[16], V[16];
};

TMasks PackedMasks(int32_t Y0, int32_t Y1, int32_t UAt, int32_t VAt) {
    TMasks m;
    for (int i = 0; i < 16; ++i) m.Y[i] = m.U[i] = m.V[i] = 0x80;
    for (int i = 0; i < 8; ++i) {
        m.Y[i] = uint8_t(4 * (i / 2) + ((i & 1) ? Y1 : Y0));
        m.U[i] = uint8_t(4 * (i / 2) + UAt);
        m.V[i] = uint8_t(4 * (i / 2) + VAt);
    }
    return m;
}

TMasks PairMasks(int32_t UAt, int32_t VAt) {  // four interleaved pairs
    TMasks m;
    for (int i = 0; i < 16; ++i) m.Y[i] = m.U[i] = m.V[i] = 0x80;
    for (int i = 0; i < 8; ++i) {
        m.Y[i] = uint8_t(i);
        m.U[i] = uint8_t(2 * (i / 2) + UAt);
        m.V[i] = uint8_t(2 * (i / 2) + VAt);
    }
    return m;
}

__attribute__((target("avx2"))) inline __m256i Gather(__m128i Bytes, const uint8_t* Mask) {
    return _mm256_cvtepu8_epi32(_mm_shuffle_epi8(Bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(Mask))));
}

// Eight pixels of a packed row from 16 bytes.
__attribute__((target("avx2"))) bool BlockPacked(const uint8_t* G, uint32_t* Out, const TMasks& M) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(G));
    return Convert8(Gather(b, M.Y), Gather(b, M.U), Gather(b, M.V), Out);
}

// Eight pixels from eight Y bytes and four interleaved chroma pairs.
__attribute__((target("avx2"))) bool BlockSemi(const uint8_t* Yp, const uint8_t* Cp, uint32_t* Out, const TMasks& M) {
    const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Yp));
    const __m128i c = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Cp));
    return Convert8(_mm256_cvtepu8_epi32(y), Gather(c, M.U), Gather(c, M.V), Out);
}

// Eight pixels from eight Y bytes and four U and four V bytes.
__attribute__((target("avx2"))) bool BlockPlanar(const uint8_t* Yp, const uint8_t* Up, const uint8_t* Vp, uint32_t* Out) {
    alignas(16) static const uint8_t dup[16] = {0, 0, 1, 1, 2, 2, 3, 3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    int32_t u4 = 0, v4 = 0;
    std::memcpy(&u4, Up, 4);
    std::memcpy(&v4, Vp, 4);
    const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Yp));
    return Convert8(_mm256_cvtepu8_epi32(y), Gather(_mm_cvtsi32_si128(u4), dup), Gather(_mm_cvtsi32_si128(v4), dup),
                    Out);
}
#else
bool HasAVX2() { return false; }
#endif

bool UseVector(const TTables& T) { return T.VectorSafe && HasAVX2(); }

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
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* yRow = Src + int64_t{y} * W;
        uint32_t* out = Dst + int64_t{y} * W;
        if (cw == 0 || rows == 0) {
            for (int32_t x = 0; x < W; ++x) out[x] = TChroma(t, 128, 128).Pixel(yRow[x]);
            continue;
        }
        const int64_t cy = std::min<int64_t>(y >> VShift, rows - 1);
        const uint8_t* uRow = uPlane + cy * cw;
        const uint8_t* vRow = vPlane + cy * cw;
        auto pair = [&](int64_t k) {
            const TChroma c(t, uRow[k], vRow[k]);
            out[2 * k] = c.Pixel(yRow[2 * k]);
            out[2 * k + 1] = c.Pixel(yRow[2 * k + 1]);
        };
        int64_t k = 0;
#if defined(__x86_64__)
        if (vector)
            for (; k + 4 <= cw; k += 4)
                if (!BlockPlanar(yRow + 2 * k, uRow + k, vRow + k, out + 2 * k))
                    for (int64_t j = k; j < k + 4; ++j) pair(j);
#endif
        for (; k < cw; ++k) pair(k);
        if (W & 1) out[W - 1] = TChroma(t, uRow[cw - 1], vRow[cw - 1]).Pixel(yRow[W - 1]);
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
#if defined(__x86_64__)
    const TMasks masks = PairMasks(uAt, vAt);
#endif
    for (int32_t y = 0; y < H; ++y) {
        const uint8_t* yRow = Src + int64_t{y} * W;
        uint32_t* out = Dst + int64_t{y} * W;
        if (pairs == 0 || rows == 0) {
            for (int32_t x = 0; x < W; ++x) out[x] = TChroma(t, 128, 128).Pixel(yRow[x]);
            continue;
        }
        const uint8_t* cRow = chroma + std::min<int64_t>(y >> VShift, rows - 1) * W;
        auto pair = [&](int64_t k) {
            const TChroma c(t, cRow[2 * k + uAt], cRow[2 * k + vAt]);
            out[2 * k] = c.Pixel(yRow[2 * k]);
            out[2 * k + 1] = c.Pixel(yRow[2 * k + 1]);
        };
        int64_t k = 0;
#if defined(__x86_64__)
        if (vector)
            for (; k + 4 <= pairs; k += 4)
                if (!BlockSemi(yRow + 2 * k, cRow + 2 * k, out + 2 * k, masks))
                    for (int64_t j = k; j < k + 4; ++j) pair(j);
#endif
        for (; k < pairs; ++k) pair(k);
        if (W & 1) {
            const int64_t k = pairs - 1;
            out[W - 1] = TChroma(t, cRow[2 * k + uAt], cRow[2 * k + vAt]).Pixel(yRow[W - 1]);
        }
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
#if defined(__x86_64__)
    const TMasks masks = PackedMasks(Y0, Y1, UAt, VAt);
#endif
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
            for (; k + 4 <= groups; k += 4)
                if (!BlockPacked(row + 4 * k, out + 2 * k, masks))
                    for (int64_t j = k; j < k + 4; ++j) pair(j);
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
