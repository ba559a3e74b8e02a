/*
 * Holds a frame as one top-down array of 32-bit pixels and moves them between DIB buffers, BMP
 * streams, class-library bitmaps and other frames. SetSize keeps the array and its dimensions
 * together. FModified marks a view newer than the pixels, FModifiedData pixels newer than the
 * view; Update carries the newer side across and clears both, and CopyRect calls it on its source
 * before reading. With smoothing on, AssignZkMBitmap blends incoming frames into a history of up
 * to three frames and running channel sums.
 */
#include "foundation/imaging/MZkCustomBitmap.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "foundation/base/MZkTypeUtils.h"
#include "foundation/imaging/MZkBitmapVcl.h"
#include "platform/rtl/LittleEndian.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysExceptions.h"
#include "platform/vcl/Graphics.h"

namespace orbusta {

// A pixel is 0xAARRGGBB as a number, which little-endian memory stores as the bytes B, G, R, A.
// Copying 32-bit rows raw to and from buffers and streams depends on that.
static_assert(std::endian::native == std::endian::little,
              "frame pixels are read and written as little-endian 32-bit values");

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;

// Smoothing restarts when frames arrive further apart than this: the history would no
// longer describe the same moment of the scene.
constexpr int64_t kSmoothRestartMs = 100;
// A channel moving by more than this counts the pixel as changed; more than a tenth of the
// pixels changed is a scene change, which passes unsmoothed.
constexpr int kSmoothChannelDelta = 10;
constexpr double kSceneChangeShare = 0.1;
// Length of the history. A channel sum briefly holds one frame more, at most 4 * 255 = 1020, which
// fits 16 bits.
constexpr int32_t kSmoothFrames = 3;

// The highest update index; UpdateInfo goes back to 0 from here, so adding 1 stays inside a signed
// 32-bit value.
constexpr int32_t kUpdateIndexLast = 0x7FFFFFFE;

// Resizes V to N elements. Memory held beyond twice what is needed goes back: a frame once
// made very large (a peer may name any size up to the decoders' limits) would otherwise keep
// that memory for as long as it is reused at a normal size. On a failed allocation V is as it
// was.
template <class T>
void ResizeGivingBack(std::vector<T>& V, size_t N) {
    // With a capacity of 1000, N = 500 resizes in place and N = 400 takes the path below, because
    // vector::resize does not release memory when it shrinks.
    if (N >= V.capacity() / 2) {
        V.resize(N);
        return;
    }
    // The new block is reserved first, so if that throws, V has not been touched. The swap hands
    // the old block to this local vector, which frees it on return.
    std::vector<T> fitted;
    fitted.reserve(N);
    fitted.assign(V.begin(), V.begin() + static_cast<std::ptrdiff_t>(std::min(N, V.size())));
    fitted.resize(N);
    V.swap(fitted);
}

// BMP layout constants.
constexpr uint32_t kBmpFileHeaderSize = 14;
constexpr uint32_t kBmpInfoHeaderSize = 40;
constexpr uint32_t kBmpV5HeaderSize = 124;
constexpr uint32_t kBmpPixelsPerMetre = 3780;  // 96 dpi
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitFields = 3;

// TColor keeps red in the low byte, frames keep blue there, so the outer bytes trade places:
// 0x00FF8040 becomes 0xFF4080FF. clNone gives 0, while other colours come out opaque.
uint32_t PackColor(TColor Color) {
    if (Color == clNone) return 0;
    const uint32_t rgb = static_cast<uint32_t>(ColorToRGB(Color));
    const uint32_t r = rgb & 0xFF, g = (rgb >> 8) & 0xFF, b = (rgb >> 16) & 0xFF;
    return b | (g << 8) | (r << 16) | kOpaque;
}

// Copies through memcpy because P may be unaligned, as in 24-bit rows, where pixels begin at
// multiples of 3.
inline uint32_t Load32(const uint8_t* P) {
    uint32_t v;
    std::memcpy(&v, P, 4);
    return v;
}

// Repeats the top bits in the freed low bits so that the full range is reached: 31 gives 248 | 7 =
// 255, where a plain shift would stop at 248.
inline uint8_t Scale5(uint32_t V) { return static_cast<uint8_t>((V << 3) | (V >> 2)); }
inline uint8_t Scale6(uint32_t V) { return static_cast<uint8_t>((V << 2) | (V >> 4)); }

// Each channel must already lie in 0..255; a larger value would spill into the next one, as
// nothing is masked here.
inline uint32_t Pixel(uint32_t B, uint32_t G, uint32_t R, uint32_t A) { return B | (G << 8) | (R << 16) | (A << 24); }

// Bytes of one BMP / DIB row of Width pixels, padded to a multiple of 4.
int64_t PaddedRowBytes(int64_t Width, int64_t BitCount) { return ((Width * BitCount + 31) & ~int64_t{31}) / 8; }

// Holds a class-library bitmap's canvas lock for a scope.
class TCanvasLockGuard {
public:
    explicit TCanvasLockGuard(TCanvas& Canvas) : FCanvas(Canvas) { FCanvas.Lock(); }
    ~TCanvasLockGuard() { FCanvas.Unlock(); }
    TCanvasLockGuard(const TCanvasLockGuard&) = delete;
    TCanvasLockGuard& operator=(const TCanvasLockGuard&) = delete;

private:
    TCanvas& FCanvas;
};

[[noreturn]] void BmpError(const std::string& Why) { throw EInvalidGraphic("Invalid BMP image: " + Why); }

}  // namespace

// ---- construction ---------------------------------------------------------------------

TZkMCustomBitmap::TZkMCustomBitmap() : FLastUpdateTickCount(ZkMGetTickCount()) {}

TZkMCustomBitmap::TZkMCustomBitmap(int32_t Width, int32_t Height) {
    SetSize(Width, Height);
    FModifiedData = false;
}

// A copy takes over size and pixels and nothing else: smoothing, history and view stay with
// Source.
TZkMCustomBitmap::TZkMCustomBitmap(const TZkMCustomBitmap& Source) : TPersistent() {
    AssignZkMBitmap(Source);
    FModifiedData = false;
}

TZkMCustomBitmap::~TZkMCustomBitmap() { SetSmoothImage(false); }

// ---- virtual operations ---------------------------------------------------------------

void TZkMCustomBitmap::AssignTo(TPersistent* Dest) const { TPersistent::AssignTo(Dest); }

void TZkMCustomBitmap::Assign(const TPersistent* Source) {
    if (auto* frame = dynamic_cast<const TZkMCustomBitmap*>(Source)) {
        AssignZkMBitmap(*frame);
        return;
    }
    TPersistent::Assign(Source);
}

void TZkMCustomBitmap::AssignBitmap(const TBitmap* /*Bitmap*/, bool /*Flip*/, bool /*Flag*/) {}

TBitmap* TZkMCustomBitmap::GetBitmap() { return FBitmap.get(); }

void TZkMCustomBitmap::SetSize(int32_t Width, int32_t Height) {
    // The width limit, 536870911, keeps Width * 4 inside the 32-bit FBytesPerLine. The check comes
    // first, so a rejected size changes nothing.
    if (Width < 0 || Height < 0 || Width > std::numeric_limits<int32_t>::max() / 4)
        throw EInvalidGraphic("Invalid frame size " + std::to_string(Width) + " x " + std::to_string(Height));
    // An unchanged size returns without raising FModifiedData, which is why callers that go on to
    // write pixels raise it themselves.
    if (Width == FWidth && Height == FHeight) return;
    const int64_t count = int64_t{Width} * Height;
    // The pixel count alone decides about reallocation. Going from 4 x 6 to 6 x 4 keeps the same
    // 24 values, which then fall into other rows.
    const bool countChanged = count != GetLength();
    // Allocate first, so that a failed allocation leaves the frame as it was.
    if (countChanged) ResizeGivingBack(FData, static_cast<size_t>(count));
    FWidth = Width;
    FHeight = Height;
    FBytesPerLine = Width * 4;
    FModifiedData = true;
    // The sums hold one entry per pixel, so a new pixel count makes them useless and smoothing
    // starts over.
    if (countChanged && FSmoothImage) ClearSmoothImage();
}

void TZkMCustomBitmap::UpdateData() { UpdateInfo(); }

void TZkMCustomBitmap::UpdateBitmap() { UpdateInfo(); }

// ---- access and flags -----------------------------------------------------------------

uint8_t* TZkMCustomBitmap::ScanLine(int32_t Y) {
    assert(Y >= 0 && Y < FHeight);
    return reinterpret_cast<uint8_t*>(FData.data() + static_cast<size_t>(Y) * static_cast<size_t>(FWidth));
}

const uint8_t* TZkMCustomBitmap::ScanLine(int32_t Y) const {
    assert(Y >= 0 && Y < FHeight);
    return reinterpret_cast<const uint8_t*>(FData.data() + static_cast<size_t>(Y) * static_cast<size_t>(FWidth));
}

void TZkMCustomBitmap::ResetModify() {
    FModified = false;
    FModifiedData = false;
}

// Brings view and pixels into step in one direction. A changed view wins over changed pixels, and
// the flags are lowered last because importing raises FModifiedData again. Without a view nothing
// is done and the flags stay as they are.
void TZkMCustomBitmap::Update() {
    if (!FBitmap) return;
    if (FModified) AssignBitmap(FBitmap.get(), false, false);
    else if (FModifiedData) AssignTo(FBitmap.get());
    ResetModify();
}

void TZkMCustomBitmap::UpdateInfo() {
    FLastUpdateTickCount = ZkMGetTickCount();
    FUpdateIndex = FUpdateIndex >= kUpdateIndexLast ? 0 : FUpdateIndex + 1;
}

// ---- filling --------------------------------------------------------------------------

void TZkMCustomBitmap::FillData(uint8_t Value) {
    if (IsEmpty()) return;
    std::memset(FData.data(), Value, FData.size() * sizeof(uint32_t));
    FModifiedData = true;
    if (FSmoothImage) ClearSmoothImage();
}

void TZkMCustomBitmap::Reset() { FillData(255); }

// Index counts pixels while Count counts bytes: Index 2 with Count 4 sets bytes 8 to 11, which is
// exactly pixel 2. The caller must keep the range inside the frame, since assert disappears from
// builds with NDEBUG.
void TZkMCustomBitmap::FillCharEx(int64_t Index, int64_t Count, uint8_t Value) {
    assert(Index >= 0 && Count >= 0 && Index * 4 + Count <= GetSize());
    if (Count > 0) std::memset(reinterpret_cast<uint8_t*>(FData.data()) + Index * 4, Value, static_cast<size_t>(Count));
    if (FSmoothImage) ClearSmoothImage();
}

void TZkMCustomBitmap::FillRect(const TRect& R, TColor Color) {
    TRect clip;
    if (!IntersectRect(clip, R, ClientRect())) return;
    const uint32_t value = PackColor(Color);
    for (int32_t y = clip.Top; y < clip.Bottom; ++y)
        std::fill_n(FData.data() + static_cast<size_t>(y) * FWidth + clip.Left, clip.Width(), value);
    FModifiedData = true;
    // The history is dropped just when the fill replaces the whole frame; a partial fill leaves it
    // in place.
    if (FSmoothImage && clip == ClientRect()) ClearSmoothImage();
}

void TZkMCustomBitmap::Rectangle(int32_t Left, int32_t Top, int32_t Right, int32_t Bottom, TColor Color) {
    if (IsEmpty()) return;
    // Right and Bottom are exclusive. Edges beyond the frame are moved onto its border rather than
    // dropped: in a frame 10 pixels wide, Left = -5 and Right = 20 draw columns 0 and 9. The
    // emptiness test above matters because clamp needs FWidth - 1 >= 0.
    const int32_t x0 = std::clamp(Left, 0, FWidth - 1);
    const int32_t x1 = std::clamp(Right - 1, 0, FWidth - 1);
    const int32_t y0 = std::clamp(Top, 0, FHeight - 1);
    const int32_t y1 = std::clamp(Bottom - 1, 0, FHeight - 1);
    const uint32_t value = PackColor(Color);
    auto at = [this](int32_t x, int32_t y) -> uint32_t& { return FData[static_cast<size_t>(y) * FWidth + x]; };
    for (int32_t x = x0; x <= x1; ++x) {
        at(x, y0) = value;
        at(x, y1) = value;
    }
    for (int32_t y = y0; y <= y1; ++y) {
        at(x0, y) = value;
        at(x1, y) = value;
    }
    FModifiedData = true;
}

void TZkMCustomBitmap::Grayscale() {
    for (uint32_t& p : FData) {
        // The plain mean of the three channels, rounded down, with alpha kept: 0, 100 and 201 give
        // 301 / 3 = 100.
        const uint32_t grey = ((p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF)) / 3;
        p = (p & kOpaque) | Pixel(grey, grey, grey, 0);
    }
}

// ---- copying --------------------------------------------------------------------------

void TZkMCustomBitmap::AssignZkMBitmap(const TZkMCustomBitmap& Source) {
    FModifiedData = true;
    // Assigning a frame to itself stops here, as memcpy must not get overlapping ranges and
    // smoothing would count the frame twice.
    if (&Source == this) return;
    SetSize(Source.FWidth, Source.FHeight);
    if (IsEmpty()) return;
    // While smoothing, FData still holds the last result shown and must not be overwritten first,
    // because UpdateSmoothImage measures change against it.
    if (FSmoothImage) UpdateSmoothImage(Source);
    else std::memcpy(FData.data(), Source.FData.data(), FData.size() * sizeof(uint32_t));
}

void TZkMCustomBitmap::SwapPixels(TZkMCustomBitmap& Other) {
    if (&Other == this) return;
    // Edits waiting in a view are pulled in first; after the swap they would be imported over the
    // other frame's pixels.
    if (FModified) Update();
    if (Other.FModified) Other.Update();
    const bool countChanged = GetLength() != Other.GetLength();
    FData.swap(Other.FData);
    std::swap(FWidth, Other.FWidth);
    std::swap(FHeight, Other.FHeight);
    std::swap(FBytesPerLine, Other.FBytesPerLine);
    // The views stay with their frames and no longer match the pixels, so both are marked for a
    // refresh.
    FModifiedData = true;
    Other.FModifiedData = true;
    if (countChanged) {
        if (FSmoothImage) ClearSmoothImage();
        if (Other.FSmoothImage) Other.ClearSmoothImage();
    }
}

void TZkMCustomBitmap::AssignGraphic(const TGraphic* Graphic, bool Flip, bool Flag) {
    if (auto* bitmap = dynamic_cast<const TBitmap*>(Graphic)) {
        AssignBitmap(bitmap, Flip, Flag);
        return;
    }
    TBitmap drawn;
    drawn.Assign(Graphic);
    AssignBitmap(&drawn, Flip, Flag);
}

void TZkMCustomBitmap::AssignFromDIB(int32_t BitCount, int32_t Width, int32_t Height, const void* Bits,
                                     int64_t BufferSize, bool BottomUp, bool SwapRB) {
    if (Width < 0 || Height < 0)
        throw EInvalidGraphic("Invalid DIB size " + std::to_string(Width) + " x " + std::to_string(Height));
    // An unknown depth is not an error: the frame still takes the new size, but Bits is neither
    // checked nor read.
    const bool known = BitCount == 32 || BitCount == 24 || BitCount == 16 || BitCount == 15;
    // 15-bit data is stored in 16-bit words, like 16-bit data.
    const int64_t storedBits = BitCount == 15 ? 16 : BitCount;
    // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, and 120 + 31 rounded down to a
    // multiple of 32 is 128 bits, or 16 bytes. With Height 2, need below is 16 + 15 = 31.
    const int64_t stride = known ? PaddedRowBytes(Width, storedBits) : 0;
    if (known && Width > 0 && Height > 0) {
        // The last row's padding need not be there: nothing reads it.
        const int64_t need = stride * (Height - 1) + int64_t{Width} * storedBits / 8;
        if (Bits == nullptr || BufferSize < need)
            throw EInvalidGraphic("DIB of " + std::to_string(Width) + " x " + std::to_string(Height) + " pixels at " +
                                  std::to_string(BitCount) + " bits needs " + std::to_string(need) +
                                  " bytes, the buffer holds " + std::to_string(Bits == nullptr ? 0 : BufferSize));
    }
    FModifiedData = true;
    SetSize(Width, Height);
    if (IsEmpty() || !known) return;

    const auto* src = static_cast<const uint8_t*>(Bits);
    // Source rows are read in buffer order and the target row is mirrored instead: with Height 3
    // and BottomUp, buffer row 0 lands in frame row 2.
    auto destRow = [&](int32_t i) { return FData.data() + static_cast<size_t>(BottomUp ? Height - 1 - i : i) * Width; };

    if (BitCount == 32) {
        // A 32-bit row has no padding, so an upright buffer without channel swap matches FData
        // byte for byte and goes over in one copy.
        if (!BottomUp && !SwapRB) {
            std::memcpy(FData.data(), src, FData.size() * sizeof(uint32_t));
            return;
        }
        for (int32_t i = 0; i < Height; ++i, src += stride) {
            uint32_t* dst = destRow(i);
            if (!SwapRB) {
                std::memcpy(dst, src, static_cast<size_t>(Width) * 4);
                continue;
            }
            for (int32_t x = 0; x < Width; ++x) {
                const uint32_t v = Load32(src + 4 * x);
                // Green and alpha stay, red and blue change places: 0x80112233 becomes 0x80332211.
                dst[x] = (v & 0xFF00FF00u) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16);
            }
        }
    } else if (BitCount == 24) {
        // Every pixel but a row's last is read as one 4-byte load (its fourth byte belongs to
        // the next pixel or the padding); the last one byte by byte, since the final row's
        // padding need not be in the buffer.
        for (int32_t i = 0; i < Height; ++i, src += stride) {
            uint32_t* dst = destRow(i);
            const uint8_t* p = src;
            int32_t x = 0;
            if (SwapRB) {
                for (; x + 1 < Width; ++x, p += 3) {
                    const uint32_t v = Load32(p);
                    dst[x] = (v & 0x0000FF00u) | ((v >> 16) & 0xFF) | ((v & 0xFF) << 16) | kOpaque;
                }
                dst[x] = Pixel(p[2], p[1], p[0], 255);
            } else {
                for (; x + 1 < Width; ++x, p += 3) dst[x] = Load32(p) | kOpaque;
                dst[x] = Pixel(p[0], p[1], p[2], 255);
            }
        }
    } else {
        // 16 bits: 5-6-5 (red in bits 11-15, green 5-10, blue 0-4); 15 bits: 5-5-5 with
        // red in bits 10-14. SwapRB exchanges the outer two fields.
        const bool is16 = BitCount == 16;
        for (int32_t i = 0; i < Height; ++i, src += stride) {
            uint32_t* dst = destRow(i);
            const uint8_t* p = src;
            for (int32_t x = 0; x < Width; ++x, p += 2) {
                const uint32_t w = Get16(p);
                // Full red is the word 0xF800 in 5-6-5 and 0x7C00 in 5-5-5, and hi is 255 for
                // both. The 15-bit case masks after its shift because bit 15 belongs to no field.
                const uint8_t hi = is16 ? Scale5(w >> 11) : Scale5((w >> 10) & 0x1F);
                const uint8_t mid = is16 ? Scale6((w >> 5) & 0x3F) : Scale5((w >> 5) & 0x1F);
                const uint8_t lo = Scale5(w & 0x1F);
                dst[x] = SwapRB ? Pixel(hi, mid, lo, 255) : Pixel(lo, mid, hi, 255);
            }
        }
    }
}

void TZkMCustomBitmap::CopyRect(const TRect& DestRect, TZkMCustomBitmap& Source, const TRect& SourceRect,
                                bool Transparent, uint32_t TransparentColor) {
    TRect D, S;
    if (IsEmpty() || !IntersectRect(D, DestRect, ClientRect()) || !IntersectRect(S, SourceRect, Source.ClientRect()))
        return;
    // Source may hold edits in its view that its pixels lack, so it is brought up to date before
    // they are read.
    Source.Update();
    FModifiedData = true;
    const int32_t dw = D.Width(), dh = D.Height(), sw = S.Width(), sh = S.Height();
    if (dw != sw || dh != sh) {
        CopyStretched(D, Source, S, Transparent, TransparentColor);
        return;
    }
    // A copy of the full frame goes through AssignZkMBitmap, which also applies smoothing when it
    // is on; the row copies below bypass it.
    if (!Transparent && D == ClientRect() && S == Source.ClientRect() && FWidth == Source.FWidth &&
        FHeight == Source.FHeight) {
        AssignZkMBitmap(Source);
        return;
    }
    for (int32_t r = 0; r < dh; ++r) {
        const uint32_t* src = Source.FData.data() + static_cast<size_t>(S.Top + r) * Source.FWidth + S.Left;
        uint32_t* dst = FData.data() + static_cast<size_t>(D.Top + r) * FWidth + D.Left;
        if (!Transparent) {
            std::memmove(dst, src, static_cast<size_t>(dw) * sizeof(uint32_t));
            continue;
        }
        // A pixel is skipped on an exact match of all 32 bits, so TransparentColor must carry the
        // same alpha as the source pixels.
        for (int32_t c = 0; c < dw; ++c)
            if (src[c] != TransparentColor) dst[c] = src[c];
    }
}

void TZkMCustomBitmap::CopyStretched(const TRect& D, const TZkMCustomBitmap& Source, const TRect& S, bool Transparent,
                                     uint32_t TransparentColor) {
    const int32_t dw = D.Width(), dh = D.Height(), sw = S.Width(), sh = S.Height();
    const int32_t srcWidth = Source.FWidth;
    const double xs = static_cast<double>(sw) / dw;
    const double ys = static_cast<double>(sh) / dh;
    // Growing in either direction takes single pixels. Otherwise two neighbours are averaged once
    // the source is at least 1.5 times as wide: 300 columns into 200 average, 280 into 200 do not.
    const bool enlarge = xs < 1 || ys < 1;
    const bool average = !enlarge && xs >= 1.5;

    // The pixel taken is round(row start + S.Left + c * xs), halves to even. The integer part
    // K = row start + S.Left only decides a tie, through its parity, so the column of each
    // destination column is computed once for even K and once for odd K. The final column is
    // kept inside S, so a copy never reads past its row or the array.
    std::vector<int32_t> colEven(static_cast<size_t>(dw)), colOdd(static_cast<size_t>(dw));
    for (int32_t c = 0; c < dw; ++c) {
        double f = c * xs;
        if (enlarge) f = std::min(f, static_cast<double>(srcWidth - 1));
        const double fl = std::floor(f);
        const double frac = f - fl;
        const auto base = static_cast<int64_t>(fl);
        // Ties with xs = 0.5: column 1 gives f = 0.5, so base 0 yields offset 0 for even K and 1
        // for odd K; column 3 gives 1.5 and yields 2 and 1. In both cases K plus the offset comes
        // out even.
        int64_t offEven = base, offOdd = base;
        if (frac > 0.5) {
            offEven = offOdd = base + 1;
        } else if (frac == 0.5) {
            // K + base even: stay; odd: round up.
            offEven = (base % 2 == 0) ? base : base + 1;
            offOdd = (base % 2 == 0) ? base + 1 : base;
        }
        // Doubling 4 columns gives f = 3.5 for the last one, which rounds to 4 for even K; the cap
        // brings it back to column 3 of S.
        colEven[static_cast<size_t>(c)] = static_cast<int32_t>(std::min<int64_t>(S.Left + offEven, S.Right - 1));
        colOdd[static_cast<size_t>(c)] = static_cast<int32_t>(std::min<int64_t>(S.Left + offOdd, S.Right - 1));
    }

    for (int32_t r = 0; r < dh; ++r) {
        const auto sy = static_cast<int32_t>(
            std::min<double>(S.Top + std::nearbyint(r * ys), static_cast<double>(S.Bottom - 1)));
        const int64_t rowStart = int64_t{sy} * srcWidth;
        // Parity is that of the absolute pixel index, so with an odd srcWidth the table can change
        // from one source row to the next.
        const std::vector<int32_t>& cols = ((rowStart + S.Left) % 2 == 0) ? colEven : colOdd;
        const uint32_t* srcRow = Source.FData.data() + rowStart;
        uint32_t* dst = FData.data() + static_cast<size_t>(D.Top + r) * FWidth + D.Left;
        for (int32_t c = 0; c < dw; ++c) {
            const int32_t col = cols[static_cast<size_t>(c)];
            const uint32_t p = srcRow[col];
            if (Transparent && p == TransparentColor) continue;
            if (!average) {
                dst[c] = p;
                continue;
            }
            const uint32_t q = col + 1 < srcWidth ? srcRow[col + 1] : p;
            // Per-channel mean of blue, green, red without carries between channels.
            const uint32_t mean = (((p & 0x00FEFEFEu) >> 1) + ((q & 0x00FEFEFEu) >> 1) + (p & q & 0x00010101u));
            // For one channel, 5 and 7 give 2 + 3 plus the shared low bit 1, which is 6; 5 and 6
            // share no low bit and give 5, rounded down. The masks dropped alpha, so the result is
            // made opaque.
            dst[c] = mean | kOpaque;
        }
    }
}

void TZkMCustomBitmap::Draw(int32_t X, int32_t Y, TZkMCustomBitmap& Source, bool Transparent,
                            uint32_t TransparentColor) {
    CopyRect(Bounds(X, Y, Source.FWidth, Source.FHeight), Source, Source.ClientRect(), Transparent, TransparentColor);
}

void TZkMCustomBitmap::Draw(int32_t X, int32_t Y, const TBitmap* Source, bool Transparent, uint32_t TransparentColor) {
    if (Source == nullptr) return;
    // The temporary frame imports the bitmap, and passing a frame selects the first overload,
    // which does the drawing.
    TZkMBitmapVcl frame(Source);
    Draw(X, Y, frame, Transparent, TransparentColor);
}

void TZkMCustomBitmap::Draw(int32_t X, int32_t Y, const TGraphic* Source, bool Transparent, uint32_t TransparentColor) {
    if (Source == nullptr) return;
    TZkMBitmapVcl frame;
    frame.AssignGraphic(Source, false, false);
    Draw(X, Y, frame, Transparent, TransparentColor);
}

void TZkMCustomBitmap::StretchDraw(const TRect& R, TZkMCustomBitmap& Source, bool Transparent,
                                   uint32_t TransparentColor) {
    CopyRect(R, Source, Source.ClientRect(), Transparent, TransparentColor);
}

void TZkMCustomBitmap::StretchDraw(const TRect& R, const TBitmap* Source, bool Transparent, uint32_t TransparentColor) {
    if (Source == nullptr) return;
    TZkMBitmapVcl frame(Source);
    StretchDraw(R, frame, Transparent, TransparentColor);
}

std::vector<uint8_t> TZkMCustomBitmap::GetDIB24() const {
    // Rows follow each other without padding, top row first, unlike in a BMP: 5 pixels take 15
    // bytes, not 16.
    std::vector<uint8_t> out(FData.size() * 3);
    uint8_t* p = out.data();
    for (uint32_t v : FData) {
        p[0] = static_cast<uint8_t>(v);
        p[1] = static_cast<uint8_t>(v >> 8);
        p[2] = static_cast<uint8_t>(v >> 16);
        p += 3;
    }
    return out;
}

void TZkMCustomBitmap::SetDIB24(const void* Bits, int64_t Size) {
    // The expected size comes from the frame's present dimensions, so SetSize has to precede this
    // call. Nothing is written unless the buffer is large enough.
    const int64_t need = GetLength() * 3;
    if (need == 0) return;
    if (Bits == nullptr || Size < need)
        throw EInvalidGraphic("24-bit pixels of a " + std::to_string(FWidth) + " x " + std::to_string(FHeight) +
                              " frame need " + std::to_string(need) + " bytes, the buffer holds " +
                              std::to_string(Bits == nullptr ? 0 : Size));
    const auto* p = static_cast<const uint8_t*>(Bits);
    for (uint32_t& v : FData) {
        v = Pixel(p[0], p[1], p[2], 255);
        p += 3;
    }
    FModifiedData = true;
}

// ---- smoothing ------------------------------------------------------------------------

void TZkMCustomBitmap::SetSmoothImage(bool Value) {
    // Switching on twice keeps the running history; switching on afresh sizes the sums for the
    // present pixel count. Switching off releases the memory of sums and history.
    if (Value) {
        if (FSmoothImage) return;
        FSmoothImage = true;
        FListImg.clear();
        ClearSmoothImage();
        return;
    }
    FSmoothImage = false;
    FListImg.clear();
    FListImg.shrink_to_fit();
    FSumData.clear();
    FSumData.shrink_to_fit();
    FSmoothCount = 0;
}

// Empties the history logically: count and sums go to zero, while the frames in FListImg stay
// allocated for UpdateSmoothImage to overwrite.
void TZkMCustomBitmap::ClearSmoothImage() {
    ResizeGivingBack(FSumData, FData.size());
    std::fill(FSumData.begin(), FSumData.end(), TZkMSmoothSum{});
    FSmoothCount = 0;
}

// Shows the per-channel mean of the last frames, up to three. The size must already equal that of
// Source, since both arrays are walked with one index; AssignZkMBitmap calls SetSize first for
// that.
void TZkMCustomBitmap::UpdateSmoothImage(const TZkMCustomBitmap& Source) {
    const size_t n = FData.size();
    const int64_t now = ZkMGetTickCount();
    if (now - FUpdateTime > kSmoothRestartMs || FSumData.size() != n) ClearSmoothImage();
    FUpdateTime = now;
    // A history frame of another pixel count can only come from a size change the sums
    // missed; start over rather than read past it.
    if (FSmoothCount == kSmoothFrames)
        for (const auto& h : FListImg)
            if (h->FData.size() != n) ClearSmoothImage();

    // Kept because the count is about to change: going from 2 to 3 fills the history but pushes
    // nothing out, whereas starting at 3 means a frame has to leave.
    const int32_t before = FSmoothCount;
    if (FSmoothCount < kSmoothFrames) {
        const auto slot = static_cast<size_t>(FSmoothCount);
        if (FListImg.size() <= slot) FListImg.push_back(std::make_unique<TZkMCustomBitmap>(Source));
        else FListImg[slot]->AssignZkMBitmap(Source);
        ++FSmoothCount;
    }

    const uint32_t* src = Source.FData.data();
    uint32_t* out = FData.data();
    TZkMSmoothSum* sums = FSumData.data();
    auto takeNewFrame = [&] {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t v = src[i];
            sums[i] = {static_cast<uint16_t>(v & 0xFF), static_cast<uint16_t>((v >> 8) & 0xFF),
                       static_cast<uint16_t>((v >> 16) & 0xFF), static_cast<uint16_t>(v >> 24)};
        }
        std::memcpy(out, src, n * sizeof(uint32_t));
    };
    if (FSmoothCount == 1) {
        takeNewFrame();  // the first frame passes unchanged
        return;
    }

    // With a full history the oldest frame gives way: it moves to the end and takes the
    // new frame's pixels while its own leave the sums.
    uint32_t* oldest = nullptr;
    if (before == kSmoothFrames) {
        // A B C becomes B C A, and the loop below replaces the pixels of A at the back with the
        // new ones.
        std::rotate(FListImg.begin(), FListImg.begin() + 1, FListImg.end());
        oldest = FListImg.back()->FData.data();
    }
    // For 1000 pixels the limit is 100, so the 101st changed pixel stops the loop.
    const auto limit = static_cast<int64_t>(std::nearbyint(static_cast<double>(n) * kSceneChangeShare));
    const auto count = static_cast<uint32_t>(FSmoothCount);
    int64_t changed = 0;
    bool sceneChange = false;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = src[i];
        TZkMSmoothSum& s = sums[i];
        // New pixel in, oldest out: a channel history of 10, 20, 30 has the sum 60; a new 40 makes
        // 100, taking off the oldest 10 leaves 90, and 90 / 3 shows 30.
        s.B = static_cast<uint16_t>(s.B + (v & 0xFF));
        s.G = static_cast<uint16_t>(s.G + ((v >> 8) & 0xFF));
        s.R = static_cast<uint16_t>(s.R + ((v >> 16) & 0xFF));
        s.A = static_cast<uint16_t>(s.A + (v >> 24));
        if (oldest != nullptr) {
            const uint32_t o = oldest[i];
            s.B = static_cast<uint16_t>(s.B - (o & 0xFF));
            s.G = static_cast<uint16_t>(s.G - ((o >> 8) & 0xFF));
            s.R = static_cast<uint16_t>(s.R - ((o >> 16) & 0xFF));
            s.A = static_cast<uint16_t>(s.A - (o >> 24));
            oldest[i] = v;
        }
        const uint32_t b = s.B / count, g = s.G / count, r = s.R / count, a = s.A / count;
        // The comparison value is the last output, not the last input. A move of exactly 10 does
        // not count as changed.
        const uint32_t cur = out[i];
        auto moved = [](uint32_t x, uint32_t y) {
            return (x > y ? x - y : y - x) > static_cast<uint32_t>(kSmoothChannelDelta);
        };
        if (moved(b, cur & 0xFF) || moved(g, (cur >> 8) & 0xFF) || moved(r, (cur >> 16) & 0xFF) ||
            moved(a, cur >> 24)) {
            if (++changed > limit) {
                // Breaking off leaves sums and output half updated; takeNewFrame then rewrites
                // both in full.
                sceneChange = true;
                break;
            }
        }
        out[i] = Pixel(b, g, r, a);
    }
    if (!sceneChange) return;

    // A scene change: the new frame passes unchanged and starts the history again.
    takeNewFrame();
    // The new frame must end up in slot 0, because the next one goes into slot 1. With a full
    // history it reached the back slot only in part before the break, so it is copied whole;
    // otherwise its complete copy is turned to the front, A B N becoming N A B.
    if (before == kSmoothFrames) {
        std::memcpy(FListImg[0]->FData.data(), src, n * sizeof(uint32_t));
    } else {
        auto newest = FListImg.begin() + (FSmoothCount - 1);
        std::rotate(FListImg.begin(), newest, newest + 1);
    }
    FSmoothCount = 1;
}

// ---- BMP streams and files ------------------------------------------------------------

void TZkMCustomBitmap::SaveToStream(TStream& Stream) const {
    // A 3 x 2 frame has rows of 9 bytes padded to 12, an image size of 24 and a file size of 54 +
    // 24 = 78.
    const int64_t stride = PaddedRowBytes(FWidth, 24);
    const int64_t imageSize = stride * FHeight;
    uint8_t h[kBmpFileHeaderSize + kBmpInfoHeaderSize] = {};
    h[0] = 'B';
    h[1] = 'M';
    Put32(h + 2, static_cast<uint32_t>(sizeof(h) + imageSize));
    Put32(h + 10, sizeof(h));
    uint8_t* info = h + kBmpFileHeaderSize;
    Put32(info + 0, kBmpInfoHeaderSize);
    Put32(info + 4, static_cast<uint32_t>(FWidth));
    // A positive height announces bottom-up rows, which is why the loop below starts with the last
    // row.
    Put32(info + 8, static_cast<uint32_t>(FHeight));
    Put16(info + 12, 1);
    Put16(info + 14, 24);
    Put32(info + 16, kBiRgb);
    Put32(info + 20, static_cast<uint32_t>(imageSize));
    Put32(info + 24, kBmpPixelsPerMetre);
    Put32(info + 28, kBmpPixelsPerMetre);
    Stream.WriteBuffer(h, sizeof(h));
    // Zero-filled once; the pixel loop does not reach the padding bytes, so they go out as zeros.
    std::vector<uint8_t> row(static_cast<size_t>(stride), 0);
    for (int32_t y = FHeight - 1; y >= 0; --y) {
        const uint32_t* src = FData.data() + static_cast<size_t>(y) * FWidth;
        uint8_t* p = row.data();
        for (int32_t x = 0; x < FWidth; ++x, p += 3) {
            p[0] = static_cast<uint8_t>(src[x]);
            p[1] = static_cast<uint8_t>(src[x] >> 8);
            p[2] = static_cast<uint8_t>(src[x] >> 16);
        }
        Stream.WriteBuffer(row.data(), stride);
    }
}

// The 124-byte header has room for an alpha mask. Pixels begin at 14 + 124 = 138, and 4-byte
// pixels need no row padding, so rows go out straight from memory.
void TZkMCustomBitmap::SaveToStream32bit(TStream& Stream) const {
    uint8_t h[kBmpFileHeaderSize + kBmpV5HeaderSize] = {};
    h[0] = 'B';
    h[1] = 'M';
    Put32(h + 2, static_cast<uint32_t>(sizeof(h) + GetSize()));
    Put32(h + 10, sizeof(h));
    uint8_t* info = h + kBmpFileHeaderSize;
    Put32(info + 0, kBmpV5HeaderSize);
    Put32(info + 4, static_cast<uint32_t>(FWidth));
    Put32(info + 8, static_cast<uint32_t>(FHeight));
    Put16(info + 12, 1);
    Put16(info + 14, 32);
    Put32(info + 16, kBiBitFields);
    Put32(info + 20, static_cast<uint32_t>(GetSize()));
    Put32(info + 40, 0x00FF0000u);  // red mask
    Put32(info + 44, 0x0000FF00u);  // green mask
    Put32(info + 48, 0x000000FFu);  // blue mask
    Put32(info + 52, 0xFF000000u);  // alpha mask
    Stream.WriteBuffer(h, sizeof(h));
    for (int32_t y = FHeight - 1; y >= 0; --y) Stream.WriteBuffer(ScanLine(y), FBytesPerLine);
}

void TZkMCustomBitmap::LoadFromStream(TStream& Stream) {
    // Everything is checked and read before the frame is touched, so a bad stream leaves
    // the frame as it was.
    const int64_t start = Stream.Position();
    // Counted from the current position, so an image embedded in a longer stream works; the
    // header's offset is relative to start as well.
    const int64_t available = Stream.Size() - start;
    uint8_t h[kBmpFileHeaderSize + kBmpV5HeaderSize] = {};
    constexpr int64_t kMinHeaders = kBmpFileHeaderSize + kBmpInfoHeaderSize;
    if (Stream.Read(h, kMinHeaders) != kMinHeaders)
        BmpError("the stream ends inside the " + std::to_string(kMinHeaders) + " bytes of headers");
    if (h[0] != 'B' || h[1] != 'M') BmpError("the stream does not start with the \"BM\" mark");
    const uint8_t* info = h + kBmpFileHeaderSize;
    const uint32_t offset = Get32(h + 10);
    const uint32_t infoSize = Get32(info + 0);
    const auto width = static_cast<int32_t>(Get32(info + 4));
    const auto height = static_cast<int32_t>(Get32(info + 8));
    const uint16_t bitCount = Get16(info + 14);
    const uint32_t compression = Get32(info + 16);

    if (infoSize == kBmpInfoHeaderSize) {
        if (bitCount != 24) BmpError("a 40-byte header needs 24 bits per pixel, found " + std::to_string(bitCount));
        if (compression != kBiRgb) BmpError("compression " + std::to_string(compression) + " is not supported");
    } else if (infoSize == kBmpV5HeaderSize) {
        if (bitCount != 32) BmpError("a 124-byte header needs 32 bits per pixel, found " + std::to_string(bitCount));
        constexpr int64_t kRest = kBmpV5HeaderSize - kBmpInfoHeaderSize;
        if (Stream.Read(h + kMinHeaders, kRest) != kRest) BmpError("the stream ends inside the 124-byte header");
        // The pixel loop takes bytes as blue, green, red in fixed order, so other masks are
        // refused; without bit fields that order is the BMP default.
        if (compression == kBiBitFields) {
            if (Get32(info + 40) != 0x00FF0000u || Get32(info + 44) != 0x0000FF00u || Get32(info + 48) != 0x000000FFu)
                BmpError("only the blue, green, red, alpha byte order is supported");
        } else if (compression != kBiRgb) {
            BmpError("compression " + std::to_string(compression) + " is not supported");
        }
    } else {
        BmpError("header size " + std::to_string(infoSize) + " is not supported (40 or 124)");
    }

    // Widened before negation, as the lowest 32-bit value has no positive counterpart. A negative
    // height means the rows are stored top-down.
    const int64_t rows = height < 0 ? -int64_t{height} : int64_t{height};
    if (width <= 0 || height == 0) BmpError("invalid size " + std::to_string(width) + " x " + std::to_string(height));
    if (width > kMaxBmpSide || rows > kMaxBmpSide || int64_t{width} * rows > kMaxBmpPixels)
        BmpError("size " + std::to_string(width) + " x " + std::to_string(rows) + " exceeds the limit of " +
                 std::to_string(kMaxBmpSide) + " per side and " + std::to_string(kMaxBmpPixels) + " pixels");
    const int64_t bytesPerPixel = bitCount / 8;
    const int64_t stride = PaddedRowBytes(width, bitCount);
    const int64_t rowBytes = width * bytesPerPixel;
    // The last row counts without padding, so a file that ends right after its last pixel is
    // accepted: 5 x 2 at 24 bits needs 16 + 15 = 31 bytes.
    const int64_t need = stride * (rows - 1) + rowBytes;
    // The smallest offset is 54 with the 40-byte header and 138 with the 124-byte one; a larger
    // one leaves a gap that is skipped.
    if (offset < kBmpFileHeaderSize + infoSize)
        BmpError("pixel data offset " + std::to_string(offset) + " lies inside the headers");
    // Comes before the buffer is allocated, so need is bounded by what the stream holds and not by
    // what the header claims.
    if (int64_t{offset} > available || available - offset < need)
        BmpError("the header promises " + std::to_string(need) + " bytes of pixel data at offset " +
                 std::to_string(offset) + ", the stream holds " +
                 std::to_string(std::max<int64_t>(0, available - offset)));

    std::vector<uint8_t> pixels(static_cast<size_t>(need));
    Stream.SetPosition(start + offset);
    if (Stream.Read(pixels.data(), need) != need) BmpError("the stream ends inside the pixel data");

    // The first change to the frame. If SetSize cannot allocate, it throws with the old pixels
    // still in place.
    SetSize(width, static_cast<int32_t>(rows));
    FModifiedData = true;
    const bool bottomUp = height > 0;
    for (int64_t i = 0; i < rows; ++i) {
        const uint8_t* p = pixels.data() + i * stride;
        uint32_t* dst = FData.data() + static_cast<size_t>(bottomUp ? rows - 1 - i : i) * width;
        for (int32_t x = 0; x < width; ++x, p += bytesPerPixel) dst[x] = Pixel(p[0], p[1], p[2], 0);
    }
}

void TZkMCustomBitmap::SaveToFile(const std::string& FileName, TZkMTypeBitmap Type) const {
    // fmCreate empties an existing file before anything is written; the file closes when the
    // object leaves scope.
    TFileStream file(FileName, fmCreate);
    if (Type == zkmtb32) SaveToStream32bit(file);
    else SaveToStream(file);
}

void TZkMCustomBitmap::LoadFromFile(const std::string& FileName) {
    TFileStream file(FileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(file);
}

}  // namespace orbusta
