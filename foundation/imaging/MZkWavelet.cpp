#include "foundation/imaging/MZkWavelet.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "foundation/base/MZkType.h"
#include "foundation/imaging/MZkBitmap.h"
#include "platform/rtl/Streams.h"
#include "platform/vcl/Graphics.h"
#include "platform/vcl/JpegImage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orbusta {

namespace {

// Parameters of SetDefault and of a BMP file's picture.
constexpr uint32_t kDefaultEps = 25;
constexpr uint32_t kDefaultBitsY = 6;
constexpr uint32_t kDefaultBitsUV = 8;

bool SizeCodable(int64_t W, int64_t H) { return W <= UINT16_MAX && H <= UINT16_MAX && JpegSizeAcceptable(W, H); }

// A rebuilt row as pixels (blue, green, red, 0): R, G, B from Y, U, V for colour (V and U
// null for grey, whose value goes into all three).
void RowToPixels(const double* Y, const double* U, const double* V, uint8_t* Out, uint32_t W) {
    uint32_t x = 0;
#if defined(__SSE2__)
    // The same operations as the plain loop below, two pixels at a time.
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(255), shift = _mm_set1_pd(6755399441055744.0);
    const auto toByte = [&](__m128d Value) {
        const __m128d v = _mm_min_pd(_mm_max_pd(Value, zero), top);  // NaN: 0
        return _mm_cvttpd_epi32(_mm_sub_pd(_mm_add_pd(v, shift), shift));
    };
    for (; x + 2 <= W; x += 2) {
        const __m128d y = _mm_loadu_pd(Y + x);
        __m128i px;
        if (U != nullptr) {
            const __m128d u = _mm_loadu_pd(U + x), v = _mm_loadu_pd(V + x);
            const __m128d r = _mm_add_pd(y, _mm_mul_pd(_mm_set1_pd(1.140251), v));
            const __m128d b = _mm_add_pd(y, _mm_mul_pd(_mm_set1_pd(2.028398), u));
            const __m128d g = _mm_mul_pd(
                _mm_sub_pd(_mm_sub_pd(y, _mm_mul_pd(_mm_set1_pd(0.3), r)), _mm_mul_pd(_mm_set1_pd(0.11), b)),
                _mm_set1_pd(1.694915));
            px = _mm_or_si128(_mm_or_si128(toByte(b), _mm_slli_epi32(toByte(g), 8)), _mm_slli_epi32(toByte(r), 16));
        } else {
            const __m128i grey = toByte(y);
            px = _mm_or_si128(_mm_or_si128(grey, _mm_slli_epi32(grey, 8)), _mm_slli_epi32(grey, 16));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(Out + size_t(x) * 4), px);
    }
#endif
    for (uint8_t* out = Out + size_t(x) * 4; x < W; ++x, out += 4) {
        if (U != nullptr) {
            double r, g, b;
            ZkHWLYuvToRgb(Y[x], U[x], V[x], r, g, b);
            out[0] = ZkHWLToByte(b);
            out[1] = ZkHWLToByte(g);
            out[2] = ZkHWLToByte(r);
        } else {
            out[0] = out[1] = out[2] = ZkHWLToByte(Y[x]);
        }
        out[3] = 0;
    }
}

}  // namespace

TWavelet::TWavelet() : pic_bitmap(std::make_unique<TBitmap>()), FBitmapHWL(std::make_unique<TBitmap>()) {
    pic_bitmap->SetPixelFormat(pf32bit);
    FBitmapHWL->SetPixelFormat(pf32bit);
}

TWavelet::~TWavelet() = default;

// ---------------------------------------------------------------------------------------------
// Parameters

void TWavelet::SetDefault() {
    pic_subdivisiondepth = MaxSubdivisionSpin;
    pic_eps = kDefaultEps;
    pic_quantbitsy = kDefaultBitsY;
    pic_quantbitsu = pic_quantbitsv = kDefaultBitsUV;
}

void TWavelet::SetBest() {
    pic_subdivisiondepth = 0;
    pic_eps = 0;
    pic_quantbitsy = pic_quantbitsu = pic_quantbitsv = 8;
}

void TWavelet::SetCompressionQuality(int32_t Quality) {
    const uint32_t q = uint32_t(std::clamp(Quality, 0, 100));
    const uint32_t x = 100 - q;
    pic_eps = x / 5;
    pic_subdivisiondepth = std::min(x / 14, 7u);
    pic_quantbitsy = std::max(q / 14 + 1, 3u);
    pic_quantbitsu = pic_quantbitsv = std::min(q / 14, 7u) + 1;
}

int32_t TWavelet::GetCompressionQuality() const { return 100 - int32_t(pic_eps); }

void TWavelet::getMaxSubdivisionDepth() {
    uint32_t n = 0, w = pic_width, h = pic_height;
    // Halvings while both sides stay even; the levels of the transform then all work on even
    // regions. At most 16 rounds for 16-bit sides.
    for (;;) {
        ++n;
        if (w == 0 || h == 0 || (w & 1) || (h & 1)) break;
        w >>= 1;
        h >>= 1;
    }
    MaxSubdivisionSpin = std::min(n >= 3 ? n - 2 : 0, HWL_MAX_DEPTH);
    pic_subdivisiondepth = std::min(pic_subdivisiondepth, MaxSubdivisionSpin);
}

// ---------------------------------------------------------------------------------------------
// The picture to code

void TWavelet::ApplyEdgeCopy() {
    // The added last column and row repeat their neighbours, so that an odd source's last
    // pixels pair with themselves rather than with black.
    const int32_t w = pic_bitmap->Width(), h = pic_bitmap->Height();
    if (w < 2 || h < 2) return;
    for (int32_t y = 0; y < h - 1; ++y) {
        uint8_t* row = pic_bitmap->ScanLine(y);
        std::memcpy(row + size_t(w - 1) * 4, row + size_t(w - 2) * 4, 4);
    }
    std::memcpy(pic_bitmap->ScanLine(h - 1), pic_bitmap->ScanLine(h - 2), size_t(w) * 4);
}

void TWavelet::SetSourceImage(const TBitmap* Bitmap) {
    pic_bitmap->Assign(Bitmap);
    pic_bitmap->SetPixelFormat(pf32bit);
    pic_bitmap->SetSize(pic_bitmap->Width() + 1, pic_bitmap->Height() + 1);
    ApplyEdgeCopy();
    FSourcePending = true;
}

void TWavelet::SetSourceImage(const TZkMCustomBitmap& Frame) {
    const int32_t w = Frame.Width(), h = Frame.Height();
    if (pic_bitmap->PixelFormat() != pf32bit) pic_bitmap->SetPixelFormat(pf32bit);
    FSourcePending = true;
    // A frame too large for any HWL image is not copied; the empty picture is then refused by
    // the coding like any other that is too small.
    if (!SizeCodable(int64_t{w} + 1, int64_t{h} + 1)) {
        pic_bitmap->SetSize(0, 0);
        return;
    }
    pic_bitmap->SetSize(w + 1, h + 1);
    for (int32_t y = 0; y < h; ++y) std::memcpy(pic_bitmap->ScanLine(y), Frame.ScanLine(y), size_t(w) * 4);
    ApplyEdgeCopy();
}

uint32_t TWavelet::getBPP() const {
    const int32_t w = pic_bitmap->Width(), h = pic_bitmap->Height();
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* p = static_cast<const TBitmap&>(*pic_bitmap).ScanLine(y);
        for (int32_t x = 0; x < w; ++x, p += 4)
            if (p[0] != p[1] || p[1] != p[2]) return 24;
    }
    return 8;
}

void TWavelet::ReLoadHWL() { FBitmapHWL->SetSize(int32_t(pic_width), int32_t(pic_height)); }

void TWavelet::allocPlanes(size_t N, int Doubles, int Ints) {
    for (int c = 0; c < Doubles; ++c)
        if (FPlane[c].size() < N) FPlane[c].resize(N);
    for (int c = 0; c < Ints; ++c)
        if (FQuant[c].size() < N) FQuant[c].resize(N);
}

// ---------------------------------------------------------------------------------------------
// Coding

void TWavelet::QuantiseChannel(std::vector<double>& Plane, int C, uint32_t Bits) {
    const uint32_t w = pic_width, h = pic_height, d = pic_subdivisiondepth;
    WaveletZeroOutGS(Plane.data(), pic_eps, Bits, w, h, d);
    WaveletQuantGS(Plane.data(), FQuant[C].data(), w, h, d, Bits, FTable[C].data());
}

void TWavelet::CodeSource(bool Symbols) {
    pic_width = uint32_t(pic_bitmap->Width());
    pic_height = uint32_t(pic_bitmap->Height());
    if (pic_bitmap->PixelFormat() != pf32bit) pic_bitmap->SetPixelFormat(pf32bit);
    getMaxSubdivisionDepth();
    const bool colour = pic_bpp != 8;
    const int channels = colour ? 3 : 1;
    // Each channel's plane is made row by row from the pixels as the transform asks for the
    // rows (a channel of Y, U, V needs all of red, green and blue), straight into the spare
    // plane, then quantised there.
    const size_t n = size_t(pic_width) * pic_height;
    allocPlanes(n, 0, channels);
    if (FSpare.size() < n) FSpare.resize(n);
    const uint32_t bits[3] = {pic_quantbitsy, pic_quantbitsu, pic_quantbitsv};
    const TBitmap& source = *pic_bitmap;
    const uint32_t w = pic_width;
    for (int c = 0; c < channels; ++c) {
        const auto row = [&source, colour, c, w](uint32_t Y, double* Row) {
            const uint8_t* p = source.ScanLine(int32_t(Y));
            if (!colour) {
                for (uint32_t x = 0; x < w; ++x, p += 4) Row[x] = p[0];
                return;
            }
            switch (c) {
                case 0:
                    for (uint32_t x = 0; x < w; ++x, p += 4) Row[x] = ZkHWLLuma(p[2], p[1], p[0]);
                    break;
                case 1:
                    for (uint32_t x = 0; x < w; ++x, p += 4) Row[x] = ZkHWLChromaU(p[0], ZkHWLLuma(p[2], p[1], p[0]));
                    break;
                default:
                    for (uint32_t x = 0; x < w; ++x, p += 4) Row[x] = ZkHWLChromaV(p[2], ZkHWLLuma(p[2], p[1], p[0]));
                    break;
            }
        };
        WaveletRowsGS(row, FSpare.data(), w, pic_height, w, pic_height, pic_subdivisiondepth, &FScratch);
        QuantiseChannel(FSpare, c, bits[c]);
        // Coded while the quantised plane is still in the caches.
        if (Symbols) EncodeChannelSymbols(FQuant[c].data(), n, bits[c], FCodes[c]);
    }
    FCodedHeader = HWL_Header{};
    FCodedHeader.width = uint16_t(pic_width);
    FCodedHeader.height = uint16_t(pic_height);
    FCodedHeader.bpp = colour ? 24 : 8;
    FCodedHeader.depth = uint8_t(pic_subdivisiondepth);
    FCodedHeader.quantbitsy = uint8_t(bits[0]);
    FCodedHeader.quantbitsu = uint8_t(bits[1]);
    FCodedHeader.quantbitsv = uint8_t(bits[2]);
    FCoded = true;
    FSourcePending = false;
}

std::array<std::span<const int32_t>, 3> TWavelet::CodedPlanes() const {
    const size_t n = size_t(FCodedHeader.width) * FCodedHeader.height;
    const std::span<const int32_t> first(FQuant[0].data(), n);
    if (FCodedHeader.bpp != 24) return {first, first, first};
    return {first, std::span<const int32_t>(FQuant[1].data(), n), std::span<const int32_t>(FQuant[2].data(), n)};
}

bool TWavelet::WriteHWLToStream(TStream& Stream) {
    const int32_t w = pic_bitmap->Width(), h = pic_bitmap->Height();
    if (w < 2 || h < 2 || !SizeCodable(w, h)) return false;
    CodeSource(true);
    ZkHWLWriteCoded(Stream, FCodedHeader, FTable[0], FTable[1], FTable[2],
                    std::span<const TZkHWLChannelCode>(FCodes, FCodedHeader.bpp == 24 ? 3 : 1));
    return true;
}

void TWavelet::SaveHWL(const std::string& FileName) {
    if (FSourcePending) {
        const int32_t w = pic_bitmap->Width(), h = pic_bitmap->Height();
        if (w < 2 || h < 2 || !SizeCodable(w, h))
            throw EZkMediaError("HWL: a picture of " + std::to_string(w) + " x " + std::to_string(h) +
                                " cannot be saved");
        CodeSource(false);
    }
    if (!FCoded) throw EZkMediaError("HWL: there is no picture to save");
    const HWL_Header& c = FCodedHeader;
    const auto q = CodedPlanes();
    WriteHWL(FileName, q[0], q[1], q[2], c.width, c.height, c.bpp, c.depth, FTable[0], FTable[1], FTable[2],
             c.quantbitsy, c.quantbitsu, c.quantbitsv);
}

// ---------------------------------------------------------------------------------------------
// Decoding

void TWavelet::SetHWL(const HWL_Header& Header) {
    pic_width = Header.width;
    pic_height = Header.height;
    pic_bpp = Header.bpp;
    pic_subdivisiondepth = Header.depth;
    pic_eps = 0;
    pic_quantbitsy = Header.quantbitsy;
    pic_quantbitsu = Header.bpp == 24 ? Header.quantbitsu : 8;
    pic_quantbitsv = Header.bpp == 24 ? Header.quantbitsv : 8;
}

bool TWavelet::DecodeImage(const uint8_t* Image, int64_t Size) {
    if (Size < HWL_HEADER_SIZE) return false;
    const HWL_Header h = ZkHWLHeaderFromBytes(Image);
    const int64_t need = ZkHWLImageSize(h);
    if (need < 0 || Size < need || (h.bpp != 8 && h.bpp != 24) || !SizeCodable(h.width, h.height)) return false;
    const int channels = h.bpp == 24 ? 3 : 1;
    const size_t n = size_t(h.width) * h.height;
    // Planes for the new size: they only grow, so the picture shown so far is not touched.
    allocPlanes(n, channels, channels);
    std::span<int32_t> q[3];
    std::span<double> t[3];
    for (int c = 0; c < 3; ++c) {
        q[c] = c < channels ? std::span<int32_t>(FQuant[c].data(), n) : std::span<int32_t>();
        t[c] = FTable[c];
    }
    // Every byte is known to be there and the planes to be large enough: this cannot fail.
    if (!ZkHWLDecodeImage(Image, need, q[0], q[1], q[2], t[0], t[1], t[2])) return false;
    SetHWL(h);
    // ReCalcHWL dequantises the coefficients as its rebuild comes to them.
    FDecodedDepth = pic_subdivisiondepth;
    return true;
}

void TWavelet::ReCalcHWL() {
    const uint32_t w = pic_width, h = pic_height;
    const bool colour = pic_bpp == 24;
    const int channels = colour ? 3 : 1;
    // The decoded coefficients are rebuilt and coded forward again in one pass over the rows.
    // For colour the rebuilt Y, U, V become the picture's R, G, B, and those the Y, U, V to
    // code, on the way: the two colour transforms are not exact inverses of each other.
    const auto roundTrip = [w](std::span<double* const> Rows) {
        double* y = Rows[0];
        double* u = Rows[1];
        double* v = Rows[2];
        for (uint32_t i = 0; i < w; ++i) {
            double r, g, b;
            ZkHWLYuvToRgb(y[i], u[i], v[i], r, g, b);
            ZkHWLRgbToYuv(r, g, b, y[i], u[i], v[i]);
        }
    };
    const uint32_t decoded = FDecodedDepth;
    const std::function<void(uint32_t)> dequantise = [this, channels, w, h, decoded](uint32_t Y) {
        for (int c = 0; c < channels; ++c)
            DeWaveletQuantRowGS(FQuant[c].data(), FPlane[c].data(), w, h, decoded, FTable[c].data(), Y);
    };
    // Without eps and deeper levels the zero-out changes nothing but NaN and infinities, so
    // each band's range can be gathered as the rows are finished; a NaN or an infinity sends
    // the plane through the zero-out and the band scan.
    const bool gather = pic_eps == 0 && pic_subdivisiondepth == 0;
    TZkHWLBandRanges ranges[3] = {{w, h, 0}, {w, h, 0}, {w, h, 0}};
    const std::function<void(uint32_t)> finished = [this, channels, w, &ranges](uint32_t Y) {
        for (int c = 0; c < channels; ++c) ranges[c].Fold(FPlane[c].data() + size_t(Y) * w, Y);
    };
    double* planes[3] = {FPlane[0].data(), FPlane[1].data(), FPlane[2].data()};
    DeWaveletRecodeGS(std::span<double* const>(planes, size_t(channels)), w, h, w, h, decoded, pic_subdivisiondepth,
                      &FScratch, colour ? std::function<void(std::span<double* const>)>(roundTrip) : nullptr,
                      dequantise, gather ? finished : nullptr);
    const uint32_t bits[3] = {pic_quantbitsy, pic_quantbitsu, pic_quantbitsv};
    // Zeroed out and each band's factor found; copyBitmap quantises and dequantises them as
    // its rebuild comes to them.
    for (int c = 0; c < channels; ++c) {
        if (gather && ranges[c].Factors(bits[c], FTable[c].data())) continue;
        WaveletZeroOutGS(FPlane[c].data(), pic_eps, bits[c], w, h, pic_subdivisiondepth);
        WaveletBandFactorsGS(FPlane[c].data(), w, h, pic_subdivisiondepth, bits[c], FTable[c].data());
    }
    FCodedHeader = HWL_Header{};
    FCodedHeader.width = uint16_t(w);
    FCodedHeader.height = uint16_t(h);
    FCodedHeader.bpp = colour ? 24 : 8;
    FCodedHeader.depth = uint8_t(pic_subdivisiondepth);
    FCodedHeader.quantbitsy = uint8_t(pic_quantbitsy);
    FCodedHeader.quantbitsu = uint8_t(pic_quantbitsu);
    FCodedHeader.quantbitsv = uint8_t(pic_quantbitsv);
    FCoded = true;
}

void TWavelet::copyBitmap() {
    ReLoadHWL();
    const uint32_t w = pic_width, h = pic_height;
    const bool colour = pic_bpp == 24;
    double* planes[3] = {FPlane[0].data(), FPlane[1].data(), FPlane[2].data()};
    const int channels = colour ? 3 : 1;
    const uint32_t bits[3] = {pic_quantbitsy, pic_quantbitsu, pic_quantbitsv};
    const uint32_t d = pic_subdivisiondepth;
    // The coefficients ReCalcHWL left are quantised into the quantised planes and dequantised
    // again row by row, just before the rebuild reads them.
    const std::function<void(uint32_t)> quantise = [this, channels, &bits, w, h, d](uint32_t Y) {
        for (int c = 0; c < channels; ++c)
            WaveletQuantRowGS(FPlane[c].data(), FQuant[c].data(), w, h, d, bits[c], FTable[c].data(), Y,
                              FPlane[c].data());
    };
    // Each rebuilt row goes straight into the picture, as R, G, B from Y, U, V for colour.
    const auto sink = [this, colour, w](uint32_t Y, std::span<const double* const> Rows) {
        RowToPixels(Rows[0], colour ? Rows[1] : nullptr, colour ? Rows[2] : nullptr, FBitmapHWL->ScanLine(int32_t(Y)),
                    w);
    };
    DeWaveletRowsGS(std::span<double* const>(planes, size_t(channels)), w, h, w, h, d, &FScratch, sink, quantise);
    if (FZkBitmapHWL) FZkBitmapHWL->AssignBitmap(FBitmapHWL.get(), false, false);
}

bool TWavelet::ReadHWLFromStream(TStream& Stream) {
    const int64_t start = Stream.Position();
    const int64_t left = Stream.Size() - start;
    if (left < HWL_HEADER_SIZE) return false;
    uint8_t head[HWL_HEADER_SIZE];
    Stream.ReadBuffer(head, HWL_HEADER_SIZE);
    Stream.SetPosition(start);
    const int64_t need = ZkHWLImageSize(ZkHWLHeaderFromBytes(head));
    if (need < 0 || need > left) return false;
    // A memory stream is decoded where it lies; any other stream is read into memory first.
    std::vector<uint8_t> copy;
    const uint8_t* image = nullptr;
    if (auto* memory = dynamic_cast<TMemoryStream*>(&Stream)) {
        image = memory->Memory() + start;
    } else {
        copy.resize(size_t(need));
        Stream.ReadBuffer(copy.data(), need);
        Stream.SetPosition(start);
        image = copy.data();
    }
    if (!DecodeImage(image, need)) return false;
    SetBest();
    ReCalcHWL();
    copyBitmap();
    Stream.SetPosition(start + need);
    return true;
}

void TWavelet::OpenHWL(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    std::vector<uint8_t> image(static_cast<size_t>(HWL_HEADER_SIZE));
    file.ReadBuffer(image.data(), HWL_HEADER_SIZE);
    const HWL_Header h = ZkHWLHeaderFromBytes(image.data());
    const int64_t need = ZkHWLImageSize(h);
    if (need < 0 || (h.bpp != 8 && h.bpp != 24) || !SizeCodable(h.width, h.height))
        throw EZkMediaError("HWL: " + FileName + " does not hold an HWL picture this codec takes");
    image.resize(size_t(need));
    file.ReadBuffer(image.data() + HWL_HEADER_SIZE, need - HWL_HEADER_SIZE);
    if (!DecodeImage(image.data(), need))
        throw EZkMediaError("HWL: " + FileName + " does not hold an HWL picture this codec takes");
    getMaxSubdivisionDepth();
    ReCalcHWL();
    copyBitmap();
}

TZkMBitmap* TWavelet::GetBitmapHWL() {
    if (!FZkBitmapHWL) {
        FZkBitmapHWL = std::make_unique<TZkMBitmap>();
        FZkBitmapHWL->AssignBitmap(FBitmapHWL.get(), false, false);
    }
    return FZkBitmapHWL.get();
}

// ---------------------------------------------------------------------------------------------
// Files

void TWavelet::LoadFileBMP(const std::string& FileName) {
    if (!init_dirty_flag) return;
    TZkMBitmap picture;
    picture.LoadFromFile(FileName);
    pic_eps = kDefaultEps;
    pic_quantbitsy = kDefaultBitsY;
    pic_quantbitsu = pic_quantbitsv = kDefaultBitsUV;
    pic_bitmap->SetPixelFormat(pf32bit);
    pic_bitmap->SetSize(picture.Width(), picture.Height());
    for (int32_t y = 0; y < picture.Height(); ++y)
        std::memcpy(pic_bitmap->ScanLine(y), picture.ScanLine(y), size_t(picture.Width()) * 4);
    // ReLoad: size and kind from the picture, the deepest transform for that size.
    pic_width = uint32_t(picture.Width());
    pic_height = uint32_t(picture.Height());
    pic_bpp = getBPP();
    getMaxSubdivisionDepth();
    // Then depth 3, which the coding lowers to what the size allows.
    pic_subdivisiondepth = 3;
    ReLoadHWL();
    init_dirty_flag = false;
    FSourcePending = true;
}

void HWL2Mem(std::vector<uint8_t>& Buffer, HWL_Header& Header, const std::string& FileName, bool Realloc) {
    ReadHeaderHWL(FileName, Header);
    TWavelet codec;
    codec.OpenHWL(FileName);
    const TBitmap& picture = *codec.BitmapHWL();
    const bool grey = Header.bpp == 8;
    const size_t w = size_t(picture.Width()), h = size_t(picture.Height());
    const size_t need = w * h * (grey ? 1 : 4);
    if (Realloc) Buffer.resize(need);
    if (Buffer.size() < need)
        throw EZkMediaError("HWL: the buffer holds " + std::to_string(Buffer.size()) + " bytes, the picture needs " +
                            std::to_string(need));
    uint8_t* out = Buffer.data();
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* p = picture.ScanLine(int32_t(y));
        if (grey) {
            for (size_t x = 0; x < w; ++x) *out++ = p[x * 4];
        } else {
            std::memcpy(out, p, w * 4);
            out += w * 4;
        }
    }
}

}  // namespace orbusta
